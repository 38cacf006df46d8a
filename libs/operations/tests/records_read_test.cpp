// Reading the records back from buffered values: object and array forms,
// the fallbacks a few keys have, and the messages of every refusal.

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "fixtures.hpp"
#include "helpers.hpp"
#include "operations/json.hpp"

namespace {

using namespace operations;
using helpers::text_of;
using Json = nlohmann::ordered_json;

// Works in two stages: the text becomes a buffered value, then read_content takes that value over
// by move and builds the record. Malformed text fails in the first stage; missing keys, wrong
// kinds and lengths fail in the second. R cannot be deduced from the argument, so calls must name
// it.
template <class R>
std::expected<R, wire::Error> read(std::string_view text) {
  auto v = wire::parse_buffered(text);
  if (!v) return std::unexpected(v.error());
  return read_content<R>(std::move(*v));
}

// Boils a read down to one string, so its address fits the plain function pointer type below and
// records of different types can share one table.
template <class R>
std::string outcome(std::string_view text) {
  auto r = read<R>(text);
  return r ? "ok" : r.error().text();
}

using Outcome = std::string (*)(std::string_view);

// The record's object with some keys left out.
template <class R>
std::string without(const R& r, std::initializer_list<const char*> keys) {
  // ordered_json keeps insertion order where the plain json type would sort, so the keys left over
  // stay in written order. Erasing a key that is not there does nothing.
  Json v = *wire::parse_buffered(text_of(r));
  for (const char* k : keys) v.erase(k);
  return wire::to_text(v);
}

// The record's object with one key's value replaced by raw JSON text.
template <class R>
std::string with(const R& r, const char* key, std::string_view raw) {
  Json v = *wire::parse_buffered(text_of(r));
  // Replaces the value where it stands; an unknown key would be added at the end instead. Since
  // raw is parsed, it must be a whole JSON value, and a string needs its own quotes.
  v[key] = *wire::parse_buffered(raw);
  return wire::to_text(v);
}

// The record's object with one more member at its end (a repeat, say).
template <class R>
std::string plus(const R& r, std::string_view member) {
  // Works on the text because setting a member through Json would overwrite the first value, not
  // repeat the key. With {"a":1} and "a":2 the last brace comes off and the result is
  // {"a":1,"a":2}. The object must already have a member, or the comma would be out of place.
  std::string t = text_of(r);
  t.pop_back();
  return t + "," + std::string(member) + "}";
}

// The record's array form cut to its first n values, then `extra`.
template <class R>
std::string as_array(const R& r, std::size_t n, std::string_view extra = "") {
  // Relies on the writer putting keys in declared order, since the array form goes by position. An
  // n above the number of members yields all of them.
  Json v = *wire::parse_buffered(text_of(r));
  Json arr = Json::array();
  for (auto& [k, value] : v.items()) {
    if (arr.size() == n) break;
    arr.push_back(value);
  }
  std::string t = wire::to_text(arr);
  // extra is raw text and may hold several values: [1,2] with null,1 becomes [1,2,null,1]. The
  // comma is left out when n is 0, where nothing stands before extra.
  if (!extra.empty()) t = t.substr(0, t.size() - 1) + (n ? "," : "") + std::string(extra) + "]";
  return t;
}

struct Case {
  Outcome read;
  std::string input;
  std::string expected;
};

// Uses EXPECT, so one wrong row does not hide the rows after it; the input is printed because
// these failures all come from one line.
void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.input;
}

// The key named depends on the order of the fields, not on the order of removal: with lines and
// crewIds both gone, crewIds is reported although it is removed last. Keys with a fallback are
// passed over, so an AssetDefinition without catalogEntityId and createdBy reports createdBy.
TEST(RecordRead, MissingFieldsNameTheFirstInDeclaredOrder) {
  using namespace fixture;
  // The fixture call is qualified because the new variable hides the function of the same name,
  // even in its own initializer. The edits below hit index 1, so the first entry has to read well
  // before the fault in the second is found.
  Json transfer = *wire::parse_buffered(text_of(fixture::transfer()));
  transfer["lines"][1].erase("deliveredQuantity");
  Json order = *wire::parse_buffered(text_of(fixture::order()));
  order["receipts"][1].erase("state");
  Json asset = *wire::parse_buffered(text_of(event_asset()));
  asset["crew"][1].erase("accountId");
  // A fault inside a nested record is reported with the nested key alone: the Order row says
  // state, with no mention of receipts. Keys match by exact spelling, so ID does not supply id,
  // and passing Lines to without removes nothing.
  run({
      {&outcome<Unit>, "{}", "missing field `id`"},
      {&outcome<Unit>, without(unit(), {"name", "revision"}), "missing field `name`"},
      {&outcome<Unit>, R"({"ID":"x"})", "missing field `id`"},
      {&outcome<Participation>, R"({"operationId":"op"})", "missing field `accountId`"},
      {&outcome<Participation>, without(participation(), {"hullPct", "revision"}), "missing field `hullPct`"},
      {&outcome<Operation>, without(operation(), {"id", "autoJoin"}), "missing field `id`"},
      {&outcome<Operation>, without(operation(), {"createdBy"}), "missing field `createdBy`"},
      {&outcome<Mission>, without(mission(), {"title", "revision"}), "missing field `title`"},
      {&outcome<Mission>, without(mission(), {"members"}), "missing field `members`"},
      {&outcome<AssetDefinition>, without(asset_definition(), {"kind", "revision"}), "missing field `kind`"},
      {&outcome<AssetDefinition>, without(asset_definition(), {"catalogEntityId", "createdBy"}),
       "missing field `createdBy`"},
      {&outcome<EventAsset>, without(event_asset(), {"crew"}), "missing field `crew`"},
      {&outcome<EventAsset>, wire::to_text(asset), "missing field `accountId`"},
      {&outcome<Order>, wire::to_text(order), "missing field `state`"},
      {&outcome<CommsGroup>, without(comms_group(), {"name", "channelKind", "source", "templateId", "autoJoin"}),
       "missing field `name`"},
      {&outcome<RoomTemplate>, without(room_template(), {"autoJoin"}), "missing field `autoJoin`"},
      {&outcome<MemberQualification>, without(member_qualification(), {"notes"}), "missing field `notes`"},
      {&outcome<LogisticsItem>, without(item(), {"notes", "catalogEntityId"}), "missing field `notes`"},
      {&outcome<LogisticsRequirement>, without(requirement(), {"priority"}), "missing field `priority`"},
      {&outcome<Transfer>, wire::to_text(transfer), "missing field `deliveredQuantity`"},
      {&outcome<Transfer>, without(fixture::transfer(), {"Lines", "lines", "crewIds"}), "missing field `crewIds`"},
  });
}

// Two refusals are told apart. A value of the wrong kind is an invalid type; an integer outside
// the field's range is an invalid value, such as -1 for u64, or 9223372036854775808 for i64, one
// above its maximum.
TEST(RecordRead, ValuesOfTheWrongKind) {
  using namespace fixture;
  // How a number is written decides its kind: 1.0, 50.0 and 1e2 are floating point and do not fit
  // an integer field although they are whole, and -0 counts as floating point too. Null is not the
  // same as a missing key: autoJoin may be left out of an Operation, but null there is refused.
  run({
      {&outcome<Unit>, with(unit(), "revision", "-1"), "invalid value: integer `-1`, expected u64"},
      {&outcome<Unit>, with(unit(), "revision", "1.0"), "invalid type: floating point `1.0`, expected u64"},
      {&outcome<Unit>, with(unit(), "revision", R"("5")"), R"(invalid type: string "5", expected u64)"},
      {&outcome<Unit>, with(unit(), "position", "1.0"), "invalid type: floating point `1.0`, expected i64"},
      {&outcome<Unit>, with(unit(), "position", "-0"), "invalid type: floating point `-0.0`, expected i64"},
      {&outcome<Unit>, with(unit(), "supportRadius", "null"), "invalid type: null, expected f64"},
      {&outcome<Unit>, with(unit(), "supportRadius", R"("5")"), R"(invalid type: string "5", expected f64)"},
      {&outcome<Unit>, with(unit(), "parentId", "null"), "invalid type: null, expected a string"},
      {&outcome<Unit>, with(unit(), "name", "5"), "invalid type: integer `5`, expected a string"},
      {&outcome<Participation>, with(participation(), "fuelPct", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {&outcome<Participation>, with(participation(), "fuelPct", "50.0"),
       "invalid type: floating point `50.0`, expected i64"},
      {&outcome<Participation>, with(participation(), "callsign", "42"),
       "invalid type: integer `42`, expected a string"},
      {&outcome<Operation>, with(operation(), "autoJoin", "null"), "invalid type: null, expected a string"},
      {&outcome<CommsGroup>, with(comms_group(), "source", "null"), "invalid type: null, expected a string"},
      {&outcome<CommsGroup>, with(comms_group(), "autoJoin", "0"), "invalid type: integer `0`, expected a string"},
      {&outcome<CommsGroup>, with(comms_group(), "openToAll", "1"), "invalid type: integer `1`, expected a boolean"},
      {&outcome<CommsGroup>, with(comms_group(), "memberIds", R"(["a",5])"),
       "invalid type: integer `5`, expected a string"},
      {&outcome<CommsGroup>, with(comms_group(), "memberIds", "null"), "invalid type: null, expected a sequence"},
      {&outcome<AssetDefinition>, with(asset_definition(), "catalogEntityId", "null"),
       "invalid type: null, expected a string"},
      {&outcome<AssetDefinition>, with(asset_definition(), "fungible", R"("true")"),
       R"(invalid type: string "true", expected a boolean)"},
      {&outcome<AssetDefinition>, with(asset_definition(), "crewMin", "2.0"),
       "invalid type: floating point `2.0`, expected i64"},
      {&outcome<AssetDefinition>, with(asset_definition(), "cargoCapacity", "null"),
       "invalid type: null, expected f64"},
      {&outcome<EventAsset>, with(event_asset(), "crew", "null"), "invalid type: null, expected a sequence"},
      {&outcome<EventAsset>, with(event_asset(), "crew", R"([{"station":5,"accountId":""}])"),
       "invalid type: integer `5`, expected a string"},
      {&outcome<Mission>, with(mission(), "members", "null"), "invalid type: null, expected a sequence"},
      {&outcome<Mission>, with(mission(), "progress", "1e2"), "invalid type: floating point `100.0`, expected i64"},
      {&outcome<Order>, with(order(), "receipts", "null"), "invalid type: null, expected a sequence"},
      {&outcome<LifecycleEntry>, with(lifecycle_entry(), "seq", "-1"), "invalid value: integer `-1`, expected u64"},
      {&outcome<LifecycleEntry>, with(lifecycle_entry(), "detail", "{}"), "invalid type: map, expected a string"},
      {&outcome<LedgerEntry>, with(ledger_entry(), "quantityAfter", "null"), "invalid type: null, expected f64"},
      {&outcome<Transfer>, with(fixture::transfer(), "lines", "{}"), "invalid type: map, expected a sequence"},
      {&outcome<LogisticsItem>, with(item(), "lowStock", R"("5")"), R"(invalid type: string "5", expected f64)"},
      // A whole record of the wrong kind.
      {&outcome<Unit>, R"("x")", R"(invalid type: string "x", expected struct Unit)"},
      {&outcome<Participation>, "null", "invalid type: null, expected struct Participation"},
      {&outcome<CrewStation>, "5", "invalid type: integer `5`, expected struct CrewStation"},
      {&outcome<TransferLine>, "true", "invalid type: boolean `true`, expected struct TransferLine"},
      {&outcome<EventAsset>, with(event_asset(), "crew", R"(["pilot"])"),
       "invalid type: string \"pilot\", expected struct CrewStation"},
  });
}

// A repeat is refused even when both values are equal, as with station given twice as a. Having a
// fallback makes no difference: channelKind and catalogEntityId may be missing but not doubled.
TEST(RecordRead, RepeatedKeys) {
  using namespace fixture;
  run({
      {&outcome<Unit>, plus(unit(), R"("name":"Alpha")"), "duplicate field `name`"},
      // Refused before the second value is looked at.
      {&outcome<Participation>, plus(participation(), R"("rsvp":5)"), "duplicate field `rsvp`"},
      {&outcome<CommsGroup>, plus(comms_group(), R"("channelKind":"voice")"), "duplicate field `channelKind`"},
      {&outcome<AssetDefinition>, plus(asset_definition(), R"("catalogEntityId":"")"),
       "duplicate field `catalogEntityId`"},
      {&outcome<CrewStation>, R"({"station":"a","station":"a","accountId":""})", "duplicate field `station`"},
      // A key that is no field is skipped, whatever it holds.
      {&outcome<Unit>, plus(unit(), R"("Name":[{"a":null}],"ID":1)"), "ok"},
  });
}

// Position stands for the key here. Too few values give a message with the struct and its full
// count, while a surplus gives the actual length and speaks of elements in sequence.
TEST(RecordRead, ArrayFormLengths) {
  using namespace fixture;
  // The length reported can exceed the number of values given, because fallback positions are
  // filled on the way. Counting from 0, CommsGroup falls back at 8 to 11: 8 values get past those
  // and stop at 12, while 14 values stop at 14. LogisticsItem falls back at 12, so 12 values give
  // 13. AssetDefinition falls back at 10, so 10 values give 11, but 9 stop at 9.
  run({
      {&outcome<Unit>, "[]", "invalid length 0, expected struct Unit with 12 elements"},
      {&outcome<Unit>, as_array(unit(), 11), "invalid length 11, expected struct Unit with 12 elements"},
      {&outcome<Unit>, as_array(unit(), 12, "1"), "invalid length 13, expected 12 elements in sequence"},
      // The surplus is counted only once the declared values have read.
      {&outcome<Unit>, as_array(unit(), 11, "null,1"), "invalid type: null, expected u64"},
      {&outcome<Participation>, as_array(participation(), 22),
       "invalid length 22, expected struct Participation with 23 elements"},
      // The operation's two fallbacks are for the object form only.
      {&outcome<Operation>, as_array(operation(), 11), "invalid length 11, expected struct Operation with 17 elements"},
      {&outcome<Operation>, as_array(operation(), 12), "invalid length 12, expected struct Operation with 17 elements"},
      {&outcome<Operation>, as_array(operation(), 16), "invalid length 16, expected struct Operation with 17 elements"},
      {&outcome<Operation>, as_array(operation(), 17, R"("x")"), "invalid length 18, expected 17 elements in sequence"},
      // Fallbacks that hold in both forms: the count is the first required
      // position without a value.
      {&outcome<CommsGroup>, as_array(comms_group(), 8), "invalid length 12, expected struct CommsGroup with 15 elements"},
      {&outcome<CommsGroup>, as_array(comms_group(), 10), "invalid length 12, expected struct CommsGroup with 15 elements"},
      {&outcome<CommsGroup>, as_array(comms_group(), 12), "invalid length 12, expected struct CommsGroup with 15 elements"},
      {&outcome<CommsGroup>, as_array(comms_group(), 14), "invalid length 14, expected struct CommsGroup with 15 elements"},
      {&outcome<LogisticsItem>, as_array(item(), 12), "invalid length 13, expected struct LogisticsItem with 16 elements"},
      {&outcome<AssetDefinition>, as_array(asset_definition(), 9),
       "invalid length 9, expected struct AssetDefinition with 15 elements"},
      {&outcome<AssetDefinition>, as_array(asset_definition(), 10),
       "invalid length 11, expected struct AssetDefinition with 15 elements"},
      {&outcome<AssetDefinition>, as_array(asset_definition(), 15, "0"),
       "invalid length 16, expected 15 elements in sequence"},
      {&outcome<Mission>, as_array(mission(), 23), "invalid length 23, expected struct Mission with 24 elements"},
      {&outcome<MissionMember>, R"(["a","b"])", "invalid length 2, expected struct MissionMember with 3 elements"},
      {&outcome<CrewStation>, R"(["a"])", "invalid length 1, expected struct CrewStation with 2 elements"},
      {&outcome<CrewStation>, R"(["a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
      {&outcome<TransferLine>, R"(["r","i",1])", "invalid length 3, expected struct TransferLine with 4 elements"},
      {&outcome<LedgerEntry>, as_array(ledger_entry(), 13), "invalid length 13, expected struct LedgerEntry with 14 elements"},
  });
}

// Fallbacks differ between records even for the same key: a missing autoJoin gives prompt in an
// Operation and an empty string in a CommsGroup, while a RoomTemplate is refused without it.
TEST(RecordRead, FallbacksOfMissingKeys) {
  auto op = read<Operation>(without(fixture::operation(), {"autoStart", "autoJoin"}));
  ASSERT_TRUE(op) << op.error().text();
  EXPECT_EQ(op->auto_start, "");
  EXPECT_EQ(op->auto_join, "prompt");
  // Compares with the function too, so the literal above and the default it returns cannot drift
  // apart unnoticed.
  EXPECT_EQ(op->auto_join, default_auto_join());
  // Present, they read as given: an empty autoJoin stays empty.
  auto empty = read<Operation>(with(fixture::operation(), "autoJoin", R"("")"));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->auto_join, "");
  // Another spelling is no key of the record: skipped, and the fallback applies.
  auto styled = read<Operation>(without(fixture::operation(), {"autoJoin"}).insert(1, R"("auto_join":"off",)"));
  // insert(1, ...) puts the member right behind the opening brace, with its own trailing comma.
  // With autoJoin removed, off could come in just through auto_join; prompt shows that it did not.
  ASSERT_TRUE(styled) << styled.error().text();
  EXPECT_EQ(styled->auto_join, "prompt");
  auto group = read<CommsGroup>(without(fixture::comms_group(), {"channelKind", "source", "templateId", "autoJoin"}));
  ASSERT_TRUE(group) << group.error().text();
  EXPECT_EQ(group->channel_kind, "voice");
  EXPECT_EQ(group->source, "derived");
  EXPECT_EQ(group->template_id, "");
  EXPECT_EQ(group->auto_join, "");
  auto item = read<LogisticsItem>(without(fixture::item(), {"catalogEntityId"}));
  ASSERT_TRUE(item) << item.error().text();
  EXPECT_EQ(item->catalog_entity_id, "");
  auto def = read<AssetDefinition>(without(fixture::asset_definition(), {"catalogEntityId"}));
  ASSERT_TRUE(def) << def.error().text();
  EXPECT_EQ(def->catalog_entity_id, "");
}

TEST(RecordRead, ConversionsFormsAndOrder) {
  // Integers into float fields; float fields written whole read back whole.
  auto unit = read<Unit>(with(fixture::unit(), "supportRadius", "5"));
  ASSERT_TRUE(unit) << unit.error().text();
  // An integer is taken for a float field, though a float for an integer field is refused above. 5
  // is exact in a double, so plain equality will do.
  EXPECT_EQ(unit->support_radius, 5.0);
  auto def = read<AssetDefinition>(with(fixture::asset_definition(), "cargoCapacity", "12"));
  ASSERT_TRUE(def) << def.error().text();
  EXPECT_EQ(def->cargo_capacity, 12.0);
  // The extremes of the integer kinds.
  auto low = read<Unit>(with(fixture::unit(), "position", "-9223372036854775808"));
  ASSERT_TRUE(low) << low.error().text();
  // The lowest i64 is a case of its own: its digits without the sign, 9223372036854775808, do not
  // fit i64, so reading them first and negating afterwards would overflow.
  EXPECT_EQ(low->position, std::numeric_limits<std::int64_t>::min());
  auto op = read<Operation>(text_of(fixture::operation()));
  ASSERT_TRUE(op) << op.error().text();
  // The fixture's revision is 18446744073709551615, beyond i64 and not exact in a double, so the
  // number has to stay an unsigned 64-bit integer through writing, buffering and reading.
  EXPECT_EQ(op->revision, std::numeric_limits<std::uint64_t>::max());
  // Values are taken as they are: no value set, range or format is checked.
  auto odd = read<Participation>(with(fixture::participation(), "rsvp", R"("perhaps")"));
  ASSERT_TRUE(odd) << odd.error().text();
  EXPECT_EQ(odd->rsvp, "perhaps");

  // Keys in any order: the value form's sorted order reads the same record.
  const Participation p = fixture::participation();
  // Sorted keys meet the reader in another order than the declared one, so a reader that went by
  // position in objects would mix up the fields.
  auto sorted = read<Participation>(wire::to_text(write_value(p)));
  ASSERT_TRUE(sorted) << sorted.error().text();
  EXPECT_EQ(*sorted, p);

  // A mission whose members mix the object and the array form.
  Mission m = fixture::mission();
  Json v = *wire::parse_buffered(text_of(m));
  // An array entry carries no keys, so its three values must follow the declared order of
  // MissionMember and equal the fixture's second member, or the comparison below fails.
  v["members"][1] = Json::array({"acct_b", "gunner", "2026-01-01T02:00:00Z"});
  auto mixed = read<Mission>(wire::to_text(v));
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(*mixed, m);
  // A whole record in array form reads like its object.
  auto arr = read<Mission>(as_array(m, 24));
  // 24 is the full field count of Mission. as_array turns just the top level into an array, so the
  // members inside are still objects here.
  ASSERT_TRUE(arr) << arr.error().text();
  EXPECT_EQ(*arr, m);
  // Empty lists and equal entries are kept as they are.
  CommsGroup g = fixture::comms_group();
  g.member_ids = {"a", "a"};
  auto twice = read<CommsGroup>(text_of(g));
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(twice->member_ids, g.member_ids);
  Transfer t = fixture::transfer();
  // An empty list is not a missing key. Since a Transfer without crewIds is refused, this read
  // also shows that the writer keeps the keys of empty lists.
  t.crew_ids.clear();
  t.lines.clear();
  auto empty = read<Transfer>(text_of(t));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(*empty, t);
}

}  // namespace
