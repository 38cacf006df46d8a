// Routing of the dispatcher: reading the request, the module chain (order,
// prefix offers, declines with their own params copy) and the exact-match
// lookup of its own table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/sqlite.hpp"
#include "rpc/core/dispatcher.hpp"
#include "rpc_fixture.hpp"
#include "tactical/store.hpp"

namespace {

using rpc_test::json;
using rpc_test::outcome;

class Dispatch : public rpc_test::RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    add_account("usr_a", "alice");
    add_session("ses_a", "usr_a");
  }
};

TEST_F(Dispatch, PingAnswersWhateverItsParams) {
  for (const json& params : {json(nullptr), json::object(), json::array(), json(5), json("x"), json{{"a", 1}}}) {
    auto r = call("usr_a", "ses_a", "ping", params);
    ASSERT_TRUE(r) << outcome(r);
    EXPECT_EQ(*r, (json{{"pong", true}}));
  }
}

TEST_F(Dispatch, UnreadableRequests) {
  const std::vector<json> payloads{
      json{{"method", "ping"}},       // no params
      json{{"params", nullptr}},      // no method
      json{{"method", nullptr}, {"params", nullptr}},
      json{{"method", json::array()}, {"params", nullptr}},
      json("ping"),
      json(nullptr),
      json::array({"ping"}),  // the array form needs both elements
  };
  for (const auto& p : payloads) EXPECT_EQ(outcome(send("usr_a", "ses_a", p)), "400 malformed request") << p;
  // The array form of a complete request is a request.
  EXPECT_EQ(outcome(send("usr_a", "ses_a", json::array({"ping", nullptr}))), "ok");
}

TEST_F(Dispatch, MethodNamesMatchWhole) {
  for (const char* method : {"PING", "ping ", "ping.", " ping", "Server.info", "server.info.", "server", "hub",
                             "schedule.list", "preflight.", "castrel.tactical.Ping", "castrel.tactical.undo ",
                             "castrel.tactical.", "tactical.ping",
                             "castrel.addsquadron", "castrel.", ""})
    EXPECT_EQ(outcome(call("usr_a", "ses_a", method)), std::string("400 unsupported method: ") + method) << method;
}

TEST_F(Dispatch, TacticalNamesReachTheTacticalHandlers) {
  auto store = tactical::TacticalStore::open(dir_ / "tactical.db");
  ASSERT_TRUE(store.has_value());
  state_.tactical = *store;
  EXPECT_EQ(outcome(call("usr_a", "ses_a", "castrel.tactical.ping", {{"boardId", "board-none"}, {"x", 0}, {"y", 0}})),
            "404 no such tactical board");
  EXPECT_EQ(outcome(call("usr_a", "ses_a", "castrel.tactical.ping", json::object())),
            "400 invalid tactical ping params");
  EXPECT_EQ(outcome(call("usr_a", "ses_a", "castrel.tactical.listBoards", nullptr)), "ok");
}

// The gate fails closed: a lock flag that cannot be read refuses every
// request that names a board, tactical or not, except the exempt methods.
TEST_F(Dispatch, TheBoardGateRefusesWhenTheLockCannotBeRead) {
  auto store = tactical::TacticalStore::open(dir_ / "tactical.db");
  ASSERT_TRUE(store.has_value());
  state_.tactical = *store;
  auto db = common::sqlite::Connection::open(dir_ / "tactical.db");
  ASSERT_TRUE(db && db->exec("ALTER TABLE tactical_boards RENAME TO gone"));
  const json unit = {{"boardId", "board-1"}, {"id", "unit-1"}, {"x", 0}, {"y", 0}};
  for (const auto& [method, params] : {std::pair{"castrel.tactical.moveNode", unit},
                                       std::pair{"castrel.tactical.moveNode", json::array({"board-1", "unit-1", 0, 0})},
                                       std::pair{"ping", json{{"boardId", "board-1"}}}}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(outcome(call("usr_a", "ses_a", method, params)), "500 tactical authority evaluation failed") << method;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind(std::string("[tactical-authority] ERROR: briefing-lock read failed (failing closed) method=") +
                            method + " board=board-1 err=",
                        0),
              0u)
        << err;
  }
  EXPECT_EQ(outcome(call("usr_a", "ses_a", "castrel.tactical.history", {{"boardId", "board-1"}, {"after", 0}})), "ok");
  // Without a board there is nothing to gate.
  EXPECT_EQ(outcome(call("usr_a", "ses_a", "ping", {{"boardId", 7}})), "ok");
}

// A module chain of test modules: which were offered what, and with which
// params.
struct Offer {
  std::string module;
  std::string method;
  json params;
};
std::vector<Offer> offers;

rpc::ModuleAnswer record_and_decline(const char* module, std::string_view method, json& params) {
  offers.push_back({module, std::string(method), params});
  params = "spoiled by a declining module";
  return std::nullopt;
}

rpc::ModuleAnswer first(std::string_view method, json params, const server::AppState&, std::string_view) {
  return record_and_decline("first", method, params);
}
rpc::ModuleAnswer prefixed(std::string_view method, json params, const server::AppState&, std::string_view) {
  offers.push_back({"prefixed", std::string(method), params});
  // Knows one method of its family and declines the others.
  if (method == "sched.known") return rpc::RpcResult(json{{"from", "prefixed"}});
  return std::nullopt;
}
rpc::ModuleAnswer claims(std::string_view method, json params, const server::AppState&, std::string_view user) {
  offers.push_back({"claims", std::string(method), params});
  if (method == "ping") return rpc::RpcResult(json{{"from", "claims"}, {"user", std::string(user)}});
  if (method == "mod.fail") return rpc::RpcResult(std::unexpected(rpc::RpcError::make(409, "module says no")));
  return std::nullopt;
}

TEST_F(Dispatch, ModuleChainOrderOffersAndDeclines) {
  const std::vector<rpc::ModuleStep> chain{
      {"first", {}, &first},
      {"not built", {}, nullptr},
      {"prefixed", "sched.", &prefixed},
      {"claims", {}, &claims},
  };
  const auto run = [&](const std::string& method, json params) {
    offers.clear();
    return rpc::dispatch_through(chain, json{{"method", method}, {"params", std::move(params)}}, state_, "usr_a",
                                 "ses_a");
  };

  // A module before the own table wins, and every module saw the params as sent.
  auto r = run("ping", json{{"k", 1}});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, (json{{"from", "claims"}, {"user", "usr_a"}}));
  ASSERT_EQ(offers.size(), 2u);  // the prefixed module is not offered "ping"
  EXPECT_EQ(offers[0].module, "first");
  EXPECT_EQ(offers[1].module, "claims");
  EXPECT_EQ(offers[1].params, (json{{"k", 1}}));

  r = run("sched.known", nullptr);
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, (json{{"from", "prefixed"}}));
  EXPECT_EQ(offers.size(), 2u);

  // Its family prefix does not make the method known: on to the rest.
  EXPECT_EQ(outcome(run("sched.unknown", nullptr)), "400 unsupported method: sched.unknown");
  EXPECT_EQ(offers.size(), 3u);

  // A module's error is the answer, unchanged.
  EXPECT_EQ(outcome(run("mod.fail", nullptr)), "409 module says no");

  // A module's decline reaches the own table with the request intact.
  r = run("hub.history", json{{"limit", 0}});
  ASSERT_TRUE(r) << outcome(r);
  EXPECT_EQ(*r, json::array());
}

TEST(ModuleChain, EveryDomainModuleInItsPlace) {
  std::vector<std::string> order;
  for (const auto& step : rpc::module_chain()) {
    order.emplace_back(step.module);
    if (step.module == "scheduling") EXPECT_EQ(step.only_prefix, "schedule.");
    else if (step.module == "preflight readiness") EXPECT_EQ(step.only_prefix, "preflight.");
    else if (step.module == "catalogue") EXPECT_EQ(step.only_prefix, "catalog.");
    else if (step.module == "quick actions") EXPECT_EQ(step.only_prefix, "actions.");
    else if (step.module == "position sharing") EXPECT_EQ(step.only_prefix, "position.");
    else EXPECT_TRUE(step.only_prefix.empty()) << step.module;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"operations", "home overview", "scheduling", "preflight readiness",
                                             "debrief and knowledge", "training and analytics",
                                             "packs and automation", "onboarding", "catalogue", "quick actions",
                                             "position sharing"}));
}

}  // namespace
