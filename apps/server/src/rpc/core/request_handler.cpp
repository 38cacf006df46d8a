/*
 * Turns a request envelope into its reply and classifies requests by their payload alone.
 * dispatch_request hands the envelope to the session handler and converts what comes back into
 * reply form, either finished or as steps still to be run. answers_at_once and long_read run
 * nothing: a payload of the wrong shape gets false or none, not an error.
 */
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
  // The hash step passes through untouched. The busy answer already exists and is converted now,
  // while finish has no answer until it runs, so its conversion is wrapped around the call.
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
  // A ping whose params object has a boardId is not answered at once; one with no params, or with
  // params that are not an object, is.
  return params == payload.end() || !params->is_object() || !params->contains("boardId");
}

namespace {

// The methods whose work is one long read of a whole file through its gate:
// the whole listings and the search, each with the store it reads. Bounded
// reads (a page, one record) and writes are not among them.
struct LongReadMethod {
  std::string_view method;
  LongReadStore store;
};
constexpr std::array<LongReadMethod, 8> kLongReads{{
    {"automation.executions", LongReadStore::automation},
    {"automation.state", LongReadStore::automation},  // with the approvals waiting
    {"message.search", LongReadStore::chat},
    {"ops.operation.lifecycle", LongReadStore::operations},
    {"ops.snapshot", LongReadStore::operations},
    {"schedule.snapshot", LongReadStore::schedule},
    {"server.members", LongReadStore::accounts},
    {"training.state", LongReadStore::training},
}};
static_assert(std::ranges::is_sorted(kLongReads, {}, &LongReadMethod::method), "looked up by bisection");

}  // namespace

std::optional<LongReadStore> long_read(const records::Envelope& request) {
  const auto& payload = request.payload;
  if (!payload.is_object()) return std::nullopt;
  const auto method = payload.find("method");
  if (method == payload.end() || !method->is_string()) return std::nullopt;
  const std::string_view name = method->get_ref<const std::string&>();
  // The bisection gives the first row not below the name, so the match must still be checked:
  // "ops.events" lands on "ops.operation.lifecycle" and gets none.
  const auto it = std::ranges::lower_bound(kLongReads, name, {}, &LongReadMethod::method);
  if (it == kLongReads.end() || it->method != name) return std::nullopt;
  return it->store;
}

}  // namespace ws
