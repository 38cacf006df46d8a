#include "platform/desktop.hpp"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>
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

namespace platform {

namespace {

// An abstract socket name: nothing on disk, gone with its process.
std::pair<sockaddr_un, socklen_t> instance_address(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string key = std::string(name) + "." + std::to_string(::getuid());
  const std::size_t n = std::min(key.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, key.data(), n);
  return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)};
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::size_t max_forwarded_bytes = 1u << 20;

void read_forwarded(int fd, const SingleInstance::OnSecond& on_second) {
  std::string data;
  char buf[4096];
  for (;;) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || data.size() > max_forwarded_bytes) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The working folder, then each argument, every one NUL-terminated.
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at < data.size()) {
    const auto end = data.find('\0', at);
    if (end == std::string::npos) break;
    parts.push_back(data.substr(at, end - at));
    at = end + 1;
  }
  if (parts.empty()) return;
  std::filesystem::path cwd = parts.front();
  parts.erase(parts.begin());
  on_second(std::move(parts), std::move(cwd));
}

}  // namespace

std::expected<std::variant<SingleInstance, SingleInstance::Forwarded>, std::string> SingleInstance::claim(
    std::string_view name, const std::vector<std::string>& args, const std::filesystem::path& cwd) {
  const auto [addr, len] = instance_address(name);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
    if (::listen(fd, 8) != 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(errno_text(err));
    }
    return std::variant<SingleInstance, Forwarded>(std::in_place_index<0>, SingleInstance(fd));
  }
  const int bind_err = errno;
  if (bind_err != EADDRINUSE) {
    ::close(fd);
    return std::unexpected(errno_text(bind_err));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errno_text(err));
  }
  std::string message = cwd.string();
  message.push_back('\0');
  for (const auto& a : args) {
    message += a;
    message.push_back('\0');
  }
  const bool sent = send_all(fd, message);
  ::close(fd);
  if (!sent) return std::unexpected(std::string("the running instance did not take the arguments"));
  return std::variant<SingleInstance, Forwarded>(std::in_place_index<1>);
}

SingleInstance::~SingleInstance() {
  if (fd_ >= 0) ::close(fd_);
}

void SingleInstance::listen(OnSecond on_second) && {
  const int fd = std::exchange(fd_, -1);
  std::thread([fd, on_second = std::move(on_second)] {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // Only this user's processes may hand over arguments.
      ucred cred{};
      socklen_t cred_len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 || cred.uid != ::getuid()) {
        ::close(c);
        continue;
      }
      read_forwarded(c, on_second);
    }
  }).detach();
}

}  // namespace platform
