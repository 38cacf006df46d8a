#include "admin/restore.hpp"

#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "admin/data_folder.hpp"
#include "common/fs.hpp"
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

// The library's words for what failed, with the system's reason where a
// file call of it failed: its words alone ("disk I/O error") say only that
// it could not open or read a file.
std::string library_said(const sq::Error& error) {
  if (error.system_errno == 0) return error.message;
  return fmt::format("{} ({})", error.message, error_text(error.system_errno));
}

std::string failed_text(const fs::path& path, std::string_view why) {
  return fmt::format("{}: {}", common::shown(path), why);
}

std::string failed(const fs::path& path, int err) { return failed_text(path, error_text(err)); }

fs::path with_suffix(fs::path path, std::string_view suffix) {
  path += std::string(suffix);
  return path;
}

// A store's logs by suffix, where the library keeps them: beside the file
// a link in its place names, never beside the link.
using Logs = std::map<std::string_view, fs::path>;

std::expected<Logs, std::string> logs_of(const fs::path& database) {
  auto places = common::store_log_places(database);
  if (!places) return std::unexpected(std::move(places.error()));
  Logs logs;
  for (std::size_t i = 0; i < places->size(); ++i) logs[common::store_log_suffixes[i]] = (*places)[i];
  return logs;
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

// A private copy of what `in`, open on `from`, holds at `to`, replacing what
// is there; not flushed. `in` is closed. A failure names the file it came
// from: `from` for its reads, `to` for the rest.
std::expected<void, std::string> copy_open(RestoreFiles& files, int in, const fs::path& from, const fs::path& to) {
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

// A private copy of `from` at `to`, as copy_open; a failure to open `from`
// names it.
std::expected<void, std::string> copy_bytes(RestoreFiles& files, const fs::path& from, const fs::path& to) {
  const int in = files.open(from, O_RDONLY | O_CLOEXEC, 0);
  if (in < 0) return std::unexpected(failed(from, errno));
  return copy_open(files, in, from, to);
}

// A file of the backup as the restore first found it. Only that file is
// copied, and it must still be so once every copy is checked: one that
// vanished or changed meanwhile may have been copied in part, or not at all.
// A rewrite in place can put the modification time back, never the change
// time.
struct Seen {
  fs::path path;
  std::string_view suffix;  // after the store's name: "" for its file, or a log's
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
};

Seen seen_as(const fs::path& path, std::string_view suffix, const struct stat& st) {
  return {path, suffix, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool still(const Seen& seen, const struct stat& st) {
  return st.st_dev == seen.dev && st.st_ino == seen.ino && st.st_size == seen.size &&
         same_time(st.st_mtim, seen.mtime) && same_time(st.st_ctim, seen.ctime);
}

std::string while_read(const fs::path& path, std::string_view what) {
  return fmt::format("{} {} while the restore read it", common::shown(path), what);
}

bool gone(int err) { return err == ENOENT || err == ENOTDIR; }

// The backup's files of one store: its file, then each log beside it.
struct View {
  Seen file;
  std::vector<Seen> logs;
  fs::path logs_at;  // the file the logs' names are built on: the store's, or the one its link names
};

// Nothing, or a file or a link to one, where a store's file or one beside it
// belongs, in the data folder or in the backup. Anything else would stay in
// the way of its rename or removal however often the restore ran, or be no
// log of the store the backup holds. Never opened: the open of a named pipe
// waits for a writer.
std::expected<void, std::string> file_or_nothing(const fs::path& path) {
  if (auto odd = common::no_store_file(path)) return std::unexpected(std::move(*odd));
  return {};
}

// What the backup holds of the store at `source`, read before anything
// changes: its file and each log beside it, each a file or a link to one,
// by the same rule as the data folder's (file_or_nothing). One that is
// anything else refuses the restore: passed over, a store would be
// restored without its log.
std::expected<View, std::string> view_of(const fs::path& source) {
  struct stat st {};
  if (auto placed = file_or_nothing(source); !placed) return std::unexpected(placed.error());
  if (::stat(source.c_str(), &st) != 0) return std::unexpected(failed(source, errno));
  View view{seen_as(source, "", st), {}, source};
  // The library keeps a linked store's logs beside the file the link names.
  std::error_code ec;
  if (fs::is_symlink(source, ec)) view.logs_at = fs::canonical(source, ec);
  if (ec) return std::unexpected(failed_text(source, ec.message()));
  for (const std::string_view suffix : kCompanions) {
    const fs::path path = with_suffix(view.logs_at, suffix);
    if (auto placed = file_or_nothing(path); !placed) return std::unexpected(placed.error());
    // The index is rebuilt from the log: never copied.
    if (std::find(std::begin(kLogs), std::end(kLogs), suffix) == std::end(kLogs)) continue;
    if (::stat(path.c_str(), &st) != 0) {
      if (gone(errno)) continue;
      return std::unexpected(failed(path, errno));
    }
    view.logs.push_back(seen_as(path, suffix, st));
  }
  return view;
}

// view_of, taken once the file clock has passed every change time in it.
std::expected<View, std::string> settled_view_of(const fs::path& source) {
  return common::look_when_settled([&] { return view_of(source); },
                                   [](const View& view) {
                                     std::int64_t newest = common::file_time_ns(view.file.ctime);
                                     for (const Seen& log : view.logs)
                                       newest = std::max(newest, common::file_time_ns(log.ctime));
                                     return newest;
                                   });
}

// A private copy of the file `seen` at `to`, as copy_open; the file opened
// must be the one seen, as it was.
std::expected<void, std::string> copy_seen(RestoreFiles& files, const Seen& seen, const fs::path& to) {
  // Not waiting: a named pipe put in its place is no file seen.
  const int in = files.open(seen.path, O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (in < 0) {
    const int err = errno;
    if (gone(err)) return std::unexpected(while_read(seen.path, "vanished"));
    // A socket, which cannot be opened.
    struct stat now {};
    if (::stat(seen.path.c_str(), &now) == 0 && !still(seen, now))
      return std::unexpected(while_read(seen.path, "changed"));
    return std::unexpected(failed(seen.path, err));
  }
  struct stat st {};
  const int err = ::fstat(in, &st) == 0 ? 0 : errno;
  if (err != 0 || !still(seen, st)) {
    files.close(in);
    return std::unexpected(err != 0 ? failed(seen.path, err) : while_read(seen.path, "changed"));
  }
  (void)::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) & ~O_NONBLOCK);
  return copy_open(files, in, seen.path, to);
}

// What became of the backup's files of `view` since it was taken, if
// anything: a file vanished or changed, or something appeared in a log's
// place.
std::optional<std::string> changed_since(const View& view) {
  struct stat st {};
  const auto look = [&](const Seen& seen) -> std::optional<std::string> {
    if (::stat(seen.path.c_str(), &st) != 0) {
      const int err = errno;
      return gone(err) ? while_read(seen.path, "vanished") : failed(seen.path, err);
    }
    if (!still(seen, st)) return while_read(seen.path, "changed");
    return std::nullopt;
  };
  if (auto moved = look(view.file)) return moved;
  for (const Seen& log : view.logs)
    if (auto moved = look(log)) return moved;
  for (const std::string_view log : kLogs) {
    if (std::any_of(view.logs.begin(), view.logs.end(), [&](const Seen& seen) { return seen.suffix == log; }))
      continue;
    const fs::path path = with_suffix(view.logs_at, log);
    if (::lstat(path.c_str(), &st) == 0) return while_read(path, "appeared");
    // Not known to be nothing there: the restore may not go on.
    if (!gone(errno)) return failed(path, errno);
  }
  return std::nullopt;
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

// Result codes that say what the library found in a file's bytes: no sound
// database.
bool damage(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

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
  return std::unexpected(fmt::format("{} could not be read back to be checked: {}", common::shown(copy), why));
}

// An empty file is an empty database: the store's marks refuse it.
std::expected<void, std::string> check_whole(RestoreFiles& files, const fs::path& copy, const fs::path& source) {
  auto header = read_header(files, copy);
  if (!header) return unreadable_copy(copy, error_text(header.error()));
  if (header->size == 0) return {};
  if (!database_header(*header)) return std::unexpected(common::shown(source) + ": file is not a database");
  if (auto cut = truncated(*header)) return std::unexpected(common::shown(source) + ": " + *cut);
  return {};
}

// The check's database reads of a staged copy go through the restore's
// calls, so that a read that failed is known as such whatever the library
// makes of it (a malformed image, a page it could not get): a sound backup is
// never blamed for a failing disk. The other files the library may open, and
// every other call, are the default's.
constexpr const char* kCheckVfs = "qv-restore-check";

struct CheckReads {
  RestoreFiles* files = nullptr;
  int err = 0;  // of the first open or read of the copy that failed
};
// The check under way on this thread.
thread_local CheckReads* checking = nullptr;

struct CheckFile {
  sqlite3_file base;
  CheckReads* reads;
  int fd;
};

sqlite3_vfs* root_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

void note(CheckReads* reads, int err) {
  if (reads->err == 0) reads->err = err;
}

int check_close(sqlite3_file* file) {
  auto* f = reinterpret_cast<CheckFile*>(file);
  f->reads->files->close(f->fd);
  return SQLITE_OK;
}

int check_read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  auto* f = reinterpret_cast<CheckFile*>(file);
  if (::lseek(f->fd, offset, SEEK_SET) < 0) {
    note(f->reads, errno);
    return SQLITE_IOERR_READ;
  }
  auto* to = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < static_cast<std::size_t>(amount)) {
    const ssize_t n = f->reads->files->read(f->fd, to + got, static_cast<std::size_t>(amount) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      note(f->reads, errno);
      return SQLITE_IOERR_READ;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == static_cast<std::size_t>(amount)) return SQLITE_OK;
  // Past its end, as the library expects of a shorter file.
  std::memset(to + got, 0, static_cast<std::size_t>(amount) - got);
  return SQLITE_IOERR_SHORT_READ;
}

// The copy is opened immutable: nothing is written, locked or synced.
int check_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int check_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int check_sync(sqlite3_file*, int) { return SQLITE_OK; }
int check_lock(sqlite3_file*, int) { return SQLITE_OK; }
int check_reserved(sqlite3_file*, int* reserved) {
  *reserved = 0;
  return SQLITE_OK;
}
int check_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int check_sector(sqlite3_file*) { return 4096; }
int check_device(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

int check_size(sqlite3_file* file, sqlite3_int64* size) {
  auto* f = reinterpret_cast<CheckFile*>(file);
  struct stat st {};
  if (::fstat(f->fd, &st) != 0) {
    note(f->reads, errno);
    return SQLITE_IOERR_FSTAT;
  }
  *size = st.st_size;
  return SQLITE_OK;
}

constexpr sqlite3_io_methods kCheckFileMethods = {
    .iVersion = 1,
    .xClose = check_close,
    .xRead = check_read,
    .xWrite = check_write,
    .xTruncate = check_truncate,
    .xSync = check_sync,
    .xFileSize = check_size,
    .xLock = check_lock,
    .xUnlock = check_lock,
    .xCheckReservedLock = check_reserved,
    .xFileControl = check_control,
    .xSectorSize = check_sector,
    .xDeviceCharacteristics = check_device,
    .xShmMap = nullptr,
    .xShmLock = nullptr,
    .xShmBarrier = nullptr,
    .xShmUnmap = nullptr,
    .xFetch = nullptr,
    .xUnfetch = nullptr,
};

int check_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_vfs* root = root_vfs(vfs);
  if (checking == nullptr || name == nullptr || (flags & SQLITE_OPEN_MAIN_DB) == 0)
    return root->xOpen(root, name, file, flags, out_flags);
  auto* f = reinterpret_cast<CheckFile*>(file);
  f->base.pMethods = nullptr;  // no close for a file that did not open
  const int fd = checking->files->open(name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) {
    note(checking, errno);
    return SQLITE_CANTOPEN;
  }
  f->reads = checking;
  f->fd = fd;
  f->base.pMethods = &kCheckFileMethods;
  if (out_flags != nullptr) *out_flags = (flags & ~SQLITE_OPEN_READWRITE) | SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

// Registered once, never the default.
void register_check_vfs() {
  static const bool registered = [] {
    sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = std::max(root->szOsFile, static_cast<int>(sizeof(CheckFile)));
    vfs.mxPathname = root->mxPathname;
    vfs.zName = kCheckVfs;
    vfs.pAppData = root;
    vfs.xOpen = check_open;
    vfs.xDelete = [](sqlite3_vfs* v, const char* name, int sync) {
      return root_vfs(v)->xDelete(root_vfs(v), name, sync);
    };
    vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return root_vfs(v)->xAccess(root_vfs(v), name, flags, out);
    };
    vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
      return root_vfs(v)->xFullPathname(root_vfs(v), name, n, out);
    };
    vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) { return root_vfs(v)->xDlOpen(root_vfs(v), name); };
    vfs.xDlError = [](sqlite3_vfs* v, int n, char* out) { root_vfs(v)->xDlError(root_vfs(v), n, out); };
    vfs.xDlSym = [](sqlite3_vfs* v, void* lib, const char* sym) { return root_vfs(v)->xDlSym(root_vfs(v), lib, sym); };
    vfs.xDlClose = [](sqlite3_vfs* v, void* lib) { root_vfs(v)->xDlClose(root_vfs(v), lib); };
    vfs.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return root_vfs(v)->xRandomness(root_vfs(v), n, out); };
    vfs.xSleep = [](sqlite3_vfs* v, int us) { return root_vfs(v)->xSleep(root_vfs(v), us); };
    vfs.xCurrentTime = [](sqlite3_vfs* v, double* now) { return root_vfs(v)->xCurrentTime(root_vfs(v), now); };
    vfs.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
      return root_vfs(v)->xGetLastError(root_vfs(v), n, out);
    };
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* now) {
      return root_vfs(v)->xCurrentTimeInt64(root_vfs(v), now);
    };
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
  }();
  (void)registered;
}

// `reads` as the check under way on this thread while it lives.
struct Checking {
  explicit Checking(CheckReads& reads) : previous(checking) { checking = &reads; }
  ~Checking() { checking = previous; }
  Checking(const Checking&) = delete;
  Checking& operator=(const Checking&) = delete;
  CheckReads* previous;
};

// What the library finds of the staged `copy` of `source`, the store's.
std::function<void(const fs::path&)>& full_check_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}

std::expected<void, std::string> check_in_library(const fs::path& copy, const fs::path& source,
                                                  const StoreKind* store, StoreCheck depth) {
  const auto finding = [&](const std::string& what) { return std::unexpected(common::shown(source) + ": " + what); };
  const auto failure = [&](const sq::Error& error) {
    return unreachable(error.code) ? unreadable_copy(copy, library_said(error)) : finding(error.message);
  };
  auto db = sq::open_unchanging(copy, kCheckVfs);
  if (!db) return failure(db.error());
  if (depth == StoreCheck::full) {
    if (const auto& hook = full_check_hook()) hook(copy);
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
  }
  // A database of no store this build knows passes on the library's word.
  if (store == nullptr) return {};
  const std::string not_ours = "not a copy of " + std::string(store->name) + ": ";
  auto record = migrate::check_record(*db, store->migrations());
  if (!record) return failure(record.error());
  if (*record) return finding(not_ours + **record);
  for (const std::string_view table : store->tables) {
    if (table.empty()) continue;
    auto st = db->prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    if (!st) return failure(st.error());
    if (auto bound = st->bind_text(1, table); !bound) return failure(bound.error());
    auto found = st->step();
    if (!found) return failure(found.error());
    if (*found != sq::Step::row) return finding(not_ours + "no table " + std::string(table));
  }
  return {};
}

// Whether the staged `copy` of `source` is a whole, sound database of the
// store: read without a lock and without a journal or log made or read
// beside it, so that checking writes nothing anywhere. A read of the copy
// that failed makes it the copy's failure, whatever the library found.
std::expected<void, std::string> check_store_file(RestoreFiles& files, const fs::path& copy, const fs::path& source,
                                                  const StoreKind* store, StoreCheck depth = StoreCheck::full) {
  if (auto whole = check_whole(files, copy, source); !whole) return whole;
  register_check_vfs();
  CheckReads reads{&files};
  std::expected<void, std::string> found;
  {
    const Checking scope(reads);
    found = check_in_library(copy, source, store, depth);
  }
  if (reads.err != 0) return unreadable_copy(copy, error_text(reads.err));
  return found;
}

// The log beside `database` (a write-ahead log or a rollback journal) folded
// into the file and what is left of it removed. One that fails leaves the
// log as it was: the connection does not fold it as it closes, and an index
// of it that the fold made goes.
std::expected<void, sq::Error> fold(const fs::path& database) {
  const auto logs = logs_of(database);
  if (!logs) return std::unexpected(sq::Error{SQLITE_CANTOPEN, logs.error(), SQLITE_CANTOPEN});
  bool logged = false;
  for (const std::string_view log : kLogs) logged = logged || taken(logs->at(log));
  if (!logged) return {};
  const fs::path& index = logs->at("-shm");
  const bool indexed = taken(index);
  const auto fails = [&](sq::Connection& db, sq::Error error) {
    db.close();
    if (!indexed) ::unlink(index.c_str());
    return std::unexpected(std::move(error));
  };
  for (int tries = 1;; ++tries) {
    auto db = sq::Connection::open(database, {.flags = sq::open_flags::readwrite | sq::open_flags::nomutex});
    if (!db) return std::unexpected(db.error());
    // A file the library could not open for writing it opens for reading
    // alone, and the fold then fails in its words: why it could not is told
    // by an open of the file's own. One that opens now is tried once more.
    if (sqlite3_db_readonly(db->handle(), "main") == 1) {
      const int fd = ::open(database.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
      const int err = fd < 0 ? errno : 0;
      if (fd >= 0) ::close(fd);
      if (err == 0 && tries < 2) {
        db->close();
        continue;
      }
      return fails(*db, sq::Error{SQLITE_CANTOPEN, "it could not be opened for writing", SQLITE_CANTOPEN, err});
    }
    (void)sqlite3_db_config(db->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // The first read rolls a journal back or recovers the log's whole commits.
    if (auto read = db->exec("SELECT count(*) FROM sqlite_master"); !read) return fails(*db, read.error());
    auto checkpoint = db->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    if (!checkpoint) return fails(*db, checkpoint.error());
    auto row = checkpoint->step();
    if (!row) return fails(*db, row.error());
    if (*row == sq::Step::row && checkpoint->column_int64(0) != 0)
      return fails(*db, sq::Error{SQLITE_BUSY, "the file is in use by another program", SQLITE_BUSY});
    db->close();
    break;
  }
  // Folded, the log is empty or gone; one still holding frames was not.
  struct stat st {};
  if (::lstat(logs->at("-wal").c_str(), &st) == 0 && st.st_size > 0)
    return std::unexpected(sq::Error{SQLITE_ERROR, "the log is still not empty", SQLITE_ERROR});
  for (const auto& [suffix, log] : *logs) ::unlink(log.c_str());
  return {};
}

// The backup's files of `view` copied to `copy`, the log folded in there,
// and the result checked. The backup is only read.
std::expected<void, std::string> stage(RestoreFiles& files, const View& view, const fs::path& copy,
                                       const StoreKind& store) {
  const fs::path& source = view.file.path;
  if (auto copied = copy_seen(files, view.file, copy); !copied) return copied;
  common::read_hook("restore copied " + std::string(store.name));
  std::string logs;
  for (const Seen& log : view.logs) {
    if (auto copied = copy_seen(files, log, with_suffix(copy, log.suffix)); !copied) return copied;
    logs += (logs.empty() ? "" : " and ") + common::shown(log.path);
  }
  if (!logs.empty())
    if (auto folded = fold(copy); !folded)
      return std::unexpected(fmt::format("the log copied from {} could not be folded into {}: {}", logs,
                                         common::shown(copy),
                                         library_said(folded.error())));
  return check_store_file(files, copy, source, &store);
}

// Whether a log of the store, where the library keeps it, holds anything
// the library would read into it.
bool log_held(const Logs& logs) {
  for (const std::string_view log : kLogs) {
    struct stat st {};
    if (::stat(logs.at(log).c_str(), &st) == 0 && st.st_size > 0) return true;
  }
  return false;
}

// A current store as the restore finds it.
enum class Current { none, sound, damaged };

// The current store `target`, whose file alone is damaged, read together
// with its log from a copy at `trial`, so that nothing of the two changes
// however it ends: a fold or a change cut short leaves a file that only its
// log makes whole.
std::expected<Current, std::string> judge_with_log(RestoreFiles& files, const fs::path& target, const Logs& logs,
                                                  const fs::path& trial) {
  const auto unreadable = [&](const std::string& why) {
    remove_with_companions(files, trial);
    return std::unexpected(fmt::format("the current {} could not be read with its log: {}", common::shown(target),
                                       why));
  };
  if (auto copied = copy_bytes(files, target, trial); !copied) return unreadable(copied.error());
  for (const std::string_view log : kLogs) {
    const fs::path& from = logs.at(log);
    if (!regular_file(from)) continue;
    if (auto copied = copy_bytes(files, from, with_suffix(trial, log)); !copied) return unreadable(copied.error());
  }
  Current found = Current::damaged;
  if (auto folded = fold(trial); !folded) {
    if (!damage(folded.error().code)) return unreadable(failed_text(trial, library_said(folded.error())));
  } else {
    auto db = sq::open_unchanging(trial);
    if (!db) {
      if (!damage(db.error().code)) return unreadable(failed_text(trial, library_said(db.error())));
    } else {
      auto check = db->prepare("PRAGMA integrity_check");
      auto row = check ? check->step() : std::unexpected(check.error());
      if (!row && !damage(row.error().code)) return unreadable(failed_text(trial, library_said(row.error())));
      if (row && *row == sq::Step::row && check->column_text(0) == "ok") found = Current::sound;
    }
  }
  remove_with_companions(files, trial);
  return found;
}

// What the current store `target` is, found without changing anything of
// it: the library's own open would fold or remove its log, and a store it
// then found damaged would have lost what the log held. The file is read
// alone, as the library reads it when nothing is in its log. A failure to
// read it stops the restore: taken for sound, its log would be folded and
// removed before the fold failed; taken for damaged, it would go aside
// unseen.
std::expected<Current, std::string> judge_current(RestoreFiles& files, const fs::path& target, const fs::path& trial) {
  // Its logs where the library keeps them, and beside a link in its place
  // whatever would stay in the way of the removal of a stray log there.
  if (auto whole = common::store_not_openable(target, "restore again")) return std::unexpected(std::move(*whole));
  for (const std::string_view suffix : kCompanions)
    if (auto placed = file_or_nothing(with_suffix(target, suffix)); !placed) return std::unexpected(placed.error());
  if (!taken(target)) return Current::none;
  const auto logs = logs_of(target);
  if (!logs) return std::unexpected(logs.error());
  const auto unreadable = [&](const std::string& why) {
    return std::unexpected(fmt::format("the current {} could not be read: {}", common::shown(target), why));
  };
  auto header = read_header(files, target);
  if (!header) return unreadable(error_text(header.error()));
  if (header->size == 0) return Current::sound;
  if (!database_header(*header)) return Current::damaged;
  if (!truncated(*header)) {
    auto db = sq::open_unchanging(target);
    auto read = db ? db->exec("SELECT count(*) FROM sqlite_master") : std::unexpected(db.error());
    if (read) return Current::sound;
    if (!damage(read.error().code)) return unreadable(library_said(read.error()));
  }
  if (!log_held(*logs)) return Current::damaged;
  return judge_with_log(files, target, *logs, trial);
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
            fmt::format("{} could not be kept as {}: {}", common::shown(target), common::shown(aside),
                        error_text(err)));
    }
    kept.files.push_back(aside);
    for (const std::string_view suffix : kCompanions) {
      const fs::path log = with_suffix(target, suffix);
      if (!taken(log)) continue;
      const fs::path log_aside = with_suffix(aside, suffix);
      if (files.rename(log, log_aside) != 0)
        return std::unexpected(
            fmt::format("{} could not be kept as {}: {}", common::shown(log), common::shown(log_aside),
                        error_text(errno)));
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
  if (auto folded = fold(database); !folded) return std::unexpected(library_said(folded.error()));
  return {};
}

void remove_restore_leftovers(const fs::path& data) { remove_leftovers(system_files(), data); }

RestoreReport restore_stores(const fs::path& data, const fs::path& backup, std::span<const StoreKind> stores,
                             RestoreFiles& files) {
  RestoreReport report;
  // The backup as it is before anything changes: only what is seen now is
  // copied.
  std::vector<std::expected<View, std::string>> views;
  for (const StoreKind& store : stores) views.push_back(settled_view_of(backup / store.name));
  // What an earlier restore cut short left: a stale log beside a staged name
  // would be read into the new copy.
  remove_leftovers(files, data);
  struct Staged {
    const StoreKind* store;
    fs::path copy;
    View view;
    Current current = Current::none;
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

  // Each current store judged before its copy is staged: its staged name is
  // free for reading it with its log.
  for (std::size_t i = 0; i < stores.size(); ++i) {
    const StoreKind& store = stores[i];
    if (!views[i]) {
      report.refused.push_back({std::string(store.name), views[i].error()});
      continue;
    }
    Staged s{&store, with_suffix(data / store.name, restore_staging_suffix), *views[i]};
    auto current = judge_current(files, data / store.name, s.copy);
    if (!current) {
      report.refused.push_back({std::string(store.name), current.error()});
      continue;
    }
    s.current = *current;
    staged.push_back(std::move(s));
    if (auto sound = stage(files, staged.back().view, staged.back().copy, store); !sound)
      report.refused.push_back({std::string(store.name), sound.error()});
    common::read_hook("restore staged " + std::string(store.name));
  }
  // Each copy is of the files seen only if they are still so now that it is
  // checked.
  if (report.refused.empty())
    for (const Staged& s : staged)
      if (auto moved = changed_since(s.view)) report.refused.push_back({std::string(s.store->name), *moved});
  if (!report.refused.empty()) {
    drop_staged();
    return ended();
  }

  // Every copy durable before any store changes, so that none is put in place
  // that a power cut could still take back.
  for (const Staged& s : staged)
    if (auto flushed = flush(files, s.copy, O_RDONLY); !flushed)
      return refuse(*s.store, fmt::format("{} could not be flushed: {}", common::shown(s.copy), flushed.error()));
  common::read_hook("restore flushed");

  // Each current store's log folded into its file, so that what only the log
  // held is not lost with it: from here on the file alone is the store. A
  // damaged one has nothing to fold; it goes aside whole.
  for (Staged& s : staged) {
    const fs::path target = data / s.store->name;
    if (s.current == Current::sound)
      if (auto folded = fold(target); !folded) {
        // Sound alone but damaged with its log, which the failed fold left
        // as it was (but for a journal rolled back into the file).
        if (!damage(folded.error().code))
          return refuse(*s.store, fmt::format("the log of the current {} could not be folded into it: {}",
                                              common::shown(target), library_said(folded.error())));
        s.current = Current::damaged;
      }
    common::read_hook("restore folded current " + std::string(s.store->name));
  }

  for (const Staged& s : staged) {
    const fs::path target = data / s.store->name;
    if (s.current == Current::damaged) {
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
      return refuse(*s.store, fmt::format("{} could not be renamed to {}: {}", common::shown(s.copy),
                                          common::shown(target),
                                          error_text(errno)));
    report.placed.emplace_back(s.store->name);
    common::read_hook("restore placed " + std::string(s.store->name));
  }
  // The renames themselves durable.
  if (auto flushed = flush(files, data, O_RDONLY | O_DIRECTORY); !flushed)
    report.unflushed = fmt::format("the data folder {} could not be flushed: {}", common::shown(data), flushed.error());
  return ended();
}

RestoreLines restore_lines(const RestoreReport& report, const fs::path& from) {
  RestoreLines lines;
  std::vector<std::string>& said = report.done() ? lines.out : lines.err;
  for (const KeptAside& kept : report.kept) {
    std::string where;
    for (const fs::path& file : kept.files) where += (where.empty() ? "" : ", ") + common::shown(file);
    said.push_back(fmt::format("{} could not be read as a database: kept as {}", kept.store, where));
  }
  if (report.done()) {
    lines.out.push_back(
        fmt::format("restored {} database(s) from {} (restart the server)", report.placed.size(),
                    common::shown(from)));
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

std::expected<void, std::string> check_store_copy(const fs::path& copy, const fs::path& shown_as,
                                                  const StoreKind* store, StoreCheck depth) {
  return check_store_file(system_files(), copy, shown_as, store, depth);
}

void set_full_check_hook(std::function<void(const fs::path& copy)> hook) { full_check_hook() = std::move(hook); }

}  // namespace admin
