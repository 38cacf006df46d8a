#pragma once

#include <memory>

#include "app_state.hpp"
#include "auth_gate.hpp"
#include "net/http.hpp"

namespace server {

std::shared_ptr<net::Router> public_router(const AppState& state, std::shared_ptr<AuthGate> gate);

// Bodies of GET /health and GET /status.
std::string health_body();
std::string status_body(const AppState& state, const AuthGate& gate);

}  // namespace server
