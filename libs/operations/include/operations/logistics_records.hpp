/*
 * Holds the supply data as plain values that refer to each other by string id, not by pointer, so
 * a copy is independent and a link has to be looked up. A request can name a requirement, a
 * reservation names its request and the position it draws on, and a transfer line names a
 * reservation. Positions hold current amounts, while ledger entries hold the steps that led to
 * them. Equality compares every member exactly, without the amount tolerance.
 */
#pragma once
// The logistics records: locations, items, stock positions, requirements,
// requests, reservations, transfers with their lines, the stock ledger and the
// coverage of an operation's requirements. Quantities are floats throughout;
// see operations/records.hpp for the rule on values that are not finite.

#include <cstdint>
#include <string>
#include <vector>

namespace operations {

struct LogisticsLocation {
  std::string id;
  std::string name;
  std::string kind;
  std::string parent_id;
  std::string notes;
  bool archived = false;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  // Timestamps and revision take part in the comparison, so two records with the same content but
  // different revisions are unequal.
  friend bool operator==(const LogisticsLocation&, const LogisticsLocation&) = default;
};

struct LogisticsItem {
  std::string id;
  std::string definition_id;
  std::string name;
  std::string category;
  std::string tracking;
  std::string unit_label;
  std::string owner_kind;
  std::string owner_id;
  std::string availability;
  double low_stock = 0.0;
  std::string notes;
  bool archived = false;
  std::string catalog_entity_id;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  // low_stock is compared as a plain double: a NaN there makes an item unequal even to its own
  // copy.
  friend bool operator==(const LogisticsItem&, const LogisticsItem&) = default;
};

// Stock of one item at one location.
struct InventoryPosition {
  std::string id;
  std::string item_id;
  std::string location_id;
  // Part of what identifies a position along with item and location: the same item in one place
  // under two custodians is two positions.
  std::string custodian_id;
  double quantity = 0.0;
  // Must equal the sum of the open reservations on this position, for example 5 for open ones of 2
  // and 3.
  double reserved = 0.0;
  // Has no before and after in LedgerEntry, so a change to this amount alone leaves no figures in
  // the ledger.
  double checked_out = 0.0;
  // Apart from in_transit, disputed and missing, touch_position derives this again, so another
  // value set by hand is replaced at the next touch.
  std::string status;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const InventoryPosition&, const InventoryPosition&) = default;
};

struct LogisticsRequirement {
  std::string id;
  std::string operation_id;
  std::string item_id;
  std::string category;
  std::string label;
  double quantity = 0.0;
  std::string priority;
  std::string staging_location_id;
  std::string notes;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const LogisticsRequirement&, const LogisticsRequirement&) = default;
};

// Keeps the amount asked for and the amount approved in separate fields, so a partial approval
// such as 6 of 10 does not lose the original figure.
struct LogisticsRequest {
  std::string id;
  std::string operation_id;
  std::string requirement_id;
  std::string kind;
  std::string item_id;
  std::string category;
  double quantity = 0.0;
  std::string needed_by;
  std::string destination_location_id;
  std::string priority;
  std::string notes;
  bool substitutes_ok = false;
  std::string requester_id;
  // Takes its names from kLogRequestStatuses; check moves with log_request_transition_allowed
  // before changing it.
  std::string status;
  double approved_quantity = 0.0;
  std::string approver_id;
  std::string decision_note;
  std::string fulfiller_id;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const LogisticsRequest&, const LogisticsRequest&) = default;
};

struct Reservation {
  std::string id;
  std::string request_id;
  std::string position_id;
  // Repeats the item of the position named above, so the two must agree.
  std::string item_id;
  double quantity = 0.0;
  std::string destination_location_id;
  std::string assignee_id;
  std::string operation_id;
  std::string status;
  std::string expires_at;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const Reservation&, const Reservation&) = default;
};

// Has no id, timestamps or revision of its own; it exists inside its Transfer and is found there
// by reservation_id.
struct TransferLine {
  std::string reservation_id;
  std::string item_id;
  double quantity = 0.0;
  // Kept beside the planned quantity: a line of 10 with 7 delivered has a remainder of 3.
  double delivered_quantity = 0.0;
  friend bool operator==(const TransferLine&, const TransferLine&) = default;
};

struct Transfer {
  std::string id;
  std::string operation_id;
  std::string source_location_id;
  std::string destination_location_id;
  std::string carrier_asset_id;
  std::string carrier_label;
  std::vector<std::string> crew_ids;
  std::string escort_unit_id;
  std::string status;
  std::string notes;
  std::string eta;
  // Stored within the record, so a changed line means writing and sending the whole transfer.
  std::vector<TransferLine> lines;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// One change of a stock position.
struct LedgerEntry {
  std::uint64_t seq = 0;
  std::string at;
  std::string actor_id;
  std::string action;
  std::string item_id;
  std::string position_id;
  std::string location_id;
  // The delta is after minus before: 10 then 7 gives -3. Reserved amounts have their own pair, so
  // a reservation can change them while the quantity pair stays equal.
  double quantity_before = 0.0;
  double quantity_after = 0.0;
  double reserved_before = 0.0;
  double reserved_after = 0.0;
  std::string ref_kind;
  std::string ref_id;
  std::string reason;
  friend bool operator==(const LedgerEntry&, const LedgerEntry&) = default;
};

struct LedgerPage {
  std::vector<LedgerEntry> entries;
  // The position to continue from when asking for the following page.
  std::uint64_t next_after = 0;
  bool exhausted = false;
  friend bool operator==(const LedgerPage&, const LedgerPage&) = default;
};

// One requirement with the amounts of its item at each stage of supply.
struct RequirementStatus {
  LogisticsRequirement requirement;
  double requested = 0.0;
  double approved = 0.0;
  double reserved = 0.0;
  double in_transit = 0.0;
  double staged = 0.0;
  double delivered = 0.0;
  double missing = 0.0;
  double disputed = 0.0;
  std::string state;
  friend bool operator==(const RequirementStatus&, const RequirementStatus&) = default;
};

// Rows hold full copies of their requirements, so they do not follow later edits.
struct LogisticsCoverage {
  std::string operation_id;
  std::vector<RequirementStatus> rows;
  double ratio = 0.0;  // 0 to 1
  friend bool operator==(const LogisticsCoverage&, const LogisticsCoverage&) = default;
};

}  // namespace operations
