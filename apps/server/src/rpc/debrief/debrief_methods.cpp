// The "debrief." method table.

#include "rpc/debrief/debrief_methods.hpp"
#include "rpc/debrief/history.hpp"

#include <array>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace debrief_rpc {

namespace debrief_table {

using Method = rpc::RpcResult (*)(std::string_view method, nlohmann::json&& params,
                                  const schedule_rpc::FamilyCall& call);

struct Entry {
  std::string_view name;
  Method run;
};

// Names are full method names, prefix included. The rows are scanned in turn, so their order does
// not matter, and every function shares one signature.
constexpr std::array<Entry, 4> kMethods{{
    {"debrief.timeline", &timeline},
    {"debrief.annotations", &list_annotations},
    {"debrief.annotation.set", &set_annotation},
    {"debrief.annotation.remove", &remove_annotation},
}};

}  // namespace debrief_table

// Only an exact name matches: "debrief.annotation" alone runs through the table and gets the 400.
// params is owned here and moved into the one method that runs.
rpc::RpcResult handle_debrief_method(std::string_view method, nlohmann::json params,
                                     const schedule_rpc::FamilyCall& call) {
  for (const auto& entry : debrief_table::kMethods)
    if (entry.name == method) return entry.run(method, std::move(params), call);
  return std::unexpected(rpc::RpcError::make(400, "unsupported method: " + std::string(method)));
}

}  // namespace debrief_rpc
