#pragma once
// The operations methods' end-to-end fixture: a server with its admin plane,
// members granted manageOperations through it, and the operations store
// opened beside the stopped server for seeding.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "operations/store.hpp"
#include "support/member.hpp"
#include "support/server.hpp"

namespace ops_e2e {

using json = nlohmann::json;
using support::at;
using support::Member;

class OpsServer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "server stderr:\n" << server_.process().err();
  }

  std::filesystem::path data() const { return server_.dir().path() / "data"; }

  std::shared_ptr<operations::OpsStore> store() {
    auto opened = operations::OpsStore::open(data() / "operations.db");
    EXPECT_TRUE(opened);
    return opened ? *opened : nullptr;
  }

  // A member holding manageOperations through a role of the admin plane.
  support::TestServer::Account manager(const std::string& name) {
    auto account = server_.register_member(name);
    if (role_.empty()) {
      const auto made = server_.admin("POST", "/admin/roles",
                                      R"({"name":"Ops","permissions":["manageOperations"]})");
      role_ = json::parse(made.body, nullptr, false).value("id", "");
      EXPECT_FALSE(role_.empty()) << made.body;
    }
    const auto granted =
        server_.admin("PUT", "/admin/members/" + account.user_id + "/roles", json{{"roleIds", {role_}}}.dump());
    EXPECT_EQ(granted.status, 200) << granted.body;
    return account;
  }

  support::TestServer server_{{}, true};
  std::string role_;
};

}  // namespace ops_e2e
