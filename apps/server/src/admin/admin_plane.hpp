#pragma once
// The admin plane: a second HTTP listener on 127.0.0.1 through which the local
// host administers the server. Every request first passes the loopback guard;
// then the route table picks a handler, which runs whole on the blocking pool
// (store calls, file work and audit appends are all synchronous).
//
// This header stays free of Beast: the listener (admin_server.cpp) turns
// requests into AdminCall values and AdminReply values into responses.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app_state.hpp"
#include "accounts/auth_gate.hpp"

namespace admin {

// One request as a handler sees it.
struct AdminCall {
  std::string method;                       // "GET", "POST", …
  std::string target;                       // path and query as sent
  std::optional<std::string> content_type;  // the Content-Type header, when present
  std::string body;
  std::vector<std::string> params;  // decoded path parameters, in pattern order
};

// What a handler answers: a status, a body and its media type (none for an
// empty body).
struct AdminReply {
  unsigned status = 200;
  std::string body;
  std::string content_type;
};

// status + {"error": message}, compact JSON.
AdminReply error_response(unsigned status, std::string_view message);
// status + a compact JSON text.
AdminReply json_reply(unsigned status, std::string body);
// A plain-text rejection of the body, query or path reader.
AdminReply plain_reply(unsigned status, std::string body);

// The headers the guard looks at. `host` is none when the header is missing.
struct GuardHeaders {
  std::optional<std::string> host;
  bool origin = false;
  bool sec_fetch_site = false;
};

// The header part of the guard: the rejection message, or none. `own_port` is
// the admin listener's port, the only one a Host value may name.
std::optional<std::string> header_problem(const GuardHeaders& headers, std::uint16_t own_port);
// 127.0.0.0/8 or exactly ::1 (an IPv4-mapped IPv6 address is not loopback).
bool is_loopback_peer(const boost::asio::ip::address& peer);
// The whole guard: a 403 reply, or none when the request may pass.
std::optional<AdminReply> localhost_guard(const boost::asio::ip::address& peer, const GuardHeaders& headers,
                                          std::uint16_t own_port);

using AdminHandler = std::function<AdminReply(const AdminCall&)>;

// Paths are matched segment by segment; a segment ":name" takes any one
// segment, percent-decoded. The query is not part of the match.
class AdminRouter {
 public:
  // Handlers run on `pool`.
  explicit AdminRouter(boost::asio::thread_pool& pool) : pool_(&pool) {}

  void add(std::string method, std::string pattern, AdminHandler handler);

  struct Match {
    enum class Kind : std::uint8_t { found, not_found, wrong_method, bad_path } kind = Kind::not_found;
    const AdminHandler* handler = nullptr;
    std::vector<std::string> params;
    std::string allow;  // wrong_method: the path's methods, e.g. "GET, HEAD, PUT"
    std::string error;  // bad_path: the decoder's message
  };
  // HEAD is served by the GET handler of the path.
  Match match(std::string_view method, std::string_view target) const;

  boost::asio::thread_pool& pool() const { return *pool_; }

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    AdminHandler handler;
  };
  boost::asio::thread_pool* pool_;
  std::vector<Route> routes_;
};

// The router with every admin route, bound to the shared state and gate.
std::shared_ptr<const AdminRouter> build_admin_router(const server::AppState& state,
                                                      std::shared_ptr<server::AuthGate> gate,
                                                      boost::asio::thread_pool& blocking);

// Limits of the admin listener.
struct AdminLimits {
  std::uint32_t header_bytes = 16 * 1024;
  std::chrono::milliseconds read_request{30'000};
  std::chrono::milliseconds idle_keep_alive{60'000};
};

// Serves `router` on every connection accepted from `acceptor`. Accept errors
// are printed and retried after a pause.
boost::asio::awaitable<void> serve_admin(boost::asio::ip::tcp::acceptor& acceptor,
                                         std::shared_ptr<const AdminRouter> router, AdminLimits limits = {});

}  // namespace admin
