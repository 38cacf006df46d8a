#pragma once
// Writing and reading the operations records without the field tables: the
// functions are compiled once in the library for every record type listed
// below, so a caller pays for none of the schema machinery.
//
//   write_json(record, out)    appends compact JSON text, keys in declared order
//   write_value(record)        a JSON value; its keys come out in byte order
//   write_value_text(record, out) appends that value's text without building
//                              the value (a large result's reply)
//   read_json<R>(text)         a record straight from its whole text; failures
//                              carry their position
//   read_content<R>(value)     a record from a buffered value (members in text
//                              order, a repeated key kept so it is refused);
//                              object or array form, messages without position
//   write_ops_op_json(op, out) the change journal's form, "type" first
//   read_ops_op_json(text)     the journal's text back; syntax failures carry
//                              a position, payload failures none

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>
#include <wire/error.hpp>

#include "operations/logistics_records.hpp"
#include "operations/ops_op.hpp"
#include "operations/records.hpp"

namespace operations {

namespace detail {
template <class R, class... L>
inline constexpr bool one_of = (std::is_same_v<R, L> || ...);
}  // namespace detail

// Every type with a JSON form in this library.
template <class R>
concept json_record =
    detail::one_of<R, Operation, Unit, Participation, MissionMember, Mission, AssetDefinition, CrewStation, EventAsset,
                   OwnedAsset, OrderReceipt, Order, TacticalRequest, CommsGroup, RoomTemplate, LifecycleEntry,
                   Qualification, MemberQualification, MemberProfile, ProfileCard, LogisticsLocation, LogisticsItem,
                   InventoryPosition, LogisticsRequirement, LogisticsRequest, Reservation, TransferLine, Transfer,
                   LedgerEntry, LedgerPage, RequirementStatus, LogisticsCoverage, OpsOp, OpsEvent, OpsSnapshot,
                   OpsEventPage, MissionPage>;

template <json_record R>
void write_json(const R& record, std::string& out);

template <json_record R>
nlohmann::json write_value(const R& record);
template <json_record R>
void write_value_text(const R& record, std::string& out);

template <json_record R>
std::expected<R, wire::Error> read_json(std::string_view text);

template <json_record R>
std::expected<R, wire::Error> read_content(nlohmann::ordered_json&& value);

// The same calls under each record's own name. The store builds the results of
// participation, mission, order, call-for-help, logistics-request and transfer
// writes with the named value writers.
void write_operation_json(const Operation& record, std::string& out);
std::expected<Operation, wire::Error> read_operation_content(nlohmann::ordered_json&& value);
void write_unit_json(const Unit& record, std::string& out);
std::expected<Unit, wire::Error> read_unit_content(nlohmann::ordered_json&& value);
void write_participation_json(const Participation& record, std::string& out);
nlohmann::json write_participation_value(const Participation& record);
std::expected<Participation, wire::Error> read_participation_content(nlohmann::ordered_json&& value);
void write_mission_json(const Mission& record, std::string& out);
nlohmann::json write_mission_value(const Mission& record);
std::expected<Mission, wire::Error> read_mission_content(nlohmann::ordered_json&& value);
void write_mission_member_json(const MissionMember& record, std::string& out);
nlohmann::json write_mission_member_value(const MissionMember& record);
std::expected<MissionMember, wire::Error> read_mission_member_content(nlohmann::ordered_json&& value);
void write_asset_definition_json(const AssetDefinition& record, std::string& out);
std::expected<AssetDefinition, wire::Error> read_asset_definition_content(nlohmann::ordered_json&& value);
void write_event_asset_json(const EventAsset& record, std::string& out);
std::expected<EventAsset, wire::Error> read_event_asset_content(nlohmann::ordered_json&& value);
void write_crew_station_json(const CrewStation& record, std::string& out);
std::expected<CrewStation, wire::Error> read_crew_station_content(nlohmann::ordered_json&& value);
void write_order_json(const Order& record, std::string& out);
nlohmann::json write_order_value(const Order& record);
std::expected<Order, wire::Error> read_order_content(nlohmann::ordered_json&& value);
void write_order_receipt_json(const OrderReceipt& record, std::string& out);
nlohmann::json write_order_receipt_value(const OrderReceipt& record);
std::expected<OrderReceipt, wire::Error> read_order_receipt_content(nlohmann::ordered_json&& value);
void write_tactical_request_json(const TacticalRequest& record, std::string& out);
nlohmann::json write_tactical_request_value(const TacticalRequest& record);
std::expected<TacticalRequest, wire::Error> read_tactical_request_content(nlohmann::ordered_json&& value);
void write_comms_group_json(const CommsGroup& record, std::string& out);
std::expected<CommsGroup, wire::Error> read_comms_group_content(nlohmann::ordered_json&& value);
void write_room_template_json(const RoomTemplate& record, std::string& out);
std::expected<RoomTemplate, wire::Error> read_room_template_content(nlohmann::ordered_json&& value);
void write_lifecycle_entry_json(const LifecycleEntry& record, std::string& out);
std::expected<LifecycleEntry, wire::Error> read_lifecycle_entry_content(nlohmann::ordered_json&& value);
void write_qualification_json(const Qualification& record, std::string& out);
std::expected<Qualification, wire::Error> read_qualification_content(nlohmann::ordered_json&& value);
void write_member_qualification_json(const MemberQualification& record, std::string& out);
std::expected<MemberQualification, wire::Error> read_member_qualification_content(nlohmann::ordered_json&& value);
void write_logistics_location_json(const LogisticsLocation& record, std::string& out);
std::expected<LogisticsLocation, wire::Error> read_logistics_location_content(nlohmann::ordered_json&& value);
void write_logistics_item_json(const LogisticsItem& record, std::string& out);
std::expected<LogisticsItem, wire::Error> read_logistics_item_content(nlohmann::ordered_json&& value);
void write_inventory_position_json(const InventoryPosition& record, std::string& out);
std::expected<InventoryPosition, wire::Error> read_inventory_position_content(nlohmann::ordered_json&& value);
void write_logistics_requirement_json(const LogisticsRequirement& record, std::string& out);
std::expected<LogisticsRequirement, wire::Error> read_logistics_requirement_content(nlohmann::ordered_json&& value);
void write_logistics_request_json(const LogisticsRequest& record, std::string& out);
nlohmann::json write_logistics_request_value(const LogisticsRequest& record);
std::expected<LogisticsRequest, wire::Error> read_logistics_request_content(nlohmann::ordered_json&& value);
void write_reservation_json(const Reservation& record, std::string& out);
std::expected<Reservation, wire::Error> read_reservation_content(nlohmann::ordered_json&& value);
void write_transfer_json(const Transfer& record, std::string& out);
nlohmann::json write_transfer_value(const Transfer& record);
std::expected<Transfer, wire::Error> read_transfer_content(nlohmann::ordered_json&& value);
void write_transfer_line_json(const TransferLine& record, std::string& out);
nlohmann::json write_transfer_line_value(const TransferLine& record);
std::expected<TransferLine, wire::Error> read_transfer_line_content(nlohmann::ordered_json&& value);
void write_ledger_entry_json(const LedgerEntry& record, std::string& out);
std::expected<LedgerEntry, wire::Error> read_ledger_entry_content(nlohmann::ordered_json&& value);

void write_ops_op_json(const OpsOp& op, std::string& out);
std::expected<OpsOp, wire::Error> read_ops_op_json(std::string_view text);

// The JSON key of the first float inside the change that is NaN or infinite.
std::optional<std::string> non_finite_field(const OpsOp& op);

// The variant's tag ("upsertUnit", "ledger", …).
std::string_view ops_op_tag(const OpsOp& op);

}  // namespace operations
