// The annotation methods: who leads the operation, the store calls, and the
// debriefChanged frame after every committed change.

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "actions/snapshot_cache.hpp"
#include "app_state.hpp"
#include "debrief/annotations.hpp"
#include "debrief/records.hpp"
#include "operations/store.hpp"
#include "rpc/core/params_of.hpp"
#include "rpc/debrief/debrief_methods.hpp"
#include "rpc/debrief/history.hpp"
#include "rpc/seams/ops_answers.hpp"
#include "wire/entry.hpp"

namespace schedule_rpc {

// Managers and callers without an account are settled without touching the store. For the rest the
// operation's picture is read and the overload that takes a picture decides, so an error here
// means an unreadable picture, while false means the caller does not lead.
std::expected<bool, rpc::RpcError> leads_operation(const FamilyCall& call, std::string_view operation_id) {
  if (call.may_manage) return true;
  if (call.user_id.empty()) return false;
  auto picture = ops_picture(call, operation_id);
  if (!picture) return std::unexpected(picture.error());
  return leads_operation(call, operation_id, **picture);
}

}  // namespace schedule_rpc

namespace debrief_rpc {

namespace annotation_calls {

using rpc::RpcError;

// The caller as the annotation store sees them for this operation.
std::expected<debrief::AnnotationViewer, RpcError> viewer_for(const schedule_rpc::FamilyCall& call,
                                                              std::string_view operation_id) {
  // A failed leadership read is passed on instead of counting as "not a leader", so a storage
  // fault cannot quietly narrow what the caller sees or may change.
  auto leads = schedule_rpc::leads_operation(call, operation_id);
  if (!leads) return std::unexpected(leads.error());
  return debrief::AnnotationViewer{std::string(call.user_id), *leads};
}

// Called only once the store has reported success. Without a hub the change still stands and no
// frame goes out.
void announce(const schedule_rpc::FamilyCall& call, std::string_view operation_id) {
  if (call.state.hub) call.state.hub->broadcast(schedule_rpc::change_frame("debriefChanged", operation_id));
}

}  // namespace annotation_calls

rpc::RpcResult list_annotations(std::string_view method, nlohmann::json&& params,
                                const schedule_rpc::FamilyCall& call) {
  auto p = rpc::params_of<debrief::OpParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // The viewer is worked out before the debrief store is looked at, so an unreadable operations
  // picture is the error reported when both are unavailable.
  auto viewer = annotation_calls::viewer_for(call, p->operation_id);
  if (!viewer) return std::unexpected(viewer.error());
  if (!call.state.debrief) return std::unexpected(schedule_rpc::debrief_storage_failed());
  auto listed = debrief::list_annotations(*call.state.debrief, p->operation_id, *viewer);
  if (!listed) return std::unexpected(schedule_rpc::debrief_storage_failed());
  return wire::reply_with(*listed);
}

rpc::RpcResult set_annotation(std::string_view method, nlohmann::json&& params,
                              const schedule_rpc::FamilyCall& call) {
  auto p = rpc::params_of<debrief::AnnotationParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  // at_seq is kept as a signed 64-bit integer: a larger anchor would come
  // back as another one.
  if (p->at_seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(rpc::RpcError::make(400, wire::params_error_message(method, wire::ParamsWording::standard)));
  // Two layers: the outer result fails when the store cannot be read, the inner one is empty when
  // there is no such operation. Both are settled before the viewer is built, so an unknown
  // operation gets its 404 even from a caller who leads nothing.
  auto op = call.state.ops->get_operation(p->operation_id);
  if (!op) return std::unexpected(ops_rpc::storage_failed_error());
  if (!*op) return std::unexpected(rpc::RpcError::make(404, "not found"));
  auto viewer = annotation_calls::viewer_for(call, p->operation_id);
  if (!viewer) return std::unexpected(viewer.error());
  // Must come before annotation_input reads the record, so that a request with no visibility is
  // stored under "org" and not under an empty one.
  if (p->visibility.empty()) p->visibility = "org";
  if (!call.state.debrief) return std::unexpected(schedule_rpc::debrief_storage_failed());
  auto written = debrief::upsert_annotation(*call.state.debrief, p->operation_id, debrief::annotation_input(*p),
                                            *viewer, call.now);
  // A refused or failed write returns here, ahead of the announcement, so clients are not told of
  // a change that did not happen.
  if (!written) return std::unexpected(schedule_rpc::debrief_error_to_rpc(written.error()));
  annotation_calls::announce(call, p->operation_id);
  return wire::reply_with(*written);
}

// Reads the same parameter record as set_annotation but uses only the operation id and the
// annotation id from it; the anchor's range is not checked, since it is not stored here. The
// viewer goes to the store along with the ids, and a store error becomes the reply without a frame
// being sent.
rpc::RpcResult remove_annotation(std::string_view method, nlohmann::json&& params,
                                 const schedule_rpc::FamilyCall& call) {
  auto p = rpc::params_of<debrief::AnnotationParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto viewer = annotation_calls::viewer_for(call, p->operation_id);
  if (!viewer) return std::unexpected(viewer.error());
  if (!call.state.debrief) return std::unexpected(schedule_rpc::debrief_storage_failed());
  auto removed = debrief::remove_annotation(*call.state.debrief, p->operation_id, p->id, *viewer, call.now);
  if (!removed) return std::unexpected(schedule_rpc::debrief_error_to_rpc(removed.error()));
  annotation_calls::announce(call, p->operation_id);
  return nlohmann::json{{"removed", true}};
}

}  // namespace debrief_rpc
