#pragma once
// The row form of the operations records on a connection the caller holds:
// row readers (columns by name, never failing), one upsert writer per record,
// the typed list, one-row and one-value queries, the aggregates, lifecycle
// rows and the sealing of ended operations' rooms. Nothing here takes a store
// lock, begins or commits; writers run inside the caller's transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/sqlite.hpp"
#include "common/sqlite_row.hpp"
#include "operations/error.hpp"
#include "operations/logistics_records.hpp"
#include "operations/records.hpp"
#include "operations/store.hpp"

namespace operations {

namespace sql = common::sqlite;

// The current row of a statement, columns by name (common::sqlite::Row),
// with the text lists that the operations tables store.
class Row : public sql::Row {
 public:
  using sql::Row::Row;
  // A JSON array of strings (white space around it allowed); anything else is empty.
  std::vector<std::string> text_list(std::string_view column) const;
};

// A list of texts as stored in a row: ["a","b"], compact.
std::string text_list_json(const std::vector<std::string>& list);
std::vector<std::string> parse_text_list(std::string_view text);

// Values bound to ?1, ?2 … in order.
using sql::SqlValue;
using sql::Params;

// Prepares one statement and binds the values; a placeholder count other than
// the number of values fails before any row is read.
std::expected<sql::Statement, OpsError> prepare_bound(sql::Connection& db, std::string_view text,
                                                      const Params& params = {});

// Runs one statement with its values bound.
std::expected<void, OpsError> exec_bound(sql::Connection& db, std::string_view text, const Params& params = {});

template <class R>
using RowReader = R (*)(const Row&);

// Every row of the statement given to `visit` as it is stepped, in statement
// order; nothing is kept.
template <class Visit>
std::expected<void, OpsError> each_row(sql::Connection& db, std::string_view text, const Params& params,
                                       Visit&& visit) {
  auto st = prepare_bound(db, text, params);
  if (!st) return std::unexpected(st.error());
  const Row row(*st);
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(OpsError::storage(std::move(step.error())));
    if (*step == sql::Step::done) return {};
    visit(row);
  }
}

// Every row of the statement through the reader, in statement order.
template <class R>
std::expected<std::vector<R>, OpsError> query_rows(sql::Connection& db, std::string_view text, const Params& params,
                                                   RowReader<R> reader) {
  std::vector<R> out;
  auto read = operations::each_row(db, text, params, [&](const Row& row) { out.push_back(reader(row)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

// The first row through the reader; none when the statement yields no row.
template <class R>
std::expected<std::optional<R>, OpsError> query_row(sql::Connection& db, std::string_view text, const Params& params,
                                                    RowReader<R> reader) {
  auto st = prepare_bound(db, text, params);
  if (!st) return std::unexpected(st.error());
  auto step = st->step();
  if (!step) return std::unexpected(OpsError::storage(std::move(step.error())));
  if (*step == sql::Step::done) return std::optional<R>{};
  return std::optional<R>(reader(Row(*st)));
}

// One value of the first row, read by position under strict types: NULL or
// another storage class fails with Storage; no row gives none.
std::expected<std::optional<std::string>, OpsError> query_text_value(sql::Connection& db, std::string_view text,
                                                                     const Params& params = {});
std::expected<std::optional<std::pair<std::string, std::string>>, OpsError> query_text_pair(
    sql::Connection& db, std::string_view text, const Params& params = {});
std::expected<std::optional<double>, OpsError> query_real_value(sql::Connection& db, std::string_view text,
                                                                const Params& params = {});
std::expected<std::optional<std::int64_t>, OpsError> query_integer_value(sql::Connection& db, std::string_view text,
                                                                         const Params& params = {});
// Column 0 of every row as text, strictly.
std::expected<std::vector<std::string>, OpsError> query_id_list(sql::Connection& db, std::string_view text,
                                                               const Params& params = {});

// --- row readers --------------------------------------------------------
Operation read_operation_row(const Row& row);
CommsGroup read_comms_group_row(const Row& row);
LifecycleEntry read_lifecycle_row(const Row& row);
Mission read_mission_row(const Row& row);
TacticalRequest read_tactical_request_row(const Row& row);
AssetDefinition read_asset_definition_row(const Row& row);
EventAsset read_event_asset_row(const Row& row);
Order read_order_row(const Row& row);
OwnedAsset read_owned_asset_row(const Row& row);
RoomTemplate read_room_template_row(const Row& row);
LedgerEntry read_ledger_entry_row(const Row& row);
LogisticsRequest read_logistics_request_row(const Row& row);
LogisticsLocation read_logistics_location_row(const Row& row);
InventoryPosition read_inventory_position_row(const Row& row);
Transfer read_transfer_row(const Row& row);
LogisticsRequirement read_logistics_requirement_row(const Row& row);
Reservation read_reservation_row(const Row& row);
LogisticsItem read_logistics_item_row(const Row& row);
Unit read_unit_row(const Row& row);
Participation read_participation_row(const Row& row);
Qualification read_qualification_row(const Row& row);
MemberQualification read_member_qualification_row(const Row& row);
// A row of ops_kept_rooms in the shape of a comms group: id "kept-<channel>",
// kind and source "kept", revision 1, both times its kept_at.
CommsGroup read_kept_room_row(const Row& row);

// --- writers (one upsert each; creation-only columns keep their values) --
std::expected<void, OpsError> write_operation(sql::Connection& db, const Operation& op);
std::expected<void, OpsError> write_comms_group(sql::Connection& db, const CommsGroup& group);
std::expected<void, OpsError> write_mission(sql::Connection& db, const Mission& mission);
std::expected<void, OpsError> write_order(sql::Connection& db, const Order& order);
std::expected<void, OpsError> write_owned_asset(sql::Connection& db, const OwnedAsset& asset);
std::expected<void, OpsError> write_event_asset(sql::Connection& db, const EventAsset& asset);
std::expected<void, OpsError> write_room_template(sql::Connection& db, const RoomTemplate& room);
std::expected<void, OpsError> write_unit(sql::Connection& db, const Unit& unit);
std::expected<void, OpsError> write_participation(sql::Connection& db, const Participation& p);

// --- single records -------------------------------------------------------
std::expected<std::optional<Operation>, OpsError> read_operation(sql::Connection& db, std::string_view id);
// The operation, or NotFound.
std::expected<Operation, OpsError> require_operation(sql::Connection& db, std::string_view id);
std::expected<std::optional<CommsGroup>, OpsError> read_comms_group(sql::Connection& db, std::string_view id);
std::expected<std::optional<Unit>, OpsError> read_unit(sql::Connection& db, std::string_view id);
std::expected<std::optional<Participation>, OpsError> read_participation(sql::Connection& db,
                                                                         std::string_view operation_id,
                                                                         std::string_view account_id);
// The operation's units by position, then creation.
std::expected<std::vector<Unit>, OpsError> read_operation_units(sql::Connection& db, std::string_view operation_id);

// The mission with its members.
std::expected<std::optional<Mission>, OpsError> read_mission(sql::Connection& db, std::string_view id);
// The order with its receipts.
std::expected<std::optional<Order>, OpsError> read_order(sql::Connection& db, std::string_view id);
std::expected<std::optional<TacticalRequest>, OpsError> read_request(sql::Connection& db, std::string_view id);
std::expected<std::optional<AssetDefinition>, OpsError> read_asset_definition(sql::Connection& db,
                                                                              std::string_view id);
// The event asset with its crew in insertion order.
std::expected<std::optional<EventAsset>, OpsError> read_event_asset(sql::Connection& db, std::string_view id);
// The hangar entry with its definition's name.
std::expected<std::optional<OwnedAsset>, OpsError> read_owned_asset(sql::Connection& db, std::string_view id);
std::expected<std::optional<Qualification>, OpsError> read_qualification(sql::Connection& db, std::string_view id);
MemberProfile read_profile_row(const Row& row);
// The stored profile row of the account, whatever its visibility.
std::expected<std::optional<MemberProfile>, OpsError> query_profile_row(sql::Connection& db,
                                                                        std::string_view account_id);
// "" passes; any other id must name a unit of the operation, else Invalid
// "unit must belong to the operation".
CheckResult check_unit_of_operation(sql::Connection& db, std::string_view unit_id, std::string_view operation_id);
// The owned-asset select: every row carries its definition's name ("" when gone).
inline constexpr std::string_view kOwnedAssetSelect =
    "SELECT a.*, COALESCE(d.name, '') AS definition_name FROM ops_owned_assets a LEFT JOIN ops_asset_definitions d "
    "ON d.id = a.definition_id";

// --- list and one-row instances ------------------------------------------
std::expected<std::vector<Operation>, OpsError> query_operation_rows(sql::Connection& db, std::string_view text,
                                                                     const Params& params = {});
std::expected<std::vector<CommsGroup>, OpsError> query_comms_group_rows(sql::Connection& db, std::string_view text,
                                                                        const Params& params = {});
std::expected<std::vector<Mission>, OpsError> query_mission_rows(sql::Connection& db, std::string_view text,
                                                                 const Params& params = {});
std::expected<std::vector<Order>, OpsError> query_order_rows(sql::Connection& db, std::string_view text,
                                                             const Params& params = {});
std::expected<std::vector<EventAsset>, OpsError> query_event_asset_rows(sql::Connection& db, std::string_view text,
                                                                        const Params& params = {});
std::expected<std::vector<RoomTemplate>, OpsError> query_room_template_rows(sql::Connection& db,
                                                                            std::string_view text,
                                                                            const Params& params = {});
std::expected<std::vector<Unit>, OpsError> query_unit_rows(sql::Connection& db, std::string_view text,
                                                           const Params& params = {});
std::expected<std::vector<Participation>, OpsError> query_participation_rows(sql::Connection& db,
                                                                             std::string_view text,
                                                                             const Params& params = {});
std::expected<std::vector<Qualification>, OpsError> query_qualification_rows(sql::Connection& db);
std::expected<std::vector<MemberQualification>, OpsError> query_member_qualification_rows(sql::Connection& db);
std::expected<std::vector<OwnedAsset>, OpsError> query_hangar_rows(sql::Connection& db, std::string_view where,
                                                                   const Params& params = {});
std::expected<std::vector<AssetDefinition>, OpsError> query_asset_definition_rows(sql::Connection& db);
std::expected<std::vector<TacticalRequest>, OpsError> query_open_request_rows(sql::Connection& db);
std::expected<std::vector<LedgerEntry>, OpsError> query_ledger_rows(sql::Connection& db, std::string_view text,
                                                                    const Params& params = {});
std::expected<std::vector<Reservation>, OpsError> query_reservation_rows(sql::Connection& db, std::string_view text,
                                                                         const Params& params = {});
std::expected<std::vector<LogisticsRequest>, OpsError> query_log_request_rows(sql::Connection& db,
                                                                              std::string_view text,
                                                                              const Params& params = {});
std::expected<std::vector<InventoryPosition>, OpsError> query_position_rows(sql::Connection& db,
                                                                            std::string_view text);
std::expected<std::vector<LogisticsRequirement>, OpsError> query_requirement_rows(sql::Connection& db,
                                                                                  std::string_view text,
                                                                                  const Params& params = {});
std::expected<std::vector<Transfer>, OpsError> query_transfer_rows(sql::Connection& db, std::string_view text,
                                                                   const Params& params = {});

std::expected<std::optional<Mission>, OpsError> query_mission_row(sql::Connection& db, std::string_view id);
std::expected<std::optional<Order>, OpsError> query_order_row(sql::Connection& db, std::string_view id);
std::expected<std::optional<TacticalRequest>, OpsError> query_tactical_request_row(sql::Connection& db,
                                                                                   std::string_view id);
std::expected<std::optional<AssetDefinition>, OpsError> query_asset_definition_row(sql::Connection& db,
                                                                                   std::string_view id);
std::expected<std::optional<EventAsset>, OpsError> query_event_asset_row(sql::Connection& db, std::string_view id);
std::expected<std::optional<OwnedAsset>, OpsError> query_owned_asset_row(sql::Connection& db, std::string_view id);
std::expected<std::optional<RoomTemplate>, OpsError> query_room_template_row(sql::Connection& db,
                                                                             std::string_view id);
std::expected<std::optional<Reservation>, OpsError> query_reservation_row(sql::Connection& db, std::string_view id);
std::expected<std::optional<LogisticsItem>, OpsError> query_logistics_item_row(sql::Connection& db,
                                                                               std::string_view id);
std::expected<std::optional<LogisticsRequest>, OpsError> query_log_request_row(sql::Connection& db,
                                                                               std::string_view id);
std::expected<std::optional<InventoryPosition>, OpsError> query_position_row(sql::Connection& db,
                                                                             std::string_view text,
                                                                             const Params& params);
std::expected<std::optional<LogisticsLocation>, OpsError> query_location_row(sql::Connection& db,
                                                                             std::string_view id);
std::expected<std::optional<LogisticsRequirement>, OpsError> query_requirement_row(sql::Connection& db,
                                                                                   std::string_view id);
std::expected<std::optional<Transfer>, OpsError> query_transfer_row(sql::Connection& db, std::string_view id);

// --- child lists, by position (an unreadable column fails with Storage) --
std::expected<std::vector<OrderReceipt>, OpsError> read_order_receipts(sql::Connection& db, std::string_view order_id);
std::expected<std::vector<MissionMember>, OpsError> read_mission_members(sql::Connection& db,
                                                                         std::string_view mission_id);
std::expected<std::vector<CrewStation>, OpsError> read_crew_stations(sql::Connection& db,
                                                                     std::string_view event_asset_id);
std::expected<std::vector<TransferLine>, OpsError> read_transfer_lines(sql::Connection& db,
                                                                       std::string_view transfer_id);

// The same child lists for every parent whose id the given subquery selects,
// one statement each; each parent's list in the order of its own read above.
template <class T>
using ChildLists = std::unordered_map<std::string, std::vector<T>>;
std::expected<ChildLists<OrderReceipt>, OpsError> read_order_receipts_of(sql::Connection& db,
                                                                         std::string_view order_ids_sql);
std::expected<ChildLists<MissionMember>, OpsError> read_mission_members_of(sql::Connection& db,
                                                                           std::string_view mission_ids_sql);
std::expected<ChildLists<CrewStation>, OpsError> read_crew_stations_of(sql::Connection& db,
                                                                       std::string_view event_asset_ids_sql);
std::expected<ChildLists<TransferLine>, OpsError> read_transfer_lines_of(sql::Connection& db,
                                                                         std::string_view transfer_ids_sql);

// The record of `row` with the child list `list` filled by `children`, both by the same id.
template <class R, class C>
std::expected<std::optional<R>, OpsError> with_child_list(
    std::expected<std::optional<R>, OpsError> row, sql::Connection& db, std::string_view id,
    std::expected<std::vector<C>, OpsError> (*children)(sql::Connection&, std::string_view), std::vector<C> R::*list) {
  if (!row || !*row) return row;
  auto read = children(db, id);
  if (!read) return std::unexpected(read.error());
  (**row).*list = std::move(*read);
  return row;
}

// --- aggregates -----------------------------------------------------------
std::expected<double, OpsError> stock_held_elsewhere(sql::Connection& db, std::string_view item_id,
                                                     std::string_view location_id, std::string_view custodian_id);
std::expected<double, OpsError> reserved_for_request(sql::Connection& db, std::string_view request_id);
std::expected<std::int64_t, OpsError> count_active_commitments(sql::Connection& db, std::string_view operation_id,
                                                               std::string_view owned_asset_id);
// Unreadable ids become "".
std::expected<std::vector<std::string>, OpsError> participant_account_ids(sql::Connection& db,
                                                                          std::string_view operation_id);
// Appends the account id of every participation, in list order, repeats kept.
std::vector<std::string>& participant_account_ids(const std::vector<Participation>& participations,
                                                  std::vector<std::string>& out);

// The live logistics lists of the snapshot, each in its statement's order.
struct LogisticsLists {
  std::vector<LogisticsLocation> locations;
  std::vector<LogisticsItem> items;
  std::vector<InventoryPosition> positions;
  std::vector<LogisticsRequest> log_requests;
  std::vector<Reservation> reservations;
  std::vector<Transfer> transfers;
  std::vector<LogisticsRequirement> requirements;
};
std::expected<LogisticsLists, OpsError> read_logistics_lists(sql::Connection& db);

// --- results of the keyed status writes (value writers: sorted keys) -----
nlohmann::json mission_status_result(const StatusOutcome<Mission>& outcome);
nlohmann::json order_status_result(const StatusOutcome<Order>& outcome);
nlohmann::json request_status_result(const StatusOutcome<TacticalRequest>& outcome);
nlohmann::json log_request_status_result(const StatusOutcome<LogisticsRequest>& outcome);
nlohmann::json transfer_status_result(const StatusOutcome<Transfer>& outcome);
nlohmann::json mission_json(const Mission& mission);
nlohmann::json order_json(const Order& order);
nlohmann::json tactical_request_json(const TacticalRequest& request);
nlohmann::json log_request_json(const LogisticsRequest& request);

// The two fixed Invalid texts of the logistics checks.
OpsError item_or_category_required();
OpsError item_category_or_label_required();

// --- lifecycle rows -------------------------------------------------------
std::expected<LifecycleEntry, OpsError> insert_lifecycle_entry(sql::Connection& db, std::string_view operation_id,
                                                               std::string_view at, std::string_view actor_id,
                                                               std::string_view kind, std::string_view from_status,
                                                               std::string_view to_status, std::string_view reason,
                                                               std::string_view detail);
std::expected<std::vector<LifecycleEntry>, OpsError> query_lifecycle_rows(sql::Connection& db, std::string_view text,
                                                                          const Params& params = {});
// The last 50 entries of every operation not archived, oldest first by seq.
std::expected<std::vector<LifecycleEntry>, OpsError> recent_lifecycle_entries(sql::Connection& db);
// The statements of the snapshot's lists of live operations' rows (their
// plans are what a test looks at).
std::vector<std::string_view> snapshot_list_statements();

// --- sealed rooms ---------------------------------------------------------
// Empties the bound rooms of one operation (not from a "keep" template) that
// still have members or are open to all; the groups as written.
std::expected<std::vector<CommsGroup>, OpsError> seal_operation_rooms(sql::Connection& db,
                                                                      std::string_view operation_id,
                                                                      std::string_view now);
std::expected<bool, OpsError> is_room_sealed(sql::Connection& db, const CommsGroup& group);
// The same for every ended operation in one statement, unjournalled; rows changed.
std::expected<std::int64_t, OpsError> close_sealed_rooms(sql::Connection& db, std::string_view now);

}  // namespace operations
