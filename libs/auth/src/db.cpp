#include "auth/db.hpp"

#include <openssl/evp.h>

#include <array>
#include <set>
#include <system_error>
#include <vector>

#include "common/sqlite.hpp"
#include "random.hpp"

namespace auth {

namespace {

namespace sql = common::sqlite;
using StepResult = std::expected<void, sql::Error>;

// Statements shared by the migrations and the current schema batch.
#define AUTH_DEVICES                                                                                      \
  "CREATE TABLE IF NOT EXISTS devices(id TEXT PRIMARY KEY,account_id TEXT NOT NULL,name TEXT NOT NULL," \
  "platform TEXT NOT NULL,trusted INTEGER NOT NULL,created_at TEXT NOT NULL);"
#define AUTH_INVITES                                                                             \
  "CREATE TABLE IF NOT EXISTS invites(code TEXT PRIMARY KEY,label TEXT NOT NULL DEFAULT '',"    \
  "created_at TEXT NOT NULL,expires_ms INTEGER,max_uses INTEGER,uses INTEGER NOT NULL DEFAULT 0," \
  "revoked INTEGER NOT NULL DEFAULT 0);"
#define AUTH_ROLES                                                                                          \
  "CREATE TABLE IF NOT EXISTS roles(id TEXT PRIMARY KEY,name TEXT NOT NULL,color TEXT NOT NULL DEFAULT ''," \
  "position INTEGER NOT NULL DEFAULT 0,protected INTEGER NOT NULL DEFAULT 0,"                               \
  "permissions TEXT NOT NULL DEFAULT '[]');"
#define AUTH_MEMBER_ROLES                                                                \
  "CREATE TABLE IF NOT EXISTS member_roles(account_id TEXT NOT NULL,role_id TEXT NOT NULL," \
  "PRIMARY KEY(account_id,role_id));"

// Version 1 forms of accounts and sessions.
constexpr char kBaseline[] =
    "CREATE TABLE IF NOT EXISTS accounts(id TEXT PRIMARY KEY,username TEXT UNIQUE NOT NULL,"
    "password_hash TEXT NOT NULL,created_at TEXT NOT NULL);" AUTH_DEVICES
    "CREATE TABLE IF NOT EXISTS sessions(token TEXT PRIMARY KEY,id TEXT NOT NULL,account_id TEXT NOT NULL,"
    "device_id TEXT NOT NULL,expires_ms INTEGER NOT NULL);";

constexpr char kBatch[] =
    "CREATE TABLE IF NOT EXISTS accounts(id TEXT PRIMARY KEY,username TEXT UNIQUE NOT NULL,"
    "password_hash TEXT NOT NULL,created_at TEXT NOT NULL,disabled INTEGER NOT NULL DEFAULT 0);" AUTH_DEVICES
    "CREATE TABLE IF NOT EXISTS sessions(token TEXT PRIMARY KEY,id TEXT NOT NULL,account_id TEXT NOT NULL,"
    "device_id TEXT NOT NULL,expires_ms INTEGER NOT NULL,created_at TEXT NOT NULL DEFAULT '',"
    "last_seen_ms INTEGER NOT NULL DEFAULT 0,remembered INTEGER NOT NULL DEFAULT 0);" AUTH_INVITES AUTH_ROLES
        AUTH_MEMBER_ROLES;

// The column names of a table, as "PRAGMA table_info" lists them.
std::expected<std::set<std::string>, sql::Error> column_names(sql::Connection& db, std::string_view pragma) {
  auto st = db.prepare(pragma);
  if (!st) return std::unexpected(std::move(st.error()));
  std::set<std::string> names;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == sql::Step::done) return names;
    names.insert(st->column_text(1));
  }
}

StepResult baseline(sql::Connection& db) { return db.exec(kBaseline); }

StepResult operator_surface(sql::Connection& db) {
  auto names = column_names(db, "PRAGMA table_info(accounts)");
  if (!names) return std::unexpected(std::move(names.error()));
  if (!names->contains("disabled")) {
    if (auto r = db.exec("ALTER TABLE accounts ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0;"); !r) return r;
  }
  return db.exec(AUTH_INVITES);
}

StepResult server_roles(sql::Connection& db) { return db.exec(AUTH_ROLES AUTH_MEMBER_ROLES); }

// Adds the session columns that are missing. Where `remembered` was missing the
// tokens are still stored in the clear: each is replaced by its hash, so a
// client holding the old token still finds its session.
StepResult session_hardening(sql::Connection& db) {
  auto names = column_names(db, "PRAGMA table_info(sessions)");
  if (!names) return std::unexpected(std::move(names.error()));
  if (!names->contains("created_at")) {
    if (auto r = db.exec("ALTER TABLE sessions ADD COLUMN created_at TEXT NOT NULL DEFAULT '';"); !r) return r;
  }
  if (!names->contains("last_seen_ms")) {
    if (auto r = db.exec("ALTER TABLE sessions ADD COLUMN last_seen_ms INTEGER NOT NULL DEFAULT 0;"); !r) return r;
  }
  if (names->contains("remembered")) return {};
  if (auto r = db.exec("ALTER TABLE sessions ADD COLUMN remembered INTEGER NOT NULL DEFAULT 0;"); !r) return r;

  std::vector<std::pair<std::string, std::string>> rows;  // token, id
  {
    auto st = db.prepare("SELECT token, id FROM sessions");
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      auto step = st->step();
      if (!step) return std::unexpected(std::move(step.error()));
      if (*step == sql::Step::done) break;
      rows.emplace_back(st->column_text(0), st->column_text(1));
    }
  }
  auto update = db.prepare("UPDATE sessions SET token=?1 WHERE id=?2");
  if (!update) return std::unexpected(std::move(update.error()));
  for (const auto& [token, id] : rows) {
    const std::string hashed = hash_token(token);
    if (hashed.empty()) return std::unexpected(sql::Error{sql::rc::error, "could not hash a session token"});
    update->reset();
    if (auto r = update->bind_all(hashed, id); !r) return r;
    if (auto r = update->run(); !r) return r;
  }
  return {};
}

// The lookups by member and by id, and the account order, served by indexes
// instead of scans of tables that grow with the members. CREATE INDEX fills
// each for the rows already there.
StepResult lookup_indexes(sql::Connection& db) {
  return db.exec(
      "CREATE INDEX IF NOT EXISTS idx_accounts_created ON accounts(created_at,id);"
      "CREATE INDEX IF NOT EXISTS idx_sessions_account ON sessions(account_id,created_at,id);"
      "CREATE INDEX IF NOT EXISTS idx_sessions_id ON sessions(id);"
      "CREATE INDEX IF NOT EXISTS idx_devices_account ON devices(account_id,name,platform);"
      "CREATE INDEX IF NOT EXISTS idx_member_roles_role ON member_roles(role_id);");
}

constexpr migrate::Migration kMigrations[] = {
    {1, "baseline", baseline},
    {2, "operator-surface", operator_surface},
    {3, "server-roles", server_roles},
    {4, "session-hardening", session_hardening},
    {5, "lookup-indexes", lookup_indexes},
};

}  // namespace

const std::string_view kSchemaBatch = kBatch;

std::span<const migrate::Migration> auth_migrations() { return kMigrations; }

std::expected<std::shared_ptr<SqliteAuthStore>, migrate::MigrateError> open_auth_db(const std::filesystem::path& path) {
  using Kind = migrate::MigrateError::Kind;
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(migrate::MigrateError{Kind::Io, ec.message()});
  }
  if (auto r = migrate::run(path, kMigrations); !r) return std::unexpected(std::move(r.error()));
  {
    auto db = sql::Connection::open(path, {.flags = sql::open_flags::store_default, .busy_timeout_ms = 3000});
    if (!db) return std::unexpected(migrate::MigrateError{Kind::Sqlite, db.error().message});
    if (auto r = db->exec(kSchemaBatch); !r) return std::unexpected(migrate::MigrateError{Kind::Sqlite, r.error().message});
    // A long read (the member list) must never hold a sign-in's commit past
    // its busy time-out. A file that cannot switch (another process reading
    // it in the older mode) still works as before.
    (void)sql::use_write_ahead(*db);
  }
  return std::make_shared<SqliteAuthStore>(path);
}

std::string hash_token(std::string_view token) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  // SHA-256 over memory cannot fail short of a broken library; an empty result
  // would match no stored row.
  if (EVP_Digest(token.data(), token.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 || len != digest.size())
    return {};
  return detail::hex(digest);
}

}  // namespace auth
