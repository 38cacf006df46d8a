/*
 * Builds sample records by listing their values in field order, so adding, dropping or moving a
 * field in a record type means changing its builder here too. The functions keep no state and
 * return a new record on each call, so a test can alter its copy without touching another test's.
 * Shared ids tie many records together: the participation, for example, belongs to op_1, sits in
 * unit_1 and uses ea_1. The functions are inline so that several test sources can include them in
 * one program.
 */
#pragma once
// One filled record of each type for the tests: every text distinct and
// non-empty (one with characters that need escaping), integers with signs
// and extremes, floats that are fractional, whole and tiny.

#include <cstdint>
#include <limits>

#include "operations/logistics_records.hpp"
#include "operations/ops_op.hpp"
#include "operations/records.hpp"

namespace fixture {

using namespace operations;

// The name mixes a quote, a backslash, a newline, a tab, a control character and a two-byte UTF-8
// letter. The \x01 ends where it should because é is no hex digit; a letter from a to f there
// would become part of the escape. The revision is the largest 64-bit value, which neither a
// signed integer nor a double can hold exactly.
inline Operation operation() {
  return {"op_1", "Night \"Raid\"\\\n\t\x01é", "operation", "desc", "draft", "2026-01-02T03:04:05Z", "", "",
          "board_1", "acct_cmd", "cat_1", "staging", "connect", "acct_1", "2026-01-01T00:00:00Z",
          "2026-01-01T00:00:01.5Z", std::numeric_limits<std::uint64_t>::max()};
}

// The negative position shows that its sign survives writing.
inline Unit unit() {
  return {"unit_1", "op_1", "Alpha", "squadron", "unit_0", "acct_lead", 12.5, "notes", -3,
          "2026-01-01T00:00:00Z", "2026-01-01T00:00:02Z", 4};
}

// The percentages take a value inside the range, the -1 that clamp_pct stores for values below it,
// and the upper bound 100.
inline Participation participation() {
  return {"op_1", "acct_2", "unit_1", "pilot", "Viper", "yes", "2026-01-01T01:00:00Z", "active",
          "2026-01-01T01:05:00Z", "commander", "holding", "ea_1", "Cutlass", "pilot seat", 80, -1, 100,
          "2026-01-01T01:06:00Z", "Port Olisar", "2026-01-01T01:07:00Z", "2026-01-01T00:30:00Z",
          "2026-01-01T01:07:00Z", 7};
}

// Takes the id so that the two members in mission() differ.
inline MissionMember mission_member(const char* id) { return {id, "gunner", "2026-01-01T02:00:00Z"}; }

inline Mission mission() {
  return {"msn_1", "op_1", "Escort", "escort", "long text", "Stanton", "Crusader", "high", "5000 aUEC",
          "active", 40, "acct_lead", 6, {mission_member("acct_a"), mission_member("acct_b")},
          "2026-01-01T02:00:00Z", "2026-01-02T02:00:00Z", "2026-01-01T02:10:00Z", "",
          "data:image/png;base64,AAAA", "chan_9", "acct_1", "2026-01-01T01:00:00Z", "2026-01-01T02:10:00Z", 3};
}

inline AssetDefinition asset_definition() {
  return {"adef_1", "Cutlass Black", "Drake", "ship", "medium", "sc", 1, 3, 46.0, false, "cat_ent_1", "acct_1",
          "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", 1};
}

// One seat is filled and the other has an empty account, so both forms occur in the nested list.
inline EventAsset event_asset() {
  return {"ea_1", "op_1", "own_1", "adef_1", "Cutlass (Viper)", "unit_1", "committed", "loadout",
          {{"pilot", "acct_2"}, {"turret", ""}}, "acct_2", "2026-01-01T00:00:00Z", "2026-01-01T00:00:03Z", 2};
}

inline OwnedAsset owned_asset() {
  return {"own_1", "acct_2", "adef_1", "Cutlass Black", "Viper's Nest", "SN-1", "org", "for_operations",
          "ready", "loadout", "notes", "2026-01-01T00:00:00Z", "2026-01-01T00:00:04Z", 5};
}

// The first recipient has answered with a note and a time. The second is pending with both left
// empty.
inline Order order() {
  return {"ord_1", "op_1", "Hold the line", "custom", "unit_1", "high", "target", "issued", "acct_cmd",
          "2026-01-01T03:00:00Z", "2026-01-01T03:00:01Z",
          {{"acct_a", "acknowledged", "on it", "2026-01-01T03:00:02Z"}, {"acct_b", "pending", "", ""}}, 2};
}

inline TacticalRequest tactical_request() {
  return {"req_1", "op_1", "medical", "acct_2", "unit_1", "Grid 4", "critical", "need help", "open", "app",
          "", "2026-01-01T04:00:00Z", "2026-01-01T03:30:00Z", "2026-01-01T03:30:00Z", 1};
}

inline CommsGroup comms_group() {
  return {"cg_1", "op_1", "Alpha net", "unit", "unit_1", "chan_1", {"acct_a", "acct_b"}, true, "text",
          "template", "rt_1", "prompt", "2026-01-01T00:00:00Z", "2026-01-01T00:00:05Z", 6};
}

// The integer is negative here as well, as in unit().
inline RoomTemplate room_template() {
  return {"rt_1", "op_1", "Leaders", "leaders", "voice", "custom", "unit_1", {"acct_a"}, "staging", "keep",
          "connect", -2, "notes", "2026-01-01T00:00:00Z", "2026-01-01T00:00:06Z", 2};
}

// The key is a number here and in ledger_entry(), not a text id.
inline LifecycleEntry lifecycle_entry() {
  return {9, "op_1", "2026-01-01T05:00:00Z", "acct_cmd", "status", "staging", "live", "manual", ""};
}

inline Qualification qualification() {
  return {"qual_1", "Medic", "support", "Field medicine", "2026-01-01T00:00:00Z", "2026-01-01T00:00:07Z", 1};
}

inline MemberQualification member_qualification() {
  return {"acct_2", "qual_1", "acct_cmd", "2026-01-01T00:00:00Z", "2027-01-01T00:00:00Z", "passed"};
}

inline MemberProfile member_profile() {
  return {"acct_2", "Viper", "pilot", "viper#1", "bio", "org", "2026-01-01T00:00:08Z", "data:image/a",
          "data:image/b", "#ff0000", "line", "Line name", "Cutlass", "own_1", "standard"};
}

// Repeats the account, callsign, image and colour of member_profile(), so the card matches that
// profile.
inline ProfileCard profile_card() { return {"acct_2", "Viper", "data:image/a", "#ff0000"}; }

inline LogisticsLocation location() {
  return {"loc_1", "Hangar A", "org_storage", "loc_0", "notes", true, "2026-01-01T00:00:00Z",
          "2026-01-01T00:00:09Z", 3};
}

inline LogisticsItem item() {
  return {"item_1", "adef_1", "Medpen", "medical", "fungible", "pens", "member", "acct_2", "visible", 2.5,
          "notes", false, "cat_ent_2", "2026-01-01T00:00:00Z", "2026-01-01T00:00:10Z", 4};
}

// The amounts are whole, fractional and tiny. 1e-7 is small enough that number writers commonly
// switch to exponent form.
inline InventoryPosition position() {
  return {"pos_1", "item_1", "loc_1", "acct_2", 3.0, 0.5, 1e-7, "available", "2026-01-01T00:00:11Z", 8};
}

// log_request() refers to this record by its id.
inline LogisticsRequirement requirement() {
  return {"lreq_req_1", "op_1", "item_1", "medical", "pens", 12.0, "high", "loc_1", "notes",
          "2026-01-01T00:00:00Z", "2026-01-01T00:00:12Z", 2};
}

// The approved 7.25 is below the requested 10.0, in keeping with the status. It has an exact
// binary form, so it can be compared without a tolerance.
inline LogisticsRequest log_request() {
  return {"lreq_1", "op_1", "lreq_req_1", "item", "item_1", "medical", 10.0, "2026-01-03T00:00:00Z", "loc_2",
          "normal", "notes", true, "acct_2", "partially_approved", 7.25, "acct_cmd", "half now", "acct_3",
          "2026-01-01T00:00:00Z", "2026-01-01T00:00:13Z", 3};
}

inline Reservation reservation() {
  return {"res_1", "lreq_1", "pos_1", "item_1", 1.0, "loc_2", "acct_3", "op_1", "reserved", "",
          "2026-01-01T00:00:00Z", "2026-01-01T00:00:14Z", 1};
}

// Only the reservation id varies. The first line in transfer() names the record from
// reservation().
inline TransferLine transfer_line(const char* reservation_id) { return {reservation_id, "item_1", 2.0, 0.75}; }

inline Transfer transfer() {
  return {"xfer_1", "op_1", "loc_1", "loc_2", "ea_1", "Cutlass", {"acct_2", "acct_3"}, "unit_1", "in_transit",
          "notes", "2026-01-01T06:00:00Z", {transfer_line("res_1"), transfer_line("res_2")}, "acct_cmd",
          "2026-01-01T00:00:00Z", "2026-01-01T00:00:15Z", 5};
}

// The amounts include 0.0, which must still be written as a value.
inline LedgerEntry ledger_entry() {
  return {11, "2026-01-01T00:00:16Z", "acct_3", "transfer_out", "item_1", "pos_1", "loc_1", 3.0, 1.0, 1.0, 0.0,
          "transfer", "xfer_1", ""};
}

}  // namespace fixture
