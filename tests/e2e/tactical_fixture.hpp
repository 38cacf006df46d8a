#pragma once
// One server for a suite of tactical tests; each test makes its own boards
// and members. The server's standard error is printed when a test fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "support/member.hpp"
#include "support/server.hpp"

namespace e2e {

class TacticalSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<support::TestServer>(support::TestServer::Env{}, true); }
  static void TearDownTestSuite() { server_.reset(); }
  void TearDown() override {
    if (HasFailure()) std::cerr << "server stderr:\n" << server_->process().err();
  }

  // A newly registered member, signed in.
  static std::unique_ptr<support::Member> member(const std::string& name) {
    static int registered = 0;
    auto m = std::make_unique<support::Member>(*server_, server_->register_member(name + std::to_string(++registered)));
    EXPECT_TRUE(m->welcomed);
    return m;
  }
  static std::string board(support::Member& m, const std::string& name = "B") {
    return m.ok("castrel.tactical.createBoard", {{"name", name}}).value("id", "");
  }
  static std::filesystem::path db() { return server_->dir() / "data" / "tactical.db"; }

  static inline std::unique_ptr<support::TestServer> server_;
};

}  // namespace e2e
