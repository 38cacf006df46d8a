/*
 * Pins the JSON form of the hub records in both directions. The writing tests compare exact text,
 * including key order, omitted optional fields and the type tag of an operation. The reading tests
 * cover a round trip, the accepted object and array forms of a module snapshot, and the parameters
 * of a history request, with malformed input expected to be refused.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "hubbus/json.hpp"
#include "hubbus/records.hpp"

namespace {

using namespace hubbus;

// Goes through a JSON value first and then to text. Keys come out in alphabetical order, which is
// why the expected strings do not follow the field order of the structs.
template <class T>
std::string value_text(const T& v) {
  return wire::to_text(wire::write_value(v));
}

TEST(HubRecords, MetricForms) {
  struct Case {
    Metric metric;
    const char* text;
  };
  // An absent unit drops its key, while an empty one is written as "". The value 3.0 keeps its
  // decimal part, and NaN and infinity, which JSON numbers cannot express, become null.
  const Case cases[] = {
      {{"rooms", "Rooms", 3.0, std::nullopt}, R"({"key":"rooms","label":"Rooms","value":3.0})"},
      {{"cpu", "CPU", 12.3, "%"}, R"({"key":"cpu","label":"CPU","unit":"%","value":12.3})"},
      {{"x", "X", std::nan(""), std::nullopt}, R"({"key":"x","label":"X","value":null})"},
      {{"x", "X", INFINITY, ""}, R"({"key":"x","label":"X","unit":"","value":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(value_text(c.metric), c.text);
}

TEST(HubRecords, EntityAndOpForms) {
  EXPECT_EQ(value_text(ModuleEntity{"room_1", "Alpha", "voice_room", ComponentHealth::operational, std::nullopt}),
            R"({"health":"operational","id":"room_1","kind":"voice_room","label":"Alpha"})");
  // Here detail is present but empty, so its key appears; in the entity above it is absent and the
  // key is left out.
  EXPECT_EQ(value_text(ModuleEntity{"s", "S", "squadron", ComponentHealth::down, ""}),
            R"({"detail":"","health":"down","id":"s","kind":"squadron","label":"S"})");

  // The operation is a variant, so the written object carries a "type" member that tells a reader
  // which alternative it holds.
  EXPECT_EQ(value_text(HubEventOp{RemoveEntity{"room_1"}}), R"({"id":"room_1","type":"removeEntity"})");
  EXPECT_EQ(value_text(HubEventOp{SetHealth{ComponentHealth::degraded}}), R"({"health":"degraded","type":"setHealth"})");
  // An empty metric list is still written as [], so that "no metrics now" can be told from a
  // missing field.
  EXPECT_EQ(value_text(HubEventOp{SetMetrics{}}), R"({"metrics":[],"type":"setMetrics"})");
}

TEST(HubRecords, EventAndSnapshotForms) {
  const HubEvent upsert{7,
                        "2024-05-01T10:00:00Z",
                        ModuleKind::quorvane,
                        std::string(kEntityUpserted),
                        UpsertEntity{{"room_1", "Alpha", "voice_room", ComponentHealth::operational, "2 in voice"}},
                        "Alpha (room_1)"};
  // The last piece needs the raw string delimiter j, because the summary ends in a parenthesis
  // followed by a quote, which would close a plain raw string too early.
  EXPECT_EQ(wire::to_text(write_hub_event_value(upsert)),
            R"({"at":"2024-05-01T10:00:00Z","kind":"entity.upserted","module":"quorvane",)"
            R"("op":{"entity":{"detail":"2 in voice","health":"operational","id":"room_1","kind":"voice_room",)"
            R"j("label":"Alpha"},"type":"upsertEntity"},"seq":7,"summary":"Alpha (room_1)"})j");

  // This event has no summary, and the expected text has no "summary" key rather than a null one.
  const HubEvent health{8, "t", ModuleKind::orrin, std::string(kHealthChanged), SetHealth{ComponentHealth::unknown},
                        std::nullopt};
  EXPECT_EQ(wire::to_text(write_hub_event_value(health)),
            R"({"at":"t","kind":"health.changed","module":"orrin","op":{"health":"unknown","type":"setHealth"},"seq":8})");

  HubSnapshot snap;
  // The largest 64-bit unsigned value must come out digit for digit. Passing through a double or a
  // signed integer on the way would change it.
  snap.seq = 18446744073709551615ULL;
  snap.state.generated_at = "g";
  snap.state.overall = ComponentHealth::unknown;
  snap.state.modules.push_back(ModuleSnapshot{ModuleKind::system, "Sys", ComponentHealth::operational, "g", {}, {}});
  EXPECT_EQ(wire::to_text(write_hub_snapshot_value(snap)),
            R"({"seq":18446744073709551615,"state":{"generatedAt":"g","modules":[{"entities":[],"generatedAt":"g",)"
            R"("health":"operational","metrics":[],"module":"system","name":"Sys"}],"overall":"unknown"}})");
}

TEST(HubRecords, EventRoundTripsThroughText) {
  // summary and unit are both absent here, so the trip also shows that keys left out in writing
  // read back as empty optionals.
  const HubEvent ev{3, "t", ModuleKind::castrel, std::string(kMetricsUpdated),
                    SetMetrics{{{"pilots", "Connected pilots", 12.0, std::nullopt}}}, std::nullopt};
  const auto text = wire::write_text(ev);
  const auto back = wire::read_text<HubEvent>(text);
  // Stops the test with the reader's error text, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, ev);
}

TEST(HubRecords, ModuleSnapshotTextReader) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Objects need each required key, so the row without entities fails. Arrays give the fields by
  // position and may stop before a trailing optional one. Enumeration names are case-sensitive:
  // "System" and "Down" are refused. After the document, whitespace may follow but other text may
  // not.
  const Case cases[] = {
      {R"({"module":"pellix","name":"P","health":"down","generatedAt":"g","metrics":[],"entities":[]})", true},
      // Enumerations also read from a one-member object with a null value.
      {R"({"module":{"system":null},"name":"P","health":{"down":null},"generatedAt":"g","metrics":[],"entities":[]})",
       true},
      {R"(["castrel","P","operational","g",[["k","K",1.5]],[["e","E","k","unknown"]]])", true},
      {R"({"module":"System","name":"P","health":"down","generatedAt":"g","metrics":[],"entities":[]})", false},
      {R"({"module":"pellix","name":"P","health":"Down","generatedAt":"g","metrics":[],"entities":[]})", false},
      {R"({"module":"pellix","name":"P","health":"down","generatedAt":"g","metrics":[]})", false},
      {R"({"module":"pellix","name":"P","health":"down","generatedAt":"g","metrics":[],"entities":[]} x)", false},
      {"{\"module\":\"pellix\",\"name\":\"P\",\"health\":\"down\",\"generatedAt\":\"g\",\"metrics\":[],"
       "\"entities\":[]} \r\n\t",
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(read_module_snapshot_text(c.text).has_value(), c.ok) << c.text;

  // Reads the positional form again to check where the values land: the third metric item is the
  // value, and the unit and detail that were left out stay empty.
  const auto arr = read_module_snapshot_text(R"(["castrel","P","operational","g",[["k","K",1.5]],[["e","E","k","unknown"]]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->module, ModuleKind::castrel);
  // The size is asserted before the element is used, so a wrong count ends the test instead of
  // indexing past the end.
  ASSERT_EQ(arr->metrics.size(), 1u);
  EXPECT_EQ(arr->metrics[0].value, 1.5);
  EXPECT_FALSE(arr->metrics[0].unit);
  ASSERT_EQ(arr->entities.size(), 1u);
  EXPECT_FALSE(arr->entities[0].detail);
}

TEST(HubRecords, HistoryParams) {
  struct Case {
    const char* params;
    bool ok;
    std::optional<std::uint64_t> limit;
  };
  // The limit is optional in an object, but an array must fill its place, if only with null:
  // [null] reads and [] does not. 0 is a real limit, distinct from none, while negative and
  // fractional numbers are refused.
  const Case cases[] = {
      {"[10]", true, 10},  {"[null]", true, std::nullopt}, {"[]", false, std::nullopt},
      {"{}", true, std::nullopt}, {R"({"limit":0})", true, 0}, {R"({"limit":-5})", false, std::nullopt},
      {R"({"limit":1.5})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = wire::parse_json(c.params);
    // Each row is well-formed JSON, so a refusal further down comes from the record reader and not
    // from the parser.
    ASSERT_TRUE(v);
    const auto read = wire::read_value<HubHistoryParams>(std::move(*v));
    EXPECT_EQ(read.has_value(), c.ok) << c.params;
    // The limit is compared only where a value was read and expected; on a refused row there is
    // nothing to look at.
    if (read && c.ok) {
      EXPECT_EQ(read->limit, c.limit) << c.params;
    }
  }
}

}  // namespace
