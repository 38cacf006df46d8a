#pragma once
// A small blocking HTTP/1.1 client for the end-to-end tests, over plain TCP or
// TLS. Connection failures throw std::runtime_error.

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string tls_version;  // "TLSv1.3" and the like; empty on plain HTTP

  // The header's value, or empty when absent; `name` in lower case.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string source_address;  // a loopback address such as 127.0.0.7 to connect from; empty: any
};

struct TlsOptions {
  bool enabled = false;
  int version = 0;  // 0: library default; 12 or 13 pins TLS 1.2 or 1.3
};

HttpReply http(const std::string& host, unsigned short port, const HttpRequest& request, TlsOptions tls = {});

inline HttpReply http_get(const std::string& host, unsigned short port, const std::string& target,
                          TlsOptions tls = {}) {
  return http(host, port, HttpRequest{"GET", target, {}, {}, {}}, tls);
}

// Sends raw bytes to 127.0.0.1:`port`, ends the sending side and returns
// everything the server sends back until it closes the connection.
std::string raw_exchange(unsigned short port, const std::string& bytes);

// Upgrades to a WebSocket at 127.0.0.1:`port`/ws by hand, then sends nothing
// at all, not even the answer to the server's close frame. True when the
// server ended the connection within `limit`.
bool silent_websocket_released(unsigned short port, std::chrono::seconds limit);

}  // namespace support
