#include "json_impl.hpp"

#include <wire/finite.hpp>

using namespace operations;

QV_OPS_INSTANTIATE(OpsOp)
QV_OPS_INSTANTIATE(OpsEvent)
QV_OPS_INSTANTIATE(OpsSnapshot)
QV_OPS_INSTANTIATE(OpsEventPage)
QV_OPS_INSTANTIATE(MissionPage)

namespace operations {

void write_ops_op_json(const OpsOp& op, std::string& out) { wire::write_text(out, op); }

std::expected<OpsOp, wire::Error> read_ops_op_json(std::string_view text) { return wire::read_text<OpsOp>(text); }

std::optional<std::string> non_finite_field(const OpsOp& op) {
  if (auto key = wire::first_non_finite_key(op)) return std::string(*key);
  return std::nullopt;
}

std::string_view ops_op_tag(const OpsOp& op) { return wire::Schema<OpsOp>::tags[op.index()]; }

}  // namespace operations
