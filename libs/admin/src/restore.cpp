#include "admin/restore.hpp"

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "admin/data_folder.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite.hpp"
#include "common/time.hpp"

namespace admin {

namespace fs = std::filesystem;
namespace sq = common::sqlite;

int RestoreFiles::open(const fs::path& path, int flags, mode_t mode) { return ::open(path.c_str(), flags, mode); }
ssize_t RestoreFiles::read(int fd, void* buf, std::size_t count) { return ::read(fd, buf, count); }
ssize_t RestoreFiles::write(int fd, const void* buf, std::size_t count) { return ::write(fd, buf, count); }
int RestoreFiles::fsync(int fd) { return ::fsync(fd); }
int RestoreFiles::close(int fd) { return ::close(fd); }
int RestoreFiles::rename(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()); }
int RestoreFiles::link(const fs::path& from, const fs::path& to) { return ::link(from.c_str(), to.c_str()); }
int RestoreFiles::unlink(const fs::path& path) { return ::unlink(path.c_str()); }
std::uint64_t RestoreFiles::now_ms() { return common::now_unix_ms(); }

RestoreFiles& system_files() {
  static RestoreFiles files;
  return files;
}

namespace {

// What the library reads beside a database as part of it; "-shm" is only an
// index of the write-ahead log, rebuilt from it.
constexpr std::string_view kLogs[] = {"-wal", "-journal"};
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

// A damaged store is kept as "<store>.damaged-<ms>": no name a restore's
// leftovers use, so that the server's start keeps it.
constexpr std::string_view kDamagedInfix = ".damaged-";

std::string error_text(int err) { return std::strerror(err); }

std::string failed(const fs::path& path, int err) { return fmt::format("{}: {}", path.string(), error_text(err)); }

fs::path with_suffix(fs::path path, std::string_view suffix) {
  path += std::string(suffix);
  return path;
}

bool taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_with_companions(RestoreFiles& files, const fs::path& database) {
  (void)files.unlink(database);
  for (const std::string_view suffix : kCompanions) (void)files.unlink(with_suffix(database, suffix));
}

// A private copy of `from` at `to`, replacing what is there; not flushed. A
// failure names the file it came from: `from` for its open and reads, `to`
// for the rest.
std::expected<void, std::string> copy_bytes(RestoreFiles& files, const fs::path& from, const fs::path& to) {
  const int in = files.open(from, O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return std::unexpected(failed(from, errno));
  (void)files.unlink(to);  // a folder in the way stays, and its open says so
  const int out = files.open(to, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    files.close(in);
    return std::unexpected(failed(to, err));
  }
  std::vector<char> buf(1 << 20);
  std::string why;
  while (why.empty()) {
    const ssize_t n = files.read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = failed(from, errno);
      break;
    }
    if (n == 0) break;
    for (std::size_t done = 0; why.empty() && done < static_cast<std::size_t>(n);) {
      const ssize_t w = files.write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        why = failed(to, errno);
      else
        done += static_cast<std::size_t>(w);
    }
  }
  files.close(in);
  if (files.close(out) != 0 && why.empty()) why = failed(to, errno);
  if (!why.empty()) return std::unexpected(std::move(why));
  return {};
}

std::expected<void, std::string> flush(RestoreFiles& files, const fs::path& path, int flags) {
  const int fd = files.open(path, flags | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(error_text(errno));
  const int err = files.fsync(fd) == 0 ? 0 : errno;
  files.close(fd);
  if (err != 0) return std::unexpected(error_text(err));
  return {};
}

std::uint32_t be_bytes(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Result codes that say the file could not be reached at all, whatever its
// bytes hold.
bool unreachable(int code) {
  switch (code) {
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_PERM:
    case SQLITE_FULL:
    case SQLITE_READONLY:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
      return true;
    default:
      return false;
  }
}

// The start of a database file, read through the restore's calls.
struct Header {
  std::uint64_t size = 0;  // the file's
  std::size_t length = 0;  // of `bytes` read; less only for a shorter file
  unsigned char bytes[100] = {};
};

std::expected<Header, int> read_header(RestoreFiles& files, const fs::path& file) {
  const int fd = files.open(file, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno);
  Header header;
  struct stat st {};
  int err = ::fstat(fd, &st) == 0 ? 0 : errno;
  while (err == 0 && header.length < sizeof header.bytes) {
    const ssize_t n = files.read(fd, header.bytes + header.length, sizeof header.bytes - header.length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    header.length += static_cast<std::size_t>(n);
  }
  files.close(fd);
  if (err != 0) return std::unexpected(err);
  header.size = static_cast<std::uint64_t>(st.st_size);
  return header;
}

bool database_header(const Header& header) {
  static constexpr char kMagic[] = "SQLite format 3";  // with its closing zero byte
  return header.length == sizeof header.bytes && std::memcmp(header.bytes, kMagic, sizeof kMagic) == 0;
}

// A file cut short (a torn copy) lacks pages that its header still counts.
std::optional<std::string> truncated(const Header& header) {
  const std::uint32_t raw_page = be_bytes(header.bytes + 16, 2);
  const std::uint64_t page_size = raw_page == 1 ? 65536 : raw_page;
  const std::uint64_t pages = be_bytes(header.bytes + 28, 4);
  // The page count is kept only while the change counter matches the
  // version it was written with.
  const bool counted = be_bytes(header.bytes + 24, 4) == be_bytes(header.bytes + 92, 4);
  if (!counted || header.size >= page_size * pages) return std::nullopt;
  return fmt::format("truncated: {} of {} bytes", header.size, page_size * pages);
}

// What the check finds wrong with the bytes of the staged `copy` is said of
// `source`, the file they came from; a failure to read them, of the copy,
// so that a sound backup is not blamed for a failing disk.
std::unexpected<std::string> unreadable_copy(const fs::path& copy, std::string_view why) {
  return std::unexpected(fmt::format("{} could not be read back to be checked: {}", copy.string(), why));
}

// An empty file is an empty database: the store's marks refuse it.
std::expected<void, std::string> check_whole(RestoreFiles& files, const fs::path& copy, const fs::path& source) {
  auto header = read_header(files, copy);
  if (!header) return unreadable_copy(copy, error_text(header.error()));
  if (header->size == 0) return {};
  if (!database_header(*header)) return std::unexpected(source.string() + ": file is not a database");
  if (auto cut = truncated(*header)) return std::unexpected(source.string() + ": " + *cut);
  return {};
}

// Whether the staged `copy` of `source` is a whole, sound database of the
// store: read without a lock and without a journal or log made or read
// beside it, so that checking writes nothing anywhere.
std::expected<void, std::string> check_store_file(RestoreFiles& files, const fs::path& copy, const fs::path& source,
                                                  const StoreKind& store) {
  if (auto whole = check_whole(files, copy, source); !whole) return whole;
  const auto finding = [&](const std::string& what) { return std::unexpected(source.string() + ": " + what); };
  const auto failure = [&](const sq::Error& error) {
    return unreachable(error.code) ? unreadable_copy(copy, error.message) : finding(error.message);
  };
  auto db = sq::open_unchanging(copy);
  if (!db) return failure(db.error());
  auto check = db->prepare("PRAGMA integrity_check");
  if (!check) return failure(check.error());
  auto row = check->step();
  if (!row) return failure(row.error());
  std::string verdict = *row == sq::Step::row ? check->column_text(0) : "no answer";
  if (verdict != "ok") {
    // Its first finding, on the one line that a failure gets.
    for (char& ch : verdict)
      if (ch == '\n' || ch == '\r') ch = ' ';
    return finding("integrity check: " + verdict);
  }
  const std::string not_ours = "not a copy of " + std::string(store.name) + ": ";
  if (auto record = migrate::check_record(*db, store.migrations()); !record) return finding(not_ours + record.error());
  for (const std::string_view table : store.tables) {
    auto st = db->prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    if (!st) return failure(st.error());
    if (auto bound = st->bind_text(1, table); !bound) return failure(bound.error());
    auto found = st->step();
    if (!found) return failure(found.error());
    if (*found != sq::Step::row) return finding(not_ours + "no table " + std::string(table));
  }
  return {};
}

// The backup's file and its log copied to `copy`, the log folded in there,
// and the result checked. The backup is only read.
std::expected<void, std::string> stage(RestoreFiles& files, const fs::path& source, const fs::path& copy,
                                       const StoreKind& store) {
  if (auto copied = copy_bytes(files, source, copy); !copied) return copied;
  common::read_hook("restore copied " + std::string(store.name));
  std::string logs;
  for (const std::string_view log : kLogs) {
    const fs::path from = with_suffix(source, log);
    if (!regular_file(from)) continue;
    if (auto copied = copy_bytes(files, from, with_suffix(copy, log)); !copied) return copied;
    logs += (logs.empty() ? "" : " and ") + from.string();
  }
  if (!logs.empty())
    if (auto folded = fold_log(copy); !folded)
      return std::unexpected(
          fmt::format("the log copied from {} could not be folded into {}: {}", logs, copy.string(), folded.error()));
  return check_store_file(files, copy, source, store);
}

// Whether the library reads `database` as no database at all. Read from the
// file alone, without a lock, so that asking changes nothing: the library's
// own open would fold or remove the log beside it. Such a file goes aside
// with its logs whole, so nothing a log might still make of it is lost.
bool no_database(const fs::path& database) {
  auto db = sq::open_unchanging(database);
  if (!db) return db.error().code == SQLITE_NOTADB;
  auto read = db->exec("SELECT count(*) FROM sqlite_master");
  return !read && read.error().code == SQLITE_NOTADB;
}

// Keeps the damaged current store `target` and its logs under the first free
// "<store>.damaged-<ms>" from now on, each log with its own suffix, so that
// the library reads them there as it would have read them here. The file is
// linked there, so that the store's name never stands empty until its copy
// goes in; the logs move. What went aside is added to `kept` as it goes.
std::expected<void, std::string> keep_aside(RestoreFiles& files, const fs::path& target, KeptAside& kept) {
  for (std::uint64_t ms = files.now_ms();; ++ms) {
    const fs::path aside = with_suffix(target, fmt::format("{}{}", kDamagedInfix, ms));
    bool free = !taken(aside);
    for (const std::string_view suffix : kCompanions) free = free && !taken(with_suffix(aside, suffix));
    if (!free) continue;
    if (files.link(target, aside) != 0) {
      int err = errno;
      if (err == EEXIST) continue;
      // A file system without hard links: the file moves too.
      if (err == EPERM || err == EOPNOTSUPP) err = files.rename(target, aside) == 0 ? 0 : errno;
      if (err != 0)
        return std::unexpected(
            fmt::format("{} could not be kept as {}: {}", target.string(), aside.string(), error_text(err)));
    }
    kept.files.push_back(aside);
    for (const std::string_view suffix : kCompanions) {
      const fs::path log = with_suffix(target, suffix);
      if (!taken(log)) continue;
      const fs::path log_aside = with_suffix(aside, suffix);
      if (files.rename(log, log_aside) != 0)
        return std::unexpected(
            fmt::format("{} could not be kept as {}: {}", log.string(), log_aside.string(), error_text(errno)));
      kept.files.push_back(log_aside);
    }
    return {};
  }
}

void remove_leftovers(RestoreFiles& files, const fs::path& data) {
  for (const std::string_view store : core_stores)
    remove_with_companions(files, with_suffix(data / store, restore_staging_suffix));
  // A restore mark never put in place.
  (void)files.unlink(data / restore_mark_staging);
}

// "a", "a and b", "a, b and c".
std::string listing(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

std::string are(const std::vector<std::string>& names) { return names.size() == 1 ? "is" : "are"; }

}  // namespace

std::expected<void, std::string> fold_log(const fs::path& database) {
  bool logged = false;
  for (const std::string_view log : kLogs) logged = logged || taken(with_suffix(database, log));
  if (!logged) return {};
  {
    auto db = sq::Connection::open(database, {.flags = sq::open_flags::readwrite | sq::open_flags::nomutex});
    if (!db) return std::unexpected(db.error().message);
    // The first read rolls a journal back or recovers the log's whole commits.
    if (auto read = db->exec("SELECT count(*) FROM sqlite_master"); !read) return std::unexpected(read.error().message);
    auto checkpoint = db->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint) return std::unexpected(checkpoint.error().message);
    auto row = checkpoint->step();
    if (!row) return std::unexpected(row.error().message);
    if (*row == sq::Step::row && checkpoint->column_int64(0) != 0)
      return std::unexpected(std::string("the file is in use by another program"));
    db->close();
  }
  // Folded, the log is empty or gone; one still holding frames was not.
  const fs::path wal = with_suffix(database, "-wal");
  struct stat st {};
  if (::lstat(wal.c_str(), &st) == 0 && st.st_size > 0) return std::unexpected(std::string("the log is still not empty"));
  for (const std::string_view suffix : kCompanions) ::unlink(with_suffix(database, suffix).c_str());
  return {};
}

void remove_restore_leftovers(const fs::path& data) { remove_leftovers(system_files(), data); }

RestoreReport restore_stores(const fs::path& data, const fs::path& backup, std::span<const StoreKind> stores,
                             RestoreFiles& files) {
  RestoreReport report;
  // What an earlier restore cut short left: a stale log beside a staged name
  // would be read into the new copy.
  remove_leftovers(files, data);
  struct Staged {
    const StoreKind* store;
    fs::path copy;
    bool damaged = false;  // the current store is no database
  };
  std::vector<Staged> staged;
  const auto ended = [&] {
    for (const StoreKind& store : stores)
      if (std::find(report.placed.begin(), report.placed.end(), store.name) == report.placed.end())
        report.not_placed.emplace_back(store.name);
    return std::move(report);
  };
  // The copies already in place are no longer at their staged names: the
  // clean-up passes them by.
  const auto drop_staged = [&] {
    for (const Staged& s : staged) remove_with_companions(files, s.copy);
  };
  const auto refuse = [&](const StoreKind& store, std::string why) {
    report.refused.push_back({std::string(store.name), std::move(why)});
    drop_staged();
    return ended();
  };

  for (const StoreKind& store : stores) {
    staged.push_back({&store, with_suffix(data / store.name, restore_staging_suffix)});
    if (auto sound = stage(files, backup / store.name, staged.back().copy, store); !sound)
      report.refused.push_back({std::string(store.name), sound.error()});
    common::read_hook("restore staged " + std::string(store.name));
  }
  if (!report.refused.empty()) {
    drop_staged();
    return ended();
  }

  // Every copy durable before any store changes, so that none is put in place
  // that a power cut could still take back.
  for (const Staged& s : staged)
    if (auto flushed = flush(files, s.copy, O_RDONLY); !flushed)
      return refuse(*s.store, fmt::format("{} could not be flushed: {}", s.copy.string(), flushed.error()));
  common::read_hook("restore flushed");

  // Each current store's log folded into its file, so that what only the log
  // held is not lost with it: from here on the file alone is the store. One
  // that is no database has nothing to fold; it goes aside whole.
  for (Staged& s : staged) {
    const fs::path target = data / s.store->name;
    if (taken(target)) {
      s.damaged = no_database(target);
      if (!s.damaged)
        if (auto folded = fold_log(target); !folded)
          return refuse(*s.store, fmt::format("the log of the current {} could not be folded into it: {}",
                                              target.string(), folded.error()));
    }
    common::read_hook("restore folded current " + std::string(s.store->name));
  }

  for (const Staged& s : staged) {
    const fs::path target = data / s.store->name;
    if (s.damaged) {
      KeptAside kept{std::string(s.store->name), {}};
      auto aside = keep_aside(files, target, kept);
      if (!kept.files.empty()) report.kept.push_back(std::move(kept));
      if (!aside) return refuse(*s.store, aside.error());
    } else {
      // Nothing left of the current store's log (and of a log with no file,
      // which would be read into the copy).
      for (const std::string_view suffix : kCompanions) {
        const fs::path log = with_suffix(target, suffix);
        if (files.unlink(log) != 0 && errno != ENOENT) return refuse(*s.store, failed(log, errno));
      }
    }
    common::read_hook("restore placing " + std::string(s.store->name));
    if (files.rename(s.copy, target) != 0)
      return refuse(*s.store, fmt::format("{} could not be renamed to {}: {}", s.copy.string(), target.string(),
                                          error_text(errno)));
    report.placed.emplace_back(s.store->name);
    common::read_hook("restore placed " + std::string(s.store->name));
  }
  // The renames themselves durable.
  if (auto flushed = flush(files, data, O_RDONLY | O_DIRECTORY); !flushed)
    report.unflushed = fmt::format("the data folder {} could not be flushed: {}", data.string(), flushed.error());
  return ended();
}

RestoreLines restore_lines(const RestoreReport& report, std::string_view from) {
  RestoreLines lines;
  std::vector<std::string>& said = report.done() ? lines.out : lines.err;
  for (const KeptAside& kept : report.kept) {
    std::string where;
    for (const fs::path& file : kept.files) where += (where.empty() ? "" : ", ") + file.string();
    said.push_back(fmt::format("{} could not be read as a database: kept as {}", kept.store, where));
  }
  if (report.done()) {
    lines.out.push_back(
        fmt::format("restored {} database(s) from {} (restart the server)", report.placed.size(), from));
    return lines;
  }
  lines.code = 1;
  for (const RestoreRefusal& refusal : report.refused)
    lines.err.push_back(fmt::format("restore {} failed: {}", refusal.store, refusal.why));
  if (!report.unflushed.empty()) {
    lines.err.push_back("restore failed: " + report.unflushed);
    lines.err.push_back(fmt::format("restore incomplete: {} {} the backup's but not yet safely on disk: run the "
                                    "restore again",
                                    listing(report.placed), are(report.placed)));
  } else if (!report.placed.empty()) {
    lines.err.push_back(fmt::format("restore incomplete: {} {} the backup's, {} {} not: run the restore again to "
                                    "complete it",
                                    listing(report.placed), are(report.placed), listing(report.not_placed),
                                    are(report.not_placed)));
  }
  return lines;
}

}  // namespace admin
