// "debrief.summary" and "debrief.export": the history, the caller's standing
// by the same operations snapshot, the annotations the caller may see
// (counted or exported, never with their histories), and the export's record.

#include <iostream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "debrief/annotations.hpp"
#include "debrief/export.hpp"
#include "debrief/summary.hpp"
#include "rpc/core/params_of.hpp"
#include "rpc/debrief/debrief_methods.hpp"
#include "rpc/debrief/history.hpp"
#include "wire/entry.hpp"
#include "wire/writer.hpp"

namespace debrief_rpc {

namespace export_calls {

using rpc::RpcError;

// What the summary and the export both start from.
struct Gathered {
  schedule_rpc::LoadedHistory loaded;
  debrief::AnnotationViewer viewer;
};

std::expected<Gathered, RpcError> gather(const schedule_rpc::FamilyCall& call, std::string_view operation_id,
                                         schedule_rpc::EntriesHeld held) {
  auto loaded = schedule_rpc::load_debrief_history(call, operation_id, held);
  if (!loaded) return std::unexpected(loaded.error());
  const bool leads = schedule_rpc::leads_operation(call, operation_id, *loaded->picture);
  return Gathered{std::move(*loaded), debrief::AnnotationViewer{std::string(call.user_id), leads}};
}

// Any failure of the listing is answered 500 "debrief storage failed", unlogged.
std::expected<std::vector<debrief::DebriefAnnotation>, RpcError> annotations_for(
    const schedule_rpc::FamilyCall& call, std::string_view operation_id, const debrief::AnnotationViewer& viewer) {
  if (!call.state.debrief) return std::unexpected(schedule_rpc::debrief_storage_failed());
  auto listed = debrief::list_annotations(*call.state.debrief, operation_id, viewer, debrief::Histories::without);
  if (!listed) return std::unexpected(schedule_rpc::debrief_storage_failed());
  return std::move(*listed);
}

}  // namespace export_calls

rpc::RpcResult summary(std::string_view method, nlohmann::json&& params, const schedule_rpc::FamilyCall& call) {
  auto p = rpc::params_of<debrief::OpParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto gathered = export_calls::gather(call, p->operation_id, schedule_rpc::EntriesHeld::joined);
  if (!gathered) return std::unexpected(gathered.error());
  auto annotations = export_calls::annotations_for(call, p->operation_id, gathered->viewer);
  if (!annotations) return std::unexpected(annotations.error());
  return wire::reply_with(
      debrief::compute_summary(gathered->loaded.history, gathered->loaded.tally, *annotations, call.now));
}

rpc::RpcResult export_debrief(std::string_view method, nlohmann::json&& params, const schedule_rpc::FamilyCall& call) {
  auto p = rpc::params_of<debrief::ExportParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto gathered = export_calls::gather(call, p->operation_id, schedule_rpc::EntriesHeld::in_blocks);
  if (!gathered) return std::unexpected(gathered.error());
  // Before the audience is checked: "Public" from a member is refused as an audience.
  if (p->audience == "public" && !gathered->viewer.is_leader)
    return std::unexpected(rpc::RpcError::make(403, "leaders may produce public exports"));
  auto annotations = export_calls::annotations_for(call, p->operation_id, gathered->viewer);
  if (!annotations) return std::unexpected(annotations.error());
  auto& loaded = gathered->loaded;
  auto summary = debrief::compute_summary(loaded.history, loaded.tally, *annotations, call.now);
  // The export takes the history's entries; the rest of it goes before the
  // reply is written.
  auto made = debrief::build_export_in_blocks(p->audience, std::move(summary), std::move(loaded.blocks),
                                              *annotations, call.user_id, call.now);
  loaded = {};
  if (!made) return std::unexpected(schedule_rpc::debrief_error_to_rpc(made.error()));
  // The row keeps who asked, even where the export names nobody. A record
  // that cannot be written does not withhold the export; the operator sees it.
  const auto& record = made->record;
  auto recorded = debrief::record_export(*call.state.debrief, p->operation_id, record.audience, record.content_hash,
                                         record.generated_at, call.user_id);
  if (!recorded) std::cerr << "[debrief] storage error: " << recorded.error().text() << '\n';
  // Written as text straight from the export, its entries given back as they
  // are written: a long timeline's value tree would cost many times its text.
  try {
    return wire::written_json(debrief::export_text(std::move(*made)));
  } catch (...) {
    return nlohmann::json(nullptr);
  }
}

}  // namespace debrief_rpc
