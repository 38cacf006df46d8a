// How stored tactical texts read back: array lengths and surplus values on
// each path, presence rules, change-record errors and event positions.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "samples.hpp"
#include "tactical/json.hpp"

namespace {

using namespace tactical;

// The same text can fail with different words depending on the route it takes. `text` reads
// straight from the characters, `buffered` and `value` first parse into a tree and then read the
// record out of it.
enum class Path { text, buffered, value };

// Reduces a read to one comparable string: "ok", or the error's message without its position. A
// failure while building the tree gets the prefix "syntax: ", so a table can tell it from a
// failure while reading the record; `{1:null}` as a phase gives "key must be a string" on the text
// path and "syntax: key must be a string" on the buffered one.
template <class T>
std::string read_message(Path path, const std::string& text) {
  // Starts out holding a default-constructed T, so T needs a default constructor. It also means a
  // new Path without a case below would come out as "ok".
  std::expected<T, wire::Error> r;
  switch (path) {
    case Path::text:
      r = wire::read_text<T>(text);
      break;
    case Path::buffered: {
      auto b = wire::parse_buffered(text);
      if (!b) return "syntax: " + b.error().message;
      // The tree is handed over here and must not be used afterwards; the same goes for the value
      // path below.
      r = wire::read_buffered<T>(std::move(*b));
      break;
    }
    case Path::value: {
      auto v = wire::parse_json(text);
      if (!v) return "syntax: " + v.error().message;
      r = wire::read_value<T>(std::move(*v));
      break;
    }
  }
  return r ? std::string("ok") : r.error().message;
}

// The record's stored text as its array form, cut to n values (or padded with
// copies of the last value past its end).
template <class T>
std::string array_text(const T& sample, std::size_t n) {
  // Array reading goes by position, so the values have to stay in the order in which the writer
  // put the keys. The ordered array below keeps the sequence that items() yields.
  auto obj = wire::parse_buffered(wire::write_text(sample));
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (auto& [k, v] : obj->items()) arr.push_back(v);
  while (arr.size() < n) arr.push_back(arr.back());
  // The loop above leaves at least n values, so this resize can only cut. With n = 3 the unit's 11
  // values shrink to the first three; with n = 8 the order's 7 values have already gained one copy
  // of the last. The JSON class has no resize of its own, hence the reference to the underlying
  // array.
  arr.get_ref<nlohmann::ordered_json::array_t&>().resize(n);
  return wire::to_text(arr);
}

// One row of the length table. The std::function hides the record type, which lets a single array
// hold rows for many different records.
struct LengthCase {
  const char* name;
  std::function<std::string(Path, std::size_t)> read;
  std::size_t n;
  std::string expected;  // "ok" or the message on the text and buffered paths
};

// Binds a sample to its record type T, deduced from the argument. The closure keeps its own copy,
// because the samples passed in are temporaries that are gone by the time a row runs.
template <class T>
std::function<std::string(Path, std::size_t)> reader(T sample) {
  return [sample](Path p, std::size_t n) { return read_message<T>(p, array_text(sample, n)); };
}

// The position reported is that of the first absent value without a default, which can lie beyond
// the array's end. A unit cut to 3 values reports 5, as positions 3 and 4 fall back to defaults; a
// board cut to 17 reports 17, as that last value is required.
TEST(ArrayForm, ShortArraysNameTheFirstMissingRequiredPosition) {
  // `count` is the record's full number of fields, defaulted ones included: short_of("Waypoint",
  // 2, 10) gives "invalid length 2, expected struct Waypoint with 10 elements".
  const auto short_of = [](const char* record, std::size_t pos, std::size_t count) {
    return "invalid length " + std::to_string(pos) + ", expected struct " + record + " with " + std::to_string(count) +
           " elements";
  };
  // Where a record ends in defaulted fields, two rows enclose the shortest array that still reads:
  // a waypoint fails with 2 values and passes with 3, a snapshot fails with 11 and passes with 12.
  // A field added to a record, or one that gains or loses a default, shifts these numbers.
  const LengthCase cases[] = {
      {"unit", reader(samples::unit()), 3, short_of("TacticalUnit", 5, 11)},
      {"unit", reader(samples::unit()), 11, "ok"},
      {"objective", reader(samples::objective()), 5, short_of("TacticalObjective", 10, 13)},
      {"incident", reader(samples::incident()), 8, short_of("IncidentItem", 11, 15)},
      {"assignment", reader(samples::assignment()), 4, short_of("TacticalAssignment", 6, 9)},
      {"route", reader(samples::route()), 8, short_of("OperationRoute", 12, 15)},
      {"zone", reader(samples::zone()), 10, short_of("TacticalZone", 12, 15)},
      {"board", reader(samples::board()), 5, short_of("TacticalBoard", 15, 18)},
      {"board", reader(samples::board()), 17, short_of("TacticalBoard", 17, 18)},
      {"graphic", reader(samples::graphic()), 4, short_of("TacticalGraphic", 7, 10)},
      {"waypoint", reader(samples::waypoint("w", true)), 2, short_of("Waypoint", 2, 10)},
      {"waypoint", reader(samples::waypoint("w", true)), 3, "ok"},
      {"snapshot", reader(samples::snapshot()), 11, short_of("TacticalSnapshot", 11, 18)},
      {"snapshot", reader(samples::snapshot()), 12, "ok"},
      {"countdown", reader(samples::countdown()), 7, short_of("CountdownState", 7, 8)},
      {"ready check", reader(samples::ready_check()), 8, short_of("ReadyCheckState", 8, 9)},
      {"event", reader(TacticalEvent{"tactical", "b", 1, "t", samples::every_change()[13]}), 4,
       short_of("TacticalEvent", 4, 5)},
      {"roster entry", reader(ReadyRosterEntry{"u", "owner"}), 1,
       "invalid length 1, expected struct ReadyRosterEntry with 2 elements"},
  };
  // The value path is left out, since `expected` holds the wording of the other two. EXPECT rather
  // than ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(Path::text, c.n), c.expected) << c.name << " " << c.n << " (text)";
    EXPECT_EQ(c.read(Path::buffered, c.n), c.expected) << c.name << " " << c.n << " (buffered)";
  }
}

// The snapshot has 18 fields, so an array of 12 leaves the last six lists to their defaults, and
// those are the six checked for being empty. Strokes are compared with the sample to show that
// values inside the cut survive.
TEST(ArrayForm, ShortSnapshotAndWaypointTakeTheirDefaults) {
  auto snap = wire::read_text<TacticalSnapshot>(array_text(samples::snapshot(), 12));
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->strokes, samples::snapshot().strokes);
  EXPECT_TRUE(snap->routes.empty() && snap->assignments.empty() && snap->readyResponses.empty() &&
              snap->incidents.empty() && snap->countdowns.empty() && snap->graphics.empty());
  // Three values are the least a waypoint accepts. The integer 20 reads as the double 20.0, and
  // the comparison of the whole record pins the defaults of the other seven fields.
  auto wp = wire::read_text<Waypoint>(R"(["w1",10.5,20])");
  ASSERT_TRUE(wp.has_value());
  EXPECT_EQ(*wp, (Waypoint{"w1", 10.5, 20.0, "", "regular", "pending", "", std::nullopt, std::nullopt, std::nullopt}));
}

// Each path words this fault in its own way, so the messages are spelled out one by one. The text
// path finds another value where the array should close, while the other two have the whole array
// at hand and can name its length.
TEST(ArrayForm, OneSurplusValueFailsOnEveryPath) {
  // An order has 7 fields, so asking for 8 repeats its last value. The extra value is well formed
  // in itself, which leaves the count as the fault.
  const std::string order = array_text(samples::order(), 8);
  EXPECT_EQ(read_message<TacticalOrder>(Path::text, order), "trailing characters");
  EXPECT_EQ(read_message<TacticalOrder>(Path::buffered, order), "invalid length 8, expected 7 elements in sequence");
  EXPECT_EQ(read_message<TacticalOrder>(Path::value, order), "invalid length 8, expected fewer elements in array");
  const std::string wp = R"(["w",1,2,"","regular","pending","",null,null,null,"extra"])";
  EXPECT_EQ(read_message<Waypoint>(Path::text, wp), "trailing characters");
  EXPECT_EQ(read_message<Waypoint>(Path::buffered, wp), "invalid length 11, expected 10 elements in sequence");
}

// The eight unit fields that have no default, without braces so that more keys can follow. The
// three left out are role, status and rosterUnitId.
constexpr const char* kUnitBase =
    R"("id":"u","boardId":"b","callsign":"c","x":1,"y":2,"createdAt":"t","updatedAt":"t","revision":1)";

// `extra` is either empty or starts with a comma. Its keys come after the base ones, so naming a
// base key again, such as x, makes a repeat.
std::string unit_with(const std::string& extra) { return "{" + std::string(kUnitBase) + extra + "}"; }

TEST(Presence, NullIsAValueAbsenceTakesTheDefault) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // A repeated key is refused before its second value is looked at: x given again as "3" reports
  // the duplicate, not the wrong type. Key names match by exact case, so "Role" counts as unknown
  // and its nested value is skipped. Faults in values surface in input order, but absent fields
  // are looked for afterwards in declared order, which is why `id` is named although callsign and
  // x are absent too.
  const Case cases[] = {
      {"role null", unit_with(R"(,"role":null)"), "invalid type: null, expected a string"},
      {"status null", unit_with(R"(,"status":null)"), "invalid type: null, expected a string"},
      {"repeated defaulted key", unit_with(R"(,"status":"a","status":"a")"), "duplicate field `status`"},
      {"unknown keys skipped", unit_with(R"(,"roster_unit_id":"x","Role":[1,{"a":[]}],"note":null)"), "ok"},
      {"x given twice, the second as text", unit_with(R"(,"x":"3")"), "duplicate field `x`"},
      {"first fault in input order", R"({"revision":"1","x":null})", "invalid type: string \"1\", expected u64"},
      {"missing in declared order", R"({"revision":1,"y":1,"boardId":"b"})", "missing field `id`"},
  };
  // The value path has no part here: an nlohmann::json object holds one entry per key, so it could
  // not show the reader a repeated one.
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<TacticalUnit>(Path::text, c.text), c.expected) << c.name << " (text)";
    EXPECT_EQ(read_message<TacticalUnit>(Path::buffered, c.text), c.expected) << c.name << " (buffered)";
  }
  auto u = wire::read_text<TacticalUnit>(unit_with(""));
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->role, "member");
  EXPECT_EQ(u->status, "ready");
  EXPECT_EQ(u->rosterUnitId, "");
  EXPECT_EQ(u->x, 1.0);
}

// For an optional text, null and an absent key both give no value, while "" is a value of its own.
// A repeat is refused even when the first value was null, so whether the optional is filled cannot
// serve as the sign that its key was seen.
TEST(Presence, OptionalTextsTakeNullAsNone) {
  // The seven required fields; wingId and teamRef, the other two of the nine, are the optional
  // ones under test.
  const std::string base =
      R"("id":"a","boardId":"b","accountId":"c","assignment":"p","createdAt":"t","updatedAt":"t","revision":1)";
  auto a = wire::read_text<TacticalAssignment>("{" + base + R"(,"wingId":null})");
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->wingId.has_value());
  EXPECT_FALSE(a->teamRef.has_value());
  auto empty = wire::read_text<TacticalAssignment>("{" + base + R"(,"wingId":""})");
  ASSERT_TRUE(empty.has_value());
  // Compared as an optional, so that an empty text cannot pass for an absent one.
  EXPECT_EQ(empty->wingId, std::optional<std::string>(""));
  EXPECT_EQ(read_message<TacticalAssignment>(Path::text, "{" + base + R"(,"wingId":null,"wingId":"w"})"),
            "duplicate field `wingId`");
  EXPECT_EQ(read_message<TacticalAssignment>(Path::text, "{" + base + R"(,"teamRef":7})"),
            "invalid type: integer `7`, expected a string");
}

TEST(Presence, BoardDefaultsAndNestedFailures) {
  // Five keys are enough for a board. All the others, the nested countdown and ready check among
  // them, come from defaults.
  const std::string base = R"("id":"b","name":"n","createdAt":"t","updatedAt":"t","revision":0)";
  auto b = wire::read_text<TacticalBoard>("{" + base + "}");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->status, "planning");
  EXPECT_EQ(b->phase, MissionPhase::planning);
  EXPECT_EQ(b->countdown, default_countdown());
  EXPECT_EQ(b->readyCheck, default_ready_check());
  EXPECT_FALSE(b->locked);
  struct Case {
    std::string extra;
    std::string text_msg;
    // "=" means that the buffered path gives the same message as text_msg; the loop below resolves
    // it.
    std::string buffered_msg;
  };
  // A nested record fails with its own message and no mention of the board: the missing `id`
  // belongs to the ready check, as the base already gives the board one. A phase may be a plain
  // name or a map with one entry whose value is null. For other shapes the text path says just
  // "expected value", while the buffered path describes what it found.
  const Case cases[] = {
      {R"("countdown":null)", "invalid type: null, expected struct CountdownState", "="},
      {R"("readyCheck":{})", "missing field `id`", "="},
      {R"("locked":1)", "invalid type: integer `1`, expected a boolean", "="},
      {R"("phase":"FormingUp")",
       "unknown variant `FormingUp`, expected one of `planning`, `briefing`, `formingUp`, `enRoute`, `objective`, "
       "`extraction`, `debrief`",
       "="},
      {R"("phase":{"debrief":null})", "ok", "ok"},
      // The buffered path also takes an empty map as the unit; text does not.
      {R"("phase":{"debrief":{}})", "invalid type: map, expected unit", "ok"},
      {R"("phase":2)", "expected value", "invalid type: integer `2`, expected string or map"},
      {R"("phase":{})", "expected value", "invalid value: map, expected map with a single key"},
      {R"("phase":{"debrief":null,"planning":null})", "expected value",
       "invalid value: map, expected map with a single key"},
      {R"("phase":{1:null})", "key must be a string", "syntax: key must be a string"},
      {R"("phase":null)", "expected value", "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) {
    const std::string text = "{" + base + "," + c.extra + "}";
    EXPECT_EQ(read_message<TacticalBoard>(Path::text, text), c.text_msg) << c.extra;
    EXPECT_EQ(read_message<TacticalBoard>(Path::buffered, text), c.buffered_msg == "=" ? c.text_msg : c.buffered_msg)
        << c.extra;
  }
}

// The tags in the order the unknown-variant message lists them. The message is compared whole, so
// a tag added, renamed or moved has to change here as well.
const std::string kAllTags =
    "`upsertUnit`, `upsertObjective`, `upsertIncident`, `upsertConnection`, `upsertWing`, `upsertZone`, "
    "`upsertOrder`, `upsertAlert`, `upsertStroke`, `upsertGraphic`, `upsertRoute`, `upsertAssignment`, "
    "`upsertBoard`, `setPhase`, `objectiveStatusChanged`, `objectiveAssignmentChanged`, `incidentStatusChanged`, "
    "`incidentAssignmentChanged`, `countdownStarted`, `countdownPaused`, `countdownResumed`, `countdownCancelled`, "
    "`countdownCompleted`, `readyCheckStarted`, `readyCheckResponded`, `readyCheckClosed`, `briefingLockSet`, "
    "`annotationArchiveSet`, `moveNode`, `removeEntity`";

// A change is stored either as an object with a "type" key or as an array that starts with the
// tag. Both forms are refused with the same words on the two paths.
TEST(ChangeRecord, RefusalsOnTheTextAndBufferedPaths) {
  const std::string unit = wire::write_text(samples::unit());
  const std::string board = wire::write_text(samples::board());
  struct Case {
    std::string text;
    std::string expected;
  };
  // Lengths in the array form do not count the tag: setPhase with four values after it reports
  // length 4 against 3. upsertBoard carries the board as its single value, hence "1 element". In
  // the object form a wrongly typed actorId is reported before the absent unit, because absent
  // fields are looked for only once the input has been read.
  const Case cases[] = {
      {R"({"type":"UpsertUnit"})", "unknown variant `UpsertUnit`, expected one of " + kAllTags},
      {R"({"type":"removeEntity","id":"x","type":"removeEntity"})", "duplicate field `type`"},
      {R"({"type":"setPhase","type":5})", "duplicate field `type`"},
      {"[]", "missing field `type`"},
      {"{}", "missing field `type`"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier"},
      {"null", "invalid type: null, expected internally tagged enum TacticalOp"},
      {R"(["setPhase","planning","briefing","u1","x"])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["setPhase","planning","briefing"])",
       "invalid length 2, expected struct variant TacticalOp::SetPhase with 3 elements"},
      {R"(["upsertUnit"])", "invalid length 0, expected struct variant TacticalOp::UpsertUnit with 2 elements"},
      {R"(["upsertBoard",)" + board + R"(,"a"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["moveNode","u",1,2])", "invalid length 3, expected struct variant TacticalOp::MoveNode with 5 elements"},
      {R"({"type":"upsertUnit","unit":)" + unit + R"(,"unit":5})", "duplicate field `unit`"},
      {R"({"type":"upsertUnit","actorId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"setPhase","fromPhase":"planning","toPhase":"briefing"})", "missing field `actorId`"},
      {R"({"type":"setPhase","fromPhase":null,"toPhase":"briefing","actorId":"a"})",
       "invalid type: null, expected string or map"},
      {R"({"type":"moveNode","id":"u","x":1,"y":2,"revision":3.0})",
       "invalid type: floating point `3.0`, expected u64"},
      {R"({"type":"countdownStarted","countdown":null,"actorId":"a"})",
       "invalid type: null, expected struct CountdownState"},
      {R"({"type":"briefingLockSet","locked":1,"lockedBy":"a","lockedAt":"t","actorId":"a"})",
       "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<TacticalOp>(Path::text, c.text), c.expected) << c.text << " (text)";
    EXPECT_EQ(read_message<TacticalOp>(Path::buffered, c.text), c.expected) << c.text << " (buffered)";
  }
}

TEST(ChangeRecord, ExtraKeysAndOptionalActorsRead) {
  const std::string board = wire::write_text(samples::board());
  // The tag may come last. An upsertBoard change has no actor, so its actorId is an unknown key
  // and the number 7 there does no harm.
  auto ub = wire::read_text<TacticalOp>(R"({"actorId":7,"board":)" + board + R"(,"type":"upsertBoard"})");
  ASSERT_TRUE(ub.has_value()) << ub.error().text();
  EXPECT_EQ(*ub, TacticalOp(op::UpsertBoard{samples::board()}));
  auto re = wire::read_text<TacticalOp>(R"({"type":"removeEntity","kind":"unit","id":"u1"})");
  ASSERT_TRUE(re.has_value());
  EXPECT_EQ(*re, TacticalOp(op::RemoveEntity{"u1", std::nullopt}));
  // Two values follow the tag although the change has three fields; the last one, a text, falls
  // back to "".
  auto cd =
      wire::read_text<TacticalOp>(R"(["countdownCompleted",)" + wire::write_text(samples::countdown()) + R"(,"a"])");
  ASSERT_TRUE(cd.has_value());
  EXPECT_EQ(*cd, TacticalOp(op::CountdownCompleted{samples::countdown(), "a", ""}));
  // Null at the actor's position reads as no actor, just like leaving the value out.
  auto mv = wire::read_text<TacticalOp>(R"(["moveNode","u",1,2,7,null])");
  ASSERT_TRUE(mv.has_value());
  EXPECT_EQ(*mv, TacticalOp(op::MoveNode{"u", 1.0, 2.0, 7, std::nullopt}));
  // The five countdown changes are told apart by their tag alone.
  auto paused =
      wire::read_text<TacticalOp>(R"(["countdownPaused",)" + wire::write_text(samples::countdown()) + R"(,"a"])");
  ASSERT_TRUE(paused.has_value());
  EXPECT_TRUE(std::holds_alternative<op::CountdownPaused>(*paused));
  // The empty array is taken as the array form of the countdown itself, so the lengths 0 and 8 are
  // those of CountdownState, not of the change.
  EXPECT_EQ(read_message<TacticalOp>(Path::text, R"({"type":"countdownPaused","actorId":"a","countdown":[]})"),
            "invalid length 0, expected struct CountdownState with 8 elements");
  EXPECT_EQ(read_message<TacticalOp>(Path::text, R"({"type":"countdownPaused"})"), "missing field `countdown`");
  EXPECT_EQ(read_message<TacticalOp>(Path::text, R"({"type":"countdownPaused","countdown":5})"),
            "invalid type: integer `5`, expected struct CountdownState");
  EXPECT_EQ(read_message<TacticalOp>(Path::text, R"(["countdownPaused"])"),
            "invalid length 0, expected struct variant TacticalOp::CountdownPaused with 3 elements");
}

TEST(StoredEvent, ErrorsInsideTheChangeSitJustPastIt) {
  // Column 78 is the closing brace of the inner change, in a text of 79 characters. The fault is
  // known only once that object has ended, so the position marks its end and not the place where
  // the unit would have stood.
  const std::string text = R"({"stream":"tactical","boardId":"b","seq":2,"at":"t","op":{"type":"upsertUnit"}})";
  auto e = read_tactical_event_json(text);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "missing field `unit` at line 1 column 78");
  // The same change read from a buffered value carries no position.
  auto b = wire::parse_buffered(R"({"type":"upsertUnit"})");
  auto op = wire::read_buffered<TacticalOp>(std::move(*b));
  ASSERT_FALSE(op.has_value());
  EXPECT_EQ(op.error().text(), "missing field `unit`");
}

// An unknown key beside the change is skipped at a depth of 200, but the same value inside the
// change hits the recursion limit, even though its key is ignored there too.
TEST(StoredEvent, NestingCountsOnlyInsideReadValues) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Left without its closing brace so that a further key can be added; the "}}" in both texts
  // closes the change and then the event.
  const std::string change = R"({"type":"removeEntity","id":"u")";
  auto skipped = read_tactical_event_json(R"({"stream":"tactical","note":)" + deep +
                                          R"(,"boardId":"b","seq":1,"at":"t","op":)" + change + "}}");
  ASSERT_TRUE(skipped.has_value()) << skipped.error().text();
  auto inside = read_tactical_event_json(R"({"stream":"tactical","boardId":"b","seq":1,"at":"t","op":)" + change +
                                         R"(,"note":)" + deep + "}}");
  ASSERT_FALSE(inside.has_value());
  EXPECT_EQ(inside.error().message, "recursion limit exceeded");
}

TEST(StoredEvent, WholeTextRules) {
  const TacticalEvent event{"tactical", "b", 3, "t", samples::every_change()[0]};
  const std::string text = write_tactical_event_json(event);
  // An expected equals a plain event only if it holds a value and that value matches, so a failed
  // read fails this check as well.
  EXPECT_EQ(read_tactical_event_json(text + "\n  "), event);
  EXPECT_EQ(read_tactical_event_json(text + " x").error().message, "trailing characters");
  EXPECT_EQ(read_tactical_event_json("").error().text(), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(read_tactical_event_json("null").error().message, "invalid type: null, expected struct TacticalEvent");
  // seq stands before op in the input, so its negative number is reported and the null change is
  // never reached.
  EXPECT_EQ(
      read_tactical_event_json(R"({"stream":"tactical","boardId":"b","seq":-1,"at":"t","op":null})").error().message,
      "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(read_waypoint_list_json("[] x").error().message, "trailing characters");
  EXPECT_EQ(read_waypoint_list_json(" [ ] \n").value(), std::vector<Waypoint>{});
  EXPECT_EQ(read_number_list_json("[1,2.5,-3]").value(), (std::vector<double>{1.0, 2.5, -3.0}));
  EXPECT_EQ(read_text_list_json(R"(["a",5])").error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_ready_check_state_json("null").error().message, "invalid type: null, expected struct ReadyCheckState");
  EXPECT_EQ(read_countdown_state_json(write_countdown_state_json(samples::countdown()) + "{}").error().message,
            "trailing characters");
}

TEST(StoredSnapshot, OneBadElementSpoilsTheWhole) {
  TacticalSnapshot s = samples::snapshot();
  std::string text = write_tactical_snapshot_json(s);
  // The untouched text must read back first; otherwise the failure below could not be put down to
  // the changed number.
  ASSERT_EQ(read_tactical_snapshot_json(text), s);
  // An objective whose priority no longer fits.
  const auto at = text.find(R"("priority":255)");
  ASSERT_NE(at, std::string::npos);
  // 14 is the length of `"priority":255`: ten characters for the quoted key, one for the colon and
  // three digits. 300 is above 255, the largest u8, and this one field makes the whole snapshot
  // fail instead of dropping the objective.
  text.replace(at, 14, R"("priority":300)");
  EXPECT_EQ(read_tactical_snapshot_json(text).error().message, "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read_tactical_snapshot_json(R"({"boardId":"b"})").error().message, "missing field `seq`");
  EXPECT_EQ(read_tactical_snapshot_json("{}").error().message, "missing field `boardId`");
}

}  // namespace
