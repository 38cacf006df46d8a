#include "common/fs.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace common {

namespace {
std::string sys_text(int err) { return std::strerror(err); }
}  // namespace

std::expected<void, std::string> write_atomic(const std::filesystem::path& target, std::string_view bytes,
                                              WriteOptions options) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  const mode_t mode = options.secret ? 0600 : 0644;
  // O_EXCL is not used: a ".tmp" left by a crash is simply replaced.
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(sys_text(errno));
  if (options.secret) ::fchmod(fd, 0600);  // umask cannot widen it, but an old file could
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(sys_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sys_text(err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sys_text(err));
  }
  // Make the rename itself durable.
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ReadError{errno, sys_text(errno)});
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(ReadError{err, sys_text(err)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void hold_while_exists(const std::filesystem::path& file, std::string_view line) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
  while (std::filesystem::exists(file, ec)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace common
