// The track methods: create or change a track against the operations
// qualifications, and move it between active and archived. Both need
// operations permission (checked by the router); a written track is
// announced to every connection before the reply.

#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "rpc/training/training_rpc.hpp"
#include "training/store.hpp"
#include "wire/entry.hpp"

namespace training_rpc {

namespace track_method_parts {

rpc::RpcResult written_track(const TrainingCall& call, training::Result<training::Track>&& written) {
  if (!written) return std::unexpected(training_store_error(written.error()));
  announce_training_change(call, written->id);
  return wire::reply_with(*written);
}

}  // namespace track_method_parts

rpc::RpcResult track_set(const TrainingCall& call, nlohmann::json&& params) {
  auto p = parse_track_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto picture = operations_picture(call.state);
  if (!picture) return std::unexpected(picture.error());
  return track_method_parts::written_track(
      call, training::set_track(*call.state.training, *p, **picture, call.caller, call.now));
}

rpc::RpcResult track_set_status(const TrainingCall& call, nlohmann::json&& params) {
  auto p = parse_track_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return track_method_parts::written_track(
      call, training::set_track_status(*call.state.training, p->id, p->status, call.now));
}

}  // namespace training_rpc
