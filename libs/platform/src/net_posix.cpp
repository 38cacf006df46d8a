/*
 * Wraps POSIX sockets for TCP connects, UDP exchange and the handling of IP address text. Each
 * socket object owns one descriptor, with -1 meaning none, and a move assignment leaves -1 behind
 * so that it is closed once. Waiting goes through wait_for with an absolute deadline, so retries
 * share one time budget. TcpStream::connect and the route lookup handle both address families,
 * while the UDP methods take numeric IPv4 only, the form that resolve_ipv4 returns.
 */
#include "platform/net.hpp"
#include "sys_text.hpp"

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

using detail::sys_text;

// Closes the descriptor on every return path. It must keep a single holder, since a copy would
// close the same number twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A passed deadline gives 0, which makes poll look once without blocking; a negative value would
// make it wait without limit. The upper bound of 24 hours keeps the count within int.
int remaining_ms(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 86'400'000 ? 86'400'000 : static_cast<int>(left.count());
}

// True means that poll reported something, which can be an error or hang-up as well as the
// requested event, so the next socket call has to find out. False covers both a timeout and a
// failed poll.
bool wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The remaining time is worked out anew on each turn, so a signal does not restart the wait.
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// Tests the port by really binding and listening on all IPv4 interfaces, then closes the socket
// again, so the answer holds only for that moment. With port 0 the kernel picks a port, which says
// nothing about a particular one.
std::expected<void, std::string> tcp_port_free(std::uint16_t port) {
  Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return std::unexpected(sys_text(errno));
  // Without this, old connections still in TIME_WAIT could make the port look taken.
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
  // inet_pton needs a terminating zero, which a string_view does not promise.
  const std::string t(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

bool is_ip_address(std::string_view text) { return ip_bytes(text).has_value(); }

// Parsing and printing again gives one spelling per address, so 0:0:0:0:0:0:0:1 becomes ::1 and
// results can be compared as text.
std::optional<std::string> canonical_ip(std::string_view text) {
  const auto bytes = ip_bytes(text);
  if (!bytes) return std::nullopt;
  char out[INET6_ADDRSTRLEN];
  const int family = bytes->size() == 4 ? AF_INET : AF_INET6;
  if (::inet_ntop(family, bytes->data(), out, sizeof out) == nullptr) return std::nullopt;
  return std::string(out);
}

// Finds the local address the kernel would send from to reach the destination. Text that is not an
// IP address and a missing route both give nullopt.
std::optional<std::string> route_local_address(std::string_view destination, std::uint16_t port) {
  const auto bytes = ip_bytes(destination);
  if (!bytes) return std::nullopt;
  // sockaddr_storage is large and aligned enough for either family; len tells connect which part
  // is in use.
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
  // connect made the kernel choose a source address, and getsockname reads it back.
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

// The held descriptor is closed before the other is taken over. Without the self check, assigning
// a stream to itself would close its own socket.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Takes host:port, with an IPv6 host optionally in brackets. The timeout starts after the name
// lookup and covers only the connect. The returned stream stays non-blocking, so callers pair its
// use with wait_readable and wait_writable.
std::expected<TcpStream, ConnectError> TcpStream::connect(const std::string& address,
                                                           std::chrono::milliseconds timeout) {
  using K = ConnectError::Kind;
  // The last colon separates the port, because an IPv6 host has colons of its own: [::1]:443
  // splits into [::1] and 443.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(ConnectError{K::bad_address, "invalid socket address"});
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  // getaddrinfo does not accept the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || port.empty()) return std::unexpected(ConnectError{K::bad_address, "invalid socket address"});
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return std::unexpected(ConnectError{K::bad_address, ::gai_strerror(rc)});
  // The list owns the memory behind found, so it has to live until connect has used the address.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  if (found == nullptr) return std::unexpected(ConnectError{K::unresolvable, {}});

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The first result is the one tried. Being non-blocking, connect returns at once with
  // EINPROGRESS and the deadline governs the wait.
  TcpStream s(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd_ < 0) return std::unexpected(ConnectError{K::connect, sys_text(errno)});
  if (::connect(s.fd_, found->ai_addr, found->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(ConnectError{K::connect, sys_text(errno)});
    if (!wait_for(s.fd_, POLLOUT, deadline))
      return std::unexpected(ConnectError{K::connect, "connection timed out"});
    // Writable means that the attempt has ended, not that it succeeded; a refused connection shows
    // up only in SO_ERROR.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return std::unexpected(ConnectError{K::connect, sys_text(err)});
  }
  return s;
}

bool TcpStream::wait_readable(Deadline deadline) const { return wait_for(fd_, POLLIN, deadline); }
bool TcpStream::wait_writable(Deadline deadline) const { return wait_for(fd_, POLLOUT, deadline); }

// Has three outcomes: an error when the lookup fails, an empty optional when the name resolves
// without an IPv4 address, and otherwise the first IPv4 address. Asking for both families is what
// lets an IPv6-only host give the empty result.
std::expected<std::optional<std::string>, std::string> resolve_ipv4(std::string_view host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string name(host);
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
  // With EAI_SYSTEM the real cause is in errno; other codes have their own text.
  if (rc != 0) return std::unexpected(std::string(rc == EAI_SYSTEM ? sys_text(errno) : ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, &::freeaddrinfo);
  for (const addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family != AF_INET) continue;
    char buf[INET_ADDRSTRLEN] = {};
    const auto* a = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf) != nullptr) return std::optional<std::string>(buf);
  }
  return std::optional<std::string>{};
}

// [::1]:53 gives ::1 and 53, while :53, host: and host:65536 give nullopt. Port 0 is accepted.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  // At most five digits keep value at 99999 or below, so the sum cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

namespace {

// Accepts numeric addresses only; a name such as localhost gives nullopt and has to be resolved
// first.
std::optional<sockaddr_in> ipv4_sockaddr(const std::string& ipv4, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

}  // namespace

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// With port 0 the kernel chooses a port, which local_port then reports. On failure the local
// socket object closes the descriptor.
std::expected<UdpSocket, std::string> UdpSocket::bind(std::string_view address, std::uint16_t port) {
  const auto a = ipv4_sockaddr(std::string(address), port);
  if (!a) return std::unexpected("invalid IPv4 address " + std::string(address));
  UdpSocket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd_ < 0) return std::unexpected(sys_text(errno));
  if (::bind(s.fd_, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) return std::unexpected(sys_text(errno));
  return s;
}

// Fixes the peer: send then needs no address, and the kernel delivers only datagrams from that
// peer.
std::expected<void, std::string> UdpSocket::connect(const std::string& ipv4, std::uint16_t port) {
  const auto a = ipv4_sockaddr(ipv4, port);
  if (!a) return std::unexpected("invalid IPv4 address " + ipv4);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0) return std::unexpected(sys_text(errno));
  return {};
}

// Needs an earlier connect. A datagram goes out whole or not at all, so there is no partial count
// to continue from, only a retry after a signal.
std::expected<void, std::string> UdpSocket::send(std::span<const std::uint8_t> bytes) {
  for (;;) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return std::unexpected(sys_text(errno));
  }
}

std::expected<void, std::string> UdpSocket::send_to(std::span<const std::uint8_t> bytes, const std::string& ipv4,
                                                    std::uint16_t port) {
  const auto a = ipv4_sockaddr(ipv4, port);
  if (!a) return std::unexpected("invalid IPv4 address " + ipv4);
  for (;;) {
    if (::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) >= 0)
      return {};
    if (errno != EINTR) return std::unexpected(sys_text(errno));
  }
}

std::expected<std::size_t, std::string> UdpSocket::receive(std::span<std::uint8_t> buffer,
                                                           std::chrono::milliseconds timeout) {
  auto got = receive_from(buffer, timeout);
  if (!got) return std::unexpected(got.error());
  return got->first;
}

// Returns the byte count with the sender's address and port. A datagram longer than the buffer is
// cut to fit, and a count of 0 is a valid empty datagram, not an end of stream.
std::expected<std::pair<std::size_t, std::pair<std::string, std::uint16_t>>, std::string> UdpSocket::receive_from(
    std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!wait_for(fd_, POLLIN, deadline)) return std::unexpected(std::string("timed out"));
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The socket is blocking and poll can report a datagram that is then dropped, so without
    // MSG_DONTWAIT this call could wait past the deadline. EAGAIN leads back to the timed wait
    // instead.
    const ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      char buf[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, buf, sizeof buf);
      return std::pair{static_cast<std::size_t>(n), std::pair{std::string(buf), ntohs(from.sin_port)}};
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return std::unexpected(sys_text(errno));
  }
}

// 0 means that the port could not be read.
std::uint16_t UdpSocket::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

}  // namespace platform
