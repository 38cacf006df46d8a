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

namespace debrief_rpc {

namespace export_calls {

using rpc::RpcError;

// What the summary and the export both start from.
struct Gathered {
  schedule_rpc::LoadedHistory loaded;
  debrief::AnnotationViewer viewer;
};

std::expected<Gathered, RpcError> gather(const schedule_rpc::FamilyCall& call, std::string_view operation_id) {
  auto loaded = schedule_rpc::load_debrief_history(call, operation_id);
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

// More than the export's text takes: its entries and annotations with
// every key and mark, each text as if one in four of its bytes were escaped.
std::size_t text_room(const debrief::DebriefExport& made) {
  std::size_t texts = 0;
  auto add = [&](const std::string& t) { texts += t.size(); };
  for (const auto& e : made.entries) {
    for (const auto* t : {&e.at, &e.kind, &e.phase, &e.actor_id, &e.account_id, &e.unit_id, &e.asset_id,
                          &e.subject_kind, &e.subject_id, &e.label.key, &e.detail, &e.provenance})
      add(*t);
    for (const auto& [name, value] : e.label.args) texts += name.size() + value.size() + 8;
  }
  for (const auto& a : made.annotations) {
    for (const auto* t : {&a.id, &a.operation_id, &a.kind, &a.at, &a.title, &a.body, &a.author_id, &a.visibility,
                          &a.status, &a.assignee_id, &a.due_at, &a.link_kind, &a.link_id, &a.media_url,
                          &a.created_at, &a.updated_at})
      add(*t);
  }
  constexpr std::size_t kKeysPerRecord = 256;
  return 64 * 1024 + texts + texts / 4 + (made.entries.size() + made.annotations.size()) * kKeysPerRecord;
}

}  // namespace export_calls

rpc::RpcResult summary(std::string_view method, nlohmann::json&& params, const schedule_rpc::FamilyCall& call) {
  auto p = rpc::params_of<debrief::OpParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto gathered = export_calls::gather(call, p->operation_id);
  if (!gathered) return std::unexpected(gathered.error());
  auto annotations = export_calls::annotations_for(call, p->operation_id, gathered->viewer);
  if (!annotations) return std::unexpected(annotations.error());
  return wire::reply_with(
      debrief::compute_summary(gathered->loaded.history, gathered->loaded.tally, *annotations, call.now));
}

rpc::RpcResult export_debrief(std::string_view method, nlohmann::json&& params, const schedule_rpc::FamilyCall& call) {
  auto p = rpc::params_of<debrief::ExportParams>(method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto gathered = export_calls::gather(call, p->operation_id);
  if (!gathered) return std::unexpected(gathered.error());
  // Before the audience is checked: "Public" from a member is refused as an audience.
  if (p->audience == "public" && !gathered->viewer.is_leader)
    return std::unexpected(rpc::RpcError::make(403, "leaders may produce public exports"));
  auto annotations = export_calls::annotations_for(call, p->operation_id, gathered->viewer);
  if (!annotations) return std::unexpected(annotations.error());
  auto& history = gathered->loaded.history;
  auto summary = debrief::compute_summary(history, gathered->loaded.tally, *annotations, call.now);
  // The export takes the history's entries; the rest of it goes before the
  // reply is written.
  auto made = debrief::build_export(p->audience, std::move(summary), std::move(history.entries), *annotations,
                                    call.user_id, call.now);
  gathered->loaded = {};
  if (!made) return std::unexpected(schedule_rpc::debrief_error_to_rpc(made.error()));
  // The row keeps who asked, even where the export names nobody. A record
  // that cannot be written does not withhold the export; the operator sees it.
  auto recorded = debrief::record_export(*call.state.debrief, p->operation_id, made->audience, made->content_hash,
                                         made->generated_at, call.user_id);
  if (!recorded) std::cerr << "[debrief] storage error: " << recorded.error().text() << '\n';
  // Written as text straight from the export: a long timeline's value tree
  // would cost many times its text.
  const auto room = export_calls::text_room(*made);
  return wire::reply_text_with(std::move(*made), room);
}

}  // namespace debrief_rpc
