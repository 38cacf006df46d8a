#pragma once

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "app_state.hpp"
#include "accounts/auth_gate.hpp"
#include "net/http.hpp"

namespace server {

// Account calls (password hashing among them) run on `blocking`.
std::shared_ptr<net::Router> public_router(const AppState& state, std::shared_ptr<AuthGate> gate,
                                           boost::asio::thread_pool& blocking);

// Bodies of GET /health and GET /status.
std::string health_body();
std::string status_body(const AppState& state, const AuthGate& gate);

}  // namespace server
