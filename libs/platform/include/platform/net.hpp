#pragma once
// The few socket operations the host needs, without any networking library:
// a port-free check, the local address of the route to a destination, and a
// TCP connection with deadlines for a blocking client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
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

}  // namespace platform
