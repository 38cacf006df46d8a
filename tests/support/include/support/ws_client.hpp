#pragma once
// A small blocking WebSocket client for the end-to-end tests, over plain TCP
// or TLS. Connection failures throw std::runtime_error.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace support {

class WsClient {
 public:
  // Connects to ws(s)://host:port/ws and completes the upgrade.
  WsClient(const std::string& host, unsigned short port, bool tls = false, const std::string& target = "/ws");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // A WebSocket-level ping; the server's pong is absorbed by later reads.
  void send_ping();
  // The next text message; nullopt when the server closed the connection or
  // nothing came within `timeout`.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the server has closed (a close frame or the end of the stream was seen).
  bool closed() const;
  // Whether the server's close frame carried no code.
  bool closed_without_code() const;
  // The TLS keying material this side exports with the server's label; empty on plain connections.
  std::optional<std::array<std::uint8_t, 32>> channel_binding() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
