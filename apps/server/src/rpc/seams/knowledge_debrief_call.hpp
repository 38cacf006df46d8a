#pragma once
// What the knowledge and debrief module's router (rpc/knowledge/) shares with
// the "debrief." methods it answers (rpc/debrief/): the call it takes once,
// the change frames, the debrief error answers, and the debrief entry point.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/session.hpp"
#include "rpc/core/error.hpp"

namespace server {
struct AppState;
}

namespace operations {
struct OpsError;
}

namespace schedule_rpc {

// Taken once per call, before the method is looked at.
struct FamilyCall {
  const server::AppState& state;
  std::string_view user_id;
  std::string now;          // common::now_rfc3339
  bool may_manage = false;  // the caller holds manageOperations
};

// {"type": <type>, "id": <id>} in an event envelope without stream or seq
// ("knowledgeChanged" with a document id, "debriefChanged" with an operation id).
records::Envelope change_frame(const char* type, std::string_view id);

// The knowledge and debrief stores' errors as members see them ("mapped"): a
// storage failure is logged as "[debrief] storage error: …" and answered 500
// "debrief storage failed"; the other kinds as the operations methods answer them.
rpc::RpcError debrief_error_to_rpc(const operations::OpsError& error);
// Any failure as 500 "debrief storage failed", nothing logged ("plain").
rpc::RpcError debrief_storage_failed();

}  // namespace schedule_rpc

namespace debrief_rpc {
// Every "debrief." name; never declines (rpc/debrief/debrief_methods.cpp).
rpc::RpcResult handle_debrief_method(std::string_view method, nlohmann::json params,
                                     const schedule_rpc::FamilyCall& call);
}  // namespace debrief_rpc
