#pragma once
// POST /auth/register, /auth/login and /auth/logout behind the account gate.
// Store calls run on `blocking`, password hashing on `hashing`; a sign-in or
// registration the hashing pool has no room for is answered 503 "serverBusy"
// with a Retry-After at once.

#include <memory>

#include <boost/asio/thread_pool.hpp>

#include "app_state.hpp"
#include "accounts/auth_gate.hpp"
#include "net/http.hpp"

namespace common {
class BoundedPool;
}

namespace server {

void add_account_routes(net::Router& router, const AppState& state, std::shared_ptr<AuthGate> gate,
                        boost::asio::thread_pool& blocking, common::BoundedPool& hashing);

}  // namespace server
