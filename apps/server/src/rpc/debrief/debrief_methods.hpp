#pragma once
// The "debrief." methods, routed by the knowledge and debrief module's router
// (rpc/knowledge/family.cpp; what it shares with them is in
// rpc/seams/knowledge_debrief_call.hpp), and who leads an operation for them.

#include <expected>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rpc/core/error.hpp"
#include "rpc/seams/knowledge_debrief_call.hpp"

namespace schedule_rpc {

// The caller leads the operation: holds manageOperations, commands it or
// leads one of its units. 500 "operations storage failed" when the
// operations picture cannot be read.
std::expected<bool, rpc::RpcError> leads_operation(const FamilyCall& call, std::string_view operation_id);

}  // namespace schedule_rpc

namespace debrief_rpc {

// "debrief.annotations", "debrief.annotation.set", "debrief.annotation.remove".
rpc::RpcResult list_annotations(std::string_view method, nlohmann::json&& params,
                                const schedule_rpc::FamilyCall& call);
rpc::RpcResult set_annotation(std::string_view method, nlohmann::json&& params,
                              const schedule_rpc::FamilyCall& call);
rpc::RpcResult remove_annotation(std::string_view method, nlohmann::json&& params,
                                 const schedule_rpc::FamilyCall& call);

// "debrief.summary" and "debrief.export" (public exports for leaders only).
rpc::RpcResult summary(std::string_view method, nlohmann::json&& params, const schedule_rpc::FamilyCall& call);
rpc::RpcResult export_debrief(std::string_view method, nlohmann::json&& params,
                              const schedule_rpc::FamilyCall& call);

}  // namespace debrief_rpc
