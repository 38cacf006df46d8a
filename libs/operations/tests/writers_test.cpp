// The text writers (declared order, the float and string layout) and the
// value writers (keys in byte order), and the round trip of every record.

#include <cmath>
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
using helpers::keys_of;
using helpers::text_of;
using helpers::value_text;

// Pins the exact JSON that the record writers produce and checks that the readers take it back
// unchanged. There are two forms: the text form keeps the declared key order, and the value form
// has its keys in byte order. The first tests compare literal text and key lists for both forms.
// The later ones pass sample records through the generic readers and writers, then through the
// functions named after each record, which must agree with the generic ones. Renaming, adding or
// moving a key therefore shows up here first.
TEST(TextWriter, OperationWithEmptyTexts) {
  Operation op;
  // The largest 64-bit value must come out with all its digits. Passing it through a double on the
  // way would round it.
  op.revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(text_of(op),
            R"({"id":"","name":"","kind":"","description":"","status":"","scheduledAt":"","startedAt":"",)"
            R"("completedAt":"","tacticalBoardId":"","commanderId":"","commsCategoryId":"","autoStart":"",)"
            R"("autoJoin":"","createdBy":"","createdAt":"","updatedAt":"","revision":18446744073709551615})");
  // Escapes: quote, backslash, line feed, tab and other control bytes; UTF-8 as it is.
  op.name = "N \"R\"\\\n\t\x01\x1f/é";
  // The slash in the name has a second use: a hex escape in a C++ literal takes in all hex digits
  // that follow, so a digit or a letter from a to f right after \x1f would change the byte.
  const std::string text = text_of(op);
  // Line feed and tab have short escapes, while the bytes 1 and 31 use the four-digit form. The
  // slash is written as it is.
  EXPECT_NE(text.find(R"("name":"N \"R\"\\\n\t\u0001\u001f/é")"), std::string::npos) << text;
}

TEST(TextWriter, NumbersByKind) {
  struct Case {
    double radius;
    std::string written;
  };
  // Whole numbers keep a ".0", so they still look like floats. Plain digits are used up to 1e15
  // and down to 0.00001; 1e16 and 1e-6 switch to an exponent. Infinity and NaN become null because
  // JSON has no number for them.
  const Case cases[] = {
      {0.0, "0.0"},        {-0.0, "-0.0"},     {12.5, "12.5"},       {1500.0, "1500.0"},
      {1e16, "1e+16"},     {1e15, "1000000000000000.0"},             {0.00001, "0.00001"},
      {1e-6, "1e-6"},      {-2.5e-8, "-2.5e-8"}, {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "null"},           {std::nan(""), "null"},
  };
  Unit u = fixture::unit();
  // Both forms must write floats alike. The comma at the end of the searched text matters: without
  // it "1500.0" would also match the start of a longer number such as 1500.05.
  for (const auto& c : cases) {
    u.support_radius = c.radius;
    EXPECT_NE(text_of(u).find(R"("supportRadius":)" + c.written + ","), std::string::npos) << c.written;
    EXPECT_NE(value_text(u).find(R"("supportRadius":)" + c.written + ","), std::string::npos) << c.written;
  }
  // Position is an integer, so it gets no ".0", unlike the radius.
  u.position = -3;
  EXPECT_NE(text_of(u).find(R"("position":-3,)"), std::string::npos);

  AssetDefinition d = fixture::asset_definition();
  // Assigned as a whole number but held as a float, so it is written as 12.0.
  d.cargo_capacity = 12;
  EXPECT_NE(text_of(d).find(R"("cargoCapacity":12.0,)"), std::string::npos);
  // A participant's percentages are integers, not floats.
  Participation p = fixture::participation();
  p.fuel_pct = 40;
  EXPECT_NE(value_text(p).find(R"("fuelPct":40,)"), std::string::npos);
}

TEST(TextWriter, DeclaredKeyOrders) {
  // Only the start of the text is checked, which is enough to show that seq comes first and at
  // second.
  EXPECT_EQ(text_of(fixture::ledger_entry()).rfind(R"({"seq":11,"at":)", 0), 0u);
  // A default record writes all its keys, with empty texts and a zero, and leaves none out.
  EXPECT_EQ(text_of(LifecycleEntry{}),
            R"({"seq":0,"operationId":"","at":"","actorId":"","kind":"","fromStatus":"","toStatus":"","reason":"","detail":""})");
  // The keys are compared in the order they stand in the text, so these lists pin the order as
  // well as the names.
  EXPECT_EQ(keys_of(text_of(Qualification{})),
            (std::vector<std::string>{"id", "name", "category", "description", "createdAt", "updatedAt", "revision"}));
  EXPECT_EQ(keys_of(text_of(MemberQualification{})),
            (std::vector<std::string>{"accountId", "qualificationId", "grantedBy", "grantedAt", "expiresAt", "notes"}));
  // One whole and one fractional quantity show that both are written as floats: 2.0 and 0.75.
  EXPECT_EQ(text_of(fixture::transfer_line("res_1")),
            R"({"reservationId":"res_1","itemId":"item_1","quantity":2.0,"deliveredQuantity":0.75})");
  EXPECT_EQ(keys_of(text_of(fixture::event_asset())),
            (std::vector<std::string>{"id", "operationId", "ownedAssetId", "definitionId", "label", "unitId", "status",
                                      "loadout", "crew", "committedBy", "createdAt", "updatedAt", "revision"}));
}

TEST(ValueWriter, SnapshotEventAndPages) {
  // An empty snapshot still writes each of its lists as []. seq is sorted in among them, between
  // roomTemplates and transfers.
  EXPECT_EQ(value_text(OpsSnapshot{}),
            R"({"assetDefinitions":[],"commsGroups":[],"eventAssets":[],"items":[],"lifecycle":[],"locations":[],)"
            R"("logRequests":[],"memberQualifications":[],"missions":[],"operations":[],"orders":[],)"
            R"("participations":[],"positions":[],"qualifications":[],"requests":[],"requirements":[],)"
            R"("reservations":[],"roomTemplates":[],"seq":0,"transfers":[],"units":[]})");
  // Twenty lists plus seq. A new list in the snapshot changes this count and the text above.
  EXPECT_EQ(keys_of(value_text(OpsSnapshot{})).size(), 21u);

  // The operation inside the event is written as an object with a "type" key that tells the reader
  // which kind it is. Sorting applies inside it too, so accountId comes before operationId
  // although it is given second.
  const OpsEvent event{"ops", 42, "2026-01-01T00:00:00Z", "acct_1", ops_op::RemoveParticipation{"op_1", "acct_2"}};
  EXPECT_EQ(value_text(event),
            R"({"actorId":"acct_1","at":"2026-01-01T00:00:00Z","op":{"accountId":"acct_2","operationId":"op_1",)"
            R"("type":"removeParticipation"},"seq":42,"stream":"ops"})");
  EXPECT_EQ(OpsEvent{}.stream, "ops");

  // An empty cursor is written as empty text and not left out.
  EXPECT_EQ(value_text(MissionPage{{}, "", true}), R"({"exhausted":true,"missions":[],"nextBefore":""})");
  // The members are given by position, so 3 is the skipped count and 17 the cursor. In the output
  // the cursor comes first because of the sorting.
  EXPECT_EQ(value_text(OpsEventPage{{}, 3, 17, true}),
            R"({"events":[],"exhausted":true,"nextAfter":17,"skippedCorrupt":3})");
  EXPECT_EQ(value_text(LedgerPage{{}, 9, true}), R"({"entries":[],"exhausted":true,"nextAfter":9})");
  EXPECT_EQ(value_text(LogisticsCoverage{"op_1", {}, 1.0}), R"({"operationId":"op_1","ratio":1.0,"rows":[]})");
}

TEST(ValueWriter, KeysInByteOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  };
  // Whole numbers are set on purpose, so the checks further down can see that quantities keep
  // their ".0" in the value form.
  InventoryPosition three = fixture::position();
  three.quantity = 3;
  three.reserved = 0;
  three.checked_out = 0;
  const Case cases[] = {
      {value_text(fixture::operation()),
       {"autoJoin", "autoStart", "commanderId", "commsCategoryId", "completedAt", "createdAt", "createdBy",
        "description", "id", "kind", "name", "revision", "scheduledAt", "startedAt", "status", "tacticalBoardId",
        "updatedAt"}},
      {value_text(fixture::owned_asset()),
       {"availability", "createdAt", "definitionId", "definitionName", "id", "loadout", "nickname", "notes",
        "ownerId", "revision", "serial", "status", "updatedAt", "visibility"}},
      {value_text(fixture::member_profile()),
       {"accentColor", "accountId", "avatarImage", "bannerImage", "bio", "callsign", "declaredFleet", "handle",
        "preferredAssetId", "preferredLoadout", "preferredRole", "updatedAt", "visibility", "voiceLine",
        "voiceLineName"}},
      {value_text(fixture::profile_card()), {"accentColor", "accountId", "avatarImage", "callsign"}},
      {value_text(fixture::transfer_line("r")), {"deliveredQuantity", "itemId", "quantity", "reservationId"}},
      {value_text(RequirementStatus{}),
       {"approved", "delivered", "disputed", "inTransit", "missing", "requested", "requirement", "reserved", "staged",
        "state"}},
      {value_text(fixture::lifecycle_entry()),
       {"actorId", "at", "detail", "fromStatus", "kind", "operationId", "reason", "seq", "toStatus"}},
  };
  // The key list must match completely, so a missing, extra or misplaced key fails, and the whole
  // text is printed to find it.
  for (const auto& c : cases) EXPECT_EQ(keys_of(c.text), c.keys) << c.text;
  // "operationId" before "operationalState": "I" sorts before "a".
  const std::string p = value_text(fixture::participation());
  // Compares where the two keys stand in the text. Sorting without regard to case would put them
  // the other way round.
  EXPECT_LT(p.find(R"("operationId")"), p.find(R"("operationalState")"));
  // Position 1 is right after the opening brace, which makes checkedOut the first key.
  EXPECT_EQ(value_text(three).find(R"("checkedOut":0.0,)"), 1u);
  // Searching for both keys in one piece also shows that nothing is written between them.
  EXPECT_NE(value_text(three).find(R"("quantity":3.0,"reserved":0.0,)"), std::string::npos);
  // The declared order of the hangar asset and the profile records.
  EXPECT_EQ(keys_of(text_of(fixture::owned_asset())),
            (std::vector<std::string>{"id", "ownerId", "definitionId", "definitionName", "nickname", "serial",
                                      "visibility", "availability", "status", "loadout", "notes", "createdAt",
                                      "updatedAt", "revision"}));
  EXPECT_EQ(keys_of(text_of(fixture::member_profile())),
            (std::vector<std::string>{"accountId", "callsign", "preferredRole", "handle", "bio", "visibility",
                                      "updatedAt", "avatarImage", "bannerImage", "accentColor", "voiceLine",
                                      "voiceLineName", "declaredFleet", "preferredAssetId", "preferredLoadout"}));
  // Here accountId leads as declared, while the value form of the same record above starts with
  // accentColor.
  EXPECT_EQ(keys_of(text_of(fixture::profile_card())),
            (std::vector<std::string>{"accountId", "callsign", "avatarImage", "accentColor"}));
  // Empty lists are written, never left out.
  Mission m = fixture::mission();
  m.members.clear();
  EXPECT_NE(value_text(m).find(R"("members":[])"), std::string::npos);
}

// Text writer, then the streaming reader and the buffered reader.
template <class R>
void round_trip(const R& r) {
  // The text form is the common input for the first two readers, so a difference between them
  // comes from the reading and not from the writing.
  const std::string text = text_of(r);
  auto streamed = read_json<R>(text);
  // Stops before the result is used, as there is no record to compare after a failed read. ASSERT
  // leaves only this helper, so the caller goes on with the next record.
  ASSERT_TRUE(streamed) << text << ": " << streamed.error().text();
  EXPECT_TRUE(*streamed == r) << text;
  // The second path parses the whole text into a tree first and builds the record from that. Both
  // paths must give the same record.
  auto buffered = read_content<R>(*wire::parse_buffered(text));
  ASSERT_TRUE(buffered) << text << ": " << buffered.error().text();
  EXPECT_TRUE(*buffered == r) << text;
  // The value form reads back too (its keys merely sorted).
  auto from_value = read_json<R>(value_text(r));
  // Success here means that readers find fields by key and do not rely on the declared order.
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_TRUE(*from_value == r) << text;
}

TEST(RoundTrip, EveryRecordType) {
  using namespace fixture;
  round_trip(operation());
  round_trip(unit());
  round_trip(participation());
  round_trip(mission());
  round_trip(mission_member("acct_a"));
  round_trip(asset_definition());
  round_trip(event_asset());
  // Small records are written out in place, with values in all their fields, so a field lost on
  // the way makes the comparison fail.
  round_trip(CrewStation{"pilot", "acct_2"});
  round_trip(order());
  round_trip(OrderReceipt{"acct_a", "unable", "no fuel", "2026-01-01T00:00:00Z"});
  round_trip(tactical_request());
  round_trip(comms_group());
  round_trip(room_template());
  round_trip(lifecycle_entry());
  round_trip(qualification());
  round_trip(member_qualification());
  round_trip(location());
  round_trip(item());
  round_trip(position());
  round_trip(log_request());
  round_trip(reservation());
  round_trip(transfer());
  round_trip(transfer_line("res_9"));
  round_trip(requirement());
  round_trip(ledger_entry());
  // And what carries them.
  round_trip(owned_asset());
  round_trip(member_profile());
  round_trip(profile_card());
  // The event is given a whole transfer, so this covers a nested record as well as the choice of
  // operation by its type.
  round_trip(OpsEvent{"ops", 1, "at", "acct", ops_op::UpsertTransfer{transfer()}});
  // Members are given in declared order, with one record in each list. An empty list would read
  // back equal even if its key were skipped by the reader, so a new list needs an entry here as
  // well.
  round_trip(OpsSnapshot{7, {operation()}, {unit()}, {participation()}, {mission()}, {asset_definition()}, {order()},
                         {tactical_request()}, {comms_group()}, {qualification()}, {member_qualification()},
                         {event_asset()}, {location()}, {item()}, {position()}, {log_request()}, {reservation()},
                         {transfer()}, {requirement()}, {room_template()}, {lifecycle_entry()}});
  // The eight amounts all differ, so two swapped fields would be noticed. The fractions 0.5 and
  // 0.25 are exact in binary, which makes comparing with == reliable.
  round_trip(LogisticsCoverage{"op_1", {RequirementStatus{requirement(), 1, 2, 3, 4, 5, 6, 7, 0.5, "short"}}, 0.25});
}

// The records' own names: each writer's text reads back through its reader.
template <class R>
void named(const R& r, void (*write)(const R&, std::string&),
           std::expected<R, wire::Error> (*read)(nlohmann::ordered_json&&)) {
  std::string text;
  write(r, text);
  // The named writer must give the same text as the generic one, byte for byte.
  EXPECT_EQ(text, text_of(r));
  // The reader takes the parsed tree as an rvalue. Dereferencing the temporary result passes it on
  // without a copy.
  auto back = read(*wire::parse_buffered(text));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == r) << text;
}

TEST(NamedEntryPoints, WriteAndReadEveryRecord) {
  using namespace fixture;
  // The record type is deduced from all three arguments, so a writer or reader belonging to
  // another record does not compile. A new record needs its own line in this list.
  named(operation(), &write_operation_json, &read_operation_content);
  named(unit(), &write_unit_json, &read_unit_content);
  named(participation(), &write_participation_json, &read_participation_content);
  named(mission(), &write_mission_json, &read_mission_content);
  named(mission_member("a"), &write_mission_member_json, &read_mission_member_content);
  named(asset_definition(), &write_asset_definition_json, &read_asset_definition_content);
  named(event_asset(), &write_event_asset_json, &read_event_asset_content);
  // The second text is empty here, unlike in the round trip above, so an empty field is written
  // and read back too.
  named(CrewStation{"pilot", ""}, &write_crew_station_json, &read_crew_station_content);
  named(order(), &write_order_json, &read_order_content);
  // Two trailing fields are left empty, as in a receipt that is still pending.
  named(OrderReceipt{"a", "pending", "", ""}, &write_order_receipt_json, &read_order_receipt_content);
  named(tactical_request(), &write_tactical_request_json, &read_tactical_request_content);
  named(comms_group(), &write_comms_group_json, &read_comms_group_content);
  named(room_template(), &write_room_template_json, &read_room_template_content);
  named(lifecycle_entry(), &write_lifecycle_entry_json, &read_lifecycle_entry_content);
  named(qualification(), &write_qualification_json, &read_qualification_content);
  named(member_qualification(), &write_member_qualification_json, &read_member_qualification_content);
  named(location(), &write_logistics_location_json, &read_logistics_location_content);
  named(item(), &write_logistics_item_json, &read_logistics_item_content);
  named(position(), &write_inventory_position_json, &read_inventory_position_content);
  named(requirement(), &write_logistics_requirement_json, &read_logistics_requirement_content);
  named(log_request(), &write_logistics_request_json, &read_logistics_request_content);
  named(reservation(), &write_reservation_json, &read_reservation_content);
  named(transfer(), &write_transfer_json, &read_transfer_content);
  named(transfer_line("r"), &write_transfer_line_json, &read_transfer_line_content);
  named(ledger_entry(), &write_ledger_entry_json, &read_ledger_entry_content);

  // The named value writers give the value form.
  EXPECT_EQ(write_participation_value(participation()), write_value(participation()));
  // These compare the built values and not their text. Each named value writer must give what the
  // generic one gives for the same record.
  EXPECT_EQ(write_mission_value(mission()), write_value(mission()));
  EXPECT_EQ(write_mission_member_value(mission_member("a")), write_value(mission_member("a")));
  EXPECT_EQ(write_order_value(order()), write_value(order()));
  // Takes the first receipt of the sample order, so that sample must keep at least one.
  EXPECT_EQ(write_order_receipt_value(order().receipts[0]), write_value(order().receipts[0]));
  EXPECT_EQ(write_tactical_request_value(tactical_request()), write_value(tactical_request()));
  EXPECT_EQ(write_logistics_request_value(log_request()), write_value(log_request()));
  EXPECT_EQ(write_transfer_value(transfer()), write_value(transfer()));
  EXPECT_EQ(write_transfer_line_value(transfer_line("r")), write_value(transfer_line("r")));
  // Ties the value writers to the text used in the earlier tests: turning the value into text
  // gives the same string as value_text.
  EXPECT_EQ(wire::to_text(write_transfer_value(transfer())), value_text(transfer()));
}

}  // namespace
