/*
 * Stock and status changes are made here from small steps that take the caller's open connection,
 * so several can join one transaction. A stock change loads or makes a position, keeps a copy of
 * it, alters it, stamps it with touch_position, writes it, and hands both states to
 * append_ledger_entry. Status moves are checked against pure functions over status names. Steps
 * report failure through std::expected, and the resulting OpsOp values are gathered by the caller
 * for the journal.
 */
#pragma once
// Logistics in the operations store: the parameters of its writes, and the
// row functions, status tables and stock steps that the writes share inside
// their own transactions. Amounts are floats compared with a tolerance.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "operations/logistics_records.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"

namespace operations {

// Sums of fractions rarely land exactly: 0.1 + 0.2 differs from 0.3 by about 5.6e-17, far inside
// this tolerance, so a plain == would call them different where a comparison with this margin does
// not.
inline constexpr double kAmountEpsilon = 1e-9;
// At this size neighbouring doubles are about 0.00012 apart, so whole units remain exact, with
// ample headroom for sums below 2^53 (about 9e15).
inline constexpr double kAmountLimit = 1e12;

using LogisticsReadiness = LogisticsCoverage;
using RequirementReadiness = RequirementStatus;

// Holds the fields of LogisticsLocation without created_at, updated_at and revision, so a caller
// has no way to supply those three here.
struct LocationParams {
  std::string id;
  std::string name;
  std::string kind;
  std::string parent_id;
  std::string notes;
  bool archived = false;
};

struct ItemParams {
  std::string id;
  std::string definition_id;
  std::string name;
  std::string category;
  std::string tracking;
  std::string unit_label;
  std::string owner_kind;
  std::string owner_id;
  std::string availability;
  // A plain double, so a threshold of 0 and one left unset look the same.
  double low_stock = 0.0;
  std::string notes;
  bool archived = false;
  std::string catalog_entity_id;
};

// Like the other catalogue parameters, this leaves out the timestamps and the revision of the
// stored record.
struct RequirementParams {
  std::string id;
  std::string operation_id;
  std::string item_id;
  std::string category;
  std::string label;
  double quantity = 0.0;
  std::string priority;
  std::string staging_location_id;
  std::string notes;
};

// There is no id, requester, status or approval field here: those exist on LogisticsRequest and
// must come from elsewhere than these parameters.
struct LogRequestParams {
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
};

// The approver is not part of the decision's parameters. An approved_quantity of 0.0 is also the
// default, so it cannot be told from an amount left out.
struct DecideParams {
  std::string id;
  std::string decision;
  double approved_quantity = 0.0;
  std::string substitute_item_id;
  std::string fulfiller_id;
  std::string note;
};

// Stock is named by position, not by item. The position already fixes item, location and
// custodian, which is why none of them is repeated.
struct ReserveParams {
  std::string position_id;
  double quantity = 0.0;
  std::string request_id;
  std::string destination_location_id;
  std::string assignee_id;
  std::string expires_at;
};

struct TransferCreateParams {
  std::string operation_id;
  std::string source_location_id;
  std::string destination_location_id;
  std::string carrier_asset_id;
  std::string carrier_label;
  std::vector<std::string> crew_ids;
  std::string escort_unit_id;
  std::string notes;
  std::string eta;
  // Lines are not passed in; they are named by their reservations, and TransferLine carries the
  // same reservation_id.
  std::vector<std::string> reservation_ids;
};

// An empty optional differs from an engaged empty value: carrier_label without a value says
// nothing about the label, while carrier_label holding "" names an empty one. Status, route and
// lines have no field here; status moves go through apply_transfer_status.
struct TransferUpdateParams {
  std::string id;
  std::optional<std::string> carrier_asset_id;
  std::optional<std::string> carrier_label;
  std::optional<std::vector<std::string>> crew_ids;
  std::optional<std::string> escort_unit_id;
  std::optional<std::string> notes;
  std::optional<std::string> eta;
};

// Pairs with a TransferLine by reservation_id, since a line has no id of its own.
struct DeliveredLine {
  std::string reservation_id;
  double quantity = 0.0;
};

// A keyed status write: changed, already so, or the first press's answer again.
template <class T>
using KeyedStatusOutcome = std::variant<Changed<T>, Unchanged<T>, Replayed>;

// An amount in messages: shortest round trip, no exponent, no ".0".
std::string format_amount(double v);

// --- catalogues ---------------------------------------------------------------
std::expected<std::optional<LogisticsLocation>, OpsError> read_location(sql::Connection& db, std::string_view id);
std::expected<void, OpsError> write_location(sql::Connection& db, const LogisticsLocation& l);
// The result has two layers: an OpsError in the outer one, and an optional inside a successful
// one. Test both before using the item.
std::expected<std::optional<LogisticsItem>, OpsError> read_item(sql::Connection& db, std::string_view id);
std::expected<void, OpsError> write_item(sql::Connection& db, const LogisticsItem& i);

// --- positions and the ledger ---------------------------------------------------
std::expected<std::optional<InventoryPosition>, OpsError> read_position(sql::Connection& db, std::string_view id);
// The first position of the triple, or an unsaved new one (revision 0).
std::expected<InventoryPosition, OpsError> find_or_make_position(sql::Connection& db, std::string_view item_id,
                                                                 std::string_view location_id,
                                                                 std::string_view custodian_id, std::string_view now);
// Re-derives the status (in_transit, disputed and missing stay), stamps, revision + 1.
void touch_position(InventoryPosition& p, std::string_view now);
// Takes the position as const, so the caller's revision does not move here. A new position starts
// at revision 0 and becomes 1 with one touch_position call before it is written.
std::expected<void, OpsError> write_position(sql::Connection& db, const InventoryPosition& p);
// Holds views, not strings: the text behind both must stay alive until the call that receives the
// reference returns.
struct LedgerRef {
  std::string_view kind;  // "none", "reservation", "transfer"
  std::string_view id;
};
// The copy for before must be taken ahead of the change, or both sides show the same amounts. A
// position going from 10 to 7 has a delta of -3, and these deltas must add up to the quantity that
// stock_invariant_breaks checks. The entry comes back as an OpsOp for the caller to put among its
// changes.
std::expected<OpsOp, OpsError> append_ledger_entry(sql::Connection& db, std::string_view at, std::string_view actor,
                                                   std::string_view action, const InventoryPosition& before,
                                                   const InventoryPosition& after, LedgerRef ref,
                                                   std::string_view reason);

// Positions whose quantity differs from the sum of their ledger deltas, or
// whose reserved amount differs from the sum of their open reservations, one
// line each; empty when the stock is consistent.
std::expected<std::vector<std::string>, OpsError> stock_invariant_breaks(sql::Connection& db);

// --- requirements ---------------------------------------------------------------
std::expected<std::optional<LogisticsRequirement>, OpsError> read_requirement(sql::Connection& db,
                                                                              std::string_view id);
std::expected<void, OpsError> write_requirement(sql::Connection& db, const LogisticsRequirement& r);
// Works purely on the rows it is given, with no connection and no error result, so the answer is
// as complete as the vectors the caller loaded.
RequirementReadiness requirement_readiness(const LogisticsRequirement& requirement,
                                           const std::vector<LogisticsRequest>& requests,
                                           const std::vector<Reservation>& reservations,
                                           const std::vector<InventoryPosition>& positions);

// --- requests -------------------------------------------------------------------
inline constexpr std::string_view kLogRequestStatuses[] = {
    "draft",     "submitted",           "under_review", "approved",  "partially_approved", "denied",
    "allocated", "in_fulfillment",      "ready",        "in_transit", "delivered",         "partially_delivered",
    "completed", "cancelled",           "expired",      "clarification_required", "failed", "discrepancy"};
// Both arguments are string views, so swapping them compiles and asks about the reverse move.
bool log_request_transition_allowed(std::string_view from, std::string_view to);
std::expected<std::optional<LogisticsRequest>, OpsError> read_log_request(sql::Connection& db, std::string_view id);
std::expected<void, OpsError> write_log_request(sql::Connection& db, const LogisticsRequest& r);
// Moves the request after its reservations; appends at most one change.
std::expected<void, OpsError> roll_up_log_request(sql::Connection& db, std::string_view request_id,
                                                  std::string_view now, std::vector<OpsOp>& changes);

// --- reservations ---------------------------------------------------------------
inline constexpr std::string_view kReservationStatuses[] = {"reserved", "ready",     "picked_up", "in_transit",
                                                            "delivered", "consumed", "returned",  "released",
                                                            "cancelled", "expired",  "lost"};
// Decides which reservations count towards a position's reserved amount. With open ones of 2 and 3
// the position must show 5; once the 3 closes it must show 2.
bool reservation_open(std::string_view status);
std::expected<std::optional<Reservation>, OpsError> read_reservation(sql::Connection& db, std::string_view id);
// A write that opens, closes or resizes a reservation must also bring the position's reserved
// amount along in the same transaction, or stock_invariant_breaks reports the position.
std::expected<void, OpsError> write_reservation(sql::Connection& db, const Reservation& r);

// --- transfers ------------------------------------------------------------------
inline constexpr std::string_view kTransferStatuses[] = {
    "draft",    "assigned",  "ready",  "loading", "loaded",  "in_transit", "arrived", "unloading",
    "verification", "completed", "cancelled", "failed", "partial", "discrepancy", "lost", "abandoned"};
bool transfer_closed(std::string_view status);
// As with requests, the order is current status first, wanted status second.
bool transfer_transition_allowed(std::string_view from, std::string_view to);
std::expected<std::optional<Transfer>, OpsError> read_transfer(sql::Connection& db, std::string_view id);
std::expected<void, OpsError> write_transfer(sql::Connection& db, const Transfer& t);

namespace remainder {
// The four structs below are the possible answers about an undelivered remainder; this one carries
// the reservation concerned.
struct Holder {
  Reservation reservation;
};
struct Settled {};
struct OnOpenTransfer {
  std::string transfer_id;
};
// An answer, not an OpsError: the lookup itself succeeded, so callers must handle this case apart
// from a failed call.
struct Unresolvable {
  std::string reason;
};
}  // namespace remainder
using RemainderLocation =
    std::variant<remainder::Holder, remainder::Settled, remainder::OnOpenTransfer, remainder::Unresolvable>;
// The remainder is worked out by the caller and passed in. The result is one of four types, so use
// std::visit or test each alternative.
std::expected<RemainderLocation, OpsError> locate_line_remainder(sql::Connection& db, const Reservation& line_res,
                                                                 double remainder, std::string_view transfer_id);

// Carries the resulting transfer together with the changes made along the way, since one status
// move can produce several.
struct TransferStatusApplied {
  Transfer transfer;
  std::vector<OpsOp> changes;
};
using TransferStatusResult =
    std::variant<std::monostate /* absent */, Unchanged<Transfer>, TransferStatusApplied>;
// Success has three forms: std::monostate for an absent transfer, Unchanged, and the applied move
// with its changes. Unlike KeyedStatusOutcome, the variant has no Replayed alternative, so that
// answer cannot be returned through it.
std::expected<TransferStatusResult, OpsError> apply_transfer_status(sql::Connection& db, std::string_view id,
                                                                    const IdempotencyContext* ctx,
                                                                    std::string_view status,
                                                                    const std::vector<DeliveredLine>& delivered,
                                                                    std::string_view now, std::string_view actor);

}  // namespace operations
