// What members read of training and what leaders keep beside it: the
// overview ("training.state"), the readiness matrix, the caller's expiry
// reminders, and the succession plans (operations permission, checked by the
// router; every change announced with an empty id).

#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "debrief/annotations.hpp"
#include "operations/store.hpp"
#include "preflight/store.hpp"
#include "rpc/core/members.hpp"
#include "rpc/training/training_rpc.hpp"
#include "training/matrix.hpp"
#include "training/store.hpp"
#include "wire/entry.hpp"
#include "wire/schema.hpp"
#include "wire/writer.hpp"

namespace training_rpc {

namespace overview_method_parts {

// The open debrief actions linked to training that the caller may see; an
// action kept private stays private. A failed read recommends nothing.
std::vector<training::TrainingRecommendation> recommendations(const TrainingCall& call, bool leader) {
  std::vector<training::TrainingRecommendation> out;
  if (!call.state.debrief) return out;
  auto actions =
      debrief::open_actions_for_link(*call.state.debrief, "training", {std::string(call.caller), leader});
  if (!actions) return out;
  out.reserve(actions->size());
  for (auto& a : *actions)
    out.push_back({std::move(a.id), std::move(a.operation_id), std::move(a.link_id), std::move(a.title),
                   std::move(a.assignee_id), std::move(a.author_id), std::move(a.at)});
  return out;
}

// Readiness requirements of the operations still being prepared, counted by
// qualification, read in one go (drafts pile up over the years); requirements
// that cannot be read count none.
training::RequirementCounts requirement_counts(const TrainingCall& call, const operations::OpsSnapshot& snapshot) {
  training::RequirementCounts counts;
  if (!call.state.preflight) return counts;
  std::vector<std::string> preparing;
  for (const auto& op : snapshot.operations)
    if (op.status == "draft" || op.status == "published" || op.status == "staging") preparing.push_back(op.id);
  auto requirements = call.state.preflight->requirements_of_operations(preparing);
  if (!requirements) return counts;
  for (const auto& r : *requirements) ++counts[r.qualification_id];
  return counts;
}

// What the overview's text is likely to take at most: each enrolment and
// completion with its keys, ids and times, the notes and evidence as they are
// (an escape in every fourth byte), and the few tracks and plans beside them.
std::size_t text_room(const training::TrainingOverview& overview) {
  constexpr std::size_t kRecordRoom = 320;
  std::size_t records = overview.tracks.size() + overview.succession.size() + overview.recommendations.size() +
                        overview.endorsement_queue.size() + overview.enrollments.size();
  std::size_t texts = 0;
  const auto completion = [&](const training::StepCompletion& c) {
    ++records;
    texts += c.evidence.size() + c.note.size();
  };
  for (const auto& e : overview.enrollments)
    for (const auto& c : e.completions) completion(c);
  for (const auto& c : overview.endorsement_queue) completion(c);
  for (const auto& t : overview.tracks) texts += t.description.size() + t.steps.size() * kRecordRoom;
  return 64 * 1024 + records * kRecordRoom + texts + texts / 4;
}

}  // namespace overview_method_parts

rpc::RpcResult state_overview(const TrainingCall& call, nlohmann::json&&) {
  auto picture = operations_picture(call.state);
  if (!picture) return std::unexpected(picture.error());
  const operations::OpsSnapshot& snapshot = **picture;
  const training::TrainingStore& store = *call.state.training;

  training::TrainingOverview overview;
  auto tracks = training::list_tracks(store);
  if (!tracks) return std::unexpected(training_storage_failed());
  overview.tracks = std::move(*tracks);

  const bool leader = has_operations_authority(call.operations_permission, call.caller, snapshot);
  auto enrollments =
      leader ? training::list_enrollments(store) : training::list_enrollments(store, call.caller);
  if (!enrollments) return std::unexpected(training_storage_failed());
  overview.enrollments = std::move(*enrollments);

  std::vector<std::string> evaluable;
  for (const auto& track : overview.tracks)
    if (has_evaluator_authority(call.operations_permission, call.caller, track.evaluator_qualification_id, snapshot,
                                call.now))
      evaluable.push_back(track.id);
  if (!evaluable.empty()) {
    auto pending = training::list_pending_completions(store, evaluable);
    if (!pending) return std::unexpected(training_storage_failed());
    // Nobody endorses their own step.
    std::erase_if(*pending, [&](const training::StepCompletion& c) { return c.account_id == call.caller; });
    overview.endorsement_queue = std::move(*pending);
  }

  if (leader) {
    auto plans = training::list_succession_plans(store);
    if (!plans) return std::unexpected(training_storage_failed());
    overview.succession = std::move(*plans);
  }

  overview.recommendations = overview_method_parts::recommendations(call, leader);
  overview.computed_at = call.now;
  // Written as text in pieces straight into the reply's bytes: a manager's
  // every enrolment as a value tree would cost many times the reply, and a
  // written string copied into those bytes would hold the text twice.
  try {
    wire::PiecedText text(overview_method_parts::text_room(overview));
    std::vector<training::Enrollment> enrollments = std::move(overview.enrollments);
    overview.enrollments.clear();
    wire::write_value_text_holding(text.piece(), overview, "enrollments", [&](std::string& out) {
      out += '[';
      for (std::size_t i = 0; i < enrollments.size(); ++i) {
        if (i > 0) out += ',';
        wire::write_value_text(out, enrollments[i]);
        text.wrote();
      }
      out += ']';
    });
    return wire::written_json(text.take());
  } catch (...) {
    return nlohmann::json(nullptr);
  }
}

rpc::RpcResult matrix(const TrainingCall& call, nlohmann::json&&) {
  auto picture = operations_picture(call.state);
  if (!picture) return std::unexpected(picture.error());
  const operations::OpsSnapshot& snapshot = **picture;
  const std::vector<std::string> members = rpc::active_member_ids(call.state.auth->list_accounts());
  return wire::reply_with(training::build_training_matrix(
      snapshot, members, overview_method_parts::requirement_counts(call, snapshot), call.caller,
      has_operations_authority(call.operations_permission, call.caller, snapshot), call.now));
}

rpc::RpcResult reminders(const TrainingCall& call, nlohmann::json&&) {
  auto picture = operations_picture(call.state);
  if (!picture) return std::unexpected(picture.error());
  auto listed = training::list_member_reminders(*call.state.training, call.caller, **picture, call.now);
  if (!listed) return std::unexpected(training_storage_failed());
  return wire::reply_with(*listed);
}

rpc::RpcResult succession_set(const TrainingCall& call, nlohmann::json&& params) {
  auto p = parse_succession_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto plan = training::set_succession_plan(*call.state.training, *p, call.caller, call.now);
  if (!plan) return std::unexpected(training_store_error(plan.error()));
  announce_training_change(call, "");
  return wire::reply_with(*plan);
}

rpc::RpcResult succession_remove(const TrainingCall& call, nlohmann::json&& params) {
  auto p = parse_succession_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  if (auto removed = training::remove_succession_plan(*call.state.training, p->id); !removed)
    return std::unexpected(training_store_error(removed.error()));
  announce_training_change(call, "");
  return nlohmann::json{{"removed", true}};
}

}  // namespace training_rpc
