// The logistics, comms and health checks.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eval_fixture.hpp"

namespace ops_checks_test {

using namespace pf_test;

// Fills a bench with one operation's data, runs the checks and compares the findings, each
// flattened to a line of text, with hand-written lines. Such a line holds id, severity, message
// key with its parameters in name order, hint key, references, basis and time, parted by bars; an
// empty part keeps its bar. Tests mostly walk a table and build a new bench for every row, so
// nothing carries over between cases. The logistics tests start from a requirement of quantity 5
// with 2 missing, and vary its state, priority, staging place or amount. Lists are compared whole,
// so an extra finding or a changed order fails too.
operations::RequirementStatus row(std::string id, std::string state, std::string priority = "normal",
                                  std::string staging = "loc_1") {
  operations::RequirementStatus w;
  w.requirement.id = std::move(id);
  w.requirement.label = "Fuel";
  w.requirement.priority = std::move(priority);
  w.requirement.staging_location_id = std::move(staging);
  w.requirement.quantity = 5;
  w.requirement.updated_at = "2026-02-26T08:00:00Z";
  w.missing = 2;
  w.state = std::move(state);
  return w;
}

// Begins and ends with a bar, so a hint key can stand directly before it and the basis directly
// after. It repeats the id lr_1 and the label Fuel; a requirement with another id needs another
// tail.
constexpr const char* kReqTail = "|requirement:lr_1:Fuel|";
// Must equal the updated_at that row() sets: findings about a requirement carry the time of that
// requirement, not the bench's current time.
constexpr const char* kReqUpdated = "2026-02-26T08:00:00Z";

// Replaces the bench's logistics view and returns the findings about single requirements. Any
// coverage with rows also yields one ratio finding for the operation, which would otherwise have
// to be repeated in every expected list. The rfind call with position 0 is a prefix test, so ids
// that start with logistics:lr_1 stay in.
std::vector<std::string> logistics_of(Bench& b, std::vector<operations::RequirementStatus> rows, double ratio = 0.5) {
  b.logistics = operations::LogisticsCoverage{kOp, std::move(rows), ratio};
  std::vector<std::string> out;
  for (auto& f : b.briefs("logistics"))
    if (f.rfind("logistics:op_1:ratio", 0) != 0) out.push_back(f);  // the ratio has its own test
  return out;
}

// A shortage blocks at high or critical priority and only warns at normal or low. Approved and
// requested rows warn when the start is less than a day away, already past or unreadable. The
// missing staging place is judged separately and can add a second finding, but not once the goods
// are delivered.
TEST(LogisticsCheck, StatesOfARequirement) {
  struct Row {
    const char* name;
    operations::RequirementStatus w;
    // Empty text means that no start is set and raises nothing for an approved row, while text
    // that is no time, such as "soon", counts as due.
    const char* scheduled_at;
    std::vector<std::string> want;
  };
  auto with_missing = [](operations::RequirementStatus w, double missing) {
    w.missing = missing;
    return w;
  };
  // The hint key opens with a bar because it follows the closing brace of the message parameters.
  // Only the disputed row spells out its own ending, as its basis is "reported" instead of
  // "derived".
  const std::string missing_tail = std::string("|pfl.log.missing.hint") + kReqTail + "derived|" + kReqUpdated;
  const std::string not_reserved_hint = std::string("|pfl.log.notReserved.hint") + kReqTail + "derived|" + kReqUpdated;
  // The current time is 2026-03-01T10:00:00Z, so the limit falls at 10:00 on 2 March and is
  // exclusive: 09:59:59.999 gives the warning, 10:00:00 gives none. In the last row the order
  // counts: the shortage comes before the staging suggestion.
  const Row rows[] = {
      {"missing, high priority", row("lr_1", "missing", "high"), kStart,
       {"logistics:lr_1:missing|blocker|pfl.log.missing{label=Fuel,missing=2,priority=high,quantity=5}" +
        missing_tail}},
      {"missing, critical priority", row("lr_1", "missing", "critical"), kStart,
       {"logistics:lr_1:missing|blocker|pfl.log.missing{label=Fuel,missing=2,priority=critical,quantity=5}" +
        missing_tail}},
      {"missing, normal priority, two and a half short", with_missing(row("lr_1", "missing"), 2.5), kStart,
       {"logistics:lr_1:missing|warning|pfl.log.missing{label=Fuel,missing=2.50,priority=normal,quantity=5}" +
        missing_tail}},
      {"disputed", row("lr_1", "disputed"), kStart,
       {std::string("logistics:lr_1:disputed|warning|pfl.log.disputed{label=Fuel}|pfl.log.disputed.hint") +
        kReqTail + "reported|" + kReqUpdated}},
      {"approved, starting within a day", row("lr_1", "approved"), "2026-03-02T09:59:59.999Z",
       {"logistics:lr_1:notReserved|warning|pfl.log.notReserved{label=Fuel,state=approved}" + not_reserved_hint}},
      {"requested, start passed", row("lr_1", "requested"), "2026-02-01T00:00:00Z",
       {"logistics:lr_1:notReserved|warning|pfl.log.notReserved{label=Fuel,state=requested}" + not_reserved_hint}},
      {"requested, unreadable start", row("lr_1", "requested"), "soon",
       {"logistics:lr_1:notReserved|warning|pfl.log.notReserved{label=Fuel,state=requested}" + not_reserved_hint}},
      {"approved, starting in exactly a day", row("lr_1", "approved"), "2026-03-02T10:00:00Z", {}},
      {"approved, no start", row("lr_1", "approved"), "", {}},
      {"reserved, starting within a day", row("lr_1", "reserved"), "2026-03-01T11:00:00Z", {}},
      {"delivered without a staging place", row("lr_1", "delivered", "high", ""), kStart, {}},
      {"missing without a staging place gives both", row("lr_1", "missing", "low", ""), kStart,
       {"logistics:lr_1:missing|warning|pfl.log.missing{label=Fuel,missing=2,priority=low,quantity=5}" + missing_tail,
        std::string("logistics:lr_1:noStaging|suggestion|pfl.log.noStaging{label=Fuel}|pfl.log.noStaging.hint") +
            kReqTail + "derived|" + kReqUpdated}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bench b;
    b.op().scheduled_at = r.scheduled_at;
    EXPECT_EQ(logistics_of(b, {r.w}), r.want);
  }
}

// Whole amounts print without decimals, others with exactly two. Values beyond the signed 64-bit
// range are clamped to its ends, since converting such a double to an integer directly is
// undefined behaviour in C++. Negative zero loses its sign, and nan and infinity come out as
// words.
TEST(LogisticsCheck, AmountsAreWholeNumbersOrTwoDecimals) {
  struct Row {
    double amount;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Row rows[] = {
      {2.0, "2"},          {2.5, "2.50"},          {0.5, "0.50"},           {-3.0, "-3"},
      {-0.0, "0"},         {1e300, "9223372036854775807"},                    {-1e300, "-9223372036854775808"},
      {std::nan(""), "nan"}, {inf, "inf"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    Bench b;
    auto w = row("lr_1", "missing");
    w.missing = r.amount;
    const auto got = logistics_of(b, {w});
    // Stops this test when the list is empty or too long, because the next line reads the first
    // element.
    ASSERT_EQ(got.size(), 1u);
    // The comma closes the number in the search text. Without it, "missing=2" would also be found
    // in "missing=2.50" and the row for 2 would prove nothing.
    EXPECT_NE(got[0].find(std::string("missing=") + r.text + ","), std::string::npos) << got[0];
  }
}

TEST(LogisticsCheck, RatioInWholePercentWhenThereAreRows) {
  struct Row {
    double ratio;
    const char* pct;
  };
  // Halves round away from zero: 0.125 is 12.5 percent and gives 13, and -0.005 is -0.5 and gives
  // -1, where rounding to even would give 12 and 0. Here nan becomes 0, unlike the amounts above,
  // and 1e30 is clamped to the largest 64-bit integer.
  const Row rows[] = {{0.125, "13"}, {0.985, "99"}, {0.124, "12"},  {1.0, "100"}, {-0.005, "-1"},
                      {std::nan(""), "0"}, {1e30, "9223372036854775807"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pct);
    Bench b;
    // Delivered and staged rows with a staging place raise nothing themselves, so the ratio line
    // is the only finding; its rows=2 counts both.
    b.logistics = operations::LogisticsCoverage{kOp, {row("lr_1", "delivered"), row("lr_2", "staged")}, r.ratio};
    EXPECT_EQ(b.briefs("logistics"),
              (std::vector<std::string>{std::string("logistics:op_1:ratio|info|pfl.log.ratio{pct=") + r.pct +
                                        ",rows=2}||operation:op_1:Name of op_1|derived|"}));
  }

  // A view without rows is still a view, but even a ratio of 1.0 is not reported for it.
  Bench empty;
  empty.logistics = operations::LogisticsCoverage{kOp, {}, 1.0};
  EXPECT_TRUE(empty.briefs("logistics").empty());
}

// Having no view at all differs from an empty one: the check is marked "skipped" in the run's
// result, so a reader can tell "not examined" from "nothing found".
TEST(LogisticsCheck, NoViewSkipsTheCheck) {
  Bench b;
  b.logistics.reset();
  EXPECT_TRUE(b.briefs("logistics").empty());
  EXPECT_EQ(b.run().checks.at("logistics"), "skipped");
}

// A unit has a net through its own group, a group open to all, a template for all, or a unit
// template that names it or names no unit. With no nets at all, one finding for the operation
// replaces the findings per unit.
TEST(CommsCheck, NetsOfTheUnitsAndRoomTemplates) {
  struct Row {
    const char* name;
    std::function<void(Bench&)> setup;
    std::vector<std::string> want;
  };
  // The kind "text" keeps the voice finding out of these lists, whatever the bench says about
  // voice on the server.
  auto group = [](std::string unit_id, bool open = false, std::string op = kOp) {
    operations::CommsGroup g;
    g.operation_id = std::move(op);
    g.unit_id = std::move(unit_id);
    g.open_to_all = open;
    g.channel_kind = "text";
    return g;
  };
  auto room = [](std::string id, std::string membership, std::string unit_id = "",
                 std::vector<std::string> members = {}) {
    operations::RoomTemplate t;
    // The name has to be built before the next line moves the id away; after the move its content
    // is unspecified.
    t.name = "Room " + id;
    t.id = std::move(id);
    t.operation_id = kOp;
    t.membership = std::move(membership);
    t.unit_id = std::move(unit_id);
    t.member_ids = std::move(members);
    t.channel_kind = "text";
    t.updated_at = "2026-02-27T08:00:00Z";
    return t;
  };
  auto two_units = [](Bench& b) { b.ops.units = {unit("u_1"), unit("u_2")}; };
  const std::string no_net_u2 =
      "comms:u_2:noNet|suggestion|pfl.comms.unitNoNet{unit=Unit u_2}|pfl.comms.unitNoNet.hint|unit:u_2:Unit u_2|"
      "derived|2026-02-21T08:00:00Z";
  // The group of op_2 names u_2 and still leaves it without a net. In the last row, rt_1 names a
  // unit that does not exist and rt_2 is custom without members, so both warn; rt_3 has no members
  // either, but "leaders" needs no list.
  const Row rows[] = {
      {"nothing at all, with units",
       two_units,
       {"comms:op_1:none|suggestion|pfl.comms.none{}|pfl.comms.none.hint|operation:op_1:Name of op_1|derived|"}},
      {"nothing at all, without units", [](Bench&) {}, {}},
      {"a group for one unit",
       [&](Bench& b) {
         two_units(b);
         b.ops.comms_groups = {group("u_1"), group("u_2", false, "op_2")};
       },
       {no_net_u2}},
      {"a group open to all", [&](Bench& b) {
         two_units(b);
         b.ops.comms_groups = {group("u_1"), group("", true)};
       },
       {}},
      {"a template for all members", [&](Bench& b) {
         two_units(b);
         b.ops.room_templates = {room("rt_1", "all")};
       },
       {}},
      {"a unit template without a unit covers every unit", [&](Bench& b) {
         two_units(b);
         b.ops.room_templates = {room("rt_1", "unit")};
       },
       {}},
      {"a unit template for one unit",
       [&](Bench& b) {
         two_units(b);
         b.ops.room_templates = {room("rt_1", "unit", "u_1"), room("rt_2", "custom", "", {"acc_a"})};
       },
       {no_net_u2}},
      {"templates for a missing unit and with no members",
       [&](Bench& b) {
         b.ops.room_templates = {room("rt_1", "unit", "u_gone"), room("rt_2", "custom"), room("rt_3", "leaders")};
       },
       {"comms:rt_1:orphan|warning|pfl.comms.templateOrphan{name=Room rt_1}|pfl.comms.templateOrphan.hint|"
        "roomTemplate:rt_1:Room rt_1|derived|2026-02-27T08:00:00Z",
        "comms:rt_2:emptyCustom|warning|pfl.comms.templateEmpty{name=Room rt_2}|pfl.comms.templateEmpty.hint|"
        "roomTemplate:rt_2:Room rt_2|derived|2026-02-27T08:00:00Z"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bench b;
    r.setup(b);
    EXPECT_EQ(b.briefs("comms"), r.want);
  }
}

// Without voice on the server exactly one of two findings appears: a comms warning if the
// operation plans a voice net, or else a health suggestion. With voice configured neither does.
TEST(CommsCheck, VoiceNetsAgainstTheServersVoiceSettings) {
  struct Row {
    const char* name;
    const char* group_kind;     // "" for no group
    const char* template_kind;  // "" for no template
    bool configured;
    bool unconfigured_finding, no_voice_finding;
  };
  const Row rows[] = {
      {"voice group, no voice on the server", "voice", "", false, true, false},
      {"voice template, no voice on the server", "text", "voice", false, true, false},
      {"text only, no voice on the server", "text", "text", false, false, true},
      {"nothing, no voice on the server", "", "", false, false, true},
      {"voice group, voice on the server", "voice", "", true, false, false},
      {"text only, voice on the server", "text", "", true, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Bench b;
    b.voice = r.configured;
    // Looks at the first character, which is the terminating zero for "", so the group is left
    // out.
    if (*r.group_kind) {
      operations::CommsGroup g;
      g.operation_id = kOp;
      g.open_to_all = true;
      g.channel_kind = r.group_kind;
      b.ops.comms_groups = {g};
    }
    if (*r.template_kind) {
      operations::RoomTemplate t;
      t.operation_id = kOp;
      t.membership = "all";
      t.channel_kind = r.template_kind;
      b.ops.room_templates = {t};
    }
    // A voice group of another operation changes nothing.
    operations::CommsGroup other;
    other.operation_id = "op_2";
    other.channel_kind = "voice";
    // Has to come after the assignment above, which replaces the whole list. If this group
    // counted, the row "text only, no voice on the server" would wrongly give the comms warning.
    b.ops.comms_groups.push_back(other);

    std::vector<std::string> want_comms, want_health;
    if (r.unconfigured_finding)
      want_comms.push_back(
          "comms:op_1:voiceUnconfigured|warning|pfl.comms.voiceUnconfigured{}|pfl.comms.voiceUnconfigured.hint|"
          "operation:op_1:Name of op_1|derived|2026-03-01T10:00:00Z");
    if (r.no_voice_finding)
      want_health.push_back(
          "health:op_1:noVoice|suggestion|pfl.health.noVoice{}|pfl.health.noVoice.hint||derived|2026-03-01T10:00:00Z");
    // The server line appears with or without voice and follows the suggestion, so it is added
    // last.
    want_health.push_back(std::string("health:op_1:server|info|pfl.health.server{connections=4,online=3,voice=") +
                          (r.configured ? "on" : "off") + "}|||derived|2026-03-01T10:00:00Z");
    EXPECT_EQ(b.briefs("comms"), want_comms);
    EXPECT_EQ(b.briefs("health"), want_health);
  }
}

// Entry 13 has another reason and entry 14 another operation, so only 12 and 9 are reported. The
// sequence number is part of the finding's id, which keeps two blocked starts of one operation
// apart, and the entry's own time serves as both parameter and time of the finding.
TEST(CommsCheck, ScheduledStartsThatWereHeldBack) {
  Bench b;
  auto entry = [](std::uint64_t seq, std::string op, std::string reason, std::string at) {
    operations::LifecycleEntry e;
    e.seq = seq;
    e.operation_id = std::move(op);
    e.reason = std::move(reason);
    e.at = std::move(at);
    e.detail = "commander offline";
    return e;
  };
  b.ops.lifecycle = {entry(12, kOp, "scheduled_blocked", "2026-02-28T19:00:00Z"),
                     entry(13, kOp, "scheduled", "2026-02-28T19:05:00Z"),
                     entry(14, "op_2", "scheduled_blocked", "2026-02-28T19:00:00Z"),
                     entry(9, kOp, "scheduled_blocked", "2026-02-27T19:00:00Z")};
  EXPECT_EQ(b.briefs("comms"),
            (std::vector<std::string>{
                "comms:op_1:blockedStart:12|warning|pfl.comms.blockedStart{at=2026-02-28T19:00:00Z,"
                "detail=commander offline}|pfl.comms.blockedStart.hint|operation:op_1:Name of op_1|derived|"
                "2026-02-28T19:00:00Z",
                "comms:op_1:blockedStart:9|warning|pfl.comms.blockedStart{at=2026-02-27T19:00:00Z,"
                "detail=commander offline}|pfl.comms.blockedStart.hint|operation:op_1:Name of op_1|derived|"
                "2026-02-27T19:00:00Z"}));
}

}  // namespace ops_checks_test
