// Manifest and record reading and writing: what each record accepts, what it
// refuses with which message and position, and the exact text it writes back
// (the digest input).

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <common/sha256.hpp>

#include <nlohmann/json.hpp>
#include <wire/writer.hpp>

#include "packs/manifest.hpp"
#include "packs/validate.hpp"

namespace {

using packs::read_manifest_json;
using packs::write_contents_json;

// Every key in declared order with no spaces. This text is the digest input for a pack without
// contents, so one byte more or less, or two keys swapped, changes the digest.
constexpr std::string_view kEmptyContents =
    R"({"qualifications":[],"operations":[],"knowledge":[],"tracks":[],"automation":[]})";
constexpr std::string_view kEmptyPublisher = R"({"name":"","url":"","contact":""})";

// Puts the two nested empty records into the full manifest text, so that a change to either
// constant reaches this expectation as well.
std::string empty_manifest_text() {
  return std::string(R"({"schema":"","id":"","name":"","version":"","publisher":)") + std::string(kEmptyPublisher) +
         R"(,"description":"","license":"","minServerVersion":"","dependencies":[],"capabilities":[],)"
         R"("integrity":"","provenance":"","exportedFrom":"","exportedAt":"","contents":)" +
         std::string(kEmptyContents) + "}";
}

// The contents text of a manifest holding `inner` as its contents.
std::string contents_of(const std::string& contents_json) { return R"({"contents":)" + contents_json + "}"; }

// One operation, its fields given as `fields` (object members without braces).
std::string with_operation(const std::string& operation) { return contents_of(R"({"operations":[)" + operation + "]}"); }

// Gives the word "read" when the text is accepted, so a row that should have been refused fails
// with a plain mismatch instead of touching an error that is not there.
std::string read_error(const std::string& text) {
  auto m = read_manifest_json(text);
  if (m) return "read";
  return m.error();
}

// A record may be written as an object or as an array, and left-out fields keep their defaults in
// both. Reading and writing are checked together: each of the five texts must equal a default
// manifest and write back all of its keys.
TEST(PackManifestText, EmptyObjectAndEmptyArrayReadAsTheEmptyManifestWrittenWithFifteenKeys) {
  for (const std::string text : {"{}", "[]", " \t\r\n{ }\n", R"({"contents":{}})", R"({"contents":[]})"}) {
    auto m = read_manifest_json(text);
    ASSERT_TRUE(m) << text << ": " << m.error();
    EXPECT_EQ(*m, packs::PackManifest{}) << text;
    EXPECT_EQ(packs::write_manifest_json(*m), empty_manifest_text()) << text;
  }
  // In array form the values go to the fields in declared order, so two elements fill schema and
  // id and stop there. Reordering the fields would change what such a text means.
  auto two = read_manifest_json(R"(["quorvane.pack/1","core"])");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->schema, "quorvane.pack/1");
  EXPECT_EQ(two->id, "core");
  EXPECT_EQ(two->name, "");
}

// The digest is checked twice: against a hash of the expected text, which ties it to the writer's
// output, and against a fixed value, which would also catch a change in the hash function that
// both sides of the first check share.
TEST(PackManifestText, EmptyContentsAreThe80ByteDigestInput) {
  const std::string written = write_contents_json(packs::PackContents{});
  EXPECT_EQ(written, kEmptyContents);
  EXPECT_EQ(written.size(), 80u);
  EXPECT_EQ(packs::contents_integrity(packs::PackContents{}), common::sha256_hex(kEmptyContents));
  // Independently computed over the same 80 bytes.
  EXPECT_EQ(packs::contents_integrity(packs::PackContents{}),
            "7047a318e2a1ef364c599378e1e1d42b210c05cf19a9b9de29f624d2ae42d2fd");
}

// One refused text and the whole message expected for it. The messages are compared in full, so
// their wording and position are part of what these tests hold fixed.
struct Refusal {
  const char* what;
  std::string text;
  std::string error;
};

TEST(PackManifestText, RefusalsCarryTheReadersMessageAndPosition) {
  // The unknown field message lists the accepted keys in declared order, so adding, renaming or
  // moving a manifest field means changing this list too.
  const std::string manifest_keys =
      "`schema`, `id`, `name`, `version`, `publisher`, `description`, `license`, `minServerVersion`, "
      "`dependencies`, `capabilities`, `integrity`, `provenance`, `exportedFrom`, `exportedAt`, `contents`";
  const std::vector<Refusal> rows = {
      {"signature at the top", R"({"schema":"quorvane.pack/1","signature":"x"})",
       "unknown field `signature`, expected one of " + manifest_keys + " at line 1 column 39"},
      {"publisher email", R"({"publisher":{"name":"P","email":"e"}})",
       "unknown field `email`, expected one of `name`, `url`, `contact` at line 1 column 32"},
      {"contents stray key", R"({"contents":{"rules":[]}})",
       "unknown field `rules`, expected one of `qualifications`, `operations`, `knowledge`, `tracks`, `automation` "
       "at line 1 column 20"},
      {"id twice", "{\"id\":\"a\",\n\"id\":\"b\"}", "duplicate field `id` at line 2 column 4"},
      {"null publisher", R"({"publisher":null})", "invalid type: null, expected struct PackPublisher at line 1 column 17"},
      {"null contents", R"({"contents":null})", "invalid type: null, expected struct PackContents at line 1 column 16"},
      {"null dependencies", R"({"dependencies":null})", "invalid type: null, expected a sequence at line 1 column 20"},
      {"null name", R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
      {"string as a list", R"({"capabilities":"manageOperations"})",
       "invalid type: string \"manageOperations\", expected a sequence at line 1 column 34"},
      {"a manifest that is not a record", "null", "invalid type: null, expected struct PackManifest at line 1 column 4"},
      {"sixteen elements", R"(["","","","",{},"","","",[],[],"","","","",{},""])", "trailing characters at line 1 column 47"},
      {"a second value", "{} {}", "trailing characters at line 1 column 4"},
      {"malformed", R"({"name":"a",})", "trailing comma at line 1 column 13"},
      {"unterminated", R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
  };
  // EXPECT rather than ASSERT, so one wrong message does not hide the rows after it; `what` names
  // the row that failed.
  for (const auto& row : rows) EXPECT_EQ(read_error(row.text), row.error) << row.what;
}

TEST(PackContentRecords, OperationRecordsReadByTheirRules) {
  // Units in array form; fewer elements leave the rest empty.
  auto m = read_manifest_json(with_operation(R"({"units":[["Alpha","wing"],[]]})"));
  // The reads below dereference m, so a refusal has to end the test here, with the reader's
  // message as its output.
  ASSERT_TRUE(m) << m.error();
  const auto& units = m->contents.operations.at(0).units;
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0], (packs::PackUnit{"Alpha", "wing", "", ""}));
  EXPECT_EQ(units[1], packs::PackUnit{});

  // The reader takes any i64, negative ones included. It checks the type and not whether the count
  // makes sense.
  auto req = read_manifest_json(with_operation(R"({"requirements":[{"minCount":-1},{"minCount":2}]})"));
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->contents.operations[0].requirements[0].min_count, -1);
  EXPECT_EQ(req->contents.operations[0].requirements[1].min_count, 2);

  const std::string unit_keys = "`name`, `kind`, `parent`, `notes`";
  // The helper puts 27 characters before the operation, `{"contents":` with 12 and
  // `{"operations":[` with 15, so the operation starts at column 28, which is where the last row's
  // 7 is refused. Changing the helper moves every column here. Keys are case sensitive, as Name
  // and Unit show. An integer field refuses 2.0 and 1e2 although both are whole, because a
  // fraction or an exponent makes the number floating point; 1e2 is reported as 100.0.
  // 9223372036854775808 is one above the largest i64.
  const std::vector<Refusal> rows = {
      {"unit with five elements", with_operation(R"({"units":[["a","b","c","d","e"]]})"),
       "trailing characters at line 1 column 55"},
      {"unit key leader", with_operation(R"({"units":[{"name":"A","leader":"x"}]})"),
       "unknown field `leader`, expected one of " + unit_keys + " at line 1 column 57"},
      {"unit key Name", with_operation(R"({"units":[{"Name":"A"}]})"),
       "unknown field `Name`, expected one of " + unit_keys + " at line 1 column 44"},
      {"room template channelKind twice",
       with_operation(R"({"roomTemplates":[{"channelKind":"text","channelKind":"voice"}]})"),
       "duplicate field `channelKind` at line 1 column 80"},
      {"room template key Unit", with_operation(R"({"roomTemplates":[{"Unit":"A"}]})"),
       "unknown field `Unit`, expected one of `name`, `kind`, `channelKind`, `membership`, `unit`, `appearsAt`, "
       "`retention`, `autoJoin`, `notes` at line 1 column 52"},
      {"room template notes null", with_operation(R"({"roomTemplates":[{"notes":null}]})"),
       "invalid type: null, expected a string at line 1 column 58"},
      {"units null", with_operation(R"({"units":null})"), "invalid type: null, expected a sequence at line 1 column 40"},
      {"minCount 2.0", with_operation(R"({"requirements":[{"minCount":2.0}]})"),
       "invalid type: floating point `2.0`, expected i64 at line 1 column 59"},
      {"minCount 1e2", with_operation(R"({"requirements":[{"minCount":1e2}]})"),
       "invalid type: floating point `100.0`, expected i64 at line 1 column 59"},
      {"minCount string", with_operation(R"({"requirements":[{"minCount":"2"}]})"),
       "invalid type: string \"2\", expected i64 at line 1 column 59"},
      {"minCount beyond i64", with_operation(R"({"requirements":[{"minCount":9223372036854775808}]})"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 75"},
      {"quantity string", with_operation(R"({"logisticsRequirements":[{"quantity":"20"}]})"),
       "invalid type: string \"20\", expected f64 at line 1 column 69"},
      {"quantity beyond a double", with_operation(R"({"logisticsRequirements":[{"quantity":1e400}]})"),
       "number out of range at line 1 column 70"},
      {"operation not a record", with_operation("7"), "invalid type: integer `7`, expected struct PackOperation at line 1 column 28"},
  };
  for (const auto& row : rows) EXPECT_EQ(read_error(row.text), row.error) << row.what;
}

// The written number is part of the digest input, so its form must depend on the value and not on
// how the pack's author typed it.
TEST(PackContentRecords, QuantitiesWriteInTheirShortestForm) {
  struct Row {
    std::string given;
    std::string written;
  };
  // A whole number gains ".0", so 20 and 20.0 come out alike. Large values switch to an exponent
  // between 1000000000000000 and 1e16, and small ones between 0.00001 and 0.000001. Negative zero
  // keeps its sign and so gives another text than zero.
  const std::vector<Row> rows = {{"20", "20.0"},        {"20.0", "20.0"},   {"0.25", "0.25"},
                                 {"1e16", "1e+16"},     {"0.000001", "1e-6"}, {"0.00001", "0.00001"},
                                 {"123456.5", "123456.5"}, {"-0.0", "-0.0"},    {"1.5e-7", "1.5e-7"},
                                 {"1000000000000000", "1000000000000000.0"}};
  for (const auto& row : rows) {
    // The number is pasted in as raw JSON, so it goes through the reader just as a pack's own text
    // would.
    auto m = read_manifest_json(with_operation(R"({"logisticsRequirements":[{"quantity":)" + row.given + "}]}"));
    ASSERT_TRUE(m) << row.given << ": " << m.error();
    const std::string expected =
        R"({"qualifications":[],"operations":[{"name":"","kind":"","description":"","autoJoin":"","units":[],)"
        R"("roomTemplates":[],"requirements":[],"logisticsRequirements":[{"label":"","category":"","quantity":)" +
        row.written + R"(,"priority":"","notes":""}]}],"knowledge":[],"tracks":[],"automation":[]})";
    EXPECT_EQ(write_contents_json(m->contents), expected) << row.given;
  }
}

// Empty strings, empty lists, zeros and false are written and not left out. Omitting them, or
// adding a key to a record, would change the digest of packs that hold such a record even though
// their own text stayed the same.
TEST(PackContentRecords, EmptyRecordsWriteEveryKey) {
  EXPECT_EQ(wire::write_text(packs::PackOperation{}),
            R"({"name":"","kind":"","description":"","autoJoin":"","units":[],"roomTemplates":[],"requirements":[],"logisticsRequirements":[]})");
  EXPECT_EQ(wire::write_text(packs::PackOperation{}).size(), 127u);
  EXPECT_EQ(wire::write_text(packs::PackUnit{}), R"({"name":"","kind":"","parent":"","notes":""})");
  EXPECT_EQ(wire::write_text(packs::PackRequirement{}),
            R"({"unit":"","scope":"","station":"","qualification":"","minCount":0})");
  EXPECT_EQ(wire::write_text(packs::PackKnowledge{}),
            R"({"title":"","kind":"","summary":"","body":"","tags":[],"requiresAck":false,"visibility":""})");
  EXPECT_EQ(wire::write_text(packs::PackTrack{}),
            R"({"name":"","description":"","awards":"","prerequisites":[],"evaluator":"","validityDays":0,"steps":[]})");
}

// Tracks and steps treat surplus keys differently: a step skips a key it does not know, whatever
// value is under it, while a track refuses one.
TEST(PackContentRecords, TracksStepsAndAutomation) {
  // The members of a step without braces and without evidenceRequired. The first text adds that
  // key, and the refusal row below leaves it out on purpose.
  const std::string step = R"("id":"s1","title":"Brief","kind":"event","description":"d")";
  auto hint = read_manifest_json(contents_of(R"({"tracks":[{"name":"T","steps":[{)" + step +
                                             R"(,"evidenceRequired":true,"hint":{"deep":[1,2]}},["s2","T2","checklist","",false]]}]})"));
  ASSERT_TRUE(hint) << hint.error();
  const auto& steps = hint->contents.tracks.at(0).steps;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0], (training::TrackStep{"s1", "Brief", "event", "d", true}));
  // The second step came in as an array and must land in the same fields as the object form does.
  EXPECT_EQ(steps[1], (training::TrackStep{"s2", "T2", "checklist", "", false}));

  // Three elements reach name, description and awards. The rest of the track keeps its defaults,
  // so there are no steps and validityDays is 0.
  auto three = read_manifest_json(contents_of(R"({"tracks":[["T","D","Pilot"]]})"));
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->contents.tracks[0].awards, "Pilot");
  EXPECT_TRUE(three->contents.tracks[0].steps.empty());
  EXPECT_EQ(three->contents.tracks[0].validity_days, 0);

  // A rule without a definition gets an empty one, and the writer still spells it out in full with
  // its nested keys.
  auto rule = read_manifest_json(contents_of(R"({"automation":[{"name":"R"}]})"));
  ASSERT_TRUE(rule) << rule.error();
  EXPECT_EQ(rule->contents.automation.at(0).definition, automation::RuleDefinition{});
  EXPECT_EQ(wire::write_text(rule->contents.automation[0]),
            R"({"name":"R","description":"","definition":{"schema":"","trigger":"","conditions":[],"actions":[],"quotaPerHour":0,"maxRetries":0}})");

  auto knowledge = read_manifest_json(contents_of(R"({"knowledge":[{"title":"T"}]})"));
  ASSERT_TRUE(knowledge) << knowledge.error();
  EXPECT_EQ(wire::write_text(knowledge->contents.knowledge.at(0)),
            R"({"title":"T","kind":"","summary":"","body":"","tags":[],"requiresAck":false,"visibility":""})");

  // Unlike the pack's own records, a step needs all of its fields: four elements are an invalid
  // length, and a missing key is an error. A missing key is noticed at the step's closing brace,
  // column 93 in the first row. Too many elements fail in another way, as trailing characters at
  // the first surplus one: the fourth text of the qualification, at column 45.
  const std::vector<Refusal> rows = {
      {"step without evidenceRequired", contents_of(R"({"tracks":[{"steps":[{)" + step + "}]}]})"),
       "missing field `evidenceRequired` at line 1 column 93"},
      {"step of four elements", contents_of(R"({"tracks":[{"steps":[["a","b","c","d"]]}]})"),
       "invalid length 4, expected struct TrackStep with 5 elements at line 1 column 50"},
      {"track with hint", contents_of(R"({"tracks":[{"name":"T","hint":"x"}]})"),
       "unknown field `hint`, expected one of `name`, `description`, `awards`, `prerequisites`, `evaluator`, "
       "`validityDays`, `steps` at line 1 column 41"},
      {"validityDays 30.0", contents_of(R"({"tracks":[{"validityDays":30.0}]})"),
       "invalid type: floating point `30.0`, expected i64 at line 1 column 43"},
      {"requiresAck yes", contents_of(R"({"knowledge":[{"requiresAck":"yes"}]})"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 46"},
      {"tags null", contents_of(R"({"knowledge":[{"tags":null}]})"),
       "invalid type: null, expected a sequence at line 1 column 38"},
      {"qualification of four", contents_of(R"({"qualifications":[["a","b","c","d"]]})"),
       "trailing characters at line 1 column 45"},
      {"qualification level", contents_of(R"({"qualifications":[{"level":1}]})"),
       "unknown field `level`, expected one of `name`, `category`, `description` at line 1 column 39"},
      {"definition stray key", contents_of(R"({"automation":[{"definition":{"owner":"x"}}]})"),
       "unknown field `owner`, expected one of `schema`, `trigger`, `conditions`, `actions`, `quotaPerHour`, "
       "`maxRetries` at line 1 column 49"},
  };
  for (const auto& row : rows) EXPECT_EQ(read_error(row.text), row.error) << row.what;
}

// The digest depends on the values read. The two texts differ in spacing, key order, object or
// array form, escapes, 20.0 against 20, and in whether a default such as an empty category or
// requiresAck false is written or left out.
TEST(PackContentRecords, EqualValuesGiveOneDigestWhateverTheirText) {
  const std::string compact =
      R"({"contents":{"qualifications":[{"name":"Pilot","category":"","description":""}],)"
      R"("operations":[{"name":"Op","logisticsRequirements":[{"label":"Fuel","quantity":20.0}]}],)"
      R"("knowledge":[{"title":"T/1","requiresAck":false}]}})";
  const std::string respaced =
      "{ \"contents\" : {\n  \"knowledge\": [ { \"title\": \"T\\/1\" } ],\n"
      "  \"operations\": [ [ \"Op\", \"\", \"\", \"\", [], [], [], [ [\"Fuel\", \"\", 20] ] ] ],\n"
      "  \"qualifications\": [ [\"\\u0050ilot\"] ]\n} }";
  auto a = read_manifest_json(compact);
  auto b = read_manifest_json(respaced);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(packs::contents_integrity(a->contents), packs::contents_integrity(b->contents));
  auto c = read_manifest_json(R"({"contents":{"qualifications":[{"name":"pilot"}]}})");
  ASSERT_TRUE(c);
  EXPECT_NE(packs::contents_integrity(a->contents), packs::contents_integrity(c->contents));
}

TEST(PackContentRecords, StringsUseMinimalEscaping) {
  packs::PackQualification q;
  // Sixteen bytes, with the length given outright. It has to match the literal: a smaller number
  // would cut off the control characters at the end, and a larger one would read past the
  // literal's contents.
  q.name = std::string("a\"b\\c/d\x7f\xc3\xa9\b\t\n\f\r\x01", 16);
  EXPECT_EQ(wire::write_text(q), "{\"name\":\"a\\\"b\\\\c/d\x7f\xc3\xa9\\b\\t\\n\\f\\r\\u0001\",\"category\":\"\",\"description\":\"\"}");
  // Reading the written text back must give the same bytes, so the escaping loses nothing.
  auto back = read_manifest_json(contents_of(R"({"qualifications":[)" + wire::write_text(q) + "]}"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->contents.qualifications.at(0), q);
}

// Replies carry the records as values: keys in byte order at every level,
// while the text form keeps declared order.
TEST(PackContentRecords, ValueFormSortsKeys) {
  packs::PackManifest m;
  m.version = "1.0";
  m.contents.knowledge.push_back({"T", "sop", "", "B", {}, false, "org"});
  packs::PackOperation op;
  // JSON has no number for infinity. Both forms below write null in its place and do not fail.
  op.logistics_requirements.push_back({"Fuel", "", std::numeric_limits<double>::infinity(), "low", ""});
  m.contents.operations.push_back(op);
  const std::string reply = wire::to_text(wire::write_value(m));
  // A result of 0 from rfind with start 0 means that the text begins with this. "capabilities"
  // sorts ahead of "contents", and inside it "automation" comes first, so the order holds in
  // nested records too.
  EXPECT_EQ(reply.rfind(R"({"capabilities":[],"contents":{"automation":[],"knowledge":[{"body":"B",)", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"("quantity":null)"), std::string::npos) << reply;
  // The tail is 16 characters long, closing brace included. "version" is the last manifest key in
  // byte order, so it ends the reply although it is the fourth field declared.
  EXPECT_EQ(reply.substr(reply.size() - 16), R"("version":"1.0"})");
  const std::string text = packs::write_manifest_json(m);
  // The text form of the same manifest starts with schema, its first declared field. Swapping the
  // two forms would break the digest, which needs the declared order.
  EXPECT_EQ(text.rfind(R"({"schema":"",)", 0), 0u);
  EXPECT_NE(text.find(R"("quantity":null)"), std::string::npos);
}

// References are read less strictly than manifests in one way and more strictly in another: an
// unknown key such as note is skipped with its whole value, but none of the four fields may be
// missing, in object or in array form.
TEST(PackObjectRefs, EveryKeyRequiredStrayKeysSkipped) {
  auto read = packs::read_object_ref_list_json(
      R"([{"kind":"unit","name":"A","id":"u1","revision":3,"note":[1,{"x":2}]},["track","T","t1",18446744073709551615]])");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0], (packs::PackObjectRef{"unit", "A", "u1", 3}));
  // 18446744073709551615 is the largest u64. It must come through exactly, which a detour through
  // a signed integer or a double would not allow.
  EXPECT_EQ((*read)[1].revision, UINT64_MAX);
  EXPECT_EQ(packs::write_object_ref_list_json(*read),
            R"([{"kind":"unit","name":"A","id":"u1","revision":3},{"kind":"track","name":"T","id":"t1","revision":18446744073709551615}])");

  // With several keys missing, the first in declared order is named: kind, not id. -1 is an
  // integer out of range and so an invalid value, while 1.5 is an invalid type. An object in place
  // of the list is refused before any character is taken, hence column 0.
  const std::vector<Refusal> rows = {
      {"no revision", R"([{"kind":"unit","name":"A","id":"u1"}])", "missing field `revision` at line 1 column 37"},
      {"neither kind nor id", R"([{"name":"A","revision":1}])", "missing field `kind` at line 1 column 26"},
      {"two elements", R"([["unit","A"]])", "invalid length 2, expected struct PackObjectRef with 4 elements at line 1 column 13"},
      {"revision -1", R"([["unit","A","u1",-1]])", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"revision 1.5", R"([["unit","A","u1",1.5]])", "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {"not an array", R"({"kind":"unit"})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& row : rows) {
    auto r = packs::read_object_ref_list_json(row.text);
    EXPECT_EQ(r ? std::string("read") : r.error(), row.error) << row.what;
  }
}

// A value skipped under a stray key is not counted for depth, so its skip
// must not recurse: 200,000 nested arrays read (or, unclosed, fail) cleanly.
TEST(PackObjectRefs, DeeplyNestedSkippedValuesNeitherCountNorRecurse) {
  constexpr std::size_t depth = 200000;
  // Opening and closing brackets in equal number, 400,000 characters in all, so this value is well
  // formed and the list around it must read as usual.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  auto refs = packs::read_object_ref_list_json(R"([{"kind":"unit","name":"A","id":"u1","revision":1,"x":)" + deep + "}]");
  ASSERT_TRUE(refs) << refs.error();
  EXPECT_EQ(refs->size(), 1u);
  // The same depth without a closing bracket. The input ends inside the skipped value, so the
  // error is about the end of the text and not about the name, id and revision that are missing as
  // well.
  auto open = packs::read_object_ref_list_json(R"([{"kind":"unit","x":)" + std::string(depth, '['));
  ASSERT_FALSE(open);
  // Just the start of the message is compared, which leaves the position open, and the output is
  // cut to 80 characters to keep a failure readable.
  EXPECT_EQ(open.error().rfind("EOF while parsing", 0), 0u) << open.error().substr(0, 80);
}

}  // namespace
