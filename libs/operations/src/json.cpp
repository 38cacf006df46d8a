#include "operations/json.hpp"

#include <nlohmann/json.hpp>
#include <wire/schema.hpp>

#include "operations/schemas.hpp"

namespace operations {

template <json_record R>
void write_json(const R& record, std::string& out) {
  wire::write_text(out, record);
}

template <json_record R>
nlohmann::json write_value(const R& record) {
  return wire::write_value(record);
}

template <json_record R>
std::expected<R, wire::Error> read_json(std::string_view text) {
  return wire::read_text<R>(text);
}

template <json_record R>
std::expected<R, wire::Error> read_content(nlohmann::ordered_json&& value) {
  return wire::read_buffered<R>(std::move(value));
}

#define QV_OPS_INSTANTIATE(R)                                  \
  template void write_json<R>(const R&, std::string&);         \
  template nlohmann::json write_value<R>(const R&);            \
  template std::expected<R, wire::Error> read_json<R>(std::string_view); \
  template std::expected<R, wire::Error> read_content<R>(nlohmann::ordered_json&&);

QV_OPS_INSTANTIATE(Operation)
QV_OPS_INSTANTIATE(Unit)
QV_OPS_INSTANTIATE(Participation)
QV_OPS_INSTANTIATE(MissionMember)
QV_OPS_INSTANTIATE(Mission)
QV_OPS_INSTANTIATE(AssetDefinition)
QV_OPS_INSTANTIATE(CrewStation)
QV_OPS_INSTANTIATE(EventAsset)
QV_OPS_INSTANTIATE(OwnedAsset)
QV_OPS_INSTANTIATE(OrderReceipt)
QV_OPS_INSTANTIATE(Order)
QV_OPS_INSTANTIATE(TacticalRequest)
QV_OPS_INSTANTIATE(CommsGroup)
QV_OPS_INSTANTIATE(RoomTemplate)
QV_OPS_INSTANTIATE(LifecycleEntry)
QV_OPS_INSTANTIATE(Qualification)
QV_OPS_INSTANTIATE(MemberQualification)
QV_OPS_INSTANTIATE(MemberProfile)
QV_OPS_INSTANTIATE(ProfileCard)
QV_OPS_INSTANTIATE(LogisticsLocation)
QV_OPS_INSTANTIATE(LogisticsItem)
QV_OPS_INSTANTIATE(InventoryPosition)
QV_OPS_INSTANTIATE(LogisticsRequirement)
QV_OPS_INSTANTIATE(LogisticsRequest)
QV_OPS_INSTANTIATE(Reservation)
QV_OPS_INSTANTIATE(TransferLine)
QV_OPS_INSTANTIATE(Transfer)
QV_OPS_INSTANTIATE(LedgerEntry)
QV_OPS_INSTANTIATE(LedgerPage)
QV_OPS_INSTANTIATE(RequirementStatus)
QV_OPS_INSTANTIATE(LogisticsCoverage)
QV_OPS_INSTANTIATE(OpsOp)
QV_OPS_INSTANTIATE(OpsEvent)
QV_OPS_INSTANTIATE(OpsSnapshot)
QV_OPS_INSTANTIATE(OpsEventPage)
QV_OPS_INSTANTIATE(MissionPage)

#undef QV_OPS_INSTANTIATE

void write_ops_op_json(const OpsOp& op, std::string& out) { wire::write_text(out, op); }

std::expected<OpsOp, wire::Error> read_ops_op_json(std::string_view text) { return wire::read_text<OpsOp>(text); }

std::string_view ops_op_tag(const OpsOp& op) { return wire::Schema<OpsOp>::tags[op.index()]; }

}  // namespace operations
