#include "common/sqlite.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <sqlite3.h>

#include <cctype>
#include <utility>

#include "common/lock_waits.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "log_bound.hpp"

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

  // A reusable connection: which file (and flags) it serves, that file's
  // identity when it was opened, and the statements kept compiled by text.
  bool reusable = false;
  bool reused = false;
  std::string key;
  dev_t device = 0;
  ino_t inode = 0;
  // In write-ahead mode, the file's last change and size when it went idle.
  bool write_ahead = false;
  std::string path;
  struct timespec changed {};
  off_t size = 0;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> compiled;
  std::size_t compiled_count = 0;
  static constexpr std::size_t kMaxCompiled = 48;

  // The bound on one wait for another connection's lock, and when the wait
  // that is under way began.
  std::chrono::milliseconds busy_timeout{0};
  std::chrono::steady_clock::time_point busy_since;

  sqlite3_stmt* take_compiled(const std::string& text) {
    auto it = compiled.find(text);
    if (it == compiled.end() || it->second.empty()) return nullptr;
    sqlite3_stmt* stmt = it->second.back();
    it->second.pop_back();
    --compiled_count;
    return stmt;
  }

  void finalize(sqlite3_stmt* stmt) {
    statements.erase(stmt);
    if (reusable && db != nullptr && compiled_count < kMaxCompiled) {
      // Kept for the next prepare of the same text; the reset ends any read it held.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      compiled[sqlite3_sql(stmt)].push_back(stmt);
      ++compiled_count;
      return;
    }
    sqlite3_finalize(stmt);
  }

  void close() {
    if (db == nullptr) return;
    // Statements the caller still holds are finalised here; they see db == nullptr afterwards.
    for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
    statements.clear();
    for (auto& [text, list] : compiled)
      for (sqlite3_stmt* stmt : list) sqlite3_finalize(stmt);
    compiled.clear();
    compiled_count = 0;
    sqlite3_close_v2(db);
    db = nullptr;
  }
  ~Core() { close(); }
};

namespace {

// Connections waiting for the next open of their file. Few: one file's
// connections are as many as the threads that used it at once.
class IdleConnections {
 public:
  std::shared_ptr<Core> take(const std::string& key, const struct stat& file) {
    std::vector<std::shared_ptr<Core>> stale;
    std::shared_ptr<Core> found;
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.end(); it != idle_.begin();) {
        --it;
        if (it->core->key != key) continue;
        const Core& c = *it->core;
        const bool changed = c.write_ahead && (c.size != file.st_size || c.changed.tv_sec != file.st_mtim.tv_sec ||
                                               c.changed.tv_nsec != file.st_mtim.tv_nsec);
        if (c.device != file.st_dev || c.inode != file.st_ino || changed) {
          // The file was replaced or removed since, or written outside the
          // log: its connections go.
          stale.push_back(std::move(it->core));
          it = idle_.erase(it);
          continue;
        }
        if (!found) {
          found = std::move(it->core);
          it = idle_.erase(it);
        }
      }
    }
    return found;
  }

  void put(std::shared_ptr<Core> core) {
    std::vector<Entry> closing;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      std::size_t same_file = 0;
      for (const Entry& e : idle_) same_file += e.core->key == core->key ? 1 : 0;
      if (same_file >= kMaxPerFile) {
        auto oldest = std::find_if(idle_.begin(), idle_.end(), [&](const Entry& e) { return e.core->key == core->key; });
        closing.push_back(std::move(*oldest));
        idle_.erase(oldest);
      }
      idle_.push_back(Entry{std::move(core), now});
      expire_locked(now, kIdleConnectionLife, closing);
      while (idle_.size() > kMaxIdle) {
        closing.push_back(std::move(idle_.front()));
        idle_.erase(idle_.begin());
      }
    }
  }

  // Zero closes them all.
  void close_idle_for(std::chrono::steady_clock::duration idle_for) {
    std::vector<Entry> closing;
    std::lock_guard lock(mu_);
    expire_locked(std::chrono::steady_clock::now(), idle_for, closing);
  }

 private:
  struct Entry {
    std::shared_ptr<Core> core;
    std::chrono::steady_clock::time_point since;
  };

  // Moves the connections idle for at least `idle_for` to `closing`, which
  // the caller drops outside the lock.
  void expire_locked(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::duration idle_for,
                     std::vector<Entry>& closing) {
    auto expired =
        std::stable_partition(idle_.begin(), idle_.end(), [&](const Entry& e) { return now - e.since < idle_for; });
    std::move(expired, idle_.end(), std::back_inserter(closing));
    idle_.erase(expired, idle_.end());
  }
  // A file's idle connections are never more than were in use at once, so
  // the bound per file only has to cover the store threads: below that, a
  // busy file closes connections that the next calls open again, schema
  // read and statements compiled afresh.
  static constexpr std::size_t kMaxPerFile = 64;
  static constexpr std::size_t kMaxIdle = 160;

  std::mutex mu_;
  std::vector<Entry> idle_;  // oldest first
};

// Never destroyed: threads may still drop connections while the process exits.
IdleConnections& idle_connections() {
  static auto* idle = new IdleConnections;
  return *idle;
}

}  // namespace

}  // namespace detail

namespace {

Error error_from(sqlite3* db, int code) {
  if (db == nullptr) return Error{code & 0xFF, sqlite3_errstr(code), code};
  const int extended = sqlite3_extended_errcode(db);
  const int primary = code & 0xFF;
  // Kept by the library only for these; any other value is an old one's.
  const bool file_call = primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR;
  return Error{primary, sqlite3_errmsg(db), extended != 0 ? extended : code, file_call ? sqlite3_system_errno(db) : 0};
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
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

Connection::~Connection() { release(); }

void close_idle_connections() { detail::idle_connections().close_idle_for(std::chrono::steady_clock::duration::zero()); }

void expire_idle_connections(std::chrono::steady_clock::duration idle_for) {
  detail::idle_connections().close_idle_for(idle_for);
}

namespace {

std::atomic<std::uint64_t> waits_begun{0};

// SQLite's own wait sleeps 1, 2, 5 and on up to 100 ms between tries, so a
// waiter kept out by a commit of a millisecond or two often sleeps on long
// after the lock is free, and the readers it holds up pile behind it. Short
// steps keep every wait within half a millisecond of the holder's time, at
// the cost of a lock attempt per step.
int wait_for_lock(void* arg, int tries) {
  auto& core = *static_cast<detail::Core*>(arg);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) {
    core.busy_since = now;
    waits_begun.fetch_add(1, std::memory_order_relaxed);
  }
  const auto left = core.busy_since + core.busy_timeout - now;
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const std::chrono::microseconds step{std::min(50 << std::min(tries, 4), 500)};
  std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, left));
  return 1;
}

int set_lock_wait(detail::Core& core, int ms) {
  core.busy_timeout = std::chrono::milliseconds(std::max(ms, 0));
  // No handler at all for no wait, as sqlite3_busy_timeout(0) leaves it.
  return ms > 0 ? sqlite3_busy_handler(core.db, wait_for_lock, &core) : sqlite3_busy_handler(core.db, nullptr, nullptr);
}

std::string reuse_key(const std::filesystem::path& path, int flags) {
  return std::to_string(flags) + ":" + path.string();
}

}  // namespace

std::uint64_t lock_waits_begun() noexcept { return waits_begun.load(std::memory_order_relaxed); }

namespace {

std::shared_ptr<detail::Core> take_idle_core(const std::filesystem::path& path, const OpenOptions& options,
                                             const struct stat& file) {
  auto core = detail::idle_connections().take(reuse_key(path, options.flags), file);
  if (!core || set_lock_wait(*core, options.busy_timeout_ms) != SQLITE_OK) return nullptr;
  core->reused = true;
  return core;
}

}  // namespace

std::optional<Connection> Connection::take_idle(const std::filesystem::path& path, OpenOptions options) {
  struct stat file {};
  if (!options.reuse || ::stat(path.c_str(), &file) != 0) return std::nullopt;
  if (auto core = take_idle_core(path, options, file)) return Connection(std::move(core));
  return std::nullopt;
}

namespace {

sqlite3_mem_methods library_allocator{};
std::atomic<bool> allocations_fail{false};

void* switched_malloc(int bytes) {
  return allocations_fail.load(std::memory_order_relaxed) ? nullptr : library_allocator.xMalloc(bytes);
}
void switched_free(void* at) { library_allocator.xFree(at); }
void* switched_realloc(void* at, int bytes) {
  return allocations_fail.load(std::memory_order_relaxed) ? nullptr : library_allocator.xRealloc(at, bytes);
}
int switched_size(void* at) { return library_allocator.xSize(at); }
int switched_roundup(int bytes) { return library_allocator.xRoundup(bytes); }
int switched_init(void* data) { return library_allocator.xInit(data); }
void switched_shutdown(void* data) { library_allocator.xShutdown(data); }

}  // namespace

bool route_allocations_through_switch() {
  static const bool routed = [] {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &library_allocator) != SQLITE_OK) return false;
    static sqlite3_mem_methods switched{switched_malloc, switched_free,  switched_realloc,
                                        switched_size,   switched_roundup, switched_init,
                                        switched_shutdown, library_allocator.pAppData};
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &switched) == SQLITE_OK;
  }();
  return routed;
}

void fail_allocations() { allocations_fail.store(true, std::memory_order_relaxed); }

bool configure_library() {
  static const bool configured = [] {
    const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    return sqlite3_initialize() == SQLITE_OK && uncounted;
  }();
  return configured;
}

std::expected<Connection, Error> Connection::open(const std::filesystem::path& path, OpenOptions options) {
  (void)configure_library();
  struct stat before {};
  const bool existed = options.reuse && ::stat(path.c_str(), &before) == 0;
  if (existed)
    if (auto core = take_idle_core(path, options, before)) return Connection(std::move(core));
  auto core = std::make_shared<detail::Core>();
  // Out of descriptors is a passing state (a flood of connections is being
  // shed): the open is tried again for a while before it counts as failed.
  constexpr int kDescriptorRetries = 40;
  constexpr auto kDescriptorPause = std::chrono::milliseconds(25);
  for (int attempt = 0;; ++attempt) {
    const int code = sqlite3_open_v2(path.c_str(), &core->db, options.flags, nullptr);
    if (code == SQLITE_OK) break;
    const int sys = core->db != nullptr ? sqlite3_system_errno(core->db) : 0;
    Error err = error_from(core->db, code);
    core->close();
    if ((code & 0xff) != SQLITE_CANTOPEN || (sys != EMFILE && sys != ENFILE) || attempt + 1 >= kDescriptorRetries)
      return std::unexpected(std::move(err));
    std::this_thread::sleep_for(kDescriptorPause);
  }
  sqlite3_extended_result_codes(core->db, 1);
  int step = set_lock_wait(*core, options.busy_timeout_ms);
  if (step == SQLITE_OK)
    step = sqlite3_create_function_v2(core->db, "time_key", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      nullptr, time_key_fn, nullptr, nullptr, nullptr);
  if (step == SQLITE_OK) (void)sqlite3_wal_hook(core->db, &detail::after_commit, nullptr);
  if (step == SQLITE_OK) {
    // A log that was started again is cut back to this size at the next
    // commit; without it the file keeps the largest size it ever had.
    const std::string limit = "PRAGMA journal_size_limit=" + std::to_string(log_threshold());
    step = sqlite3_exec(core->db, limit.c_str(), nullptr, nullptr, nullptr);
  }
  if (step != SQLITE_OK) {
    Error err = error_from(core->db, step);
    core->close();
    return std::unexpected(std::move(err));
  }
  struct stat after {};
  // Reused only while the path names the file this connection opened (or created).
  if (options.reuse && ::stat(path.c_str(), &after) == 0 &&
      (!existed || (after.st_dev == before.st_dev && after.st_ino == before.st_ino))) {
    core->reusable = true;
    core->key = reuse_key(path, options.flags);
    core->path = path.string();
    core->device = after.st_dev;
    core->inode = after.st_ino;
  }
  return Connection(std::move(core));
}

void Connection::release() {
  if (!core_) return;
  // Statements or a transaction still holding it, or a transaction left open
  // by hand: it is not safe to hand on.
  if (core_->reusable && core_->db != nullptr && core_.use_count() == 1 && sqlite3_get_autocommit(core_->db) != 0) {
    struct stat file {};
    const bool known = !core_->write_ahead || ::stat(core_->path.c_str(), &file) == 0;
    if (known) {
      core_->changed = file.st_mtim;
      core_->size = file.st_size;
      detail::idle_connections().put(std::move(core_));
      return;
    }
  }
  core_->close();
  core_.reset();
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
  if (core_->reusable) {
    std::string_view key(text);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.remove_suffix(1);
    if (sqlite3_stmt* kept = core_->take_compiled(std::string(key))) return Statement(core_, kept);
  }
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
  const int code = set_lock_wait(*core_, ms);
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

bool Connection::reused() const { return core_ && core_->reused; }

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

namespace {

// BEGIN, COMMIT and ROLLBACK: compiled once on a reusable connection rather
// than parsed on every transaction.
std::expected<void, Error> run_plain(detail::Core& core, const char* text) {
  if (!core.reusable) {
    const int code = sqlite3_exec(core.db, text, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) return std::unexpected(error_from(core.db, code));
    return {};
  }
  sqlite3_stmt* stmt = core.take_compiled(text);
  if (stmt == nullptr) {
    const int code = sqlite3_prepare_v2(core.db, text, -1, &stmt, nullptr);
    if (code != SQLITE_OK) return std::unexpected(error_from(core.db, code));
  }
  core.statements.insert(stmt);
  const int code = sqlite3_step(stmt);
  std::expected<void, Error> result;
  if (code != SQLITE_DONE && code != SQLITE_ROW) result = std::unexpected(error_from(core.db, code));
  core.finalize(stmt);
  return result;
}

}  // namespace

std::expected<Transaction, Error> Transaction::begin(Connection& connection, Mode mode) {
  if (!connection.is_open()) return std::unexpected(closed_error());
  auto r = run_plain(*connection.core_, mode == Mode::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!r) return std::unexpected(std::move(r.error()));
  return Transaction(connection.core_);
}

std::expected<void, Error> Transaction::commit() {
  if (!core_ || core_->db == nullptr) return std::unexpected(closed_error());
  if (auto r = run_plain(*core_, "COMMIT"); !r) return r;
  core_.reset();
  return {};
}

void Transaction::rollback() {
  if (!core_) return;
  // Some errors end the transaction inside the library already.
  if (core_->db != nullptr && sqlite3_get_autocommit(core_->db) == 0) (void)run_plain(*core_, "ROLLBACK");
  core_.reset();
}

namespace {

// The library takes settings from a URI name, in which a path's '?', '#' and
// '%' would end or escape it: every other byte goes escaped.
std::string uri_of(const std::filesystem::path& path, std::string_view query) {
  return (path.is_absolute() ? "file://" : "file:") + common::percent_encode(path.native(), "/") + "?" +
         std::string(query);
}

}  // namespace

std::expected<Connection, Error> open_unchanging(const std::filesystem::path& path, std::string_view vfs) {
  std::string query = "immutable=1";
  if (!vfs.empty()) query += "&vfs=" + common::percent_encode(vfs);
  return Connection::open(uri_of(path, query), {.flags = open_flags::readonly | open_flags::uri | open_flags::nomutex});
}

std::expected<Connection, Error> open_read_only(const std::filesystem::path& path) {
  return Connection::open(uri_of(path, "readonly_shm=1"),
                          {.flags = open_flags::readonly | open_flags::uri | open_flags::nomutex});
}

std::string time_order(std::string_view column) {
  return "COALESCE(time_key(" + std::string(column) + "), -9223372036854775807-1)";
}

std::expected<void, Error> use_write_ahead(Connection& db) {
  auto st = db.prepare("PRAGMA journal_mode=WAL");
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(step.error());
  // A file that cannot take the mode (in memory, say) answers its own.
  if (*step != Step::row || st->column_text(0) != "wal")
    return std::unexpected(Error{SQLITE_ERROR, "write-ahead mode refused: " + st->column_text(0), SQLITE_ERROR});
  db.core_->write_ahead = true;
  return {};
}

}  // namespace common::sqlite
