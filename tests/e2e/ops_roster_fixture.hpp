#pragma once
// Operations set up through the methods themselves: an operation, its unit
// tree, members who answer the call-up, and the status moves to go live.

#include <string>

#include "ops_fixture.hpp"

namespace ops_e2e {

class OpsRoster : public OpsServer {
 protected:
  static json changes(Member& m) { return json(m.settle_any({"opsEvent", "actionsChanged"})); }

  static std::string make_op(Member& boss, json fields = json::object()) {
    fields["name"] = "Op";
    return boss.ok("ops.operation.create", fields).value("id", "");
  }

  static std::string make_unit(Member& who, const std::string& op, const std::string& parent = "",
                               const std::string& leader = "") {
    const json u =
        who.ok("ops.unit.create", {{"operationId", op}, {"name", "U"}, {"parentId", parent}, {"leaderId", leader}});
    return u.value("id", "");
  }

  // One press of "ops.participation.set" with a fresh key, against the
  // member's current revision.
  json press(Member& who, const std::string& op, json fields, std::uint64_t revision) {
    fields["operationId"] = op;
    fields["idempotencyKey"] = "press-" + std::to_string(++presses_);
    fields["expectedRevision"] = revision;
    return who.call("ops.participation.set", fields);
  }

  // The member answers yes, in the unit when one is given (set by `placer`).
  void join(Member& placer, Member& member, const std::string& op, const std::string& unit = "") {
    ASSERT_EQ(support::outcome(press(member, op, {{"rsvp", "yes"}}, 0)), "ok");
    if (!unit.empty()) {
      ASSERT_EQ(support::outcome(press(placer, op, {{"accountId", member.user_id}, {"unitId", unit}}, 1)), "ok");
    }
  }

  static void go_live(Member& boss, const std::string& op) {
    for (const char* s : {"published", "staging", "live"})
      ASSERT_EQ(support::outcome(boss.call("ops.operation.setStatus", {{"id", op}, {"status", s}})), "ok") << s;
  }

  int presses_ = 0;
};

}  // namespace ops_e2e
