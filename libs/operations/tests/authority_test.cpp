// The unit tree walks and the leadership tests over one small tree:
//   top (led by lt) > mid (led by lm) > leaf;  top > side (led by ls);
//   loose (no parent, led by ll); a <-> b, a cycle led by lc at a.

#include "operations/authority.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace authority_test {

using namespace operations;

// An empty parent makes a top-level unit, and an empty leader means that nobody leads it.
Unit unit(std::string id, std::string parent, std::string leader = "") {
  Unit u;
  u.id = std::move(id);
  u.parent_id = std::move(parent);
  u.leader_id = std::move(leader);
  return u;
}

// The account id is fixed because the tests vary only the unit. It matches no actor, so no outcome
// comes from people commanding themselves.
Participation in_unit(std::string unit_id) {
  Participation p;
  p.account_id = "usr_m";
  p.unit_id = std::move(unit_id);
  return p;
}

// Members are initialised in the order they are declared, so units_ must stay above index_, which
// is built from it.
class Authority : public ::testing::Test {
 protected:
  Authority() {
    op_.id = "op_1";
    op_.commander_id = "cmd";
  }
  // With manage set, an actor has authority without being the commander, as the "boss" case shows.
  OpsActor as(const char* id, bool manage = false) const { return OpsActor{id, manage, false}; }

  std::vector<Unit> units_{
      unit("top", "", "lt"),   unit("mid", "top", "lm"), unit("leaf", "mid"), unit("side", "top", "ls"),
      unit("loose", "", "ll"), unit("a", "b", "lc"),     unit("b", "a")};
  UnitIndex index_{units_};
  Operation op_;
};

TEST_F(Authority, UnitWithinWalksTheParentsAndStopsAtCyclesAndUnknownUnits) {
  struct Case {
    const char* x;
    const char* a;
    bool within;
  };
  // Each row asks whether x lies in or below a. A unit is compared before its parent is looked up,
  // so the unknown "ghost" is within itself but in nothing else. An empty id on either side gives
  // false. The row from a to top would not end if the walk followed the cycle without a limit.
  const Case cases[] = {
      {"leaf", "leaf", true},  {"leaf", "mid", true}, {"leaf", "top", true}, {"mid", "leaf", false},
      {"leaf", "side", false}, {"", "top", false},    {"top", "", false},    {"ghost", "ghost", true},
      {"ghost", "top", false}, {"a", "b", true},      {"b", "a", true},      {"a", "top", false},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_within(index_, c.x, c.a), c.within) << c.x << " in " << c.a;
}

TEST_F(Authority, AWalkComparesTheUnitAndAtMostSixtyThreeAncestors) {
  std::vector<Unit> chain;
  // Gives a line u0 > u1 > ... > u69, where the number of a unit is also the number of its
  // ancestors.
  for (int i = 0; i < 70; ++i) chain.push_back(unit("u" + std::to_string(i), i ? "u" + std::to_string(i - 1) : ""));
  chain.front().leader_id = "far";
  chain[6].leader_id = "near";
  const UnitIndex index(chain);
  // From u63 the walk compares 64 units, the last of them u0. From u64 the same count ends at u1,
  // one short.
  EXPECT_TRUE(unit_within(index, "u63", "u0"));
  EXPECT_FALSE(unit_within(index, "u64", "u0"));
  EXPECT_TRUE(may_command_unit(OpsActor{"far"}, op_, index, "u63"));
  EXPECT_FALSE(may_command_unit(OpsActor{"far"}, op_, index, "u64"));
  // The 63rd ancestor of u69 is u6, the farthest unit whose leader still counts.
  EXPECT_TRUE(may_command_unit(OpsActor{"near"}, op_, index, "u69"));
}

TEST_F(Authority, CommandingUnitsAndParticipants) {
  struct Case {
    const char* actor;
    bool manage;
    const char* unit;
    bool unit_ok;         // may_command_unit
    bool participant_ok;  // may_command_participant of a member in `unit`
  };
  // A leader commands members of the led unit and of those below it, but only units strictly below
  // it. So lt may command mid but not top, though members of top are within reach. An empty unit
  // is left to those with authority over the operation.
  const Case cases[] = {
      {"cmd", false, "top", true, true},       {"boss", true, "top", true, true}, {"cmd", false, "", true, true},
      {"lt", false, "top", false, true},       {"lt", false, "mid", true, true},  {"lt", false, "leaf", true, true},
      {"lm", false, "mid", false, true},       {"lm", false, "leaf", true, true}, {"lm", false, "side", false, false},
      {"ls", false, "leaf", false, false},     {"lm", false, "", false, false},   {"ll", false, "loose", false, true},
      {"lc", false, "b", true, true},          {"lc", false, "a", false, true},  // a lies above itself
      {"nobody", false, "leaf", false, false},
  };
  for (const auto& c : cases) {
    const OpsActor actor = as(c.actor, c.manage);
    EXPECT_EQ(may_command_unit(actor, op_, index_, c.unit), c.unit_ok) << c.actor << " unit " << c.unit;
    EXPECT_EQ(may_command_participant(actor, op_, index_, in_unit(c.unit)), c.participant_ok)
        << c.actor << " member of " << c.unit;
  }
}

TEST_F(Authority, LeadingTheOperationMeansAuthorityOrAnyLedUnit) {
  // The empty unit list shows that authority alone is enough here.
  EXPECT_TRUE(leads_operation(as("cmd"), op_, {}));
  EXPECT_TRUE(leads_operation(as("x", true), op_, {}));
  EXPECT_TRUE(leads_operation(as("ls"), op_, units_));
  EXPECT_FALSE(leads_operation(as("nobody"), op_, units_));
  // A unit without leader is led by nobody, also not by an empty id.
  EXPECT_FALSE(leads_operation(as(""), op_, units_));
  // Two empty ids must not count as a match, or an actor without an id would command an operation
  // without a commander.
  Operation without_commander = op_;
  without_commander.commander_id = "";
  EXPECT_FALSE(has_operations_authority(as(""), without_commander));
}

TEST_F(Authority, AssigningParticipants) {
  const Participation in_leaf = in_unit("leaf");
  const Participation in_side = in_unit("side");
  const Participation no_unit = in_unit("");
  struct Case {
    const char* actor;
    const Participation* p;
    std::optional<std::string_view> new_unit;
    bool allowed;
  };
  // A null p is a member with no participation yet. An absent new_unit leaves the unit alone,
  // while an empty one takes the member out of it. Both the present unit and the new one must lie
  // in the leader's branch: lm may not move a member from leaf to side, but lt may move one from
  // side to leaf, since both are under top.
  const Case cases[] = {
      {"cmd", &in_side, "leaf", true},      {"nobody", nullptr, std::nullopt, false},  // leads nothing
      {"lm", nullptr, std::nullopt, true},  {"lm", &no_unit, std::nullopt, true},
      {"lm", &in_leaf, std::nullopt, true}, {"lm", &in_side, std::nullopt, false},
      {"lm", &in_leaf, "", true},  // out of the leader's own branch
      {"lm", &no_unit, "", false},          {"lm", &in_side, "", false},
      {"lm", &in_leaf, "mid", true},        {"lm", &no_unit, "leaf", true},
      {"lm", nullptr, "leaf", true},        {"lm", &in_leaf, "side", false},  // into another branch
      {"lm", &in_side, "leaf", false},                                        // out of another branch
      {"lm", nullptr, "top", false},        {"lt", &in_side, "leaf", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(may_assign_participant(as(c.actor), op_, index_, c.p, c.new_unit), c.allowed)
        << c.actor << " " << (c.p ? c.p->unit_id : "(none)") << " -> "
        << (c.new_unit ? std::string(*c.new_unit) : "(absent)");
  }
}

}  // namespace authority_test
