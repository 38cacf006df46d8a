#include "platform/desktop.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace platform {

namespace {

std::string errno_text(int code) { return std::system_category().message(code); }

std::expected<std::filesystem::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return std::filesystem::path(home);
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return std::unexpected(std::string("no home folder for this user"));
}

std::expected<std::filesystem::path, std::string> xdg_dir(const char* variable, std::string_view fallback,
                                                          std::string_view app_id) {
  // A relative value is invalid by the base-directory rules and is ignored.
  if (const char* v = std::getenv(variable); v != nullptr && *v == '/') return std::filesystem::path(v) / app_id;
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback / app_id;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_config_dir(std::string_view app_id) {
  return xdg_dir("XDG_CONFIG_HOME", ".config", app_id);
}

std::expected<std::filesystem::path, std::string> user_data_dir(std::string_view app_id) {
  return xdg_dir("XDG_DATA_HOME", ".local/share", app_id);
}

std::expected<std::filesystem::path, std::string> program_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path;
}

std::expected<std::filesystem::path, std::string> resource_dir(std::string_view name) {
  auto program = program_path();
  if (!program) return std::unexpected(program.error());
  const auto folder = program->parent_path();
  const auto shared = (folder / ".." / "share" / name).lexically_normal();
  std::error_code ec;
  if (std::filesystem::is_directory(shared, ec)) return shared;
  return folder;
}

struct FileLockAccess {
  static FileLock make(int fd) { return FileLock(fd); }
};

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::expected<FileLock, LockError> lock_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(LockError{LockError::Kind::open, errno_text(errno)});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(LockError{LockError::Kind::held, errno_text(err)});
  }
  return FileLockAccess::make(fd);
}

std::int64_t local_seconds(std::time_t utc) {
  std::tm tm{};
  if (::localtime_r(&utc, &tm) == nullptr) return static_cast<std::int64_t>(utc);
  return static_cast<std::int64_t>(utc) + static_cast<std::int64_t>(tm.tm_gmtoff);
}

std::optional<std::string> computer_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

}  // namespace platform
