#pragma once
// Writing and reading the operations records without the field tables: the
// functions are compiled once in the library for every record type listed
// below, so a caller pays for none of the schema machinery.
//
//   write_json(record, out)    appends compact JSON text, keys in declared order
//   write_value(record)        a JSON value; its keys come out in byte order
//   read_json<R>(text)         a record straight from its whole text; failures
//                              carry their position
//   read_content<R>(value)     a record from a buffered value (members in text
//                              order, a repeated key kept so it is refused);
//                              object or array form, messages without position
//   write_ops_op_json(op, out) the change journal's form, "type" first
//   read_ops_op_json(text)     the journal's text back; syntax failures carry
//                              a position, payload failures none

#include <expected>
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
std::expected<R, wire::Error> read_json(std::string_view text);

template <json_record R>
std::expected<R, wire::Error> read_content(nlohmann::ordered_json&& value);

void write_ops_op_json(const OpsOp& op, std::string& out);
std::expected<OpsOp, wire::Error> read_ops_op_json(std::string_view text);

// The variant's tag ("upsertUnit", "ledger", …).
std::string_view ops_op_tag(const OpsOp& op);

}  // namespace operations
