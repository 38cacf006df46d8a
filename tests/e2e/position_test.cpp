// Position sharing through the running server: members of an operation share
// their positions, viewers receive live "positionUpdate" frames that follow
// reports, pauses, removals, disconnects and role changes, and "position.list"
// shows each caller what they may see.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/time.hpp"
#include "operations/store.hpp"
#include "support/member.hpp"
#include "support/server.hpp"

namespace position_test {

using json = nlohmann::json;
using support::at;
using support::Member;
using support::outcome;

constexpr const char* kAt = "2026-03-01T10:00:00Z";

// A valid observation made now.
json observation(std::uint64_t sequence, const std::string& adapter = "a1") {
  return {{"frameId", "space:stanton"}, {"x", 10.5}, {"y", -3}, {"z", 0}, {"units", "m"}, {"confidence", 0.75},
          {"sequence", sequence},       {"source", "adapter"},  {"adapterId", adapter},
          {"observedAt", common::now_rfc3339()}};
}

// Accounts ids of a list result's positions, in order.
std::vector<std::string> listed(const json& board) {
  std::vector<std::string> ids;
  for (const auto& p : board["positions"]) ids.push_back(p["accountId"].get<std::string>());
  return ids;
}

// M in the parent unit, V in its child unit, W without a unit; a manager
// (manageOperations, no participation) and a stranger.
class PositionSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = server_.register_member("mike");
    v_ = server_.register_member("victor");
    w_ = server_.register_member("whiskey");
    boss_ = server_.register_member("manager");
    stranger_ = server_.register_member("stranger");
    ASSERT_FALSE(m_.token.empty() || v_.token.empty() || w_.token.empty() || boss_.token.empty() ||
                 stranger_.token.empty());
    const auto role = server_.admin(
        "POST", "/admin/roles", R"({"name":"Ops","color":"#112233","position":5,"permissions":["manageOperations"]})");
    ASSERT_EQ(role.status, 200) << role.body;
    ops_role_ = json::parse(role.body)["id"].get<std::string>();
    const auto assigned =
        server_.admin("PUT", "/admin/members/" + boss_.user_id + "/roles", json({{"roleIds", {ops_role_}}}).dump());
    ASSERT_EQ(assigned.status, 200) << assigned.body;
    server_.stop();

    auto opened = operations::OpsStore::open(server_.dir().path() / "data" / "operations.db");
    ASSERT_TRUE(opened);
    auto& store = **opened;
    op_ = create_operation(store, "Raid");
    aborted_ = create_operation(store, "Scrubbed");
    operations::UnitCreateParams parent{op_, "Alpha", "squadron", "", "", "", 0.0, 0};
    auto alpha = store.create_unit(parent, "usr_seed", kAt);
    ASSERT_TRUE(alpha) << alpha.error().text();
    operations::UnitCreateParams child{op_, "Alpha-1", "fireteam", alpha->value.id, "", "", 0.0, 1};
    auto alpha1 = store.create_unit(child, "usr_seed", kAt);
    ASSERT_TRUE(alpha1) << alpha1.error().text();
    join(store, op_, m_.user_id, alpha->value.id, "Mike");
    join(store, op_, v_.user_id, alpha1->value.id, "Victor");
    join(store, op_, w_.user_id, "", "Whiskey");
    join(store, aborted_, m_.user_id, "", "Mike");
    move(store, op_, {"published", "staging", "live"});
    move(store, aborted_, {"published", "staging", "live", "aborted"});
    server_.restart();
  }

  static std::string create_operation(operations::OpsStore& store, const std::string& name) {
    operations::OperationCreateParams params;
    params.name = name;
    auto op = store.create_operation(params, "usr_seed", kAt);
    EXPECT_TRUE(op) << op.error().text();
    return op ? op->value.id : std::string();
  }

  static void move(operations::OpsStore& store, const std::string& op, std::initializer_list<const char*> statuses) {
    for (const char* s : statuses) {
      auto moved = store.set_operation_status_manual(op, s, "usr_seed", kAt);
      EXPECT_TRUE(moved) << s << ": " << moved.error().text();
    }
  }

  static void join(operations::OpsStore& store, const std::string& op, const std::string& account,
                   const std::string& unit, const std::string& callsign) {
    operations::ParticipationPatch patch;
    patch.unit_id = unit;
    patch.callsign = callsign;
    patch.rsvp = "yes";
    auto joined = store.set_participation_unkeyed(op, account, patch, account, kAt);
    ASSERT_TRUE(joined) << joined.error().text();
  }

  json share(Member& who, bool enabled, bool paused = false, std::optional<std::string> scope = {}) {
    json p = {{"operationId", op_}, {"enabled", enabled}, {"paused", paused}};
    if (scope) p["scope"] = *scope;
    return who.call("position.share.set", p);
  }
  json report(Member& who, std::uint64_t sequence, const std::string& adapter = "a1") {
    return who.call("position.report", {{"operationId", op_}, {"observation", observation(sequence, adapter)}});
  }
  json board(Member& who) { return who.ok("position.list", {{"operationId", op_}}); }

  // The next position frame about `account` that reaches `who`.
  json update_about(Member& who, const std::string& account) {
    const json e = who.frame("positionUpdate", [&](const json& p) { return at(p, "/update/accountId") == account; });
    return at(e, "/payload/update");
  }
  // The position frames that reached `who` so far.
  std::vector<json> updates(Member& who) {
    std::vector<json> out;
    for (const auto& p : who.settle("positionUpdate")) out.push_back(p["update"]);
    return out;
  }

  support::TestServer server_{{}, true};
  support::TestServer::Account m_, v_, w_, boss_, stranger_;
  std::string ops_role_, op_, aborted_;
};

TEST_F(PositionSharing, ReportsReachViewersAndErrorsAreAnswered) {
  Member m(server_, m_);
  Member v(server_, v_);
  Member s(server_, stranger_);
  ASSERT_TRUE(m.welcomed && v.welcomed && s.welcomed);

  const json on = m.ok("position.share.set", {{"operationId", op_}, {"enabled", true}});
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["paused"], false);
  EXPECT_EQ(on["scope"], "operation");
  EXPECT_EQ(on["operationId"], op_);
  EXPECT_FALSE(on["updatedAt"].get<std::string>().empty());
  EXPECT_EQ(on.size(), 5u);

  const json accepted = report(m, 1);
  ASSERT_EQ(outcome(accepted), "ok") << accepted.dump();
  EXPECT_EQ(at(accepted, "/result/state"), "live");
  EXPECT_EQ(at(accepted, "/result/callsign"), "Mike");
  EXPECT_EQ(at(accepted, "/result/observation/headingDeg"), nullptr);

  const json frame = v.frame("positionUpdate");
  EXPECT_EQ(frame["stream"], "position");
  EXPECT_FALSE(frame.contains("seq") && !frame["seq"].is_null());
  const json update = at(frame, "/payload/update");
  EXPECT_EQ(update["operationId"], op_);
  EXPECT_EQ(update["accountId"], m_.user_id);
  EXPECT_EQ(update["removed"], false);
  EXPECT_EQ(update["resync"], false);
  EXPECT_EQ(update["position"], accepted["result"]);
  EXPECT_TRUE(updates(s).empty());

  const json replay = report(m, 1);
  EXPECT_EQ(outcome(replay), "409 out-of-order position observation");
  EXPECT_EQ(at(replay, "/error/kind"), "stale");

  struct Case {
    std::string method;
    json params;
    std::string expected;
  };
  const Case cases[] = {
      {"position.report", {{"operationId", op_}}, "400 observation required"},
      {"position.report", {{"operationId", 5}}, "400 invalid params for position.report"},
      {"position.report", nullptr, "400 invalid params for position.report"},
      {"position.share.set", {{"operationId", op_}, {"enabled", 1}}, "400 invalid params for position.share.set"},
      {"position.share.set", {{"operationId", op_}, {"enabled", true}, {"scope", "squad"}}, "400 invalid scope"},
      {"position.list", json::array({op_, 1}), "400 invalid params for position.list"},
      {"position.other", json::object(), "400 unsupported method: position.other"},
      {"positions.list", json::object(), "400 unsupported method: positions.list"},
      {"position.list", {{"operationId", "op_missing"}}, "404 no such operation"},
      {"position.report",
       {{"operationId", op_}, {"observation", [] {
          json o = observation(9);
          o["units"] = "M";
          return o;
        }()}},
       "400 invalid observation field: units"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.fail(c.method, c.params), c.expected) << c.method << " " << c.params.dump();

  // The array form reads like the object form.
  EXPECT_EQ(outcome(m.call("position.report", json::array({op_, observation(2)}))), "ok");

  // A burst: five are allowed at once, then the budget refuses. The exact
  // sixth is the store's test (with its own clock); here a slow machine may
  // refill a report or two while the burst is read, so the burst is longer
  // than any refill could cover.
  Member w(server_, w_);
  ASSERT_EQ(outcome(share(w, true)), "ok");
  std::vector<std::pair<std::string, json>> burst;
  for (std::uint64_t seq = 1; seq <= 30; ++seq)
    burst.emplace_back("position.report", json{{"operationId", op_}, {"observation", observation(seq)}});
  const auto replies = w.call_all(burst);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(outcome(replies[i]), "ok") << i;
  std::size_t refused = 0;
  for (std::size_t i = 5; i < replies.size(); ++i) {
    const std::string o = outcome(replies[i]);
    if (o == "ok") continue;
    EXPECT_EQ(o, "429 rate limited: position reports") << i;
    ++refused;
  }
  EXPECT_GT(refused, 0u);

  // An ended operation refuses all three methods.
  for (const char* method : {"position.list", "position.share.set", "position.report"}) {
    const json r = m.call(method, {{"operationId", aborted_}, {"enabled", true}, {"observation", observation(50)}});
    EXPECT_EQ(outcome(r), "409 operation is not live for position sharing") << method;
    EXPECT_EQ(at(r, "/error/kind"), "lifecycle") << method;
  }
}

TEST_F(PositionSharing, WhoSeesWhat) {
  Member m(server_, m_);
  Member v(server_, v_);
  Member w(server_, w_);
  Member boss(server_, boss_);
  Member s(server_, stranger_);
  ASSERT_TRUE(m.welcomed && v.welcomed && w.welcomed && boss.welcomed && s.welcomed);

  for (Member* who : {&m, &v, &w}) ASSERT_EQ(outcome(share(*who, true, false, "unit")), "ok");
  // Sharing on without a report lists nothing, but "own" says so.
  EXPECT_TRUE(listed(board(v)).empty());
  EXPECT_EQ(board(v)["own"]["enabled"], true);
  EXPECT_EQ(board(v)["own"]["scope"], "unit");

  ASSERT_EQ(outcome(report(m, 1)), "ok");
  ASSERT_EQ(outcome(report(v, 1)), "ok");
  ASSERT_EQ(outcome(report(w, 1)), "ok");

  std::vector<std::string> by_id{m_.user_id, v_.user_id, w_.user_id};
  std::sort(by_id.begin(), by_id.end());
  // The child unit's member sees the parent unit's; not the other way round;
  // without a unit a member sees only their own.
  std::vector<std::string> v_sees{m_.user_id, v_.user_id};
  std::sort(v_sees.begin(), v_sees.end());
  EXPECT_EQ(listed(board(v)), v_sees);
  EXPECT_EQ(listed(board(m)), std::vector<std::string>{m_.user_id});
  EXPECT_EQ(listed(board(w)), std::vector<std::string>{w_.user_id});
  const json managed = board(boss);
  EXPECT_EQ(listed(managed), by_id);
  EXPECT_EQ(managed["own"], json({{"enabled", false},
                                  {"operationId", op_},
                                  {"paused", false},
                                  {"scope", "operation"},
                                  {"updatedAt", ""}}));

  // Frames followed the same rule.
  auto about = [](const std::vector<json>& seen) {
    std::vector<std::string> ids;
    for (const auto& u : seen) ids.push_back(u["accountId"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
  };
  EXPECT_EQ(about(updates(v)), v_sees);
  EXPECT_EQ(about(updates(m)), std::vector<std::string>{m_.user_id});
  EXPECT_EQ(about(updates(boss)), by_id);
  EXPECT_TRUE(updates(s).empty());

  // The manager may turn sharing off, never on; the stranger may do nothing.
  EXPECT_EQ(outcome(share(boss, false)), "ok");
  EXPECT_EQ(outcome(share(boss, true)), "403 join the operation before sharing your position");
  EXPECT_EQ(outcome(report(boss, 1)), "403 join the operation before sharing your position");
  EXPECT_EQ(outcome(share(s, false)), "403 operation membership required");
  EXPECT_EQ(outcome(report(s, 1)), "403 operation membership required");
  EXPECT_EQ(s.fail("position.list", {{"operationId", op_}}), "403 operation membership required");

  // Widening M's scope shows M to W as well.
  ASSERT_EQ(outcome(share(m, true, false, "operation")), "ok");
  EXPECT_EQ(update_about(w, m_.user_id)["removed"], false);
  EXPECT_EQ(listed(board(w)).size(), 2u);
}

TEST_F(PositionSharing, PauseOffDisconnectAndReconnect) {
  auto m = std::make_unique<Member>(server_, m_);
  Member v(server_, v_);
  Member w(server_, w_);
  ASSERT_TRUE(m->welcomed && v.welcomed && w.welcomed);

  ASSERT_EQ(outcome(share(*m, true)), "ok");
  ASSERT_EQ(outcome(report(*m, 1)), "ok");
  EXPECT_EQ(at(update_about(v, m_.user_id), "/position/state"), "live");

  // Pausing shows the position as paused and refuses reports.
  ASSERT_EQ(outcome(share(*m, true, true)), "ok");
  EXPECT_EQ(at(update_about(v, m_.user_id), "/position/state"), "paused");
  EXPECT_EQ(outcome(report(*m, 2)), "409 position sharing is paused");
  ASSERT_EQ(outcome(share(*m, true)), "ok");
  EXPECT_EQ(at(update_about(v, m_.user_id), "/position/state"), "live");

  // The last connection closing shows it as disconnected; a new one shows it again.
  updates(w);
  m.reset();
  EXPECT_EQ(at(update_about(v, m_.user_id), "/position/state"), "disconnected");
  EXPECT_EQ(at(update_about(w, m_.user_id), "/position/state"), "disconnected");
  m = std::make_unique<Member>(server_, m_);
  ASSERT_TRUE(m->welcomed);
  const json back = update_about(v, m_.user_id);
  EXPECT_EQ(back["removed"], false);
  EXPECT_EQ(at(back, "/position/observation/sequence"), 1);
  EXPECT_NE(at(back, "/position/state"), "disconnected");

  // Turning sharing off removes the position from everyone who saw it.
  updates(w);
  ASSERT_EQ(outcome(share(*m, false)), "ok");
  for (Member* viewer : {&v, &w}) {
    const json removal = update_about(*viewer, m_.user_id);
    EXPECT_EQ(removal["position"], nullptr);
    EXPECT_EQ(removal["removed"], true);
    EXPECT_EQ(removal["resync"], false);
  }
  EXPECT_TRUE(listed(board(v)).empty());
  EXPECT_EQ(board(*m)["own"]["enabled"], false);
  EXPECT_EQ(board(*m)["own"]["scope"], "operation");
}

TEST_F(PositionSharing, RoleChangesAskForAResync) {
  Member m(server_, m_);
  Member boss(server_, boss_);
  ASSERT_TRUE(m.welcomed && boss.welcomed);
  ASSERT_EQ(outcome(share(m, true)), "ok");
  ASSERT_EQ(outcome(report(m, 1)), "ok");
  updates(m);
  updates(boss);

  // Replacing M's roles: M is told to read the positions again.
  const auto replaced = server_.admin("PUT", "/admin/members/" + m_.user_id + "/roles", R"({"roleIds":[]})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const json resync = at(m.frame("positionUpdate", [](const json& p) { return at(p, "/update/resync") == true; }),
                         "/payload/update");
  EXPECT_EQ(resync, json({{"accountId", ""}, {"operationId", op_}, {"position", nullptr}, {"removed", false},
                          {"resync", true}}));
  EXPECT_TRUE(updates(boss).empty());

  // Taking manageOperations from the Ops role: its online holder (no
  // participant) is told too.
  const auto changed = server_.admin("PUT", "/admin/roles/" + ops_role_,
                                     R"({"name":"Ops","color":"#112233","position":5,"permissions":[]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  const auto boss_seen = updates(boss);
  ASSERT_EQ(boss_seen.size(), 1u);
  EXPECT_EQ(boss_seen[0]["resync"], true);
  // Every participant of the operation with positions is told as well.
  const auto m_seen = updates(m);
  ASSERT_EQ(m_seen.size(), 1u);
  EXPECT_EQ(m_seen[0]["resync"], true);
  // No longer a manager and no participant: the list is closed to them.
  EXPECT_EQ(boss.fail("position.list", {{"operationId", op_}}), "403 operation membership required");
}

}  // namespace position_test
