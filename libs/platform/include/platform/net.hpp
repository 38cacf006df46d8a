#pragma once
// The few socket operations the host needs, without any networking library:
// a port-free check, the local address of the route to a destination, and a
// TCP connection with deadlines for a blocking client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace platform {

// Binds a TCP listener on 0.0.0.0:port and closes it at once. Address reuse is
// allowed, so connections of a stopped server in TIME_WAIT do not count as a
// user of the port; a live listener does. The error is the system's text.
std::expected<void, std::string> tcp_port_free(std::uint16_t port);

// The local IP address the system would use to reach `destination` (a numeric
// IPv4 or IPv6 address) on `port`, found by connecting a UDP socket: nothing
// is sent. None on any failure.
std::optional<std::string> route_local_address(std::string_view destination, std::uint16_t port);

// True when the text is a numeric IPv4 or IPv6 address (standard text forms).
bool is_ip_address(std::string_view text);
// The standard text form of a numeric address, or none.
std::optional<std::string> canonical_ip(std::string_view text);
// The 4 or 16 bytes of a numeric address, or none.
std::optional<std::string> ip_bytes(std::string_view text);

using Deadline = std::chrono::steady_clock::time_point;

struct ConnectError {
  enum class Kind : std::uint8_t { bad_address, unresolvable, connect };
  Kind kind = Kind::connect;
  std::string text;
};

// A connected TCP socket in non-blocking mode; closed with the object.
class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream();
  TcpStream(TcpStream&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  int fd() const { return fd_; }

  // Resolves "host:port" ("[v6]:port" for IPv6) and connects to the first
  // address only, within the time-out.
  static std::expected<TcpStream, ConnectError> connect(const std::string& address, std::chrono::milliseconds timeout);

  // Waits until the socket can be read (or written) or the deadline passes;
  // false on time-out or error.
  bool wait_readable(Deadline deadline) const;
  bool wait_writable(Deadline deadline) const;

 private:
  int fd_ = -1;
};

// The first IPv4 address of a host name or numeric address: none when the
// name has no IPv4 address; the error is the resolver's text.
std::expected<std::optional<std::string>, std::string> resolve_ipv4(std::string_view host);

// Splits "host:port" at its last colon ("[v6]:port" keeps the brackets off);
// none when there is no valid port.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view text);

// A UDP socket bound to 0.0.0.0 at `port` (0: any) or to `address`. Once
// connected to a peer, the system drops datagrams from any other sender.
class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket();
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  static std::expected<UdpSocket, std::string> bind(std::string_view address, std::uint16_t port);
  std::expected<void, std::string> connect(const std::string& ipv4, std::uint16_t port);
  std::expected<void, std::string> send(std::span<const std::uint8_t> bytes);
  // One datagram within the time-out (cut to the buffer); the error is the
  // system's text, "timed out" on time-out.
  std::expected<std::size_t, std::string> receive(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);
  // Unconnected forms for a scripted peer: the sender as "a.b.c.d" and port.
  std::expected<std::pair<std::size_t, std::pair<std::string, std::uint16_t>>, std::string> receive_from(
      std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout);
  std::expected<void, std::string> send_to(std::span<const std::uint8_t> bytes, const std::string& ipv4,
                                           std::uint16_t port);
  std::uint16_t local_port() const;
  int fd() const { return fd_; }

 private:
  explicit UdpSocket(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
