// The manifest gate: every check in its order, at its boundaries, with its
// exact message; the first failure is the one reported.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <automation/store.hpp>

#include "packs/manifest.hpp"
#include "packs/validate.hpp"

namespace {

using packs::PackManifest;

// A small valid pack: one qualification.
PackManifest base() {
  // Every case starts from this pack, so it must pass on its own: the one qualification already
  // satisfies the minimum of one object. Later cases edit qualifications[0], so it has to stay
  // first.
  PackManifest m;
  m.schema = "quorvane.pack/1";
  m.id = "core-pack";
  m.name = "Core";
  m.version = "1.2.0";
  m.publisher.name = "Wing Ops";
  m.contents.qualifications.push_back({"Pilot", "flight", ""});
  return m;
}

// Only the name is set. The other fields keep their defaults, and the "an operation alone" case
// shows that those defaults pass the gate.
packs::PackOperation operation(std::string name) {
  packs::PackOperation op;
  op.name = std::move(name);
  return op;
}

// An empty parent means the unit has none and no lookup takes place; "wing" is one of the accepted
// kinds.
packs::PackUnit unit(std::string name, std::string parent = {}) { return {std::move(name), "wing", std::move(parent), ""}; }

// The values are positional, so they depend on the field order of PackRoomTemplate. All are
// strings, which means a reordered field would still compile and only show up as a wrong verdict.
packs::PackRoomTemplate room(std::string name) {
  return {std::move(name), "unit", "voice", "all", "", "live", "keep", "", ""};
}

// The step count is the value under test. track(0) gives an empty list and track(2) gives steps s0
// and s1, each valid by itself, so a refusal comes from the count or from what a case changes
// afterwards.
packs::PackTrack track(std::size_t steps) {
  packs::PackTrack t;
  t.name = "Basic";
  for (std::size_t i = 0; i < steps; ++i) t.steps.push_back({"s" + std::to_string(i), "Step", "event", "", false});
  return t;
}

// The smallest rule the gate accepts. The definition's schema and quota are left unset, and the
// last part of RefusedRuleDefinitionKeepsAutomationsError depends on that.
packs::PackAutomation rule() {
  packs::PackAutomation a;
  a.name = "Notify";
  a.definition.trigger = "operationStatus";
  a.definition.actions.push_back({"notifyRole", "manageOperations", {}, "", "", 0, false});
  return a;
}

// Flattens the result to one string so that a table row can state success or the exact failure.
// Error texts start with a category such as "invalid: ", so none of the expected ones can be
// mistaken for "ok".
std::string verdict(const std::string& text) {
  auto v = packs::validate_manifest(text);
  if (v) return "ok";
  return v.error().text();
}

struct Case {
  const char* what;
  // The table's generic lambdas take auto&; this signature is what fixes that parameter to
  // PackManifest.
  std::function<void(PackManifest&)> change;
  std::string expected;  // "ok" or the error's text()
};

// The prefix belongs to the error's text(), not to its message field. Tests that look at
// error().message therefore compare without it.
std::string invalid(std::string m) { return "invalid: " + std::move(m); }

// Each case is written to JSON and read back before it is checked, so an "ok" also depends on the
// writer and reader agreeing. EXPECT lets the remaining cases run after a failure, and the label
// tells which one failed.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A fresh pack per case keeps one case's change from leaking into the next.
    PackManifest m = base();
    c.change(m);
    EXPECT_EQ(verdict(packs::write_manifest_json(m)), c.expected) << c.what;
  }
}

TEST(PackValidation, SizeComesBeforeAnyReading) {
  std::string at_limit = packs::write_manifest_json(base());
  // JSON allows whitespace after the value, so padding reaches the exact limit without changing
  // the content. The base pack must be shorter than the limit, or the unsigned subtraction would
  // wrap.
  at_limit.append(packs::kMaxManifestBytes - at_limit.size(), ' ');
  // Pins the constant to the number that is spelled out in the message: 512 * 1024 = 524288.
  ASSERT_EQ(at_limit.size(), 524288u);
  EXPECT_EQ(verdict(at_limit), "ok");
  EXPECT_EQ(verdict(at_limit + " "), invalid("pack exceeds 524288 bytes"));
  // This text is not JSON at all. Getting the size message instead of "manifest rejected" is what
  // proves that the size is checked before parsing.
  EXPECT_EQ(verdict(std::string(524289, 'x')), invalid("pack exceeds 524288 bytes"));
}

TEST(PackValidation, ReadingFailuresAreRejectedWithTheirPosition) {
  // rfind with position 0 matches only at the start and returns 0 when the text begins with the
  // prefix. The rest of the field list is left open, so it is not pinned here.
  EXPECT_EQ(verdict(R"({"schema":"quorvane.pack/1","signature":"x"})").rfind(
                invalid("manifest rejected: unknown field `signature`, expected one of `schema`, "),
                0),
            0u);
  // Column 14 is the closing quote of the second "id": the first member ends at column 9, the
  // comma is column 10 and the repeated key spans 11 to 14.
  EXPECT_EQ(verdict("{\"id\":\"a\",\"id\":\"b\"}"), invalid("manifest rejected: duplicate field `id` at line 1 column 14"));
  // The text has eight characters, so the column is that of the last one read.
  EXPECT_EQ(verdict("{\"name\":"), invalid("manifest rejected: EOF while parsing a value at line 1 column 8"));
  // Records do not nest into themselves, so a deep value meets a field that
  // wants something else long before the nesting limit.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  // The error points at column 1 of 256 brackets, so the depth plays no part in the refusal.
  EXPECT_EQ(verdict(deep), invalid("manifest rejected: invalid type: sequence, expected a string at line 1 column 1"));
}

TEST(PackValidation, EnvelopeChecksInOrder) {
  // Rows follow the order of the checks: schema, id, required names, version format, description,
  // object count. A blank version gets the "required" message, because that check runs before the
  // format check, while " 1.2" is not blank and fails on format.
  run({
      {"valid", [](auto&) {}, "ok"},
      {"other schema", [](auto& m) { m.schema = "quorvane.pack/2"; }, invalid("schema must be quorvane.pack/1")},
      {"schema upper case", [](auto& m) { m.schema = "QUORVANE.PACK/1"; }, invalid("schema must be quorvane.pack/1")},
      {"id of one", [](auto& m) { m.id = "a"; }, "ok"},
      {"id of 64", [](auto& m) { m.id = std::string(64, 'a'); }, "ok"},
      {"id of 65", [](auto& m) { m.id = std::string(65, 'a'); }, invalid("id must be a lowercase slug ([a-z0-9-], ≤64)")},
      {"id Bad_Id", [](auto& m) { m.id = "Bad_Id"; }, invalid("id must be a lowercase slug ([a-z0-9-], ≤64)")},
      {"id with a dot", [](auto& m) { m.id = "a.b"; }, invalid("id must be a lowercase slug ([a-z0-9-], ≤64)")},
      {"empty id", [](auto& m) { m.id = ""; }, invalid("id must be a lowercase slug ([a-z0-9-], ≤64)")},
      {"120 multi-byte characters", [](auto& m) {
         // In UTF-8 this is 120 characters but 240 bytes. Passing shows that the limit of 120
         // counts characters, not bytes.
         m.name.clear();
         for (int i = 0; i < 120; ++i) m.name += "é";
       }, "ok"},
      {"121 characters", [](auto& m) { m.name = std::string(121, 'n'); },
       invalid("name, version and publisher.name are required")},
      {"name of spaces", [](auto& m) { m.name = " \u00a0 "; }, invalid("name, version and publisher.name are required")},
      {"blank version", [](auto& m) { m.version = " "; }, invalid("name, version and publisher.name are required")},
      {"publisher without name", [](auto& m) {
         // The other publisher fields are filled in to show that they do not make up for a missing
         // name.
         m.publisher = {"", "https://example.org", "ops@example.org"};
       }, invalid("name, version and publisher.name are required")},
      {"version 1", [](auto& m) { m.version = "1"; }, "ok"},
      {"version with leading zeros", [](auto& m) { m.version = "01.002.0"; }, "ok"},
      {"version 1..2", [](auto& m) { m.version = "1..2"; }, invalid("version must be numeric dotted (e.g. 1.2.0)")},
      {"version .1", [](auto& m) { m.version = ".1"; }, invalid("version must be numeric dotted (e.g. 1.2.0)")},
      {"version 1.", [](auto& m) { m.version = "1."; }, invalid("version must be numeric dotted (e.g. 1.2.0)")},
      {"version pre-release", [](auto& m) { m.version = "1.2.0-rc1"; }, invalid("version must be numeric dotted (e.g. 1.2.0)")},
      {"version leading space", [](auto& m) { m.version = " 1.2"; }, invalid("version must be numeric dotted (e.g. 1.2.0)")},
      {"description of 4000", [](auto& m) { m.description = std::string(4000, 'd'); }, "ok"},
      {"description of 4001", [](auto& m) { m.description = std::string(4001, 'd'); }, invalid("description too long")},
      {"bad version before long description", [](auto& m) {
         // Both fields are wrong on purpose; the version message wins, which fixes the order of
         // the two checks.
         m.version = "x";
         m.description = std::string(4001, 'd');
       }, invalid("version must be numeric dotted (e.g. 1.2.0)")},
      {"no objects", [](auto& m) { m.contents = {}; }, invalid("a pack needs 1–400 objects")},
      {"an operation alone", [](auto& m) {
         // Clearing the contents removes the base qualification, so the operation is the single
         // object counted.
         m.contents = {};
         m.contents.operations.push_back(operation("Op"));
       }, "ok"},
      {"400 objects", [](auto& m) {
         // Units count as objects too: 1 operation + 399 units = 400, the highest accepted total.
         // Without the reset the base qualification would make it 401.
         m.contents = {};
         auto op = operation("Op");
         for (int i = 0; i < 399; ++i) op.units.push_back(unit("U" + std::to_string(i)));
         m.contents.operations.push_back(op);
       }, "ok"},
      {"401 objects", [](auto& m) {
         // 1 operation + 400 units = 401, one over the limit.
         m.contents = {};
         auto op = operation("Op");
         for (int i = 0; i < 400; ++i) op.units.push_back(unit("U" + std::to_string(i)));
         m.contents.operations.push_back(op);
       }, invalid("a pack needs 1–400 objects")},
  });
}

TEST(PackValidation, ProvenanceDefaultsToAuthored) {
  // base() never sets provenance, so the value seen below was filled in on the way through the
  // gate.
  auto authored = packs::validate_manifest(packs::write_manifest_json(base()));
  ASSERT_TRUE(authored);
  EXPECT_EQ(authored->provenance, "authored");
  PackManifest exported = base();
  exported.provenance = "exported";
  auto kept = packs::validate_manifest(packs::write_manifest_json(exported));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->provenance, "exported");
  // Compares the whole manifest after writing, reading and checking. It works because provenance
  // is set explicitly; with base() itself the filled-in default would make the two differ.
  EXPECT_EQ(*kept, exported);  // nothing else changes
}

TEST(PackValidation, OperationChecksInOrder) {
  // Wraps a change to an operation as a change to a manifest. The inner lambda captures f by copy
  // because it outlives this call, and the std::function parameter gives the auto& in the rows its
  // type.
  auto with_op = [](std::function<void(packs::PackOperation&)> f) {
    return [f](PackManifest& m) {
      auto op = operation("Op");
      // Rows address these units by index: units[0] is Alpha, units[1] is Bravo with Alpha as
      // parent.
      op.units = {unit("Alpha"), unit("Bravo", "Alpha")};
      // The change has to come before push_back, which stores a copy; a later edit to op would not
      // reach the manifest.
      f(op);
      m.contents.operations.push_back(op);
    };
  };
  // Some rows mark what the gate leaves alone: a unit may name itself as parent, and a requirement
  // may name a qualification the pack does not contain. Unit names are matched by exact case, so
  // "alpha" does not find Alpha.
  run({
      {"valid operation", with_op([](auto&) {}), "ok"},
      {"blank name", with_op([](auto& op) { op.name = "  "; }), invalid("operation.name is required (≤120 chars)")},
      {"long description", with_op([](auto& op) { op.description = std::string(4001, 'd'); }),
       invalid("operation.description too long")},
      {"autoJoin Prompt", with_op([](auto& op) { op.auto_join = "Prompt"; }), invalid("operation.autoJoin")},
      {"autoJoin connect", with_op([](auto& op) { op.auto_join = "connect"; }), "ok"},
      {"unit blank name", with_op([](auto& op) { op.units.push_back(unit("")); }),
       invalid("unit.name is required (≤120 chars)")},
      {"unit kind Wing", with_op([](auto& op) { op.units[0].kind = "Wing"; }),
       invalid("unit.kind must be one of command|squadron|wing|fireteam|logistics|medical|repair|mining|salvage|"
               "patrol|transport|recon|construction|custom")},
      {"unit unknown parent", with_op([](auto& op) { op.units[1].parent = "alpha"; }),
       invalid("unit Bravo references unknown parent alpha")},
      {"unit its own parent", with_op([](auto& op) { op.units[0].parent = "Alpha"; }), "ok"},
      {"room template valid with unit", with_op([](auto& op) {
         op.room_templates.push_back(room("Net"));
         op.room_templates[0].unit = "Bravo";
       }), "ok"},
      {"room template blank name", with_op([](auto& op) { op.room_templates.push_back(room("")); }),
       invalid("roomTemplate.name is required (≤120 chars)")},
      {"room template bad retention", with_op([](auto& op) {
         // One message covers six fields, so only the retention is changed here to make it the
         // sole cause.
         op.room_templates.push_back(room("Net"));
         op.room_templates[0].retention = "forever";
       }), invalid("roomTemplate Net has an invalid kind/channelKind/membership/appearsAt/retention/autoJoin")},
      {"room template bad autoJoin", with_op([](auto& op) {
         op.room_templates.push_back(room("Net"));
         op.room_templates[0].auto_join = "always";
       }), invalid("roomTemplate Net has an invalid kind/channelKind/membership/appearsAt/retention/autoJoin")},
      {"room template unknown unit", with_op([](auto& op) {
         // Every other field is valid, so the refusal can only come from the unit lookup, which
         // knows Alpha and Bravo.
         op.room_templates.push_back(room("Net"));
         op.room_templates[0].unit = "Charlie";
       }), invalid("roomTemplate Net references unknown unit Charlie")},
      {"requirement without unit", with_op([](auto& op) { op.requirements.push_back({"", "member", "", "Nowhere", 1}); }),
       "ok"},
      {"requirement bad scope", with_op([](auto& op) { op.requirements.push_back({"", "crew", "", "Pilot", 1}); }),
       invalid("requirement needs a scope and a qualification name")},
      {"requirement blank qualification", with_op([](auto& op) { op.requirements.push_back({"", "leader", "", "   ", 1}); }),
       invalid("requirement needs a scope and a qualification name")},
      {"requirement unknown unit", with_op([](auto& op) { op.requirements.push_back({"Zulu", "leader", "", "Pilot", 1}); }),
       invalid("requirement references unknown unit Zulu")},
      {"logistics valid", with_op([](auto& op) { op.logistics_requirements.push_back({"Fuel", "", 0.5, "high", ""}); }),
       "ok"},
      {"logistics blank label", with_op([](auto& op) { op.logistics_requirements.push_back({"", "", 1, "high", ""}); }),
       invalid("logisticsRequirement.label is required (≤120 chars)")},
      {"logistics bad priority", with_op([](auto& op) { op.logistics_requirements.push_back({"Fuel", "", 1, "urgent", ""}); }),
       invalid("logisticsRequirement Fuel needs a positive quantity and a priority in low|normal|high|critical")},
  });
  const std::string not_positive =
      invalid("logisticsRequirement Fuel needs a positive quantity and a priority in low|normal|high|critical");
  // expected is a full verdict, except for the marker "null", which selects the looser comparison
  // in the loop.
  struct Quantity {
    double q;
    std::string expected;
  };
  // A NaN is written as null, which the reader refuses before the check.
  for (const auto& [q, expected] :
       std::vector<Quantity>{{0.0, not_positive}, {-0.0, not_positive}, {-1.0, not_positive},
                             {std::numeric_limits<double>::quiet_NaN(), "null"}, {1e-300, "ok"}}) {
    PackManifest m = base();
    auto op = operation("Op");
    op.logistics_requirements.push_back({"Fuel", "", q, "low", ""});
    m.contents.operations.push_back(op);
    const std::string got = verdict(packs::write_manifest_json(m));
    if (expected == "null") {
      // Matches only this part of the message, so the position that reading errors carry does not
      // have to be known.
      EXPECT_NE(got.find("manifest rejected: invalid type: null, expected f64"), std::string::npos) << got;
    } else {
      // -0.0 compares equal to zero and is refused with it. 1e-300 must pass, which also requires
      // the writer not to round it to 0.
      EXPECT_EQ(got, expected) << q;
    }
  }
}

TEST(PackValidation, UnitReferencesStayInsideTheirOperation) {
  // Alpha exists in the pack, but in the other operation. A lookup across the whole pack would
  // accept Bravo's parent, so the refusal shows that the names are gathered per operation.
  PackManifest m = base();
  auto first = operation("One");
  first.units = {unit("Alpha")};
  auto second = operation("Two");
  second.units = {unit("Bravo", "Alpha")};
  m.contents.operations = {first, second};
  EXPECT_EQ(verdict(packs::write_manifest_json(m)), invalid("unit Bravo references unknown parent Alpha"));
}

TEST(PackValidation, KnowledgeTracksAndRulesInOrder) {
  // Only the body varies. The limit is inclusive: 64 * 1024 = 65536 passes and one more is refused
  // with the message shared by kind and visibility.
  auto doc = [](std::string body) { return packs::PackKnowledge{"Brief", "sop", "", std::move(body), {}, false, "org"}; };
  run({
      {"qualification blank", [](auto& m) { m.contents.qualifications[0].name = ""; },
       invalid("qualification.name is required (≤120 chars)")},
      {"qualification long description", [](auto& m) { m.contents.qualifications[0].description = std::string(4001, 'q'); },
       invalid("qualification.description too long")},
      {"body of 65536", [&](auto& m) { m.contents.knowledge.push_back(doc(std::string(65536, 'b'))); }, "ok"},
      {"body of 65537", [&](auto& m) { m.contents.knowledge.push_back(doc(std::string(65537, 'b'))); },
       invalid("knowledge Brief has an invalid kind/visibility or a body over 64 KB")},
      {"knowledge kind memo", [&](auto& m) {
         // An empty body keeps the size limit out of play, so the kind alone causes the shared
         // message.
         m.contents.knowledge.push_back(doc(""));
         m.contents.knowledge[0].kind = "memo";
       }, invalid("knowledge Brief has an invalid kind/visibility or a body over 64 KB")},
      {"knowledge blank title", [&](auto& m) {
         m.contents.knowledge.push_back(doc(""));
         m.contents.knowledge[0].title = "";
       }, invalid("knowledge.title is required (≤120 chars)")},
      {"track of 1 and of 40 steps", [](auto& m) { m.contents.tracks = {track(1), track(40)}; }, "ok"},
      {"track of 0 steps", [](auto& m) { m.contents.tracks = {track(0)}; },
       invalid("track Basic needs 1–40 steps with titles and kinds")},
      {"track of 41 steps", [](auto& m) { m.contents.tracks = {track(41)}; },
       invalid("track Basic needs 1–40 steps with titles and kinds")},
      {"step kind quiz", [](auto& m) {
         // The fault sits in the second step, so a check that looked only at the first would miss
         // it.
         m.contents.tracks = {track(2)};
         m.contents.tracks[0].steps[1].kind = "quiz";
       }, invalid("track Basic needs 1–40 steps with titles and kinds")},
      {"step blank title", [](auto& m) {
         m.contents.tracks = {track(2)};
         m.contents.tracks[0].steps[0].title = " ";
       }, invalid("track Basic needs 1–40 steps with titles and kinds")},
      {"validityDays 3650", [](auto& m) {
         // 3650 is the last accepted value; the next two cases step just past the upper end and
         // below zero.
         m.contents.tracks = {track(1)};
         m.contents.tracks[0].validity_days = 3650;
       }, "ok"},
      {"validityDays 3651", [](auto& m) {
         m.contents.tracks = {track(1)};
         m.contents.tracks[0].validity_days = 3651;
       }, invalid("track.validityDays out of range")},
      {"validityDays -1", [](auto& m) {
         m.contents.tracks = {track(1)};
         m.contents.tracks[0].validity_days = -1;
       }, invalid("track.validityDays out of range")},
      {"valid rule", [](auto& m) { m.contents.automation = {rule()}; }, "ok"},
      {"rule blank name", [](auto& m) {
         m.contents.automation = {rule()};
         m.contents.automation[0].name = "";
       }, invalid("automation.name is required (≤120 chars)")},
      {"qualification before track", [](auto& m) {
         // The empty track would fail by itself, as shown above. With both faults present the
         // qualification is reported, so qualifications are checked first.
         m.contents.qualifications[0].name = "";
         m.contents.tracks = {track(0)};
       }, invalid("qualification.name is required (≤120 chars)")},
  });
}

TEST(PackValidation, RefusedRuleDefinitionKeepsAutomationsError) {
  PackManifest m = base();
  m.contents.automation = {rule()};
  m.contents.automation[0].definition.trigger = "sunrise";
  auto refused = packs::validate_manifest(packs::write_manifest_json(m));
  ASSERT_FALSE(refused);
  // The same definition goes straight to the automation library. Equal errors mean the gate hands
  // its error on unchanged, with no pack-specific wording added.
  auto direct = automation::validate_definition(m.contents.automation[0].definition);
  ASSERT_FALSE(direct);
  EXPECT_EQ(refused.error(), direct.error());
  // Equality alone would also hold for two identical but unrelated errors; this ties the refusal
  // to the trigger.
  EXPECT_EQ(refused.error().message.rfind("trigger must be one of ", 0), 0u);

  // The normalised definition is not taken over.
  m.contents.automation[0].definition.trigger = "operationStatus";
  auto passed = packs::validate_manifest(packs::write_manifest_json(m));
  ASSERT_TRUE(passed);
  // rule() sets neither field, so both must come back empty and 0. Storing a definition with
  // defaults filled in would break these expectations.
  EXPECT_EQ(passed->contents.automation[0].definition.schema, "");
  EXPECT_EQ(passed->contents.automation[0].definition.quota_per_hour, 0);
}

// The regression: a step's stray key holding 200,000 nested arrays passes
// the gate (its skip neither recurses nor counts), and unclosed it fails with
// a message.
TEST(PackValidation, DeepValueUnderAStepsStrayKey) {
  PackManifest m = base();
  // A single step means a single "evidenceRequired" in the text, so the search below finds the
  // right spot.
  m.contents.tracks = {track(1)};
  std::string text = packs::write_manifest_json(m);
  // Matches the writer's output without a space after the colon; the assertion on the position
  // catches a change in that format before it is used as an offset.
  const std::string step_end = R"("evidenceRequired":false)";
  const auto at = text.find(step_end);
  ASSERT_NE(at, std::string::npos);
  constexpr std::size_t depth = 200000;
  std::string deep = text;
  // Inserts right after the value false, still inside the step object, so "hint" becomes one more
  // key of that step.
  deep.insert(at + step_end.size(), ",\"hint\":" + std::string(depth, '[') + std::string(depth, ']'));
  // The two runs of brackets take 400,000 bytes. The total has to stay within the limit, or the
  // size check would answer and the skipping would never be exercised.
  ASSERT_LE(deep.size(), packs::kMaxManifestBytes);
  auto passed = packs::validate_manifest(deep);
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // success. The cut keeps a long text out of the log.
  ASSERT_TRUE(passed) << passed.error().text().substr(0, 200);
  EXPECT_EQ(passed->contents.tracks.at(0).steps.size(), 1u);

  std::string open = text;
  // Without closing brackets the rest of the manifest lands inside the innermost array, so the
  // text can no longer be read as a whole.
  open.insert(at + step_end.size(), ",\"hint\":" + std::string(depth, '['));
  auto refused = packs::validate_manifest(open);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("manifest rejected: ", 0), 0u);
}

TEST(PackValidation, Helpers) {
  EXPECT_TRUE(packs::check_required_name(std::string(120, 'x'), "unit.name"));
  // The second argument is the label that opens the message, which is how one helper serves units,
  // tracks, rules and the rest.
  EXPECT_EQ(packs::check_required_name(std::string(121, 'x'), "unit.name").error().message,
            "unit.name is required (≤120 chars)");
  // The count is over the untrimmed value.
  EXPECT_FALSE(packs::check_required_name(" " + std::string(120, 'x'), "unit.name"));
  // The function answers true for a bad value. Accepted are groups of digits separated by single
  // dots, so empty groups, signs, letters and spaces all count as bad.
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "a", "1.2a", " 1", "1 ", "+1", "-1"})
    EXPECT_TRUE(packs::is_bad_numeric_dotted(bad)) << bad;
  // The number of groups is free, from "0" with one to "1.2.3.4.5" with five, and leading zeros
  // are allowed.
  for (const char* good : {"0", "1.2.0", "007.10", "1.2.3.4.5"}) EXPECT_FALSE(packs::is_bad_numeric_dotted(good)) << good;
}

}  // namespace
