#include "common/sqlite.hpp"

#include <unordered_set>

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "common/time.hpp"

namespace common::sqlite {

static_assert(open_flags::readonly == SQLITE_OPEN_READONLY);
static_assert(open_flags::readwrite == SQLITE_OPEN_READWRITE);
static_assert(open_flags::create == SQLITE_OPEN_CREATE);
static_assert(open_flags::uri == SQLITE_OPEN_URI);
static_assert(open_flags::nomutex == SQLITE_OPEN_NOMUTEX);
static_assert(rc::error == SQLITE_ERROR && rc::busy == SQLITE_BUSY && rc::locked == SQLITE_LOCKED &&
              rc::readonly == SQLITE_READONLY && rc::cantopen == SQLITE_CANTOPEN &&
              rc::constraint == SQLITE_CONSTRAINT && rc::misuse == SQLITE_MISUSE);

namespace detail {

struct Core {
  sqlite3* db = nullptr;
  // The statements this wrapper prepared and that are still alive. Only
  // these are ours to finalise: virtual tables (full-text search) keep
  // statements of their own, which the library frees when it closes.
  std::unordered_set<sqlite3_stmt*> statements;

  void finalize(sqlite3_stmt* stmt) {
    statements.erase(stmt);
    sqlite3_finalize(stmt);
  }

  void close() {
    if (db == nullptr) return;
    // Statements the caller still holds are finalised here; they see db == nullptr afterwards.
    for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
    statements.clear();
    sqlite3_close_v2(db);
    db = nullptr;
  }
  ~Core() { close(); }
};

}  // namespace detail

namespace {

Error error_from(sqlite3* db, int code) {
  if (db == nullptr) return Error{code & 0xFF, sqlite3_errstr(code), code};
  const int extended = sqlite3_extended_errcode(db);
  return Error{code & 0xFF, sqlite3_errmsg(db), extended != 0 ? extended : code};
}

Error closed_error() { return Error{SQLITE_MISUSE, "the database connection is closed", SQLITE_MISUSE}; }

void time_key_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (text == nullptr) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto ticks =
      common::parse_time_ticks(std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))));
  if (ticks) {
    sqlite3_result_int64(ctx, *ticks);
  } else {
    sqlite3_result_null(ctx);
  }
}

bool only_space(const char* p) {
  for (; *p != '\0'; ++p)
    if (!std::isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}

}  // namespace

// ---- Statement ----

Statement::Statement(std::shared_ptr<detail::Core> core, sqlite3_stmt* stmt) : core_(std::move(core)), stmt_(stmt) {
  if (core_ && stmt_) core_->statements.insert(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : core_(std::move(other.core_)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (sqlite3_stmt* s = live()) core_->finalize(s);
    core_ = std::move(other.core_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (sqlite3_stmt* s = live()) core_->finalize(s);
}

sqlite3_stmt* Statement::live() const { return core_ && core_->db != nullptr ? stmt_ : nullptr; }

Error Statement::error_of(int code) const { return error_from(core_ ? core_->db : nullptr, code); }

std::expected<void, Error> Statement::checked(int code) const {
  if (code == SQLITE_OK) return {};
  return std::unexpected(error_of(code));
}

std::expected<void, Error> Statement::bind_int64(int index, std::int64_t value) {
  sqlite3_stmt* s = live();
  if (s == nullptr) return std::unexpected(closed_error());
  return checked(sqlite3_bind_int64(s, index, value));
}

std::expected<void, Error> Statement::bind_double(int index, double value) {
  sqlite3_stmt* s = live();
  if (s == nullptr) return std::unexpected(closed_error());
  return checked(sqlite3_bind_double(s, index, value));
}

std::expected<void, Error> Statement::bind_text(int index, std::string_view value) {
  sqlite3_stmt* s = live();
  if (s == nullptr) return std::unexpected(closed_error());
  // A null pointer would bind NULL; an empty text must stay an empty text.
  const char* data = value.data() != nullptr ? value.data() : "";
  return checked(sqlite3_bind_text64(s, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, Error> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  sqlite3_stmt* s = live();
  if (s == nullptr) return std::unexpected(closed_error());
  // Likewise an empty blob is not NULL.
  static const std::uint8_t empty = 0;
  const void* data = value.data() != nullptr ? static_cast<const void*>(value.data()) : &empty;
  return checked(sqlite3_bind_blob64(s, index, data, value.size(), SQLITE_TRANSIENT));
}

std::expected<void, Error> Statement::bind_null(int index) {
  sqlite3_stmt* s = live();
  if (s == nullptr) return std::unexpected(closed_error());
  return checked(sqlite3_bind_null(s, index));
}

std::expected<Step, Error> Statement::step() {
  sqlite3_stmt* s = live();
  if (s == nullptr) return std::unexpected(closed_error());
  const int code = sqlite3_step(s);
  if (code == SQLITE_ROW) return Step::row;
  if (code == SQLITE_DONE) return Step::done;
  return std::unexpected(error_of(code));
}

std::expected<void, Error> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r == Step::done) return {};
  }
}

int Statement::column_count() const {
  sqlite3_stmt* s = live();
  return s != nullptr ? sqlite3_column_count(s) : 0;
}

bool Statement::is_null(int column) const {
  sqlite3_stmt* s = live();
  return s == nullptr || sqlite3_column_type(s, column) == SQLITE_NULL;
}

std::int64_t Statement::column_int64(int column) const {
  sqlite3_stmt* s = live();
  return s != nullptr ? sqlite3_column_int64(s, column) : 0;
}

double Statement::column_double(int column) const {
  sqlite3_stmt* s = live();
  return s != nullptr ? sqlite3_column_double(s, column) : 0.0;
}

std::string Statement::column_text(int column) const {
  sqlite3_stmt* s = live();
  if (s == nullptr) return {};
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  if (p == nullptr) return {};
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

std::vector<std::uint8_t> Statement::column_blob(int column) const {
  sqlite3_stmt* s = live();
  if (s == nullptr) return {};
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, column));
  if (p == nullptr) return {};
  return std::vector<std::uint8_t>(p, p + sqlite3_column_bytes(s, column));
}

std::optional<std::int64_t> Statement::column_opt_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_int64(column);
}

std::optional<std::string> Statement::column_opt_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}

int Statement::parameter_count() const {
  sqlite3_stmt* s = live();
  return s != nullptr ? sqlite3_bind_parameter_count(s) : 0;
}

int Statement::column_type(int column) const {
  sqlite3_stmt* s = live();
  return s != nullptr ? sqlite3_column_type(s, column) : SQLITE_NULL;
}

std::string Statement::column_name(int column) const {
  sqlite3_stmt* s = live();
  const char* name = s != nullptr ? sqlite3_column_name(s, column) : nullptr;
  return name != nullptr ? std::string(name) : std::string();
}

void Statement::reset() {
  if (sqlite3_stmt* s = live()) sqlite3_reset(s);
}

void Statement::clear_bindings() {
  if (sqlite3_stmt* s = live()) sqlite3_clear_bindings(s);
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
Connection::Connection(Connection&& other) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

Connection::~Connection() { close(); }

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, OpenOptions options) {
  auto core = std::make_shared<detail::Core>();
  const int code = sqlite3_open_v2(path.c_str(), &core->db, options.flags, nullptr);
  if (code != SQLITE_OK) {
    Error err = error_from(core->db, code);
    core->close();
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(core->db, 1);
  int step = sqlite3_busy_timeout(core->db, options.busy_timeout_ms);
  if (step == SQLITE_OK)
    step = sqlite3_create_function_v2(core->db, "time_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, time_key_fn, nullptr, nullptr, nullptr);
  if (step != SQLITE_OK) {
    Error err = error_from(core->db, step);
    core->close();
    return std::unexpected(std::move(err));
  }
  return Connection(std::move(core));
}

std::expected<void, Error> Connection::exec(std::string_view sql) {
  if (!is_open()) return std::unexpected(closed_error());
  const std::string text(sql);
  const int code = sqlite3_exec(core_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(error_from(core_->db, code));
  return {};
}

std::expected<Statement, Error> Connection::prepare(std::string_view sql) {
  if (!is_open()) return std::unexpected(closed_error());
  const std::string text(sql);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int code = sqlite3_prepare_v2(core_->db, text.c_str(), static_cast<int>(text.size() + 1), &stmt, &tail);
  if (code != SQLITE_OK) return std::unexpected(error_from(core_->db, code));
  Statement out(core_, stmt);
  if (stmt == nullptr) return std::unexpected(Error{SQLITE_MISUSE, "no statement in the SQL text", SQLITE_MISUSE});
  if (tail != nullptr && !only_space(tail)) {
    // A second statement would be silently ignored; comments alone are fine.
    sqlite3_stmt* next = nullptr;
    const int more = sqlite3_prepare_v2(core_->db, tail, -1, &next, nullptr);
    if (more != SQLITE_OK) return std::unexpected(error_from(core_->db, more));
    if (next != nullptr) {
      sqlite3_finalize(next);
      return std::unexpected(Error{SQLITE_MISUSE, "more than one statement in the SQL text", SQLITE_MISUSE});
    }
  }
  return out;
}

std::expected<void, Error> Connection::set_busy_timeout(int ms) {
  if (!is_open()) return std::unexpected(closed_error());
  const int code = sqlite3_busy_timeout(core_->db, ms);
  if (code != SQLITE_OK) return std::unexpected(error_from(core_->db, code));
  return {};
}

std::int64_t Connection::changes() const { return is_open() ? sqlite3_changes64(core_->db) : 0; }

std::int64_t Connection::last_insert_rowid() const { return is_open() ? sqlite3_last_insert_rowid(core_->db) : 0; }

bool Connection::in_transaction() const { return is_open() && sqlite3_get_autocommit(core_->db) == 0; }

void Connection::close() {
  if (core_) core_->close();
}

bool Connection::is_open() const { return core_ && core_->db != nullptr; }

sqlite3* Connection::handle() const { return core_ ? core_->db : nullptr; }

// ---- Transaction ----

Transaction::Transaction(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

Transaction::Transaction(Transaction&& other) noexcept : core_(std::move(other.core_)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    rollback();
    core_ = std::move(other.core_);
  }
  return *this;
}

Transaction::~Transaction() { rollback(); }

std::expected<Transaction, Error> Transaction::begin(Connection& connection, Mode mode) {
  auto r = connection.exec(mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(std::move(r.error()));
  return Transaction(connection.core_);
}

std::expected<void, Error> Transaction::commit() {
  if (!core_ || core_->db == nullptr) return std::unexpected(closed_error());
  const int code = sqlite3_exec(core_->db, "COMMIT", nullptr, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(error_from(core_->db, code));
  core_.reset();
  return {};
}

void Transaction::rollback() {
  if (!core_) return;
  // Some errors end the transaction inside the library already.
  if (core_->db != nullptr && sqlite3_get_autocommit(core_->db) == 0)
    sqlite3_exec(core_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  core_.reset();
}

}  // namespace common::sqlite
