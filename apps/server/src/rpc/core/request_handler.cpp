#include <algorithm>
#include <array>
#include <string_view>

#include "net/ws_session.hpp"
#include "rpc/core/error.hpp"
#include "rpc/session/session_rpc.hpp"

namespace ws {

RequestOutcome dispatch_request(const records::Envelope& request, const server::AppState& state,
                                const SessionContext& ctx) {
  auto answer = handle_session_rpc(request, state, ctx);
  if (auto* result = std::get_if<rpc::RpcResult>(&answer)) return rpc::to_reply(std::move(*result));
  auto& steps = std::get<HashingSteps<rpc::RpcResult>>(answer);
  return HashingSteps<records::RpcReply>{
      std::move(steps.hash),
      [finish = std::move(steps.finish)]() mutable { return rpc::to_reply(finish()); },
      rpc::to_reply(std::move(steps.busy)),
  };
}

bool answers_at_once(const records::Envelope& request) {
  const auto& payload = request.payload;
  if (!payload.is_object()) return false;
  const auto method = payload.find("method");
  if (method == payload.end() || !method->is_string() || method->get_ref<const std::string&>() != "ping") return false;
  const auto params = payload.find("params");
  return params == payload.end() || !params->is_object() || !params->contains("boardId");
}

namespace {

// The methods whose work is one long read of a whole file through its gate:
// the whole listings and the search. Bounded reads (a page, one record) and
// writes are not among them.
constexpr std::array<std::string_view, 8> kLongReads{
    "automation.approvals", "automation.executions", "message.search", "ops.operation.lifecycle",
    "ops.snapshot",         "schedule.snapshot",     "server.members", "training.state",
};
static_assert(std::ranges::is_sorted(kLongReads), "looked up by bisection");

}  // namespace

bool long_read(const records::Envelope& request) {
  const auto& payload = request.payload;
  if (!payload.is_object()) return false;
  const auto method = payload.find("method");
  if (method == payload.end() || !method->is_string()) return false;
  return std::ranges::binary_search(kLongReads, std::string_view(method->get_ref<const std::string&>()));
}

}  // namespace ws
