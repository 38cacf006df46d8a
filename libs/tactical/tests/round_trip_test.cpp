// Every record and every change goes out through both writers and comes back
// equal on every reading path; the stored text parsed as a value equals the
// value form. Goldens pin the exact texts the store's columns and the wire
// depend on.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "samples.hpp"
#include "tactical/json.hpp"
#include "tactical/views.hpp"

namespace {

using namespace tactical;

// Takes one value through both writers and all three readers. ASSERT leaves just this helper, so a
// failed read is never dereferenced and the caller still goes on to its next record; the trace
// adds `what` to each failure. T needs operator== as well as wire support.
template <class T>
void expect_round_trip(const T& v, const char* what) {
  SCOPED_TRACE(what);
  const std::string text = wire::write_text(v);
  const nlohmann::json value = wire::write_value(v);

  auto from_text = wire::read_text<T>(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().text() << "\n" << text;
  EXPECT_EQ(*from_text, v);

  auto buffered = wire::parse_buffered(text);
  ASSERT_TRUE(buffered.has_value());
  auto from_buffer = wire::read_buffered<T>(std::move(*buffered));
  ASSERT_TRUE(from_buffer.has_value()) << from_buffer.error().message;
  EXPECT_EQ(*from_buffer, v);

  // Reads from a copy, because `value` is needed again for the last comparison.
  auto from_value = wire::read_value<T>(nlohmann::json(value));
  ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
  EXPECT_EQ(*from_value, v);

  // The stored text and the reply value hold the same keys and values.
  auto parsed = wire::parse_json(text);
  ASSERT_TRUE(parsed.has_value());
  // This compares content, not layout: nlohmann::json sorts its keys and treats 3 and 3.0 as
  // equal. Key order and the written fraction are therefore pinned by the golden tests below.
  EXPECT_EQ(*parsed, value);
}

// A new record type needs a line here to be covered. Default-constructed boards and snapshots
// stand beside the filled samples so that empty texts and lists make the trip too.
TEST(RoundTrip, EveryRecordOnBothWriters) {
  expect_round_trip(samples::unit(), "unit");
  expect_round_trip(samples::objective(), "objective");
  expect_round_trip(samples::incident(), "incident");
  expect_round_trip(samples::connection(), "connection");
  expect_round_trip(samples::wing(), "wing");
  expect_round_trip(samples::zone(), "zone");
  expect_round_trip(samples::order(), "order");
  expect_round_trip(samples::alert(), "alert");
  expect_round_trip(samples::stroke(), "stroke");
  expect_round_trip(samples::graphic(), "graphic");
  expect_round_trip(samples::assignment(), "assignment");
  expect_round_trip(samples::waypoint("w1", true), "completed waypoint");
  expect_round_trip(samples::waypoint("w2", false), "pending waypoint");
  expect_round_trip(samples::route(), "route");
  expect_round_trip(samples::countdown(), "countdown");
  expect_round_trip(samples::named_countdown(), "named countdown");
  expect_round_trip(samples::ready_check(), "ready check");
  expect_round_trip(samples::ready_response(), "ready response");
  expect_round_trip(samples::board(), "board");
  expect_round_trip(TacticalBoard{}, "empty board");
  expect_round_trip(samples::snapshot(), "snapshot");
  expect_round_trip(TacticalSnapshot{}, "empty snapshot");
  expect_round_trip(Viewport{10.0, -4.5, 2.0}, "viewport");
  // The sequence number is the largest unsigned 64-bit value, 2^64 - 1. It would not survive a
  // detour through a signed integer or a double.
  expect_round_trip(TacticalEvent{"tactical", "board-1", 18446744073709551615ull, "t", samples::every_change()[28]},
                    "event");
  // Records that only leave the server.
  expect_round_trip(
      TacticalEventPage{{TacticalEvent{"tactical", "b", 1, "t", samples::every_change()[0]}}, 2, 9, false},
      "event page");
  expect_round_trip(WorkingStroke{"wstk-1", "b", "wing", "acc-1", "wing-1", "#fff", {1.0, 2.5}, "t"}, "working stroke");
  expect_round_trip(TacticalPing{"p", "b", 40.0, -1.5, "acc-1", "enemy"}, "ping");
  expect_round_trip(TacticalCallout{"c", "b", "unit-1", "Contact", "acc-1"}, "callout");
  expect_round_trip(TacticalBroadcast{"br", "b", "All hands", "acc-1"}, "broadcast");
  expect_round_trip(BoardSnapshotSummary{"snap-1", "b", "Before push", "t"}, "snapshot summary");
  expect_round_trip(
      TacticalAuthorityView{
          "operator", samples::assignment(), {"draw"}, {{"a", "draw", "wing", "w", "deny"}}, "enforce"},
      "authority view");
  expect_round_trip(TacticalRoleView{"owner", {"draw", "move"}}, "role view");
  expect_round_trip(TacticalBoardRole{"acc-1", "xo"}, "board role");
  expect_round_trip(TacticalAuditEntry{42, "b", "authority", "setRole", "acc-1", "acc-2", "xo", "t"}, "audit entry");
}

// Thirty samples whose variant index equals their place in the list cover the alternatives 0 to 29
// exactly once each. A new change needs a sample at the matching place and a higher count here.
TEST(RoundTrip, EveryChangeOnBothWriters) {
  const auto changes = samples::every_change();
  ASSERT_EQ(changes.size(), 30u);
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ASSERT_EQ(changes[i].index(), i) << "samples are in tag order";
    // Copied into a std::string because the tag is joined into the expected prefix and passed on
    // through c_str().
    const std::string tag(op_tag(changes[i]));
    // Stored: "type" first; reply: keys sorted, "type" among them.
    EXPECT_EQ(wire::write_text(changes[i]).rfind("{\"type\":\"" + tag + "\"", 0), 0u) << tag;
    EXPECT_EQ(wire::write_value(changes[i]).at("type"), tag);
    expect_round_trip(changes[i], tag.c_str());
    // The change is read once more as a field of an event, where it is nested inside another
    // record instead of being the whole text.
    expect_round_trip(TacticalEvent{"tactical", "board-1", i + 1, "t", changes[i]}, tag.c_str());
  }
}

// The texts are compared character by character, so renaming, moving or adding a field in either
// record breaks this test even while round trips still pass. Idle is written out in full, with
// empty texts and zeros rather than nulls.
TEST(Golden, IdleCountdownAndReadyCheckAreTheColumnDefaults) {
  EXPECT_EQ(write_countdown_state_json(default_countdown()),
            R"({"status":"none","label":"","durationMs":0,"startedAt":"","endsAt":"","pausedRemainingMs":0,)"
            R"("startedBy":"","generation":0})");
  EXPECT_EQ(write_ready_check_state_json(default_ready_check()),
            R"({"id":"","status":"none","prompt":"","startedBy":"","startedAt":"","expiresAt":"","closedBy":"",)"
            R"("closedAt":"","roster":[]})");
  // And they read back as the idle values.
  EXPECT_EQ(read_countdown_state_json(write_countdown_state_json(default_countdown())), default_countdown());
  EXPECT_EQ(read_ready_check_state_json(write_ready_check_state_json(default_ready_check())), default_ready_check());
}

// One change, two layouts. The stored text keeps "type" first and the fields as declared; the
// value form sorts the keys at every level, so inside "op" the tag ends up last, after "toPhase".
TEST(Golden, SetPhaseStoredInDeclaredOrderSentSorted) {
  const TacticalOp change = op::SetPhase{MissionPhase::planning, MissionPhase::briefing, "u1"};
  EXPECT_EQ(wire::write_text(change),
            R"({"type":"setPhase","fromPhase":"planning","toPhase":"briefing","actorId":"u1"})");
  const TacticalEvent event{"tactical", "b1", 5, "2026-01-02T03:04:05Z", change};
  EXPECT_EQ(wire::to_text(wire::write_value(event)),
            R"({"at":"2026-01-02T03:04:05Z","boardId":"b1","op":{"actorId":"u1","fromPhase":"planning",)"
            R"("toPhase":"briefing","type":"setPhase"},"seq":5,"stream":"tactical"})");
  EXPECT_EQ(write_tactical_event_json(event),
            R"({"stream":"tactical","boardId":"b1","seq":5,"at":"2026-01-02T03:04:05Z","op":{"type":"setPhase",)"
            R"("fromPhase":"planning","toPhase":"briefing","actorId":"u1"}})");
}

// Whole doubles keep their ".0", so -3.0 does not turn into -3, while the integer revision stays
// 7. The absent actor leaves no key in either text.
TEST(Golden, FloatsKeepAFractionOnBothWriters) {
  const TacticalOp move = op::MoveNode{"u", 12.5, -3.0, 7, std::nullopt};
  EXPECT_EQ(wire::write_text(move), R"({"type":"moveNode","id":"u","x":12.5,"y":-3.0,"revision":7})");
  EXPECT_EQ(wire::to_text(wire::write_value(move)), R"({"id":"u","revision":7,"type":"moveNode","x":12.5,"y":-3.0})");
}

TEST(Golden, ActorIdLeftOutOnlyWhereOptional) {
  // Lists the top-level keys of the value form. They come out sorted, so the expected lists below
  // are alphabetical and say nothing about the declared order.
  const auto keys = [](const TacticalOp& change) {
    std::vector<std::string> out;
    const nlohmann::json value = wire::write_value(change);
    for (const auto& [k, v] : value.items()) out.push_back(k);
    return out;
  };
  using Keys = std::vector<std::string>;
  EXPECT_EQ(keys(op::UpsertUnit{samples::unit(), std::nullopt}), (Keys{"type", "unit"}));
  EXPECT_EQ(keys(op::UpsertUnit{samples::unit(), "a"}), (Keys{"actorId", "type", "unit"}));
  EXPECT_EQ(keys(op::MoveNode{"u", 1, 2, 3, std::nullopt}), (Keys{"id", "revision", "type", "x", "y"}));
  EXPECT_EQ(keys(op::RemoveEntity{"u", std::nullopt}), (Keys{"id", "type"}));
  EXPECT_EQ(keys(op::UpsertBoard{samples::board()}), (Keys{"board", "type"}));
  EXPECT_EQ(keys(op::UpsertAssignment{samples::assignment()}), (Keys{"assignment", "type"}));
  // Always written, also when empty.
  EXPECT_EQ(keys(op::AnnotationArchiveSet{"", "", "", ""}),
            (Keys{"actorId", "archivedAt", "archivedBy", "archivedThrough", "type"}));
  EXPECT_EQ(keys(op::CountdownCompleted{default_countdown(), "", ""}),
            (Keys{"actorId", "countdown", "countdownId", "type"}));
  // The lambda sees only the value writer, so the text writer gets its own check. The search
  // covers the whole text, the nested unit included.
  const std::string text = wire::write_text(TacticalOp{op::UpsertUnit{samples::unit(), std::nullopt}});
  EXPECT_EQ(text.find("actorId"), std::string::npos) << text;
}

// Inside a record an absent optional is written as null, unlike a change's actorId, which is left
// out altogether. Searching for neighbouring keys in one piece also pins their order.
TEST(Golden, AbsentOptionalsAreNullEmptyTextsStayTexts) {
  TacticalAssignment a = samples::assignment();
  a.wingId.reset();
  const std::string text = wire::write_text(a);
  EXPECT_NE(text.find(R"("wingId":null,"teamRef":null)"), std::string::npos) << text;
  const std::string wp = wire::write_text(samples::waypoint("w", false));
  EXPECT_NE(wp.find(R"("etaSeconds":null,"completedBy":null,"completedAt":null)"), std::string::npos) << wp;
  TacticalUnit u = samples::unit();
  u.rosterUnitId.clear();
  EXPECT_NE(wire::write_text(u).find(R"("rosterUnitId":"")"), std::string::npos);
  OperationRoute r = samples::route();
  r.wingId.reset();
  // Both kinds of empty side by side: unitId is a plain text and stays "", while the optional
  // wingId becomes null.
  EXPECT_NE(wire::write_text(r).find(R"("unitId":"","wingId":null,"kind")"), std::string::npos);
}

// This trip goes one way. NaN is written as null, and x is a required number that does not take
// null, so the stored unit is refused when read.
TEST(Golden, NonFiniteFloatsAreWrittenAsNullAndDoNotReadBack) {
  TacticalUnit u = samples::unit();
  u.x = std::numeric_limits<double>::quiet_NaN();
  const std::string text = wire::write_text(u);
  EXPECT_NE(text.find(R"("x":null)"), std::string::npos) << text;
  // An nlohmann::json built from NaN is still a number and merely prints as null, so is_null()
  // shows that the writer itself put a null there.
  EXPECT_TRUE(wire::write_value(u).at("x").is_null());
  const auto back = wire::read_text<TacticalUnit>(text);
  ASSERT_FALSE(back.has_value());
  EXPECT_EQ(back.error().message, "invalid type: null, expected f64");
}

// Sorting reaches into nested records, as the grant's keys show. The absent assignment appears as
// null instead of being dropped.
TEST(Golden, ValueOnlyRecordsSortTheirKeys) {
  TacticalAuthorityView view{"operator", std::nullopt, {"moveUnit"}, {{"a", "draw", "wing", "", "grant"}}, "warn"};
  EXPECT_EQ(wire::to_text(wire::write_value(view)),
            R"({"assignment":null,"capabilities":["moveUnit"],"enforcement":"warn","grants":[{"accountId":"a",)"
            R"("capability":"draw","mode":"grant","scopeKind":"wing","scopeRef":""}],"role":"operator"})");
  EXPECT_EQ(wire::to_text(wire::write_value(TacticalAuditEntry{42, "b", "denial", "draw", "a", "t", "", "c"})),
            R"({"action":"draw","actorId":"a","boardId":"b","createdAt":"c","detail":"","id":42,"kind":"denial",)"
            R"("targetId":"t"})");
  EXPECT_EQ(wire::to_text(wire::write_value(TacticalPing{"p", "b", 40.0, 1.5, "a", ""})),
            R"({"boardId":"b","byId":"a","id":"p","kind":"","x":40.0,"y":1.5})");
  // The two numbers are easy to swap: the 1 comes out as skippedCorrupt and the 7 as nextAfter.
  const TacticalEventPage page{{}, 1, 7, true};
  EXPECT_EQ(wire::to_text(wire::write_value(page)),
            R"({"events":[],"exhausted":true,"nextAfter":7,"skippedCorrupt":1})");
}

}  // namespace
