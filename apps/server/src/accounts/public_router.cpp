/*
 * Builds the router for public HTTP requests and the JSON bodies of its health and status replies.
 * The health body is made from constants alone, while the status body reads the hub, the identity
 * and the gate's policy anew on each request. The account endpoints are added to the same router
 * and share its gate.
 */
#include "accounts/public_router.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "accounts/account_routes.hpp"
#include "wire/writer.hpp"

namespace server {

namespace {
constexpr const char* kProtocol = "0.1.0";
constexpr int kProtocolMajor = 1;
constexpr const char* kService = "quorvane-server";
constexpr const char* kVersion = "0.3.1";
}  // namespace

std::string health_body() {
  nlohmann::json body = {
      {"protocol", kProtocol}, {"protocolMajor", kProtocolMajor}, {"service", kService}, {"status", "ok"}};
  return wire::to_text(body);
}

// The policy and identity are each fetched once, so all identity fields in a reply come from the
// same fetch.
std::string status_body(const AppState& state, const AuthGate& gate) {
  const auto policy = gate.registration_policy();
  const auto id = state.identity->current();
  nlohmann::json body = {
      {"connectedClients", state.hub->connection_count()},
      {"landingChannelId", id.landing_channel_id},
      {"protocol", kProtocol},
      {"protocolMajor", kProtocolMajor},
      {"registration", std::string(gate::policy_name(policy))},
      {"serverBannerImage", id.banner_image},
      {"serverDescription", id.description},
      {"serverIcon", id.icon},
      {"serverIconImage", id.icon_image},
      {"serverName", id.name},
      {"serverRules", id.rules},
      {"service", kService},
      {"uptimeSecs", uptime_secs()},
      {"version", kVersion},
      {"voice", state.voice ? "configured" : "off"},
  };
  return wire::to_text(body);
}

std::shared_ptr<net::Router> public_router(const AppState& state, std::shared_ptr<AuthGate> gate,
                                           boost::asio::thread_pool& blocking, common::BoundedPool& hashing) {
  namespace http = net::http;
  auto router = std::make_shared<net::Router>();
  router->add(http::verb::get, "/health", [](net::Request& req, const net::RequestContext&) {
    return net::ready(net::json_response(req, http::status::ok, health_body()));
  });
  // Captures its own copy of the state and a share of the gate, so both last as long as the
  // handler.
  router->add(http::verb::get, "/status", [state, gate](net::Request& req, const net::RequestContext&) {
    return net::ready(net::json_response(req, http::status::ok, status_body(state, *gate)));
  });
  // Reached only without the upgrade headers: the listener hands real upgrades
  // to the WebSocket session before routing.
  router->add(http::verb::get, "/ws", [](net::Request& req, const net::RequestContext&) {
    return net::ready(net::make_response(req, http::status::bad_request, "expected a WebSocket upgrade request",
                                         "text/plain; charset=utf-8"));
  });
  // The gate is moved here, so this must come after the /status handler has copied it. The pools
  // go in by reference and must outlive the router.
  add_account_routes(*router, state, std::move(gate), blocking, hashing);
  return router;
}

}  // namespace server
