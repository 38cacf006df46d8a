#pragma once
// A member holding manageOperations through an "Ops" role of the admin
// plane: the role is made by the first call on a server and kept in `role`.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/server.hpp"

namespace e2e {

inline support::TestServer::Account register_manager(support::TestServer& server, const std::string& name,
                                                     std::string& role) {
  auto account = server.register_member(name);
  if (role.empty()) {
    const auto made = server.admin("POST", "/admin/roles", R"({"name":"Ops","permissions":["manageOperations"]})");
    role = nlohmann::json::parse(made.body, nullptr, false).value("id", "");
    EXPECT_FALSE(role.empty()) << made.body;
  }
  const auto granted = server.admin("PUT", "/admin/members/" + account.user_id + "/roles",
                                    nlohmann::json{{"roleIds", {role}}}.dump());
  EXPECT_EQ(granted.status, 200) << granted.body;
  return account;
}

}  // namespace e2e
