#include "admin/restore.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "admin/data_folder.hpp"
#include "common/read_hook.hpp"
#include "common/sqlite.hpp"

namespace admin {

namespace fs = std::filesystem;
namespace sq = common::sqlite;

namespace {

// What the library reads beside a database as part of it; "-shm" is only an
// index of the write-ahead log, rebuilt from it.
constexpr std::string_view kLogs[] = {"-wal", "-journal"};
constexpr std::string_view kCompanions[] = {"-wal", "-shm", "-journal"};

std::string error_text(int err) { return std::strerror(err); }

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

void remove_with_companions(const fs::path& database) {
  ::unlink(database.c_str());
  for (const std::string_view suffix : kCompanions) ::unlink(with_suffix(database, suffix).c_str());
}

// A private copy of `from` at `to`, replacing what is there; not flushed.
std::expected<void, std::string> copy_bytes(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(error_text(errno));
  ::unlink(to.c_str());
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return std::unexpected(error_text(err));
  }
  std::vector<char> buf(1 << 20);
  int err = 0;
  while (err == 0) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    for (std::size_t done = 0; err == 0 && done < static_cast<std::size_t>(n);) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        err = errno;
      else
        done += static_cast<std::size_t>(w);
    }
  }
  ::close(in);
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(error_text(err));
  return {};
}

std::expected<void, std::string> flush(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text(errno));
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0) return std::unexpected(error_text(err));
  return {};
}

std::uint32_t be_bytes(const unsigned char* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// A copy cut short (a torn backup) lacks pages that its header still counts.
// An empty file is an empty database: the store's marks refuse it.
std::expected<void, std::string> check_whole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text(errno));
  struct stat st {};
  unsigned char header[100] = {};
  const bool stated = ::fstat(fd, &st) == 0;
  const int err = stated ? 0 : errno;
  const ssize_t n = stated ? ::pread(fd, header, sizeof header, 0) : -1;
  const int read_err = errno;
  ::close(fd);
  if (!stated) return std::unexpected(error_text(err));
  if (n < 0) return std::unexpected(error_text(read_err));
  if (st.st_size == 0) return {};
  static constexpr char kMagic[] = "SQLite format 3";  // with its closing zero byte
  if (n < static_cast<ssize_t>(sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0)
    return std::unexpected(std::string("file is not a database"));
  const std::uint32_t raw_page = be_bytes(header + 16, 2);
  const std::uint64_t page_size = raw_page == 1 ? 65536 : raw_page;
  const std::uint64_t pages = be_bytes(header + 28, 4);
  // The page count is kept only while the change counter matches the
  // version it was written with.
  const bool counted = be_bytes(header + 24, 4) == be_bytes(header + 92, 4);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (counted && size < page_size * pages)
    return std::unexpected(fmt::format("truncated: {} of {} bytes", size, page_size * pages));
  return {};
}

// Whether the file is a whole, sound database of the store: read without a
// lock and without a journal or log made or read beside it, so that
// checking writes nothing anywhere.
std::expected<void, std::string> check_store_file(const fs::path& file, const StoreKind& store) {
  if (auto whole = check_whole(file); !whole) return whole;
  auto db = sq::open_unchanging(file);
  if (!db) return std::unexpected(db.error().message);
  auto check = db->prepare("PRAGMA integrity_check");
  if (!check) return std::unexpected(check.error().message);
  auto row = check->step();
  if (!row) return std::unexpected(row.error().message);
  std::string verdict = *row == sq::Step::row ? check->column_text(0) : "no answer";
  if (verdict != "ok") {
    // Its first finding, on the one line that a failure gets.
    for (char& ch : verdict)
      if (ch == '\n' || ch == '\r') ch = ' ';
    return std::unexpected("integrity check: " + verdict);
  }
  const std::string not_ours = "not a copy of " + std::string(store.name) + ": ";
  if (auto record = migrate::check_record(*db, store.migrations()); !record)
    return std::unexpected(not_ours + record.error());
  for (const std::string_view table : store.tables) {
    auto st = db->prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    if (!st) return std::unexpected(st.error().message);
    if (auto bound = st->bind_text(1, table); !bound) return std::unexpected(bound.error().message);
    auto found = st->step();
    if (!found) return std::unexpected(found.error().message);
    if (*found != sq::Step::row) return std::unexpected(not_ours + "no table " + std::string(table));
  }
  return {};
}

// The backup's file and its log copied to `copy`, the log folded in there,
// and the result checked. The backup is only read.
std::expected<void, std::string> stage(const fs::path& source, const fs::path& copy, const StoreKind& store) {
  if (auto copied = copy_bytes(source, copy); !copied) return copied;
  common::read_hook("restore copied " + std::string(store.name));
  bool logged = false;
  for (const std::string_view log : kLogs) {
    const fs::path from = with_suffix(source, log);
    if (!regular_file(from)) continue;
    if (auto copied = copy_bytes(from, with_suffix(copy, log)); !copied)
      return std::unexpected(fmt::format("{}: {}", from.filename().string(), copied.error()));
    logged = true;
  }
  if (logged)
    if (auto folded = fold_log(copy); !folded) return std::unexpected("its log could not be folded in: " + folded.error());
  return check_store_file(copy, store);
}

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

void remove_restore_leftovers(const fs::path& data) {
  for (const std::string_view store : core_stores)
    remove_with_companions(with_suffix(data / store, restore_staging_suffix));
  ::unlink((data / restore_mark_staging).c_str());
}

std::expected<int, std::vector<RestoreRefusal>> restore_stores(const fs::path& data, const fs::path& backup,
                                                               std::span<const StoreKind> stores) {
  // What an earlier restore cut short left: a stale log beside a staged name
  // would be read into the new copy.
  remove_restore_leftovers(data);
  std::vector<std::pair<const StoreKind*, fs::path>> staged;
  std::vector<RestoreRefusal> refused;
  const auto drop_staged = [&] {
    for (const auto& [store, copy] : staged) remove_with_companions(copy);
  };
  const auto refuse = [&](const StoreKind& store, std::string why) {
    refused.push_back({std::string(store.name), std::move(why)});
    drop_staged();
    return std::unexpected(std::move(refused));
  };

  for (const StoreKind& store : stores) {
    const fs::path copy = with_suffix(data / store.name, restore_staging_suffix);
    staged.emplace_back(&store, copy);
    if (auto sound = stage(backup / store.name, copy, store); !sound)
      refused.push_back({std::string(store.name), sound.error()});
    common::read_hook("restore staged " + std::string(store.name));
  }
  if (!refused.empty()) {
    drop_staged();
    return std::unexpected(std::move(refused));
  }

  // Every copy durable before any store changes, so that none is put in place
  // that a power cut could still take back.
  for (const auto& [store, copy] : staged)
    if (auto flushed = flush(copy, O_RDONLY); !flushed) return refuse(*store, flushed.error());
  common::read_hook("restore flushed");

  // Each current store's log folded into its file, so that what only the log
  // held is not lost with it: from here on the file alone is the store.
  for (const auto& [store, copy] : staged) {
    const fs::path target = data / store->name;
    if (taken(target)) {
      if (auto folded = fold_log(target); !folded)
        return refuse(*store, fmt::format("the log of the current {} could not be folded into it: {}", store->name,
                                          folded.error()));
    }
    common::read_hook("restore folded current " + std::string(store->name));
  }

  int restored = 0;
  for (const auto& [store, copy] : staged) {
    const fs::path target = data / store->name;
    // Nothing left of the current store's log (and of a log with no file,
    // which would be read into the copy).
    for (const std::string_view suffix : kCompanions) ::unlink(with_suffix(target, suffix).c_str());
    common::read_hook("restore placing " + std::string(store->name));
    // The copies already in place are no longer at their staged names: the
    // refusal's clean-up passes them by.
    if (::rename(copy.c_str(), target.c_str()) != 0) return refuse(*store, error_text(errno));
    ++restored;
    common::read_hook("restore placed " + std::string(store->name));
  }
  // The renames themselves durable.
  (void)flush(data, O_RDONLY | O_DIRECTORY);
  return restored;
}

}  // namespace admin
