#pragma once
// A small RAII layer over SQLite for the stores: a connection per call,
// prepared statements with bound parameters, scoped transactions. A store
// may ask for connections to be reused: a dropped connection then waits idle
// for the next open of the same file, with its schema read and its
// statements compiled, instead of being closed. Every
// connection carries the SQL function time_key(text), the chronological sort
// key of a time text (100-ns ticks, NULL when the text is no time).

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace common::sqlite {

struct Error {
  int code = 0;           // primary result code, see rc
  std::string message;    // the library's text
  int extended_code = 0;  // extended result code (which constraint, which I/O step)
  // The system's error of the file call that failed, where the library
  // could not open or read a file (0: none known): its own words say only
  // that it could not.
  int system_errno = 0;
};

// Result codes callers branch on (the library's values).
namespace rc {
inline constexpr int error = 1;
inline constexpr int busy = 5;
inline constexpr int locked = 6;
inline constexpr int nomem = 7;
inline constexpr int readonly = 8;
inline constexpr int cantopen = 14;
inline constexpr int constraint = 19;
inline constexpr int misuse = 21;
}  // namespace rc

// Storage classes of a column value (the library's values).
namespace column_type {
inline constexpr int integer = 1;
inline constexpr int real = 2;
inline constexpr int text = 3;
inline constexpr int blob = 4;
inline constexpr int null = 5;
}  // namespace column_type

// Open flags (the library's SQLITE_OPEN_* values).
namespace open_flags {
inline constexpr int readonly = 0x1;
inline constexpr int readwrite = 0x2;
inline constexpr int create = 0x4;
inline constexpr int uri = 0x40;
inline constexpr int nomutex = 0x8000;
inline constexpr int store_default = readwrite | create | uri | nomutex;
}  // namespace open_flags

struct OpenOptions {
  int flags = open_flags::store_default;
  int busy_timeout_ms = 3000;
  // Take an idle connection to the same file (opened with the same flags)
  // when one is waiting, and leave this one idle when it is dropped outside
  // a transaction. A file replaced or removed since is opened afresh.
  bool reuse = false;
};

// How long a connection may wait idle; older ones are closed by the next
// drop of a connection or by expire_idle_connections().
inline constexpr std::chrono::seconds kIdleConnectionLife{10};
// Closes the connections that waited idle for at least `idle_for` (a
// periodic sweep keeps idle descriptors from outliving a burst for long).
void expire_idle_connections(std::chrono::steady_clock::duration idle_for = kIdleConnectionLife);
// Closes every idle connection (at shutdown, or before files are replaced).
void close_idle_connections();

enum class Step { row, done };

namespace detail {
struct Core;  // the connection handle shared with its statements
}

// A prepared statement. It may outlive its connection: closing the connection
// finalises it, and later calls report rc::misuse.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. Text and blobs are copied.
  std::expected<void, Error> bind_int64(int index, std::int64_t value);
  std::expected<void, Error> bind_double(int index, double value);
  std::expected<void, Error> bind_text(int index, std::string_view value);
  std::expected<void, Error> bind_blob(int index, std::span<const std::uint8_t> value);
  std::expected<void, Error> bind_null(int index);

  // Integers up to 64 bits (unsigned 64-bit values must be converted by the caller).
  template <std::integral T>
  requires(sizeof(T) < 8 || std::is_signed_v<T>) std::expected<void, Error> bind(int index, T value) {
    return bind_int64(index, static_cast<std::int64_t>(value));
  }
  std::expected<void, Error> bind(int index, double value) { return bind_double(index, value); }
  std::expected<void, Error> bind(int index, std::string_view value) { return bind_text(index, value); }
  std::expected<void, Error> bind(int index, const char* value) { return bind_text(index, value); }
  std::expected<void, Error> bind(int index, const std::string& value) { return bind_text(index, value); }
  std::expected<void, Error> bind(int index, const std::vector<std::uint8_t>& value) { return bind_blob(index, value); }
  std::expected<void, Error> bind(int index, std::nullopt_t) { return bind_null(index); }
  template <class T>
  std::expected<void, Error> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }

  // The highest parameter number in the statement text.
  int parameter_count() const;

  // Binds the arguments to parameters 1, 2, ...; stops at the first error.
  template <class... Args>
  std::expected<void, Error> bind_all(const Args&... args) {
    std::expected<void, Error> result;
    int index = 0;
    (void)((result = bind(++index, args), result.has_value()) && ...);
    return result;
  }

  // One step: a row is ready, or the statement has run to completion.
  std::expected<Step, Error> step();
  // Runs the statement to completion, discarding rows.
  std::expected<void, Error> run();

  // Columns are numbered from 0 and read the current row.
  int column_count() const;
  bool is_null(int column) const;
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  std::string column_text(int column) const;  // empty for NULL
  std::vector<std::uint8_t> column_blob(int column) const;
  std::optional<std::int64_t> column_opt_int64(int column) const;
  std::optional<std::string> column_opt_text(int column) const;
  // The stored class of a column of the current row (column_type namespace
  // below) and the column's name in the result.
  int column_type(int column) const;
  std::string column_name(int column) const;

  // Makes the statement ready to run again; bindings stay unless cleared.
  void reset();
  void clear_bindings();

 private:
  friend class Connection;

  Statement(std::shared_ptr<detail::Core> core, sqlite3_stmt* stmt);
  sqlite3_stmt* live() const;
  Error error_of(int code) const;
  std::expected<void, Error> checked(int code) const;

  std::shared_ptr<detail::Core> core_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection;
std::expected<void, Error> use_write_ahead(Connection& db);

// Sets the library up before its first use: it keeps no count of the memory
// it holds. With the count, every allocation of every connection takes one
// process-wide lock, and searches side by side on several cores spend much
// of their time waiting for it. Nothing here reads the count. The first open
// through this wrapper calls it too; call it earlier where the library may be
// used directly first. False when the library had started without it.
bool configure_library();

// Test seam: the library's allocations pass a switch that fail_allocations
// turns; from then on each of them fails, as on a machine with no memory
// left to give, and the library answers "out of memory". Called before any
// other use of the library (configure_library's included); false when the
// library had started already.
bool route_allocations_through_switch();
void fail_allocations();

class Connection {
 public:
  static std::expected<Connection, Error> open(const std::filesystem::path& path, OpenOptions options = {});
  // An idle connection that open() would hand back for these options; none
  // when none waits (it never opens one).
  static std::optional<Connection> take_idle(const std::filesystem::path& path, OpenOptions options);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();  // close()

  // Runs a batch of statements without parameters (schema, pragmas, BEGIN/COMMIT).
  std::expected<void, Error> exec(std::string_view sql);
  // Compiles exactly one statement.
  std::expected<Statement, Error> prepare(std::string_view sql);

  std::expected<void, Error> set_busy_timeout(int ms);
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  bool in_transaction() const;

  // Finalises every statement still prepared on this connection, then closes
  // it, reused or not. Idempotent; later calls on the connection or its
  // statements fail.
  void close();
  bool is_open() const;
  // It came idle from an earlier open of the same file: what a store runs
  // once after opening (schema batch, checks) already ran on it.
  bool reused() const;

  // For calls the wrapper does not cover; null once closed.
  sqlite3* handle() const;

 private:
  friend class Transaction;
  friend std::expected<void, Error> use_write_ahead(Connection& db);
  explicit Connection(std::shared_ptr<detail::Core> core);
  // Leaves a reusable connection idle, closes any other.
  void release();
  std::shared_ptr<detail::Core> core_;
};

// A read-only connection to a file that nothing changes while it is open (a
// copy being checked before it is put in place): it takes no lock, and no
// journal or log file is read or made beside it, whatever the file's
// journal mode. `vfs` names a registered file layer other than the default.
std::expected<Connection, Error> open_unchanging(const std::filesystem::path& path, std::string_view vfs = {});

// A read-only connection that writes nothing beside the file, whoever writes
// the file meanwhile: not even the shared index of a write-ahead log, which
// it maps read-only (as a reader without write access to it does). It sees
// every commit; with no writer there it reads the log into an index of its
// own. A file in write-ahead mode must have its log and index beside it: the
// library would make a missing log, and a missing index fails the open (a
// file whose log is gone holds every commit: open_unchanging reads it).
std::expected<Connection, Error> open_read_only(const std::filesystem::path& path);

// BEGIN IMMEDIATE (or DEFERRED) … COMMIT; rolled back when it goes out of scope
// uncommitted.
class Transaction {
 public:
  enum class Mode { immediate, deferred };

  static std::expected<Transaction, Error> begin(Connection& connection, Mode mode = Mode::immediate);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // On failure the transaction stays open and is rolled back by rollback() or
  // the destructor.
  std::expected<void, Error> commit();
  // Errors of the rollback itself are ignored.
  void rollback();

 private:
  explicit Transaction(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

// The chronological order key of a time column: time_key of its text, with
// texts that are no time first. Indexes on this very expression serve the
// orders and ranges by instant, so a query must use the same text.
std::string time_order(std::string_view column);

// The write-ahead log of a file is kept under kLogBound, however long reads
// and writes overlap. A checkpoint can fold the log back into the file only
// up to the oldest snapshot still read, and the log starts again from its
// beginning only when no read uses it: reads that follow one another without
// a gap (searches, listings, exports, copies) would let it grow for ever.
inline constexpr std::uint64_t kLogBound = std::uint64_t{64} << 20;
// Past this size the log is reset at the start of the next long read (see
// LongRead), or by a commit while no long read is inside; a log the writers
// started again is cut back to it.
inline constexpr std::uint64_t kLogThreshold = std::uint64_t{16} << 20;
// Tests set a smaller one; it holds for connections opened afterwards.
void set_log_threshold(std::uint64_t bytes);
std::uint64_t log_threshold();
// How long a long read waits at a closed gate for those inside at most
// before it goes in without a reset; tests set another.
inline constexpr std::chrono::milliseconds kLongReadDrainLimit{30'000};
void set_long_read_drain_limit(std::chrono::milliseconds limit);

namespace detail {
struct Gate;
}

// Held by a read that keeps its snapshot for long, from before its read
// transaction begins until it has ended: one gate per file. While the file's
// log is past the threshold a new long read waits at the gate until those
// already inside have ended; then the first of them resets the log on a
// connection of its own and the gate opens. Writers and short reads never
// wait at the gate. A log that cannot be reset (a read of another process
// holds it) lets the reads in all the same; a later one tries again. A thread
// already inside a gate, or a connection in a transaction, never waits; nor
// does a thread marked with never_wait_at_gates.
class LongRead {
 public:
  explicit LongRead(Connection& db);
  ~LongRead();
  LongRead(const LongRead&) = delete;
  LongRead& operator=(const LongRead&) = delete;

 private:
  detail::Gate* gate_ = nullptr;
  bool counted_ = false;  // among the reads inside, which a reset waits for
};

// Marks the calling thread for good: a thread that every kind of request
// needs (a shared pool's) must not be held at a gate, or the reads waiting
// there would hold up writes and short reads too. Its long reads go in at
// once: among those inside while the gate is open, and like a short read
// while it is closed, so that the reset is not kept waiting for reads that
// keep coming. The long reads that are to wait run on threads of their own.
void never_wait_at_gates();
// For as long as it lives, the calling thread's long reads go as a marked
// thread's do; then as before. For a read that requests of every kind wait
// for (one shared by them all), whichever thread happens to make it.
class NeverWaitingAtGates {
 public:
  NeverWaitingAtGates();
  ~NeverWaitingAtGates();
  NeverWaitingAtGates(const NeverWaitingAtGates&) = delete;
  NeverWaitingAtGates& operator=(const NeverWaitingAtGates&) = delete;

 private:
  bool before_;
};

// Long reads of the file not let in yet: those at its closed gate and the one
// that closed it.
std::size_t long_reads_waiting(const std::filesystem::path& file);
// Resets of the file's log tried since the process began, by long reads and
// commits, whether or not they succeeded: each holds the writers off.
std::uint64_t log_resets_tried(const std::filesystem::path& file);

// Puts the connection's file in write-ahead mode (kept by the file; a no-op
// once set): a read, however long, then never holds off a writer's commit.
// Such a connection, left idle, is not handed on once the database file
// changed on disk since (a checkpoint, or a file written over in place): in
// this mode its cache would not notice a change made outside the log.
std::expected<void, Error> use_write_ahead(Connection& db);

}  // namespace common::sqlite
