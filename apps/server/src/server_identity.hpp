#pragma once
// The server's public profile ("server.json"), shown by GET /status.

#include "admin/server_identity.hpp"

namespace server {

using admin::ServerIdentity;
using admin::ServerIdentityStore;

}  // namespace server
