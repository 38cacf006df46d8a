// The "preflight." methods through the session's dispatcher over real
// operations.db, schedule.db and preflight.db files: names, the right checked
// before the params, the requirement checks in their order, what a refused
// call leaves behind, and which storage failures are logged.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/sqlite.hpp"
#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "quiet_ops.hpp"
#include "rpc_fixture.hpp"
#include "schedule/store.hpp"

namespace preflight_rpc_test {

using nlohmann::json;
using rpc_test::outcome;

// M holds every permission, U none but a member's; U commands the operation.
class PreflightMethods : public rpc_test::RpcFixture {
 protected:
  // Each open_store call is wrapped because a fatal failure inside a helper ends only the helper;
  // the wrapper makes it end SetUp as well, before a missing store is used.
  void SetUp() override {
    RpcFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(open_store(state_.ops, "operations.db", rpc_test::quiet_ops()));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.schedule, "schedule.db"));
    ASSERT_NO_FATAL_FAILURE(open_store(state_.preflight, "preflight.db"));
    add_account("usr_m", "mara", {"role_member", "role_owner"});
    add_account("usr_u", "ulf");
    // Only M has a connection, opened under the session that m() calls with, so every frame
    // counted in this file is one that reached M.
    queue_ = connect("usr_m", "ses_m").queue;

    operations::OperationCreateParams p;
    p.name = "Night Ops";
    // U commands both operations but holds no managing right, so a 403 for U shows that command
    // does not replace the right.
    p.commander_id = "usr_u";
    auto made = state_.ops->create_operation(p, "usr_m", kAt);
    ASSERT_TRUE(made) << made.error().text();
    op_ = made->value.id;
    // The params are reused with a new name. This second operation exists so that a real but wrong
    // operation id can be tried.
    p.name = "Other Ops";
    auto other = state_.ops->create_operation(p, "usr_m", kAt);
    ASSERT_TRUE(other) << other.error().text();
    other_ = other->value.id;
    // The empty id asks for a new qualification; the id it was given is read back from the result.
    auto qual = state_.ops->upsert_qualification("", "Pilot", "flight", "", "usr_m", kAt);
    ASSERT_TRUE(qual) << qual.error().text();
    qual_ = qual->value.id;
  }

  rpc::RpcResult m(const std::string& method, json params = json::object()) {
    return call("usr_m", "ses_m", method, std::move(params));
  }
  rpc::RpcResult u(const std::string& method, json params = json::object()) {
    return call("usr_u", "ses_u", method, std::move(params));
  }

  // How many "preflightChanged" frames were queued since the last look.
  std::size_t changed_frames() {
    // Looking empties the queue and drops frames of other types, so each count covers just the
    // calls since the previous one.
    std::size_t n = 0;
    while (auto f = queue_->try_pop())
      if (json::parse(f->frame->text())["payload"]["type"] == "preflightChanged") ++n;
    return n;
  }

  static constexpr const char* kAt = "2026-03-01T10:00:00Z";
  std::shared_ptr<server::OutboundQueue> queue_;
  std::string op_, other_, qual_;
};

TEST_F(PreflightMethods, NamesTheRightAndTheParams) {
  // Only exact names are served, whoever asks.
  for (const char* name : {"preflight.", "preflight.Run", "preflight.runx", "preflight.match.statsx",
                           "preflight.policy", "preflight.snapshot "}) {
    EXPECT_EQ(outcome(m(name)), std::string("400 unsupported method: ") + name);
    // U gets the same 400 and not a 403, so an unknown name is settled before the right is
    // checked.
    EXPECT_EQ(outcome(u(name)), std::string("400 unsupported method: ") + name);
  }

  // The right comes before the params; commanding the operation is no exception.
  const char* const managed[] = {"preflight.snapshot",        "preflight.match",
                                 "preflight.match.stats",     "preflight.match.feedback",
                                 "preflight.policy.set",      "preflight.requirement.set",
                                 "preflight.requirement.remove", "preflight.override.set",
                                 "preflight.override.revoke"};
  for (const char* method : managed) {
    // An unreadable string, null and a well-formed object all get the same 403, so a caller
    // without the right learns nothing about the params.
    for (const json& params : {json("abc"), json(nullptr), json{{"operationId", op_}}})
      EXPECT_EQ(outcome(u(method, params)), "403 operations authority required") << method << " " << params;
  }
  // Unreadable params, once the right holds; the two that take none ignore them.
  for (const char* method :
       {"preflight.snapshot", "preflight.match", "preflight.match.feedback", "preflight.policy.set",
        "preflight.requirement.set", "preflight.requirement.remove", "preflight.override.set",
        "preflight.override.revoke", "preflight.evaluate", "preflight.run", "preflight.runs",
        "preflight.requirements", "preflight.overrides"})
    EXPECT_EQ(outcome(m(method, "abc")), std::string("400 invalid ") + method + " params") << method;
  // Asked by U, so reading the policy needs no managing right, unlike setting it.
  EXPECT_EQ(outcome(u("preflight.policy.get", "abc")), "ok");
  EXPECT_EQ(outcome(m("preflight.match.stats", json::array({1, 2}))), "ok");

  // The outer shape is mostly fine here and the fault lies in one value: a version that is
  // negative or fractional, a count given as text, a null inside the scenario.
  const struct {
    const char* method;
    json params;
  } unreadable[] = {
      {"preflight.run", {{"operationId", "op_1"}, {"version", -1}}},
      {"preflight.run", {{"operationId", "op_1"}, {"version", 1.5}}},
      {"preflight.evaluate", json::array({"op_1", 1})},
      {"preflight.evaluate", {{"operationId", "op_1"}, {"scenario", {{"assign", nullptr}}}}},
      {"preflight.requirement.set", {{"minCount", "2"}}},
      {"preflight.match.feedback", json::array({nullptr})},
      {"preflight.match.feedback", json::array({true, true})},
      {"preflight.override.set", {{"reason", 5}}},
      {"preflight.policy.set", {{"wRsvp", "high"}}},
  };
  for (const auto& row : unreadable)
    EXPECT_EQ(outcome(m(row.method, row.params)), std::string("400 invalid ") + row.method + " params")
        << row.params;

  // Array forms read as objects do.
  const auto array_form = m("preflight.evaluate", json::array({op_, nullptr}));
  ASSERT_TRUE(array_form) << outcome(array_form);
  // The null in second place stands for no scenario, so this is a plain evaluation.
  EXPECT_EQ((*array_form)["trigger"], "manual");
  // The array was read properly, as the answer is about version 3, which was never stored, and not
  // about the params.
  EXPECT_EQ(outcome(u("preflight.run", json::array({op_, 3}))), "404 not found");
  // Covers the whole test: neither the refusals nor the successful reads and evaluation published
  // anything.
  EXPECT_EQ(changed_frames(), 0u);
}

TEST_F(PreflightMethods, RequirementChecksInOrderAndRefusalsLeaveNothing) {
  // Both ids are unknown, so the answer shows which is looked up first: a missing operation gives
  // 404 before the qualification can give its 400.
  const json unknown_both = {{"operationId", "op_none"}, {"qualificationId", "qual_none"}, {"scope", "member"}};
  EXPECT_EQ(outcome(m("preflight.requirement.set", unknown_both)), "404 not found");
  // The scope is missing here too, yet the qualification is what gets reported, so it is checked
  // before the scope.
  EXPECT_EQ(outcome(m("preflight.requirement.set", {{"operationId", op_}, {"qualificationId", "qual_none"}})),
            "400 no such qualification");
  // The store's own checks come after the handler's.
  EXPECT_EQ(outcome(m("preflight.requirement.set", {{"operationId", op_}, {"qualificationId", qual_}})),
            "400 scope must be one of leader|member|station");
  EXPECT_EQ(changed_frames(), 0u);

  // No unit named: the whole operation, nothing looked up.
  const auto set =
      m("preflight.requirement.set", {{"operationId", op_}, {"qualificationId", qual_}, {"scope", "member"}});
  ASSERT_TRUE(set) << outcome(set);
  EXPECT_EQ((*set)["unitId"], "");
  EXPECT_EQ((*set)["createdBy"], "usr_m");
  // A new requirement starts at revision 1.
  EXPECT_EQ((*set)["revision"], 1);
  EXPECT_EQ(changed_frames(), 1u);
  // Copied out, since the removals below need the id, first under the wrong operation and then
  // under the right one.
  const std::string id = (*set)["id"];

  // Removing it under another operation finds nothing and publishes nothing.
  EXPECT_EQ(outcome(m("preflight.requirement.remove", {{"id", id}, {"operationId", other_}})), "404 not found");
  // No override was set for this finding, so there is nothing to revoke.
  EXPECT_EQ(outcome(m("preflight.override.revoke", {{"operationId", op_}, {"findingId", "roster:x:nobody"}})),
            "404 not found");
  // A reason made of blanks counts as none.
  EXPECT_EQ(outcome(m("preflight.override.set", {{"operationId", op_}, {"findingId", "f"}, {"reason", "  "}})),
            "400 an override needs a reason");
  EXPECT_EQ(changed_frames(), 0u);
  // Asked by U, who may list requirements without the managing right. The one entry proves that
  // the removal under the other operation left it in place.
  const auto listed = u("preflight.requirements", {{"operationId", op_}});
  ASSERT_TRUE(listed) << outcome(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["id"], id);

  // The same id as in the refused call; only the operation differs, and now it is the one the
  // requirement belongs to.
  const auto removed = m("preflight.requirement.remove", {{"id", id}, {"operationId", op_}});
  ASSERT_TRUE(removed) << outcome(removed);
  EXPECT_EQ(*removed, (json{{"removed", true}}));
  EXPECT_EQ(changed_frames(), 1u);

  // Evaluations leave no trace; an operation that is not there is 404.
  ASSERT_TRUE(u("preflight.evaluate", {{"operationId", op_}}));
  // An empty scenario is accepted and, like the plain evaluation, must store no run.
  ASSERT_TRUE(u("preflight.evaluate", {{"operationId", op_}, {"scenario", json::object()}}));
  EXPECT_EQ(outcome(u("preflight.evaluate", {{"operationId", "op_none"}})), "404 not found");
  EXPECT_EQ(outcome(m("preflight.snapshot", {{"operationId", "op_none"}})), "404 not found");
  const auto runs = u("preflight.runs", {{"operationId", op_}});
  ASSERT_TRUE(runs) << outcome(runs);
  // Neither evaluation above nor the refused snapshot was stored as a run.
  EXPECT_EQ(*runs, json::array());
  EXPECT_EQ(changed_frames(), 0u);
}

// Reads that fail answer 500 quietly; writes that fail are logged first.
TEST_F(PreflightMethods, StorageFailuresAreLoggedOnlyForWrites) {
  {
    // A second connection to the same file drops the tables under the store that is already open.
    // The block closes it again before any method is called. operations.db stays whole, so lookups
    // of the operation and the qualification still succeed and the failure comes from preflight.db
    // alone.
    auto db = common::sqlite::Connection::open(dir_ / "preflight.db");
    ASSERT_TRUE(db);
    for (const char* table : {"pfl_requirements", "pfl_overrides", "pfl_runs", "pfl_match_stats"})
      ASSERT_TRUE(db->exec(std::string("DROP TABLE ") + table)) << table;
  }
  // Params are valid and name existing records where the handler checks them first; otherwise a
  // 404 or 400 would come before the storage is touched. Note that snapshot and match.feedback log
  // nothing, although both need the managing right.
  const struct {
    const char* method;
    json params;
    bool logged;
  } rows[] = {
      {"preflight.requirements", {{"operationId", op_}}, false},
      {"preflight.overrides", {{"operationId", op_}}, false},
      {"preflight.runs", {{"operationId", op_}}, false},
      {"preflight.run", {{"operationId", op_}, {"version", 1}}, false},
      {"preflight.evaluate", {{"operationId", op_}}, false},
      {"preflight.snapshot", {{"operationId", op_}}, false},
      {"preflight.match.stats", json::object(), false},
      {"preflight.match.feedback", {{"accepted", true}}, false},
      {"preflight.override.set", {{"operationId", op_}, {"findingId", "f"}, {"reason", "ok"}}, true},
      {"preflight.override.revoke", {{"operationId", op_}, {"findingId", "f"}}, true},
      {"preflight.requirement.set",
       {{"operationId", op_}, {"qualificationId", qual_}, {"scope", "member"}},
       true},
      {"preflight.requirement.remove", {{"id", "pfr_1"}, {"operationId", op_}}, true},
  };
  for (const auto& row : rows) {
    // Captured separately for each row, so a log line is tied to one method. The capture has to be
    // ended before the next row, as only one can be active at a time.
    testing::internal::CaptureStderr();
    const auto answer = m(row.method, row.params);
    const std::string err = testing::internal::GetCapturedStderr();
    // The caller gets the same text for every method; only the log tells reads and writes apart.
    EXPECT_EQ(outcome(answer), "500 preflight storage failed") << row.method;
    if (row.logged)
      EXPECT_TRUE(err.starts_with("[preflight] storage error: ")) << row.method << ": " << err;
    else
      EXPECT_EQ(err, "") << row.method;
  }
  // A failed write must not announce a change.
  EXPECT_EQ(changed_frames(), 0u);
}

}  // namespace preflight_rpc_test
