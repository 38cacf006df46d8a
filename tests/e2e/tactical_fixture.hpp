#pragma once
// One server for a suite of tactical tests; each test makes its own boards
// and members. The server's standard error is printed when a test fails.

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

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

  // "castrel.tactical.<method>": its result, or its failure as "<code> <message>".
  static nlohmann::json call(support::Member& m, const std::string& method, nlohmann::json params) {
    return m.ok("castrel.tactical." + method, std::move(params));
  }
  static std::string fail(support::Member& m, const std::string& method, nlohmann::json params) {
    return m.fail("castrel.tactical." + method, std::move(params));
  }
  static std::string unit(support::Member& m, const std::string& board_id, const std::string& callsign = "V") {
    return support::at(call(m, "createUnit", {{"boardId", board_id}, {"callsign", callsign}, {"x", 0}, {"y", 0}}),
                       "/op/unit/id");
  }
  static std::string wing(support::Member& m, const std::string& board_id, const std::string& name = "W") {
    return support::at(call(m, "createWing", {{"boardId", board_id}, {"name", name}, {"color", "c"}}), "/op/wing/id");
  }
  // The ops of the frames that reached `m`.
  static std::vector<nlohmann::json> ops(support::Member& m) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& f : m.settle("tacticalEvent")) out.push_back(support::at(f, "/event/op"));
    return out;
  }

  static inline std::unique_ptr<support::TestServer> server_;
};

}  // namespace e2e
