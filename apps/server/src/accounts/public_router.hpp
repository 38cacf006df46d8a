#pragma once

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "app_state.hpp"
#include "accounts/auth_gate.hpp"
#include "net/http.hpp"

namespace common {
class BoundedPool;
}

namespace server {

// Account store calls run on `blocking`, their password hashing on `hashing`.
std::shared_ptr<net::Router> public_router(const AppState& state, std::shared_ptr<AuthGate> gate,
                                           boost::asio::thread_pool& blocking, common::BoundedPool& hashing);

// Bodies of GET /health and GET /status.
std::string health_body();
std::string status_body(const AppState& state, const AuthGate& gate);

}  // namespace server
