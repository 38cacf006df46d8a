#include "platform/net.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace platform {

namespace {

std::string sys_text(int err) { return std::strerror(err); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 86'400'000 ? 86'400'000 : static_cast<int>(left.count());
}

bool wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::expected<void, std::string> tcp_port_free(std::uint16_t port) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::unexpected(sys_text(errno));
  const int on = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::unexpected(sys_text(errno));
  if (::listen(s.fd, 1) != 0) return std::unexpected(sys_text(errno));
  return {};
}

std::optional<std::string> ip_bytes(std::string_view text) {
  const std::string t(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

bool is_ip_address(std::string_view text) { return ip_bytes(text).has_value(); }

std::optional<std::string> canonical_ip(std::string_view text) {
  const auto bytes = ip_bytes(text);
  if (!bytes) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  const int family = bytes->size() == 4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, bytes->data(), out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

std::optional<std::string> route_local_address(std::string_view destination, std::uint16_t port) {
  const auto bytes = ip_bytes(destination);
  if (!bytes) return std::nullopt;
  sockaddr_storage dst{};
  socklen_t len = 0;
  int family = AF_INET;
  if (bytes->size() == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&dst);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, bytes->data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&dst);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, bytes->data(), 16);
    len = sizeof(sockaddr_in6);
  }
  Fd s{::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::nullopt;
  // Connecting a datagram socket only picks the route; nothing is sent.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&dst), len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  const void* addr = local.ss_family == AF_INET
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&local)->sin_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr);
  if (::inet_ntop(local.ss_family, addr, out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

std::expected<TcpStream, ConnectError> TcpStream::connect(const std::string& address,
                                                           std::chrono::milliseconds timeout) {
  using K = ConnectError::Kind;
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(ConnectError{K::bad_address, "invalid socket address"});
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) return std::unexpected(ConnectError{K::bad_address, "invalid socket address"});
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(ConnectError{K::bad_address, ::gai_strerror(rc)});
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  if (found == nullptr) return std::unexpected(ConnectError{K::unresolvable, {}});

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  TcpStream s(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd_ < 0) return std::unexpected(ConnectError{K::connect, sys_text(errno)});
  if (::connect(s.fd_, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(ConnectError{K::connect, sys_text(errno)});
    if (!wait_for(s.fd_, POLLOUT, deadline))
      return std::unexpected(ConnectError{K::connect, "connection timed out"});
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(ConnectError{K::connect, sys_text(err)});
  }
  return s;
}

bool TcpStream::wait_readable(Deadline deadline) const { return wait_for(fd_, POLLIN, deadline); }
bool TcpStream::wait_writable(Deadline deadline) const { return wait_for(fd_, POLLOUT, deadline); }

}  // namespace platform
