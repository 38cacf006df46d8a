/*
 * Stores accounts, devices, login sessions, invites, roles and role assignments in an SQLite file.
 * Most methods pass SQL text to query_one, query_all or write_one, which take a connection from
 * connect, bind the arguments through prepared and turn rows into records with a read_ function.
 * Methods that need several statements to agree open a transaction on one connection and commit
 * last, so an early return discards their writes. Methods named try_ report a StoreError, while
 * many of their plainer twins fold that error into an empty, false or zero result. Between calls
 * the methods share path_ and the reused connections, not any cached records.
 */
#include "auth/store.hpp"

#include <sqlite3.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "auth/db.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite.hpp"
#include "wire/writer.hpp"

namespace auth {

namespace {

namespace sql = common::sqlite;
using Stmt = sql::Statement;

// These lists fix the column positions that the read_ functions use as bare numbers. In
// kAccountCols, disabled stands at index 4, which is where read_account looks for it. Adding,
// removing or moving a name here means changing the matching reader too, since the compiler cannot
// notice a mismatch.
constexpr std::string_view kAccountCols = "id,username,password_hash,created_at,disabled";
constexpr std::string_view kDeviceCols = "id,account_id,name,platform,trusted,created_at";
constexpr std::string_view kSessionCols = "token,id,account_id,device_id,expires_ms,created_at,last_seen_ms,remembered";
constexpr std::string_view kInviteCols = "code,label,created_at,expires_ms,max_uses,uses,revoked";
constexpr std::string_view kRoleCols = "id,name,color,position,protected,permissions";

// Keeps the message and drops the SQLite codes. Code that must tell one failure from another, as
// insert_account does with extended_code, has to look at the sql::Error before it passes through
// here.
StoreError store_error(const sql::Error& e) { return StoreError{e.message}; }
StoreError unreadable_row() { return StoreError{"unreadable row"}; }

// Opens auth.db for one operation: read-write, never created, 3 s busy
// time-out, and the schema batch run first (once per connection: they are reused).
std::expected<sql::Connection, sql::Error> connect(const std::filesystem::path& path) {
  // The nomutex flag turns off SQLite's own locking on the connection, so two threads must not use
  // one connection at the same time. The busy time-out lets a writer wait for another connection's
  // lock before the call fails.
  auto db = sql::Connection::open(
      path, {.flags = sql::open_flags::readwrite | sql::open_flags::uri | sql::open_flags::nomutex,
             .busy_timeout_ms = 3000,
             .reuse = true});
  if (!db) return std::unexpected(std::move(db.error()));
  // A reused connection has already been through the schema batch, so it is returned without
  // running it again. On a new connection a failing batch fails the whole call, and no statement
  // then runs against a file whose tables may be absent.
  if (db->reused()) return std::move(*db);
  if (auto r = db->exec(kSchemaBatch); !r) return std::unexpected(std::move(r.error()));
  return std::move(*db);
}

// Prepares a statement and binds the arguments in order, the first to ?1, the second to ?2 and so
// on. The statement belongs to the connection, so callers declare the connection first: locals are
// destroyed in reverse order, and the statement then goes before it.
template <class... Args>
std::expected<Stmt, sql::Error> prepared(sql::Connection& db, std::string_view text, const Args&... args) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(std::move(st.error()));
  // With no arguments nothing is bound, which lets a caller prepare a statement that has a
  // parameter and leave the binding to for_each_key.
  if constexpr (sizeof...(Args) > 0) {
    if (auto r = st->bind_all(args...); !r) return std::unexpected(std::move(r.error()));
  }
  return std::move(*st);
}

// Runs one statement to completion; the number of rows it changed.
template <class... Args>
std::expected<std::int64_t, sql::Error> execute(sql::Connection& db, std::string_view text, const Args&... args) {
  auto st = prepared(db, text, args...);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->run(); !r) return std::unexpected(std::move(r.error()));
  // Read straight after the run, before another statement on this connection can replace the
  // count. SQLite counts the rows an UPDATE matched, even if the new values equal the old, so zero
  // means that no row met the WHERE clause.
  return db.changes();
}

// ---- rows to records ----

bool read_text(const Stmt& st, int col, std::string& out) {
  // When the column gives no text, out is left as it was and the caller rejects the row. An empty
  // string is still a value and is accepted.
  auto v = st.column_opt_text(col);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// Any non-zero number counts as true, so a stored 2 reads the same as a stored 1.
bool read_flag(const Stmt& st, int col) { return st.column_int64(col) != 0; }

// Clamps a 64-bit column into 32 bits instead of letting the cast wrap. For example -5 becomes 0,
// and 4294967296 becomes 4294967295, where a plain cast would have given 0 and made a used-up
// invite look unused.
std::uint32_t read_count(std::int64_t v) {
  if (v < 0) return 0;
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The text columns are required: if one is missing the record is refused, and the caller decides
// whether that skips the row or fails the call. query_one and all_rows fail, while query_lenient
// skips.
std::optional<Account> read_account(const Stmt& st) {
  Account a;
  if (!read_text(st, 0, a.id) || !read_text(st, 1, a.username) || !read_text(st, 2, a.password_hash) ||
      !read_text(st, 3, a.created_at))
    return std::nullopt;
  a.disabled = read_flag(st, 4);
  return a;
}

// The trusted flag sits at index 4, between the text columns, so the text reads jump from 3 to 5
// to follow kDeviceCols.
std::optional<Device> read_device(const Stmt& st) {
  Device d;
  if (!read_text(st, 0, d.id) || !read_text(st, 1, d.account_id) || !read_text(st, 2, d.name) ||
      !read_text(st, 3, d.platform) || !read_text(st, 5, d.created_at))
    return std::nullopt;
  d.trusted = read_flag(st, 4);
  return d;
}

// Expects the eight columns of kSessionCols in order from index 0. try_sessions_on_devices also
// calls it on a wider row, which works because that query puts the same eight columns first.
std::optional<Session> read_session(const Stmt& st) {
  Session s;
  if (!read_text(st, 0, s.token) || !read_text(st, 1, s.id) || !read_text(st, 2, s.account_id) ||
      !read_text(st, 3, s.device_id) || !read_text(st, 5, s.created_at))
    return std::nullopt;
  s.expires_ms = common::i128{st.column_int64(4)};  // sign-extended
  s.last_seen_ms = st.column_int64(6);
  s.remembered = read_flag(st, 7);
  return s;
}

std::optional<Invite> read_invite(const Stmt& st) {
  Invite i;
  if (!read_text(st, 0, i.code) || !read_text(st, 1, i.label) || !read_text(st, 2, i.created_at))
    return std::nullopt;
  // A NULL expiry or use limit leaves the optional field unset, which redeem_invite takes as no
  // limit. That differs from a stored max_uses of 0, which refuses the first redemption.
  i.expires_ms = st.column_opt_int64(3);
  if (auto m = st.column_opt_int64(4)) i.max_uses = read_count(*m);
  i.uses = read_count(st.column_int64(5));
  i.revoked = read_flag(st, 6);
  return i;
}

// A JSON array of strings; anything else reads as no permissions.
std::vector<std::string> parse_permissions(const std::string& text) {
  // Our own stored text, written by permissions_text below.
  const auto v = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, text that is not JSON gives a discarded value, and is_array is false for
  // that too. One check therefore covers both broken text and JSON of another kind.
  if (!v.is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // One element of another type voids the whole list instead of being dropped: ["a",1] gives no
    // permissions, not just "a". Damaged data can therefore take rights away but not leave a
    // partial set.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Builds the array that parse_permissions reads back. An empty list gives [], which is still an
// array, so a role without permissions is stored as readable text and not as NULL, which read_role
// would refuse.
std::string permissions_text(const std::vector<std::string>& permissions) {
  std::string out = "[";
  for (std::size_t i = 0; i < permissions.size(); ++i) {
    if (i > 0) out += ',';
    wire::append_string(out, permissions[i]);
  }
  out += ']';
  return out;
}

std::optional<Role> read_role(const Stmt& st) {
  Role r;
  std::string permissions;
  if (!read_text(st, 0, r.id) || !read_text(st, 1, r.name) || !read_text(st, 2, r.color) ||
      !read_text(st, 5, permissions))
    return std::nullopt;
  r.position = st.column_int64(3);
  r.is_protected = read_flag(st, 4);
  // Bad permission text does not make the role unreadable: the role is still returned, with an
  // empty permission list. A missing permissions column does, because read_text has already failed
  // by then.
  r.permissions = parse_permissions(permissions);
  return r;
}

std::optional<std::string> read_role_id(const Stmt& st) {
  std::string id;
  if (!read_text(st, 0, id)) return std::nullopt;
  return id;
}

// A reader returns std::optional<T>, and this alias picks out T. The query helpers can thus work
// out their record type from the reader alone, whether it is a function such as read_role or a
// lambda.
template <class Read>
using RecordOf = typename std::invoke_result_t<Read, const Stmt&>::value_type;

// One row at most: none when there is no row, an error when it cannot be read.
template <class Read, class... Args>
std::expected<std::optional<RecordOf<Read>>, StoreError> query_one(const std::filesystem::path& path,
                                                                   std::string_view text, Read read,
                                                                   const Args&... args) {
  auto db = connect(path);
  if (!db) return std::unexpected(store_error(db.error()));
  auto st = prepared(*db, text, args...);
  if (!st) return std::unexpected(store_error(st.error()));
  auto step = st->step();
  if (!step) return std::unexpected(store_error(step.error()));
  // The two empty cases stay apart: no row is a success holding an empty optional, while a row
  // that the reader refuses is an error. Callers of the try_ methods can so tell an unknown id
  // from damaged data.
  if (*step == sql::Step::done) return std::optional<RecordOf<Read>>{};
  auto record = read(*st);
  if (!record) return std::unexpected(unreadable_row());
  return std::optional<RecordOf<Read>>{std::move(*record)};
}

// Every row, on a connection already open; one unreadable row fails the whole call.
template <class Read, class... Args>
std::expected<std::vector<RecordOf<Read>>, StoreError> all_rows(sql::Connection& db, std::string_view text, Read read,
                                                                const Args&... args) {
  // Runs on the caller's connection, so inside an open transaction it reads from that
  // transaction's snapshot. member_listing relies on this for its assignments and roles.
  auto st = prepared(db, text, args...);
  if (!st) return std::unexpected(store_error(st.error()));
  std::vector<RecordOf<Read>> out;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(store_error(step.error()));
    if (*step == sql::Step::done) return out;
    auto record = read(*st);
    if (!record) return std::unexpected(unreadable_row());
    out.push_back(std::move(*record));
  }
}

// The same on a connection of its own.
template <class Read, class... Args>
std::expected<std::vector<RecordOf<Read>>, StoreError> query_all(const std::filesystem::path& path,
                                                                 std::string_view text, Read read,
                                                                 const Args&... args) {
  // The connection outlives the statement because all_rows finishes and destroys its statement
  // before it returns.
  auto db = connect(path);
  if (!db) return std::unexpected(store_error(db.error()));
  return all_rows(*db, text, read, args...);
}

// Every readable row: unreadable rows are skipped, a stepping failure keeps the
// rows read so far, a connection or prepare failure gives nothing.
template <class Read>
std::vector<RecordOf<Read>> query_lenient(const std::filesystem::path& path, std::string_view text, Read read) {
  // Gives the caller no sign that something was left out, so the result may be shorter than the
  // table. It suits listings for display, not decisions that need the full set.
  std::vector<RecordOf<Read>> out;
  auto db = connect(path);
  if (!db) return out;
  auto st = prepared(*db, text);
  if (!st) return out;
  for (;;) {
    auto step = st->step();
    if (!step || *step == sql::Step::done) return out;
    if (auto record = read(*st)) out.push_back(std::move(*record));
  }
}

// Runs `st` once for each key, bound to ?1, and hands each result row to
// `row`; the first failure ends the read.
template <class Row>
std::expected<void, sql::Error> for_each_key(Stmt& st, std::span<const std::string> keys, Row row) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes before the bind on each pass. The previous key's binding is simply overwritten.
    st.reset();
    if (auto r = st.bind_text(1, keys[i]); !r) return r;
    for (;;) {
      auto step = st.step();
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step == sql::Step::done) break;
      // The callback gets the position of the key as well as the row, so it can file results by
      // key. It returns nothing and cannot stop the loop; a caller that wants to report a bad row
      // has to note it and check afterwards.
      row(i, st);
    }
  }
  return {};
}

// Runs one statement on its own connection; the rows changed.
template <class... Args>
std::expected<std::int64_t, StoreError> write_one(const std::filesystem::path& path, std::string_view text,
                                                  const Args&... args) {
  // Opens no transaction of its own, so the single statement commits by itself when it finishes.
  // Changes that must succeed or fail together need one connection and a Transaction instead of
  // several calls to this.
  auto db = connect(path);
  if (!db) return std::unexpected(store_error(db.error()));
  auto n = execute(*db, text, args...);
  if (!n) return std::unexpected(store_error(n.error()));
  return *n;
}

std::string select_from(std::string_view cols, std::string_view rest) {
  std::string out = "SELECT ";
  out += cols;
  out += " FROM ";
  out += rest;
  return out;
}

// Narrows an expiry to what an SQLite integer column can hold by keeping the low 64 bits. Together
// with the sign extension on reading, values in the signed 64-bit range come back unchanged: -1
// becomes all one bits, is stored as -1 and reads back as -1.
std::int64_t low64(common::i128 v) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(v)); }

// Merges failure with absence: after this call a caller cannot tell a busy database from a row
// that does not exist. Where that difference matters, use the try_ method.
template <class T, class E>
std::optional<T> or_none(std::expected<std::optional<T>, E> r) {
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// ---- Accounts ----

std::expected<void, AuthErrorCode> SqliteAuthStore::insert_account(Account account) {
  auto db = connect(path_);
  if (!db) return std::unexpected(AuthErrorCode::internal);
  auto n = execute(*db, "INSERT INTO accounts(id,username,password_hash,created_at,disabled) VALUES(?1,?2,?3,?4,?5)",
                   account.id, account.username, account.password_hash, account.created_at, account.disabled);
  if (n) return {};
  // Only the username's own uniqueness means the name is taken; an id clash,
  // a busy database or a full disk is a storage failure.
  if (n.error().extended_code == SQLITE_CONSTRAINT_UNIQUE) return std::unexpected(AuthErrorCode::usernameTaken);
  return std::unexpected(AuthErrorCode::internal);
}

// Adds an account with its first role, device and session as one unit, so a sign-up cannot leave
// an account without them. The account row goes in first because the others carry its id. A taken
// username is reported separately, and failures of the later inserts all become internal.
std::expected<void, AuthErrorCode> SqliteAuthStore::insert_member(const Account& account, std::string_view role_id,
                                                                  const Device& device, const Session& session) {
  auto db = connect(path_);
  if (!db) return std::unexpected(AuthErrorCode::internal);
  // tx is declared after db and so is destroyed before it, which means that a rollback on an early
  // return still has an open connection to work on. Immediate mode takes the write lock now
  // instead of at the first insert.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::immediate);
  if (!tx) return std::unexpected(AuthErrorCode::internal);
  auto n = execute(*db, "INSERT INTO accounts(id,username,password_hash,created_at,disabled) VALUES(?1,?2,?3,?4,?5)",
                   account.id, account.username, account.password_hash, account.created_at, account.disabled);
  if (!n) {
    if (n.error().extended_code == SQLITE_CONSTRAINT_UNIQUE) return std::unexpected(AuthErrorCode::usernameTaken);
    return std::unexpected(AuthErrorCode::internal);
  }
  // Every later failure rolls the account back with the rest.
  if (!execute(*db, "INSERT INTO member_roles(account_id,role_id) VALUES(?1,?2)", account.id, role_id) ||
      !execute(*db,
               "INSERT INTO devices(id,account_id,name,platform,trusted,created_at) VALUES(?1,?2,?3,?4,?5,?6)",
               device.id, device.account_id, device.name, device.platform, device.trusted, device.created_at) ||
      !execute(*db,
               "INSERT INTO sessions(token,id,account_id,device_id,expires_ms,created_at,last_seen_ms,remembered) "
               "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
               session.token, session.id, session.account_id, session.device_id, low64(session.expires_ms),
               session.created_at, session.last_seen_ms, session.remembered))
    return std::unexpected(AuthErrorCode::internal);
  // Nothing is kept until this succeeds, so a failed commit is reported as a failure even though
  // all four inserts ran.
  if (!tx->commit()) return std::unexpected(AuthErrorCode::internal);
  return {};
}

std::optional<Account> SqliteAuthStore::account_by_username(std::string_view username) {
  return or_none(try_account_by_username(username));
}

std::expected<std::optional<Account>, StoreError> SqliteAuthStore::try_account_by_username(std::string_view username) {
  return query_one(path_, select_from(kAccountCols, "accounts WHERE username=?1"), read_account, username);
}

std::optional<Account> SqliteAuthStore::account_by_id(std::string_view id) { return or_none(try_account_by_id(id)); }

std::expected<std::optional<Account>, StoreError> SqliteAuthStore::try_account_by_id(std::string_view id) {
  return query_one(path_, select_from(kAccountCols, "accounts WHERE id=?1"), read_account, id);
}

// Accounts come back in the order of ids, not by creation time. An unknown id adds nothing, so the
// result can be shorter than ids and must not be matched to it by position. An id given twice
// gives its account twice.
std::expected<std::vector<Account>, StoreError> SqliteAuthStore::try_accounts_by_ids(
    std::span<const std::string> ids) {
  std::vector<Account> out;
  if (ids.empty()) return out;
  auto db = connect(path_);
  if (!db) return std::unexpected(store_error(db.error()));
  // One snapshot for every id, as a single listing had.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(store_error(tx.error()));
  auto st = prepared(*db, select_from(kAccountCols, "accounts WHERE id=?1"));
  if (!st) return std::unexpected(store_error(st.error()));
  out.reserve(ids.size());
  // An unreadable row is left out, as the listing skipped it.
  auto read = for_each_key(*st, ids, [&](std::size_t, const Stmt& row) {
    if (auto account = read_account(row)) out.push_back(std::move(*account));
  });
  if (!read) return std::unexpected(store_error(read.error()));
  return out;
}

// Looks up many tokens with one statement and returns a row for each token that has a session.
// Tokens without one are simply absent, so callers must match by index, not by position in the
// result. For tokens A, B and C where B is unknown, the indexes present are 0 and 2.
std::expected<std::vector<SessionStanding>, StoreError> SqliteAuthStore::try_session_standings(
    std::span<const std::string> tokens) {
  std::vector<SessionStanding> out;
  if (tokens.empty()) return out;
  auto db = connect(path_);
  if (!db) return std::unexpected(store_error(db.error()));
  // The tokens go in as one JSON array, so the statement's text is the same
  // however many there are; each row names its token by its place there.
  const std::string asked = nlohmann::json(tokens).dump();
  auto st = prepared(*db,
                     "SELECT t.key,s.id,s.expires_ms,a.id IS NOT NULL,a.disabled "
                     "FROM json_each(?1) t JOIN sessions s ON s.token=t.value "
                     "LEFT JOIN accounts a ON a.id=s.account_id",
                     asked);
  if (!st) return std::unexpected(store_error(st.error()));
  out.reserve(tokens.size());
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(store_error(step.error()));
    if (*step == sql::Step::done) break;
    SessionStanding row;
    const auto index = st->column_int64(0);
    // json_each numbers array elements from 0, so the key is also an index into tokens. The range
    // check guards callers that use row.index to look into their own list.
    if (index < 0 || static_cast<std::uint64_t>(index) >= tokens.size() || !read_text(*st, 1, row.session_id))
      return std::unexpected(unreadable_row());
    row.index = static_cast<std::size_t>(index);
    row.expires_ms = common::i128{st->column_int64(2)};  // sign-extended
    // Column 3 tells whether the left join found an account. If it did not, disabled is NULL and
    // says nothing, so row.account keeps its default value; the disabled flag is consulted just
    // for an account that exists.
    if (read_flag(*st, 3))
      row.account = read_flag(*st, 4) ? SessionStanding::Account::disabled : SessionStanding::Account::active;
    out.push_back(std::move(row));
  }
  return out;
}

// ---- Devices ----

void SqliteAuthStore::upsert_device(Device device) {
  (void)write_one(path_,
                  "INSERT OR REPLACE INTO devices(id,account_id,name,platform,trusted,created_at) "
                  "VALUES(?1,?2,?3,?4,?5,?6)",
                  device.id, device.account_id, device.name, device.platform, device.trusted, device.created_at);
}

std::optional<Device> SqliteAuthStore::device_by_id(std::string_view id) {
  return or_none(query_one(path_, select_from(kDeviceCols, "devices WHERE id=?1"), read_device, id));
}

// Matches on all three fields, so the same name on another platform or under another account is a
// different device. With several matches, the first row SQLite yields is returned, as the query
// sets no order.
std::optional<Device> SqliteAuthStore::device_by_name(std::string_view account_id, std::string_view name,
                                                      std::string_view platform) {
  return or_none(query_one(path_, select_from(kDeviceCols, "devices WHERE account_id=?1 AND name=?2 AND platform=?3"),
                           read_device, account_id, name, platform));
}

// ---- Sessions ----

void SqliteAuthStore::insert_session(Session session) { (void)try_insert_session(std::move(session)); }

// OR REPLACE deletes a row that clashes on a unique key and inserts the new one, so storing a
// session under an existing token overwrites it instead of failing. The expiry goes through low64
// because the column holds 64 bits.
std::expected<void, StoreError> SqliteAuthStore::try_insert_session(Session session) {
  auto n = write_one(path_,
                     "INSERT OR REPLACE INTO sessions(token,id,account_id,device_id,expires_ms,created_at,last_seen_ms,"
                     "remembered) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                     session.token, session.id, session.account_id, session.device_id, low64(session.expires_ms),
                     session.created_at, session.last_seen_ms, session.remembered);
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

std::optional<Session> SqliteAuthStore::session_by_token(std::string_view token) {
  return or_none(try_session_by_token(token));
}

std::expected<std::optional<Session>, StoreError> SqliteAuthStore::try_session_by_token(std::string_view token) {
  return query_one(path_, select_from(kSessionCols, "sessions WHERE token=?1"), read_session, token);
}

// Drops the error, so the caller cannot learn whether the session is really gone. Use the try_
// form where that must be known.
void SqliteAuthStore::delete_session_by_token(std::string_view token) { (void)try_delete_session_by_token(token); }

// Succeeds also when no session has this token, since the number of deleted rows is not looked at.
// Deleting the same token twice is therefore not an error.
std::expected<void, StoreError> SqliteAuthStore::try_delete_session_by_token(std::string_view token) {
  auto n = write_one(path_, "DELETE FROM sessions WHERE token=?1", token);
  if (!n) return std::unexpected(std::move(n.error()));
  return {};
}

std::vector<Session> SqliteAuthStore::sessions_of_account(std::string_view account_id) {
  auto r = try_sessions_of_account(account_id);
  if (!r) return {};
  return std::move(*r);
}

// The id breaks ties between equal created_at values, so the order stays the same from one call to
// the next.
std::expected<std::vector<Session>, StoreError> SqliteAuthStore::try_sessions_of_account(
    std::string_view account_id) {
  return query_all(path_, select_from(kSessionCols, "sessions WHERE account_id=?1 ORDER BY created_at, id"),
                   read_session, account_id);
}

std::expected<std::vector<SessionOnDevice>, StoreError> SqliteAuthStore::try_sessions_on_devices(
    std::string_view account_id) {
  return query_all(
      path_,
      "SELECT s.token,s.id,s.account_id,s.device_id,s.expires_ms,s.created_at,s.last_seen_ms,s.remembered,"
      "d.name,d.platform FROM sessions s LEFT JOIN devices d ON d.id=s.device_id "
      "WHERE s.account_id=?1 ORDER BY s.created_at, s.id",
      [](const Stmt& st) -> std::optional<SessionOnDevice> {
        // The first eight columns are those of kSessionCols, in the same order, so read_session
        // can be reused. The device's name and platform follow at 8 and 9, and a new session
        // column would shift both.
        auto session = read_session(st);
        if (!session) return std::nullopt;
        SessionOnDevice out{std::move(*session), {}, {}};
        auto name = st.column_opt_text(8);
        auto platform = st.column_opt_text(9);
        // The left join keeps a session whose device row is gone, with NULL in both columns. Such
        // a session is still listed, with empty device texts, so its owner can see and end it.
        if (name && platform) {
          out.device_name = std::move(*name);
          out.device_platform = std::move(*platform);
        }
        return out;
      },
      account_id);
}

bool SqliteAuthStore::delete_session(std::string_view account_id, std::string_view session_id) {
  return try_delete_session(account_id, session_id).value_or(false);
}

// The account id is part of the condition, so a session id that belongs to another account deletes
// nothing and gives false. False thus means not found, while a storage failure is an error.
std::expected<bool, StoreError> SqliteAuthStore::try_delete_session(std::string_view account_id,
                                                                    std::string_view session_id) {
  auto n = write_one(path_, "DELETE FROM sessions WHERE account_id=?1 AND id=?2", account_id, session_id);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n > 0;
}

// Does not check that the kept session exists. If an account has sessions s1 and s2 and the call
// names s9, both are deleted and the result is 2. A result of 0 can mean either nothing to delete
// or a failure.
std::int64_t SqliteAuthStore::delete_other_sessions(std::string_view account_id, std::string_view keep_session_id) {
  return write_one(path_, "DELETE FROM sessions WHERE account_id=?1 AND id<>?2", account_id, keep_session_id)
      .value_or(0);
}

std::int64_t SqliteAuthStore::delete_other_sessions_if_owned(std::string_view account_id,
                                                             std::string_view keep_session_id) {
  return try_delete_other_sessions_if_owned(account_id, keep_session_id).value_or(0);
}

// Deletes the others just when the session to keep belongs to this account. With sessions s1 and
// s2, keeping s1 deletes one row, while naming s9 deletes none. Check and delete are one
// statement, so no other writer can come between them.
std::expected<std::int64_t, StoreError> SqliteAuthStore::try_delete_other_sessions_if_owned(
    std::string_view account_id, std::string_view keep_session_id) {
  return write_one(path_,
                   "DELETE FROM sessions WHERE account_id=?1 AND id<>?2 AND EXISTS "
                   "(SELECT 1 FROM sessions WHERE account_id=?1 AND id=?2)",
                   account_id, keep_session_id);
}

void SqliteAuthStore::touch_session(std::string_view session_id, std::int64_t last_seen_ms) {
  (void)write_one(path_, "UPDATE sessions SET last_seen_ms=?2 WHERE id=?1", session_id, last_seen_ms);
}

// ---- Passwords and account state ----

bool SqliteAuthStore::set_password_hash(std::string_view account_id, std::string_view password_hash) {
  auto n = write_one(path_, "UPDATE accounts SET password_hash=?2 WHERE id=?1", account_id, password_hash);
  return n && *n > 0;
}

// Stores the new hash and ends the account's other sessions in one transaction, so a changed
// password cannot leave old logins behind. An empty optional means there is no such account; a
// number, which may be 0, is how many sessions were ended.
std::expected<std::optional<std::int64_t>, StoreError> SqliteAuthStore::change_password_hash(
    std::string_view account_id, std::string_view password_hash, std::string_view keep_session_id) {
  auto db = connect(path_);
  if (!db) return std::unexpected(store_error(db.error()));
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::immediate);
  if (!tx) return std::unexpected(store_error(tx.error()));
  auto updated = execute(*db, "UPDATE accounts SET password_hash=?2 WHERE id=?1", account_id, password_hash);
  if (!updated) return std::unexpected(store_error(updated.error()));
  if (*updated == 0) return std::optional<std::int64_t>{};  // rolled back by tx
  auto deleted = execute(*db, "DELETE FROM sessions WHERE account_id=?1 AND id<>?2", account_id, keep_session_id);
  if (!deleted) return std::unexpected(store_error(deleted.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(store_error(r.error()));
  return std::optional<std::int64_t>{*deleted};
}

std::int64_t SqliteAuthStore::account_count() {
  auto n = query_one(
      path_, "SELECT COUNT(*) FROM accounts", [](const Stmt& st) { return std::optional<std::int64_t>{st.column_int64(0)}; });
  // Two layers are unwrapped here: n holds a failure or an optional, and the optional holds the
  // count. A failure also gives 0, so 0 does not prove that the table is empty.
  if (!n || !*n) return 0;
  return **n;
}

std::vector<Account> SqliteAuthStore::list_accounts() {
  return query_lenient(path_, select_from(kAccountCols, "accounts ORDER BY created_at, id"), read_account);
}

// Collects accounts, role assignments and roles from one snapshot. It returns no error: a part
// that cannot be read stays empty while the others may be filled, so an empty list is not proof of
// an empty table.
MemberListing SqliteAuthStore::member_listing() {
  MemberListing out;
  auto db = connect(path_);
  if (!db) return out;
  const sql::LongRead long_read(*db);
  // The three reads see the same file: a member's roles are those of the moment its account was read.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  // The transaction is not committed, which loses nothing because the three statements just read.
  // A deferred transaction takes its snapshot at the first read, so the accounts query sets the
  // moment that the other two share.
  if (!tx) return out;
  // Read as list_accounts reads: unreadable rows skipped, a stepping failure keeps what was read.
  if (auto st = prepared(*db, select_from(kAccountCols, "accounts ORDER BY created_at, id"))) {
    for (bool first = true;; first = false) {
      auto step = st->step();
      if (!step || *step == sql::Step::done) break;
      // Runs at most once, after the first step has yielded a row. The snapshot is already held by
      // then, so a write made elsewhere during the hook does not show up in the lists.
      if (first) common::read_hook("auth.members");
      if (auto account = read_account(*st)) out.accounts.push_back(std::move(*account));
    }
  }
  auto assignments = all_rows(*db, "SELECT account_id,role_id FROM member_roles",
                              [](const Stmt& st) -> std::optional<RoleAssignment> {
                                RoleAssignment row;
                                if (!read_text(st, 0, row.account_id) || !read_text(st, 1, row.role_id))
                                  return std::nullopt;
                                return row;
                              });
  // These two reads are strict where the accounts are lenient: all_rows gives up at one unreadable
  // row, and the whole list then stays empty instead of being partly filled.
  if (assignments) out.assignments = std::move(*assignments);
  auto roles = all_rows(*db, select_from(kRoleCols, "roles ORDER BY position DESC, id"), read_role);
  if (roles) out.roles = std::move(*roles);
  return out;
}

// Changes the flag alone and leaves sessions in place. set_account_disabled is the one that also
// ends them.
bool SqliteAuthStore::update_disabled(std::string_view account_id, bool disabled) {
  auto n = write_one(path_, "UPDATE accounts SET disabled=?2 WHERE id=?1", account_id, disabled);
  return n && *n > 0;
}

// Sets the flag and ends sessions in one transaction. It returns true when the account exists,
// even if the flag already had that value, false when there is no such account, and an error for a
// storage failure, after which nothing has changed.
std::expected<bool, StoreError> SqliteAuthStore::set_account_disabled(std::string_view account_id, bool disabled) {
  auto db = connect(path_);
  if (!db) return std::unexpected(store_error(db.error()));
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::immediate);
  if (!tx) return std::unexpected(store_error(tx.error()));
  // The old flag is read after the write lock is taken, so it cannot change before the update. The
  // inner block destroys the SELECT statement before the writes begin.
  std::int64_t stored = 0;
  {
    auto st = prepared(*db, "SELECT disabled FROM accounts WHERE id=?1", account_id);
    if (!st) return std::unexpected(store_error(st.error()));
    auto step = st->step();
    if (!step) return std::unexpected(store_error(step.error()));
    if (*step == sql::Step::done) return false;
    if (st->is_null(0)) return std::unexpected(unreadable_row());
    stored = st->column_int64(0);
  }
  // Disabling, and enabling a disabled account, both end its sessions.
  if (disabled || stored != 0) {
    if (auto r = execute(*db, "DELETE FROM sessions WHERE account_id=?1", account_id); !r)
      return std::unexpected(store_error(r.error()));
  }
  if (auto r = execute(*db, "UPDATE accounts SET disabled=?2 WHERE id=?1", account_id, disabled); !r)
    return std::unexpected(store_error(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(store_error(r.error()));
  return true;
}

std::int64_t SqliteAuthStore::delete_account_sessions(std::string_view account_id) {
  return try_delete_account_sessions(account_id).value_or(0);
}

std::expected<std::int64_t, StoreError> SqliteAuthStore::try_delete_account_sessions(std::string_view account_id) {
  return write_one(path_, "DELETE FROM sessions WHERE account_id=?1", account_id);
}

// ---- Invites ----

bool SqliteAuthStore::insert_invite(Invite invite) {
  return write_one(path_,
                   "INSERT INTO invites(code,label,created_at,expires_ms,max_uses,uses,revoked) "
                   "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                   invite.code, invite.label, invite.created_at, invite.expires_ms, invite.max_uses, invite.uses,
                   invite.revoked)
      .has_value();
}

std::vector<Invite> SqliteAuthStore::list_invites() {
  return query_lenient(path_, select_from(kInviteCols, "invites ORDER BY created_at DESC, code"), read_invite);
}

// Marks the invite instead of deleting it, so it stays in list_invites and redeem_invite can
// answer revoked, not notFound. Revoking twice gives true both times, because the UPDATE still
// matches the row.
bool SqliteAuthStore::revoke_invite(std::string_view code) {
  auto n = write_one(path_, "UPDATE invites SET revoked=1 WHERE code=?1", code);
  return n && *n > 0;
}

// Checks an invite and counts one use in a single transaction, then returns the invite as it
// stands after that use. Storage failures and unreadable rows are reported as notFound too, so
// that answer does not prove the code is unknown.
std::expected<Invite, InviteRefusal> SqliteAuthStore::redeem_invite(std::string_view code, std::int64_t now_ms) {
  auto db = connect(path_);
  if (!db) return std::unexpected(InviteRefusal::notFound);
  // The write lock is taken before the read, so two redemptions of the last
  // use cannot both pass the count check.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::immediate);
  if (!tx) return std::unexpected(InviteRefusal::notFound);
  Invite invite;
  {
    auto st = prepared(*db, select_from(kInviteCols, "invites WHERE code=?1"), code);
    if (!st) return std::unexpected(InviteRefusal::notFound);
    auto step = st->step();
    if (!step || *step == sql::Step::done) return std::unexpected(InviteRefusal::notFound);
    auto read = read_invite(*st);
    if (!read) return std::unexpected(InviteRefusal::notFound);
    invite = std::move(*read);
  }
  // The order of the checks decides the answer when several apply: a revoked invite that has also
  // expired is reported as revoked.
  if (invite.revoked) return std::unexpected(InviteRefusal::revoked);
  // The expiry moment itself still counts as valid. With expires_ms at 1000, a call at 1000 passes
  // and one at 1001 is refused.
  if (invite.expires_ms && now_ms > *invite.expires_ms) return std::unexpected(InviteRefusal::expired);
  // uses is the count before this redemption. With max_uses at 1, the first call sees 0 and
  // passes, the update stores 1, and the next call sees 1 and is refused as exhausted.
  if (invite.max_uses && invite.uses >= *invite.max_uses) return std::unexpected(InviteRefusal::exhausted);
  if (!execute(*db, "UPDATE invites SET uses=uses+1 WHERE code=?1", code)) return std::unexpected(InviteRefusal::notFound);
  if (!tx->commit()) return std::unexpected(InviteRefusal::notFound);
  // Brings the copy in memory in line with the stored row. The guard keeps a count that read_count
  // clamped to the maximum from wrapping round to 0.
  if (invite.uses < std::numeric_limits<std::uint32_t>::max()) ++invite.uses;
  return invite;
}

// ---- Roles and member roles ----

void SqliteAuthStore::seed_roles(std::span<const Role> roles) {
  auto db = connect(path_);
  if (!db) return;
  // Each insert commits on its own and its result is dropped, so one failure does not stop the
  // rest. OR IGNORE leaves a role that already exists untouched, so calling this again does not
  // undo later edits.
  for (const Role& r : roles) {
    (void)execute(*db, "INSERT OR IGNORE INTO roles(id,name,color,position,protected,permissions) VALUES(?1,?2,?3,?4,?5,?6)",
                  r.id, r.name, r.color, r.position, r.is_protected, permissions_text(r.permissions));
  }
}

std::vector<Role> SqliteAuthStore::list_roles() {
  auto r = try_list_roles();
  if (!r) return {};
  return std::move(*r);
}

// Highest position first, with the id as tie-breaker. member_listing uses the same order, and the
// two should stay alike.
std::expected<std::vector<Role>, StoreError> SqliteAuthStore::try_list_roles() {
  return query_all(path_, select_from(kRoleCols, "roles ORDER BY position DESC, id"), read_role);
}

std::optional<Role> SqliteAuthStore::role_by_id(std::string_view id) {
  return or_none(query_one(path_, select_from(kRoleCols, "roles WHERE id=?1"), read_role, id));
}

bool SqliteAuthStore::insert_role(Role role) {
  return write_one(path_, "INSERT INTO roles(id,name,color,position,protected,permissions) VALUES(?1,?2,?3,?4,?5,?6)",
                   role.id, role.name, role.color, role.position, role.is_protected,
                   permissions_text(role.permissions))
      .has_value();
}

// Overwrites all fields except the id, so the caller must pass a complete role and not just the
// changed parts. False covers both an unknown id and a failure.
bool SqliteAuthStore::update_role(Role role) {
  auto n = write_one(path_, "UPDATE roles SET name=?2,color=?3,position=?4,protected=?5,permissions=?6 WHERE id=?1",
                     role.id, role.name, role.color, role.position, role.is_protected,
                     permissions_text(role.permissions));
  return n && *n > 0;
}

bool SqliteAuthStore::delete_role(std::string_view id) {
  auto db = connect(path_);
  if (!db) return false;
  // Memberships and role go together: a role that stays must keep its members.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::immediate);
  if (!tx) return false;
  if (!execute(*db, "DELETE FROM member_roles WHERE role_id=?1", id)) return false;
  auto deleted = execute(*db, "DELETE FROM roles WHERE id=?1", id);
  if (!deleted) return false;
  // Commits even when no role row was found, so assignments left over for an unknown role id are
  // cleared as well. The return value then is false, although rows may have been removed.
  if (!tx->commit()) return false;
  return *deleted > 0;
}

// An empty list can mean no roles or a failed read. Code that must tell these apart should call
// the try_ form.
std::vector<std::string> SqliteAuthStore::role_ids_of_account(std::string_view account_id) {
  auto r = try_role_ids_of_account(account_id);
  if (!r) return {};
  return std::move(*r);
}

std::expected<std::vector<std::string>, StoreError> SqliteAuthStore::try_role_ids_of_account(
    std::string_view account_id) {
  return query_all(path_, "SELECT role_id FROM member_roles WHERE account_id=?1", read_role_id, account_id);
}

// The result runs parallel to account_ids: entry i holds the roles of account i, and an account
// without roles has an empty entry. For accounts A and B where just B has a role r, the result is
// an empty list followed by a list with r.
std::expected<std::vector<std::vector<std::string>>, StoreError> SqliteAuthStore::try_role_ids_of_accounts(
    std::span<const std::string> account_ids) {
  std::vector<std::vector<std::string>> out(account_ids.size());
  if (account_ids.empty()) return out;
  auto db = connect(path_);
  if (!db) return std::unexpected(store_error(db.error()));
  // Gives all the lookups one snapshot, so a role change made elsewhere during the loop cannot
  // show up for some accounts and not for others.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(store_error(tx.error()));
  auto st = prepared(*db, "SELECT role_id FROM member_roles WHERE account_id=?1");
  if (!st) return std::unexpected(store_error(st.error()));
  bool unreadable = false;
  auto read = for_each_key(*st, account_ids, [&](std::size_t i, const Stmt& row) {
    if (auto id = read_role_id(row)) {
      out[i].push_back(std::move(*id));
    } else {
      // The callback cannot end the loop, so it records the problem and the check after the loop
      // turns it into an error. Silently dropping the row would pass off an incomplete role list
      // as a full one.
      unreadable = true;
    }
  });
  if (!read) return std::unexpected(store_error(read.error()));
  if (unreadable) return std::unexpected(unreadable_row());
  return out;
}

// Replaces the account's roles by deleting them all and inserting the given ones. An empty
// role_ids therefore removes every role, and a role id listed twice is ignored the second time if
// the table holds such pairs unique.
std::expected<void, StoreError> SqliteAuthStore::set_account_roles(std::string_view account_id,
                                                                   std::span<const std::string> role_ids) {
  auto db = connect(path_);
  if (!db) return std::unexpected(store_error(db.error()));
  // All or nothing: a half-applied replacement could keep a role that was meant to go.
  auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
  if (!tx) return std::unexpected(store_error(tx.error()));
  if (auto r = execute(*db, "DELETE FROM member_roles WHERE account_id=?1", account_id); !r)
    return std::unexpected(store_error(r.error()));
  for (const std::string& role_id : role_ids) {
    if (auto r = execute(*db, "INSERT OR IGNORE INTO member_roles(account_id,role_id) VALUES(?1,?2)", account_id,
                         role_id);
        !r)
      return std::unexpected(store_error(r.error()));
  }
  if (auto r = tx->commit(); !r) return std::unexpected(store_error(r.error()));
  return {};
}

void SqliteAuthStore::add_account_role(std::string_view account_id, std::string_view role_id) {
  (void)write_one(path_, "INSERT OR IGNORE INTO member_roles(account_id,role_id) VALUES(?1,?2)", account_id, role_id);
}

}  // namespace auth
