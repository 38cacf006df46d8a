#pragma once
// POST /auth/register, /auth/login and /auth/logout behind the account gate.

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "app_state.hpp"
#include "accounts/auth_gate.hpp"
#include "net/http.hpp"

namespace server {

void add_account_routes(net::Router& router, const AppState& state, std::shared_ptr<AuthGate> gate,
                        boost::asio::thread_pool& blocking);

}  // namespace server
