#include "common/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace common {

std::string shown(const std::filesystem::path& path) { return one_line(path.native()); }

namespace {
std::string sys_text(int err) { return std::strerror(err); }

using PathHook = std::function<void(const std::filesystem::path&)>;

std::string fmt_too_big(const std::filesystem::path& path, std::uint64_t size, const SizeBound& bound) {
  return shown(path) + " is " + std::to_string(size) + " bytes, far more than " + std::string(bound.what) +
         " ever holds (at most " + std::to_string(bound.bytes) + "), so it is not read";
}
}  // namespace

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path tmp, int fd)
    : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), tmp_(std::move(other.tmp_)), fd_(std::exchange(other.fd_, -1)) {}

AtomicFile::~AtomicFile() { discard(); }

namespace {

// All of `bytes` written to `fd`; 0, or the errno of the write that failed.
int write_fully(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// The folder's entries made durable (a rename or link into it); 0, or the errno.
int sync_folder(const std::filesystem::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return errno;
  const int err = ::fsync(dfd) == 0 ? 0 : errno;
  ::close(dfd);
  return err;
}

std::filesystem::path folder_of(const std::filesystem::path& target) {
  return target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
}

}  // namespace

void AtomicFile::discard() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
}

std::expected<AtomicFile, std::string> AtomicFile::create(const std::filesystem::path& target, WriteOptions options) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  const mode_t mode = options.secret ? 0600 : 0644;
  // O_EXCL is not used: a ".tmp" left by a crash is simply replaced.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sys_text(errno));
  if (options.secret) ::fchmod(fd, 0600);  // umask cannot widen it, but an old file could
  return AtomicFile(target, std::move(tmp), fd);
}

std::expected<void, std::string> AtomicFile::append(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(sys_text(EBADF));
  if (const int err = write_fully(fd_, bytes); err != 0) {
    discard();
    return std::unexpected(sys_text(err));
  }
  return {};
}

std::expected<void, std::string> AtomicFile::commit() {
  if (fd_ < 0) return std::unexpected(sys_text(EBADF));
  const int fd = std::exchange(fd_, -1);
  int err = ::fsync(fd) != 0 ? errno : 0;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(tmp_.c_str());
    return std::unexpected(sys_text(err));
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    return std::unexpected(sys_text(err));
  }
  // Make the rename itself durable.
  (void)sync_folder(folder_of(target_));
  return {};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              WriteOptions options) {
  auto file = AtomicFile::create(target, options);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->append(bytes); !written) return written;
  return file->commit();
}

namespace {

// `bytes` in a file of no name yet in `target`'s folder, flushed, linked to
// `target`: true, false where the name is taken; none where the system makes
// no such file (or cannot link it by its descriptor). A job cut short leaves
// nothing behind.
std::optional<std::expected<bool, std::string>> write_new_unnamed(const std::filesystem::path& target,
                                                                  std::string_view bytes, mode_t mode) {
  const int fd = ::open(folder_of(target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return std::nullopt;
  std::optional<std::expected<bool, std::string>> put;
  if (int err = write_fully(fd, bytes); err != 0 || (err = ::fsync(fd) == 0 ? 0 : errno) != 0) {
    put = std::unexpected(sys_text(err));
  } else {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0)
      put = true;
    else if (errno == EEXIST)
      put = false;
  }
  ::close(fd);
  return put;
}

struct NewFileSeam {
  NewFileWay way = NewFileWay::unnamed;
  PathHook after_staged;
  int folder_flush_error = 0;
  std::string flush_fails_for;
};
NewFileSeam& new_file_seam() {
  static NewFileSeam seam;
  return seam;
}

// One turn of the staged way: the file under a name of its own, then a
// link (or, where the file system has no hard links, a rename that never
// replaces). The errno of the step that failed, and whether that was the
// staged file going before it took the name.
struct StagedTurn {
  int err = 0;
  bool staged_went = false;
};
// `suffix`: random hex digits that keep the staged name apart.
StagedTurn put_staged(const std::filesystem::path& target, std::string_view suffix, std::string_view bytes,
                      mode_t mode) {
  const std::filesystem::path staged = folder_of(target) / ("." + target.filename().native() + "-" +
                                                            std::string(suffix.substr(0, staged_suffix_digits)));
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return {errno};
  int err = write_fully(fd, bytes);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  ::close(fd);
  if (err != 0) {
    ::unlink(staged.c_str());
    return {err};
  }
  if (const auto& hook = new_file_seam().after_staged) hook(staged);
  err = new_file_seam().way == NewFileWay::staged_rename ? EPERM : ::link(staged.c_str(), target.c_str()) == 0 ? 0 : errno;
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK)
    err = ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  ::unlink(staged.c_str());
  return {err, err == ENOENT};
}

// The staged way; again where the staged file was removed under it.
std::expected<bool, std::string> write_new_staged(const std::filesystem::path& target, std::string_view bytes,
                                                  mode_t mode) {
  StagedTurn turn{ENOENT, true};
  for (int turns = 0; turns < 8 && turn.staged_went; ++turns) {
    const auto suffix = drawn_uuid4_hex();
    if (!suffix) return std::unexpected(suffix.error());
    turn = put_staged(target, *suffix, bytes, mode);
  }
  if (turn.err == EEXIST) return false;
  if (turn.err != 0) return std::unexpected(sys_text(turn.err));
  return true;
}

}  // namespace

void set_write_new_way(NewFileWay way, std::function<void(const std::filesystem::path& staged)> after_staged,
                       int folder_flush_error, std::string flush_fails_for) {
  new_file_seam() = {way, std::move(after_staged), folder_flush_error, std::move(flush_fails_for)};
}

std::expected<bool, NewFileError> write_new(const std::filesystem::path& target, std::string_view bytes,
                                            WriteOptions options) {
  const mode_t mode = options.secret ? 0600 : 0644;
  std::optional<std::expected<bool, std::string>> put;
  if (new_file_seam().way == NewFileWay::unnamed) put = write_new_unnamed(target, bytes, mode);
  if (!put) put = write_new_staged(target, bytes, mode);
  if (!*put) return std::unexpected(NewFileError{std::move(put->error()), false});
  const NewFileSeam& seam = new_file_seam();
  const bool flush_fails =
      seam.folder_flush_error != 0 && (seam.flush_fails_for.empty() || target.filename() == seam.flush_fails_for);
  if (**put)
    if (const int err = flush_fails ? seam.folder_flush_error : sync_folder(folder_of(target)); err != 0)
      return std::unexpected(NewFileError{sys_text(err), true});
  return **put;
}

namespace {

// The rest of an open file into `out`, `at_most` bytes of it at most; the
// descriptor stays open. 0, or the errno of the read that failed.
int read_to_end(int fd, std::string& out, std::size_t at_most = SIZE_MAX) {
  char buf[16384];
  while (out.size() < at_most) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, at_most - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

// Whether this process could be given `bytes` in one piece now, asked
// without an exception: an allocator that ends the process on a throwing
// request it cannot meet (the sanitizers') answers this one with a null.
bool has_room_for(std::size_t bytes) { return std::unique_ptr<char[]>(new (std::nothrow) char[bytes]) != nullptr; }

PathHook& plain_read_hook() {
  static PathHook hook;
  return hook;
}

std::string fmt_no_room(const std::filesystem::path& path, std::uint64_t size, bool whole) {
  if (!whole)
    return shown(path) + " gave more than this process can hold in memory (it ran out after " +
           std::to_string(size) + " bytes), so it is not read";
  return shown(path) + " is " + std::to_string(size) +
         " bytes, more than this process can hold in memory, so it is not read";
}

// The whole of the open file at `path`, closed after; the error is the
// system's text, EFBIG's own line for a file bigger than `bound`, or
// ENOMEM's for one this process cannot hold. One that grows past the bound
// after the look is read one byte past it at most.
std::expected<std::string, ReadError> read_within(int fd, const std::filesystem::path& path,
                                                  const std::optional<SizeBound>& bound) {
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  const std::uint64_t size = sized ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (bound && size > bound->bytes) {
    ::close(fd);
    return std::unexpected(ReadError{EFBIG, fmt_too_big(path, size, *bound)});
  }
  const std::size_t at_most = bound ? bound->bytes + 1 : SIZE_MAX;
  std::string text;
  int err = 0;
  bool no_room = false;
  try {
    if (const auto& hook = plain_read_hook()) hook(path);
    // The file's size in one piece from the start: grown as it is read, the
    // text would at its last step need about twice that at once.
    if (size > text.max_size()) {
      no_room = true;
    } else if (size > 0) {
      no_room = !has_room_for(static_cast<std::size_t>(size));
      if (!no_room) text.reserve(static_cast<std::size_t>(size));
    }
    if (!no_room) err = read_to_end(fd, text, at_most);
  } catch (const std::bad_alloc&) {
    no_room = true;
  }
  std::uint64_t seen = std::max<std::uint64_t>(size, text.size());
  if (struct stat now {}; !no_room && err == 0 && bound && seen > bound->bytes && ::fstat(fd, &now) == 0)
    seen = std::max(seen, static_cast<std::uint64_t>(now.st_size));
  ::close(fd);
  if (no_room) return std::unexpected(ReadError{ENOMEM, fmt_no_room(path, seen, sized)});
  if (err != 0) return std::unexpected(ReadError{err, sys_text(err)});
  if (bound && seen > bound->bytes) return std::unexpected(ReadError{EFBIG, fmt_too_big(path, seen, *bound)});
  return text;
}

}  // namespace

void set_plain_read_hook(std::function<void(const std::filesystem::path& path)> hook) {
  plain_read_hook() = std::move(hook);
}

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path, std::optional<SizeBound> bound) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadError{errno, sys_text(errno)});
  return read_within(fd, path, bound);
}

void hold_while_exists(const std::filesystem::path& file, std::string_view line,
                       const std::function<bool(const std::string& text)>& holds) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  for (;;) {
    auto text = read_plain_file(file, hold_file_bound);
    if (!text && text.error().code == ENOENT) return;
    if (holds && text && !holds(*text)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

namespace {

std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "an unknown kind of file";
}

}  // namespace

std::optional<NoFile> no_file_at(const std::filesystem::path& path, std::string_view noun) {
  const auto failed = [&](const std::string& what, int err) { return shown(path) + what + ": " + std::strerror(err); };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    return NoFile{failed("", err), err};
  }
  std::string link;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    link = " is a link to " + shown(std::filesystem::read_symlink(path, ec));
    if (::stat(path.c_str(), &st) != 0) return NoFile{failed(link, errno)};
    link += ", which";
  }
  if (S_ISREG(st.st_mode)) return std::nullopt;
  return NoFile{shown(path) + link + " is " + std::string(kind_of(st.st_mode)) + ", not " + std::string(noun)};
}

namespace {

std::optional<std::string> no_file_of(const std::filesystem::path& path, std::string_view noun) {
  auto odd = no_file_at(path, noun);
  if (!odd) return std::nullopt;
  return std::move(odd->text);
}

}  // namespace

std::optional<std::string> no_store_file(const std::filesystem::path& path) { return no_file_of(path, "a store file"); }

std::optional<std::string> no_plain_file(const std::filesystem::path& path) { return no_file_of(path, "a file"); }

namespace {

PathHook& plain_open_hook() {
  static PathHook hook;
  return hook;
}

}  // namespace

void set_plain_open_hook(std::function<void(const std::filesystem::path& path)> hook) {
  plain_open_hook() = std::move(hook);
}

std::expected<int, ReadError> open_plain_file(const std::filesystem::path& path, int flags, unsigned mode) {
  const auto failed = [&](int err) { return std::unexpected(ReadError{err, shown(path) + ": " + sys_text(err)}); };
  // The look names what is there in words; the open below decides.
  if (auto odd = no_file_at(path, "a file")) return std::unexpected(ReadError{odd->code, std::move(odd->text)});
  if (const auto& hook = plain_open_hook()) hook(path);
  // Not waiting: a named pipe put in its place meanwhile is no file, and its
  // open would wait for a writer (for a reader, when writing).
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    if (err != ENOENT)
      if (auto odd = no_file_at(path, "a file")) return std::unexpected(ReadError{odd->code, std::move(odd->text)});
    return failed(err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(ReadError{0, shown(path) + " is " + std::string(kind_of(st.st_mode)) + ", not a file"});
  }
  // A file's reads and writes never wait anyway; the flag goes for the caller's sake.
  if (const int fl = ::fcntl(fd, F_GETFL); fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::expected<std::string, ReadError> read_plain_file(const std::filesystem::path& path, std::optional<SizeBound> bound,
                                                      int open_flags) {
  const auto fd = open_plain_file(path, O_RDONLY | open_flags);
  if (!fd) return std::unexpected(fd.error());
  auto text = read_within(*fd, path, bound);
  // Those two name the file themselves.
  if (!text && text.error().code != EFBIG && text.error().code != ENOMEM)
    return std::unexpected(ReadError{text.error().code, shown(path) + ": " + text.error().message});
  return text;
}

std::expected<std::vector<std::filesystem::path>, std::string> store_log_places(const std::filesystem::path& path) {
  struct stat st {};
  std::filesystem::path file = path;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    file = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(shown(path) + ": " + ec.message());
  }
  std::vector<std::filesystem::path> places;
  for (const std::string_view suffix : store_log_suffixes) {
    std::filesystem::path log = file;
    log += suffix;
    places.push_back(std::move(log));
  }
  return places;
}

namespace {

// Reads until the block is full or the file ends; -1 on an error.
ssize_t read_block(int fd, std::vector<char>& block) {
  std::size_t got = 0;
  while (got < block.size()) {
    const ssize_t n = ::read(fd, block.data() + got, block.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

std::expected<bool, std::string> same_bytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto failed = [](const std::filesystem::path& p, int err) {
    return std::unexpected(shown(p) + ": " + std::strerror(err));
  };
  const int fa = ::open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fa < 0) return failed(a, errno);
  const int fb = ::open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fb < 0) {
    const int err = errno;
    ::close(fa);
    return failed(b, err);
  }
  std::expected<bool, std::string> same = false;
  struct stat sa {}, sb {};
  if (::fstat(fa, &sa) != 0) same = failed(a, errno);
  else if (::fstat(fb, &sb) != 0) same = failed(b, errno);
  std::vector<char> ba, bb;
  if (same && sa.st_size == sb.st_size) {
    ba.resize(1 << 20);
    bb.resize(1 << 20);
  }
  while (same && !ba.empty()) {
    const ssize_t na = read_block(fa, ba);
    if (na < 0) {
      same = failed(a, errno);
      break;
    }
    const ssize_t nb = read_block(fb, bb);
    if (nb < 0) {
      same = failed(b, errno);
      break;
    }
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(na)) != 0) break;
    if (na == 0) {
      same = true;
      break;
    }
  }
  ::close(fa);
  ::close(fb);
  return same;
}

std::optional<NoFile> store_not_whole_at(const std::filesystem::path& path) {
  if (auto odd = no_file_at(path, "a store file")) return odd;
  const auto logs = store_log_places(path);
  if (!logs) return NoFile{logs.error()};
  for (const std::filesystem::path& log : *logs)
    if (auto odd = no_file_at(log, "a store file")) return odd;
  return std::nullopt;
}

std::optional<std::string> store_not_whole(const std::filesystem::path& path) {
  auto odd = store_not_whole_at(path);
  if (!odd) return std::nullopt;
  return std::move(odd->text);
}

std::optional<std::string> linked_store_log(const std::filesystem::path& path, std::string_view again) {
  const auto logs = store_log_places(path);
  if (!logs) return logs.error();
  for (const std::filesystem::path& log : *logs) {
    struct stat st {};
    if (::lstat(log.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    std::error_code ec;
    return shown(log) + " is a link to " + shown(std::filesystem::read_symlink(log, ec)) +
           ", and SQLite opens no log that is a link (nor does the server): put the file it names in its place, "
           "then " + std::string(again);
  }
  return std::nullopt;
}

std::optional<std::string> store_not_openable(const std::filesystem::path& path, std::string_view again) {
  if (auto odd = store_not_whole(path)) return odd;
  return linked_store_log(path, again);
}

std::optional<std::string> store_not_writable(const std::filesystem::path& path, std::string_view again) {
  const auto logs = store_log_places(path);
  if (!logs) return logs.error();
  std::vector<std::filesystem::path> files{path};
  files.insert(files.end(), logs->begin(), logs->end());
  for (const std::filesystem::path& file : files) {
    // The effective user's rights, as an open would have them; nothing opened.
    if (::faccessat(AT_FDCWD, file.c_str(), R_OK | W_OK, AT_EACCESS) == 0 || errno == ENOENT) continue;
    return shown(file) + ": " + std::strerror(errno) +
           ", and the server reads and writes each store and its logs: let it do both, then " + std::string(again);
  }
  return std::nullopt;
}

namespace {

// The folder that holds the logs at `logs` (store_log_places), when this
// process may not make files there.
std::optional<std::string> log_folder_refused(const std::vector<std::filesystem::path>& logs,
                                              std::string_view again) {
  if (logs.empty()) return std::nullopt;
  std::filesystem::path folder = logs.front().parent_path();
  if (folder.empty()) folder = ".";
  // Making a file takes the right to write in the folder and to enter it.
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 || errno == ENOENT) return std::nullopt;
  return shown(folder) + ": " + std::strerror(errno) +
         ", and the server makes each store's logs in the folder that holds it: let it write there, then " +
         std::string(again);
}

// Whether the store at `path` is one the library reads in write-ahead mode:
// the read version in its header is 2. A store it cannot read says no here.
bool read_with_write_ahead_log(const std::filesystem::path& path) {
  const auto fd = open_plain_file(path, O_RDONLY);
  if (!fd) return false;
  unsigned char header[20] = {};
  const ssize_t n = ::pread(*fd, header, sizeof header, 0);
  ::close(*fd);
  return n == static_cast<ssize_t>(sizeof header) && header[19] == 2;
}

}  // namespace

std::optional<std::string> store_folder_not_writable(const std::filesystem::path& path, std::string_view again) {
  const auto logs = store_log_places(path);
  if (!logs) return std::nullopt;
  return log_folder_refused(*logs, again);
}

std::optional<std::string> store_logs_not_makeable(const std::filesystem::path& path, std::string_view again) {
  const auto logs = store_log_places(path);
  if (!logs || !read_with_write_ahead_log(path)) return std::nullopt;
  bool missing = false;
  for (const std::filesystem::path& log : *logs) {
    const std::string name = log.filename().native();
    struct stat st {};
    if ((name.ends_with("-wal") || name.ends_with("-shm")) && ::lstat(log.c_str(), &st) != 0 && errno == ENOENT)
      missing = true;
  }
  return missing ? log_folder_refused(*logs, again) : std::nullopt;
}

std::expected<std::optional<unsigned>, std::string> mode_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return std::optional<unsigned>(st.st_mode);
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  return std::unexpected(shown(path) + ": " + std::strerror(errno));
}

std::expected<bool, std::string> is_there(const std::filesystem::path& path) {
  const auto mode = mode_at(path);
  if (!mode) return std::unexpected(mode.error());
  return mode->has_value();
}

std::optional<std::string> what_is_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    return "a link to " + shown(std::filesystem::read_symlink(path, ec));
  }
  if (S_ISREG(st.st_mode)) return "a file";
  return std::string(kind_of(st.st_mode));
}

std::int64_t file_clock_now() {
  struct timespec t {};
#ifdef CLOCK_REALTIME_COARSE
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
#else
  ::clock_gettime(CLOCK_REALTIME, &t);
#endif
  return file_time_ns(t);
}

void wait_for_file_clock_past(std::int64_t t) {
  struct timespec tick {};
#ifdef CLOCK_REALTIME_COARSE
  ::clock_getres(CLOCK_REALTIME_COARSE, &tick);
#else
  ::clock_getres(CLOCK_REALTIME, &tick);
#endif
  if (file_time_ns(tick) <= 0) tick = {0, 1'000'000};
  for (int turn = 0; turn < 100 && file_clock_now() <= t; ++turn) ::nanosleep(&tick, nullptr);
}

}  // namespace common
