// The tactical methods' parameter records and the method table.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <wire/parse.hpp>

#include "castrel/registry.hpp"
#include "rpc/tactical/methods.hpp"

namespace {

using namespace tactical_rpc;

// Takes the parse result's value without a check, so each text passed in has to be well-formed
// JSON. The refusals tested below are about a record's shape, not about syntax.
nlohmann::json json_of(std::string_view text) { return wire::parse_json(text).value(); }

// Reduces a read to one string, either "ok" or the error's message, and drops the record itself.
// Readers of unrelated record types then share one signature and fit in a single table.
template <class R>
std::string outcome(std::string_view method, std::string_view text) {
  auto r = read_params<R>(method, json_of(text));
  return r ? std::string("ok") : r.error().message;
}

TEST(TacticalParams, FixedAnswersPerMethod) {
  // The reader is stored as a std::function because each row instantiates outcome with the record
  // type that belongs to its method.
  struct Case {
    std::string method;
    std::function<std::string(std::string_view, std::string_view)> read;
    std::string text;
    std::string expected;
  };
  // The answer is one fixed text per method, whatever was wrong. In moveNode's array form the
  // revision's place must be filled: four elements are refused, and a null in fifth place passes.
  // The object form may leave the key out. Null does not stand in for a field that has a plain
  // default, so auditLog refuses a null "after". In the last row 4294967296 is 2^32, one more than
  // 32 unsigned bits can hold.
  const Case cases[] = {
      {"castrel.tactical.moveNode", outcome<TacMoveParams>, R"(["b","u",1,2])", "invalid tactical moveNode params"},
      {"castrel.tactical.moveNode", outcome<TacMoveParams>, R"(["b","u",1,2,null])", "ok"},
      {"castrel.tactical.moveNode", outcome<TacMoveParams>, R"(["b","u",1,2,-1])", "invalid tactical moveNode params"},
      {"castrel.tactical.moveNode", outcome<TacMoveParams>, R"({"boardId":"b","id":"u","x":40,"y":-12.5})", "ok"},
      {"castrel.tactical.moveNode", outcome<TacMoveParams>,
       R"({"boardId":"b","id":"u","x":40,"y":1,"expectedRevision":7.0})", "invalid tactical moveNode params"},
      {"castrel.tactical.auditLog", outcome<TacAuditParams>, R"({"boardId":"b","after":null})",
       "invalid tactical auditLog params"},
      {"castrel.tactical.auditLog", outcome<TacAuditParams>, R"(["b"])", "invalid tactical auditLog params"},
      {"castrel.tactical.auditLog", outcome<TacAuditParams>, R"(["b",null,10])", "invalid tactical auditLog params"},
      {"castrel.tactical.createBoard", outcome<TacCreateBoardParams>, "{}",
       "invalid castrel.tactical.createBoard params"},
      {"castrel.tactical.createBoard", outcome<TacCreateBoardParams>, R"({"name":"n","boardId":5})", "ok"},
      {"castrel.tactical.snapshot", outcome<TacBoardParams>, "{}", "invalid tactical snapshot params"},
      {"castrel.tactical.resync", outcome<TacBoardParams>, "[]", "invalid tactical snapshot params"},
      {"castrel.tactical.undo", outcome<TacBoardParams>, "null", "invalid tactical undo params"},
      {"castrel.tactical.undo", outcome<TacBoardParams>, R"(["b","c"])", "invalid tactical undo params"},
      {"castrel.tactical.setPhase", outcome<TacSetPhaseParams>, R"({"boardId":"b","phase":{"enRoute":null}})", "ok"},
      {"castrel.tactical.setPhase", outcome<TacSetPhaseParams>, R"({"boardId":"b","phase":"EnRoute"})",
       "invalid tactical setPhase params"},
      {"castrel.tactical.setPhase", outcome<TacSetPhaseParams>, R"({"boardId":"b","phase":{"enRoute":{}}})",
       "invalid tactical setPhase params"},
      {"castrel.tactical.callout", outcome<TacCalloutParams>, R"({"boardId":"b","unitId":null,"text":"t"})",
       "invalid tactical callout params"},
      {"castrel.tactical.createZone", outcome<TacCreateZoneParams>,
       R"({"boardId":"b","label":"l","shape":"rect","areaType":"a","x":1,"y":2,"width":null})",
       "invalid tactical createZone params"},
      {"castrel.tactical.createZone", outcome<TacCreateZoneParams>,
       R"({"boardId":"b","label":"l","shape":"rect","areaType":"a","x":1,"y":2,"points":[[1,2]]})",
       "invalid tactical createZone params"},
      {"castrel.tactical.setBriefingLock", outcome<TacBriefingLockParams>, R"(["b",1])",
       "invalid tactical setBriefingLock params"},
      {"castrel.tactical.setCurrentRouteWaypoint", outcome<TacRouteCurrentParams>, R"({"boardId":"b","id":"r"})",
       "invalid tactical setCurrentRouteWaypoint params"},
      {"castrel.tactical.advanceRoute", outcome<TacAdvanceRouteParams>, R"({"boardId":"b","id":"r"})", "ok"},
      {"castrel.tactical.createRoute", outcome<TacCreateRouteParams>, R"(["b",null])",
       "invalid tactical createRoute params"},
      {"castrel.tactical.createRoute", outcome<TacCreateRouteParams>, R"({"boardId":"b","waypoints":[["w1",10.5]]})",
       "invalid tactical createRoute params"},
      {"castrel.tactical.startReadyCheck", outcome<TacStartReadyCheckParams>, R"({"boardId":"b","expiresMs":null})",
       "invalid tactical startReadyCheck params"},
      {"castrel.addSquadron", outcome<castrel::SquadronParams>, R"(["s","n",4294967296])",
       "invalid castrel.addSquadron params"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed method and text tell
  // which row it was, since many rows expect the same message.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.method, c.text), c.expected) << c.method << " " << c.text;
}

TEST(TacticalParams, DefaultsAndOptionalsRead) {
  // The array is read by position: 7 lands in the second field, and the null leaves the third one
  // empty.
  auto audit = read_params<TacAuditParams>("castrel.tactical.auditLog", json_of(R"(["b",7,null])"));
  ASSERT_TRUE(audit);
  EXPECT_EQ(*audit, (TacAuditParams{"b", 7, std::nullopt}));
  // The object form may omit both trailing fields, which become 0 and empty. The array form has no
  // such freedom: the table above refuses ["b"] for the same record.
  EXPECT_EQ(read_params<TacAuditParams>("castrel.tactical.auditLog", json_of(R"({"boardId":"b"})")).value(),
            (TacAuditParams{"b", 0, std::nullopt}));

  // The unknown key "other" is ignored and the empty waypoint list counts as present. The four
  // fields checked below are missing from the text, so their values are the record's defaults.
  auto route = read_params<TacUpdateRouteParams>(
      "castrel.tactical.updateRoute",
      json_of(R"({"boardId":"b","id":"r","kind":"k","status":"s","waypoints":[],"other":1})"));
  ASSERT_TRUE(route);
  EXPECT_EQ(route->priority, 3);
  EXPECT_EQ(route->color, "");
  EXPECT_EQ(route->style, "");
  EXPECT_EQ(route->visibility, "all");

  // Four elements are enough although mode and scopeRef are not among them. Unlike moveNode's
  // revision, these fields may be left off the end of an array.
  auto grant = read_params<TacSetGrantParams>("castrel.tactical.setGrant", json_of(R"(["b","a","draw","wing"])"));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->mode, "grant");
  EXPECT_FALSE(grant->scopeRef.has_value());

  // One list mixes both forms, the first waypoint as an array and the second as an object, so the
  // form is chosen for each nested value and not once for the whole text.
  auto created = read_params<TacCreateRouteParams>(
      "castrel.tactical.createRoute",
      json_of(R"({"boardId":"b","waypoints":[["w1",10.5,20],{"id":"w2","x":1,"y":2,"etaSeconds":90.5}]})"));
  ASSERT_TRUE(created);
  EXPECT_EQ(created->unitId, "");
  EXPECT_FALSE(created->wingId.has_value());
  EXPECT_EQ(created->kind, "movement");
  // Fatal on purpose, because the next checks index elements 0 and 1.
  ASSERT_EQ(created->waypoints.size(), 2u);
  // Only id, x and y were given, and the other seven fields show their defaults. One element
  // fewer, ["w1",10.5], is refused in the table above.
  EXPECT_EQ(created->waypoints[0], (tactical::Waypoint{"w1", 10.5, 20.0, "", "regular", "pending", "", std::nullopt,
                                                       std::nullopt, std::nullopt}));
  EXPECT_EQ(created->waypoints[1].etaSeconds, std::optional<double>(90.5));

  auto view = read_params<TacViewportParams>("castrel.tactical.setViewport", json_of(R"(["b",[10,-4.5,2]])"));
  ASSERT_TRUE(view);
  EXPECT_EQ(view->viewport, (tactical::Viewport{10.0, -4.5, 2.0}));
}

TEST(TacticalParams, ARepeatedKeyFailsWhereTheTextIsKept) {
  // Apart from the second boardId this text is acceptable, so the repeat is the only ground for
  // refusing it.
  const char* twice = R"({"boardId":"a","id":"r","kind":"k","status":"s","waypoints":[],"boardId":"b"})";
  // An nlohmann::json object holds one value per key, so a repeat can no longer be seen once the
  // text has become one. That is why this test goes through parse_buffered and not json_of.
  auto refused =
      read_params_buffered<TacUpdateRouteParams>("castrel.tactical.updateRoute", wire::parse_buffered(twice).value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 400);
  EXPECT_EQ(refused.error().message, "invalid tactical updateRoute params");
  // The control: the same text with boardId given once is read, which ties the refusal above to
  // the repeat.
  auto once = read_params_buffered<TacUpdateRouteParams>(
      "castrel.tactical.updateRoute",
      wire::parse_buffered(R"({"boardId":"a","id":"r","kind":"k","status":"s","waypoints":[]})").value());
  EXPECT_TRUE(once);
}

TEST(TacticalParams, ArrayFormLengthsNameTheRecord) {
  // Only the type of the tag matters; its value is never used. Calling wire::read_value directly
  // shows the reader's own message, which read_params replaces with the method's fixed answer.
  const auto message = [](auto tag, std::string_view text) {
    using R = decltype(tag);
    auto r = wire::read_value<R>(json_of(text));
    return r ? std::string("ok") : r.error().message;
  };
  // The length in the message need not be the number of elements given: one element comes in here
  // and 2 is reported.
  EXPECT_EQ(message(TacCreateCountdownParams{}, R"(["b"])"),
            "invalid length 2, expected struct TacCreateCountdownParams with 3 elements");
  EXPECT_EQ(message(TacUpdateZoneParams{}, R"(["b","z","l","rect","a",1])"),
            "invalid length 6, expected struct TacUpdateZoneParams with 13 elements");
  EXPECT_EQ(message(TacCountdownBoardParams{}, "[]"),
            "invalid length 0, expected struct TacCountdownBoardParams with 1 element");
  EXPECT_EQ(message(TacUpdateIncidentParams{}, R"(["b","i","l","s",1])"),
            "invalid length 5, expected struct TacUpdateIncidentParams with 10 elements");
  // Six of the ten elements suffice, while the five in the case above do not, so the last four may
  // be left off.
  EXPECT_EQ(message(TacUpdateIncidentParams{}, R"(["b","i","l","s",1,"open"])"), "ok");
  // A failure inside a nested value names the inner record, Viewport, and not the parameter record
  // around it.
  EXPECT_EQ(message(TacViewportParams{}, R"(["b",[1,2]])"),
            "invalid length 2, expected struct Viewport with 3 elements");
  EXPECT_EQ(message(TacViewportParams{}, R"(["b","v"])"), "invalid type: string \"v\", expected struct Viewport");
}

TEST(MethodTable, EveryMethodOnceWithItsRecordKeysAndAnswer) {
  const auto all = method_params();
  EXPECT_EQ(all.size(), 94u);
  std::set<std::string_view> methods;
  std::set<std::string_view> records;
  // Method names must be unique, hence the check on insert's result. Records may repeat and are
  // only collected: 94 methods share 64 of them.
  for (const auto& m : all) {
    EXPECT_TRUE(methods.insert(m.method).second) << m.method;
    records.insert(m.record);
    // Addresses are compared, so the lookup has to return the table's own entry, and
    // method_params() has to give a view of that table and not a copy.
    EXPECT_EQ(find_method_params(m.method), &m);
    EXPECT_FALSE(m.keys.empty()) << m.method;
    // rfind with position 0 can only match at the start, which makes it a prefix test. These
    // methods answer with their full name, as in "invalid castrel.addSquadron params"; the others
    // use the short tactical wording.
    const bool full_name = m.method == "castrel.tactical.createBoard" || m.method.rfind("castrel.add", 0) == 0;
    // The one method whose answer names another: resync reports itself as snapshot, so its text
    // cannot be derived from its own name.
    if (m.method == "castrel.tactical.resync") {
      EXPECT_EQ(m.invalid, "invalid tactical snapshot params");
    } else {
      EXPECT_EQ(m.invalid, wire::params_error_message(
                               m.method, full_name ? wire::ParamsWording::standard : wire::ParamsWording::tactical));
    }
  }
  EXPECT_EQ(records.size(), 64u);
  EXPECT_EQ(find_method_params("castrel.tactical.nothing"), nullptr);

  const MethodParams* move = find_method_params("castrel.tactical.moveNode");
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->record, "TacMoveParams");
  // The order counts as well as the names, because param_value uses a key's place in this list as
  // its index into an array.
  EXPECT_EQ(std::vector<std::string_view>(move->keys.begin(), move->keys.end()),
            (std::vector<std::string_view>{"boardId", "id", "x", "y", "expectedRevision"}));
  EXPECT_EQ(find_method_params("castrel.tactical.removeZone")->record, "TacEntityParams");
  EXPECT_EQ(find_method_params("castrel.tactical.clearCountdown")->record, "TacClearCountdownParams");
  // A shared layout still gives each method its own record.
  static_assert(!std::is_same_v<TacBoardParams, TacCountdownBoardParams>);
  EXPECT_EQ(find_method_params("castrel.tactical.pauseCountdown")->record, "TacCountdownBoardParams");
  EXPECT_EQ(find_method_params("castrel.tactical.createWingStroke")->record, "TacWorkingCreateParams");
  EXPECT_EQ(find_method_params("castrel.tactical.startCountdown")->record, "TacStartCountdownParams");
  // The error text carries the record's name, so methods that shared one type for the sake of its
  // layout would report the wrong record.
  EXPECT_EQ(wire::read_value<TacReadyCheckBoardParams>(json_of("[]")).error().message,
            "invalid length 0, expected struct TacReadyCheckBoardParams with 1 element");
}

TEST(MethodTable, ParamValueFindsAKeyInEitherForm) {
  const MethodParams& move = *find_method_params("castrel.tactical.moveNode");
  // Four elements are too few for read_params, yet param_value still looks keys up in them: it
  // finds values and does not validate.
  const auto array = json_of(R"(["b1","u",1,2])");
  const auto object = json_of(R"({"id":"u","boardId":"b1"})");
  ASSERT_NE(param_value(move, array, "boardId"), nullptr);
  EXPECT_EQ(*param_value(move, array, "boardId"), "b1");
  // "y" is the fourth key, so it is read from index 3, which holds 2.
  EXPECT_EQ(*param_value(move, array, "y"), 2);
  // The key is known, but its index 4 lies past the end of the four elements. That gives null, the
  // same answer as for the unknown key below.
  EXPECT_EQ(param_value(move, array, "expectedRevision"), nullptr);
  EXPECT_EQ(param_value(move, array, "nope"), nullptr);
  EXPECT_EQ(*param_value(move, object, "boardId"), "b1");
  EXPECT_EQ(param_value(move, object, "x"), nullptr);
  // A bare number has neither positions nor keys, and the answer is again null.
  EXPECT_EQ(param_value(move, json_of("5"), "boardId"), nullptr);
}

}  // namespace
