#include <string>

#include "rpc/knowledge/family.hpp"

namespace debrief_rpc {

rpc::RpcResult handle_debrief_method(std::string_view method, nlohmann::json /*params*/,
                                     const schedule_rpc::FamilyCall& /*call*/) {
  return std::unexpected(rpc::RpcError::make(400, "unsupported method: " + std::string(method)));
}

}  // namespace debrief_rpc
