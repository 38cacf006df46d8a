#pragma once
// The operations methods' end-to-end fixture: a server with its admin plane,
// members granted manageOperations through it, and the operations store
// opened beside the stopped server for seeding.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "operations/store.hpp"
#include "support/fake_media_server.hpp"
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

  // Waits (bounded) until `done` holds; false when it never did.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 150; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }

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

  // A manager and two plain members, signed in (the owner registers first).
  struct Cast {
    support::TestServer::Account manager, member, outsider;
    Member m0, m1, m2;
    bool welcomed() const { return m0.welcomed && m1.welcomed && m2.welcomed; }
  };
  std::unique_ptr<Cast> signed_in(const std::string& member, const std::string& outsider) {
    server_.register_member("owner");
    const auto boss = manager("boss");
    const auto one = server_.register_member(member);
    const auto two = server_.register_member(outsider);
    return std::unique_ptr<Cast>(
        new Cast{boss, one, two, Member(server_, boss), Member(server_, one), Member(server_, two)});
  }

  // Voice is configured against the fake media server.
  support::FakeMediaServer fake_{"devkey", "a secret of thirty-two bytes or more"};
  support::TestServer server_{{{"QUORVANE_LIVEKIT_URL", fake_.ws_url()},
                               {"QUORVANE_LIVEKIT_API_KEY", "devkey"},
                               {"QUORVANE_LIVEKIT_API_SECRET", "a secret of thirty-two bytes or more"}},
                              true};
  std::string role_;
};

// M holds manageOperations, P does not; both signed in (the owner registers
// first).
class ManagerAndMember : public OpsServer {
 protected:
  void SetUp() override {
    server_.register_member("owner");
    m_account_ = manager("mara");
    p_account_ = server_.register_member("piet");
    m_ = std::make_unique<Member>(server_, m_account_);
    p_ = std::make_unique<Member>(server_, p_account_);
    ASSERT_TRUE(m_->welcomed && p_->welcomed);
  }

  support::TestServer::Account m_account_, p_account_;
  std::unique_ptr<Member> m_, p_;
};

}  // namespace ops_e2e
