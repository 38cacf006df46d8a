/*
 * Brings a SQLite file up to the schema a numbered list of steps describes, and puts the earlier
 * file back when a step fails. run() and catch_up() both check the list's numbering, take the
 * path's lock from state_for() and hand over to run_once(), which compares the file's record with
 * the list, copies the file, applies the steps and, on failure, closes the connection before
 * restore(). run() answers from the version remembered in PathState when there is one, while
 * catch_up() always reads the file through the caller's connection first. recorded_version() and
 * check_record() only read and take no lock.
 */
#include "migrate/migrate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "common/fs.hpp"
#include "common/text.hpp"

namespace migrate {

namespace fs = std::filesystem;
namespace sql = common::sqlite;

std::string MigrateError::text() const {
  switch (kind) {
    case Kind::Sqlite:
      return "sqlite: " + message;
    case Kind::Io:
      return "io: " + message;
    case Kind::BadSequence:
      return "bad migration sequence: " + message;
  }
  // Reached only when kind holds a value outside the three enumerators; the message then goes out
  // without a prefix.
  return message;
}

namespace {

// IF NOT EXISTS lets current_version() and apply() both execute this on every run. applied_at
// comes from its default, as apply() inserts only the version and the name.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY,name TEXT NOT NULL,"
    "applied_at TEXT NOT NULL DEFAULT (datetime('now')));";

constexpr int kBusyTimeoutMs = 5000;

MigrateError sqlite_error(const sql::Error& e) { return {MigrateError::Kind::Sqlite, e.message}; }
MigrateError io_error(const std::error_code& ec) { return {MigrateError::Kind::Io, ec.message()}; }

// Versions must be 1, 2, 3 and so on without a gap, so that list[v - 1] is the step of version v
// and list.size() is the newest version; run_once(), catch_up() and check_record() count on both.
// A list numbered 1, 3 fails at i = 1 with "expected version 2, found 3". An empty list passes.
std::optional<MigrateError> check_sequence(std::span<const Migration> list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].version != i + 1) {
      return MigrateError{MigrateError::Kind::BadSequence, "expected version " + std::to_string(i + 1) + ", found " +
                                                               std::to_string(list[i].version) + " (" +
                                                               std::string(list[i].name) + ")"};
    }
  }
  return std::nullopt;
}

// The highest version in the existing record table; 0 for an empty table or
// one holding only non-positive versions.
std::expected<std::uint32_t, sql::Error> highest_recorded(sql::Connection& db) {
  auto st = db.prepare("SELECT MAX(version) FROM schema_migrations");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // MAX over an empty table still yields one row, holding NULL, so it is the null test that
  // catches an empty record.
  if (*row != sql::Step::row || st->is_null(0)) return 0u;
  const std::int64_t v = st->column_int64(0);
  if (v <= 0) return 0u;
  // Clamped rather than cut off: a plain cast would turn 4294967296 into 0 and make a file far
  // ahead of the list look new.
  return v > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(v);
}

// The highest recorded version, creating the record table when it is missing.
std::expected<std::uint32_t, sql::Error> current_version(sql::Connection& db) {
  if (auto r = db.exec(kCreateTable); !r) return std::unexpected(r.error());
  return highest_recorded(db);
}

}  // namespace

// Asks sqlite_master first, because preparing a SELECT on a missing table is an error, while a
// file without a record has to count as version 0.
std::expected<std::uint32_t, sql::Error> recorded_version(sql::Connection& db) {
  auto table = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_migrations'");
  if (!table) return std::unexpected(table.error());
  auto found = table->step();
  if (!found) return std::unexpected(found.error());
  if (*found != sql::Step::row) return 0u;
  return highest_recorded(db);
}

namespace {

// "auth.db" → "auth.db.bak", "store" → "store.bak".
fs::path backup_path(const fs::path& db) {
  const std::string ext = db.extension().string();
  // extension() keeps its dot: ".db" gives "db", while the lone "." of "dotted." gives an empty
  // string and takes the plain .bak branch.
  const std::string bare = ext.size() > 1 ? ext.substr(1) : std::string();
  fs::path out = db;
  if (!bare.empty() && common::is_valid_utf8(bare)) {
    out.replace_extension("." + bare + ".bak");
  } else {
    out.replace_extension(".bak");
  }
  return out;
}

// VACUUM INTO reads through the open connection, so the copy includes commits that are still in
// the write-ahead log. SQLite refuses it inside a transaction, so it has to come before apply()
// begins one.
std::expected<void, MigrateError> take_backup(sql::Connection& db, const fs::path& bak) {
  std::error_code ec;
  if (bak.has_parent_path()) {
    fs::create_directories(bak.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  // A copy that cannot be removed makes VACUUM INTO refuse the target below.
  fs::remove(bak, ec);
  // The path's own bytes, so the copy lands exactly where a restore looks for it.
  std::string literal;
  // Doubles each quote for the SQL literal: it's.db.bak becomes 'it''s.db.bak'.
  for (char ch : bak.string()) {
    literal += ch;
    if (ch == '\'') literal += '\'';
  }
  if (auto r = db.exec("VACUUM INTO '" + literal + "';"); !r) return std::unexpected(sqlite_error(r.error()));
  return {};
}

// Runs each unrecorded step in a transaction of its own, so steps before a failing one stay
// committed and it takes run_once()'s restore to undo them. A step is skipped by its own version,
// not by the highest: with 1 and 3 recorded and a list of four, steps 2 and 4 run.
std::expected<std::uint32_t, sql::Error> apply(sql::Connection& db, std::span<const Migration> list) {
  if (auto r = db.exec(kCreateTable); !r) return std::unexpected(r.error());
  std::set<std::int64_t> applied;
  {
    auto st = db.prepare("SELECT version FROM schema_migrations");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (*row == sql::Step::done) break;
      applied.insert(st->column_int64(0));
    }
  }
  for (const Migration& m : list) {
    if (applied.contains(m.version)) continue;
    // Rolled back by the destructor unless the step, its record and the commit all succeed.
    auto tx = sql::Transaction::begin(db, sql::Transaction::Mode::deferred);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = m.up(db); !r) return std::unexpected(r.error());
    {
      // Written inside the step's transaction, so the record and the step's changes are committed
      // together or not at all.
      auto ins = db.prepare("INSERT INTO schema_migrations(version, name) VALUES (?1, ?2)");
      if (!ins) return std::unexpected(ins.error());
      if (auto r = ins->bind_all(m.version, m.name); !r) return std::unexpected(r.error());
      if (auto r = ins->run(); !r) return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }
  return current_version(db);
}

// Best effort: a path that cannot be opened is skipped and no result is reported, so restore()
// carries on either way.
void sync_path(const fs::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Puts the copy taken before the run back in place of the database file. The
// connection is closed by now; journal files left beside the database would be
// replayed over the restored copy, so they go first.
std::expected<void, std::string> restore(const fs::path& db, const fs::path& bak) {
  std::error_code ec;
  // Removing a file that is not there sets no error, so ec means that a journal file exists and
  // would not go.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path side = db;
    side += suffix;
    fs::remove(side, ec);
    if (ec) return std::unexpected("could not remove " + common::shown(side) + ": " + ec.message());
  }
  // The copy is built beside the database so that the rename stays in one folder and swaps the
  // file in one step. The backup is copied, not moved, and is still there afterwards.
  fs::path tmp = db;
  tmp += ".tmp";
  fs::copy_file(bak, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected("could not copy " + common::shown(bak) + ": " + ec.message());
  }
  // The restored file keeps the access mode the database file had.
  if (const auto st = fs::status(db, ec); !ec && fs::exists(st)) {
    fs::permissions(tmp, st.permissions(), ec);
  }
  // The contents are flushed before the rename; otherwise a power loss could leave the database's
  // name on an incomplete file.
  sync_path(tmp, O_RDONLY);
  fs::rename(tmp, db, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected("could not replace " + common::shown(db) + ": " + ec.message());
  }
  // Flushing the folder makes the rename itself durable. A bare file name has no parent path, so
  // the current folder stands in.
  sync_path(db.has_parent_path() ? db.parent_path() : fs::path("."), O_RDONLY | O_DIRECTORY);
  return {};
}

// The caller holds the path's lock. The file's own record decides here, never the remembered
// version.
std::expected<std::uint32_t, MigrateError> run_once(const fs::path& path, std::span<const Migration> list) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  auto db = sql::Connection::open(path, {.flags = sql::open_flags::store_default, .busy_timeout_ms = kBusyTimeoutMs});
  if (!db) return std::unexpected(sqlite_error(db.error()));

  // Creates the record table as well, so the copy taken below already contains it.
  auto current = current_version(*db);
  if (!current) return std::unexpected(sqlite_error(current.error()));
  // A file ahead of the list is left alone too: version 5 against two steps returns 5, with no
  // copy made.
  if (*current >= list.size()) return *current;

  const fs::path bak = backup_path(path);
  if (auto r = take_backup(*db, bak); !r) return std::unexpected(r.error());

  if (auto bad = check_sequence(list)) return std::unexpected(*bad);
  auto applied = apply(*db, list);
  // Statements finalised and the file released before anything is copied over it.
  db->close();
  if (applied) return *applied;

  // A failed restore is only logged; the caller gets the step's error in either case.
  if (auto r = restore(path, bak); !r)
    std::fprintf(stderr, "[migrate] restore of %s from %s failed: %s\n", common::lossy_utf8(path.native()).c_str(),
                 common::lossy_utf8(bak.native()).c_str(), common::lossy_utf8(r.error()).c_str());
  return std::unexpected(sqlite_error(applied.error()));
}

// One entry per database file: the lock that serialises its first runs and the
// version of the run that succeeded.
struct PathState {
  std::mutex lock;
  // Empty until a run succeeds. A failed run does not set it, so the next run() tries again.
  std::optional<std::uint32_t> version;
};

// Resolves links and dots as far as the path exists, so sub/../race.db and race.db share one entry
// even before the file is made. The map's lock covers only the lookup, so runs on different files
// do not wait for each other. Entries are never erased.
std::shared_ptr<PathState> state_for(const fs::path& path) {
  std::error_code ec;
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  fs::path canonical = fs::weakly_canonical(key, ec);
  key = ec ? key.lexically_normal() : canonical;

  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<PathState>> states;
  std::lock_guard guard(lock);
  auto& slot = states[key.string()];
  if (!slot) slot = std::make_shared<PathState>();
  return slot;
}

}  // namespace

std::expected<std::uint32_t, MigrateError> run(const fs::path& path, std::span<const Migration> list) {
  // Checked before anything else, so a badly numbered list creates no folder, file or entry.
  if (auto bad = check_sequence(list)) return std::unexpected(*bad);
  const auto state = state_for(path);
  std::lock_guard guard(state->lock);
  if (state->version) return *state->version;
  auto result = run_once(path, list);
  if (result) state->version = *result;
  return result;
}

// Takes the same lock as run(), so it waits for a run in progress on that path; a step must not
// call it for its own file.
bool ran(const fs::path& path) {
  const auto state = state_for(path);
  std::lock_guard guard(state->lock);
  return state->version.has_value();
}

std::expected<std::optional<std::string>, sql::Error> check_record(sql::Connection& db,
                                                                  std::span<const Migration> list) {
  auto table = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_migrations'");
  if (!table) return std::unexpected(table.error());
  auto found = table->step();
  if (!found) return std::unexpected(found.error());
  if (*found != sql::Step::row) return "no migration record";
  auto st = db.prepare("SELECT version, name FROM schema_migrations ORDER BY version");
  if (!st) return std::unexpected(st.error());
  bool first = false;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row == sql::Step::done) break;
    const std::int64_t version = st->column_int64(0);
    // Versions the list does not know are passed over: version 4 against three steps is no
    // difference. The test also keeps the index below in range.
    if (version < 1 || static_cast<std::uint64_t>(version) > list.size()) continue;
    const std::string name = st->column_text(1);
    const std::string_view expected = list[static_cast<std::size_t>(version) - 1].name;
    if (name != expected)
      return "migration " + std::to_string(version) + " is recorded as \"" + name + "\", not \"" +
             std::string(expected) + "\"";
    first = first || version == 1;
  }
  // A record of 2 and 3 with the right names still ends here, whereas a gap further up, such as 1
  // and 3, is accepted.
  if (!first) return "migration 1 is not recorded";
  return std::nullopt;
}

// The first look takes no lock, so a current file costs only a read. The run opens a second
// connection to the file, so the caller should hold no transaction on `db`.
std::expected<std::uint32_t, MigrateError> catch_up(const fs::path& path, sql::Connection& db,
                                                    std::span<const Migration> list) {
  if (auto bad = check_sequence(list)) return std::unexpected(*bad);
  auto recorded = recorded_version(db);
  if (!recorded) return std::unexpected(sqlite_error(recorded.error()));
  if (*recorded >= list.size()) return *recorded;
  // Callers that found the file behind at the same time queue here; the run
  // looks at the file again, so only the first of them applies anything.
  const auto state = state_for(path);
  std::lock_guard guard(state->lock);
  auto result = run_once(path, list);
  // Replaces what an earlier run remembered, so later run() calls return the version of the file
  // that is there now.
  if (result) state->version = *result;
  return result;
}

}  // namespace migrate
