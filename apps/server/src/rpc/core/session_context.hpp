#pragma once
// Who made a request: the connection's sign-in session and account.

#include <string>

namespace ws {

struct SessionContext {
  std::string session_id;
  std::string user_id;
};

}  // namespace ws
