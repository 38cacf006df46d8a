// Enrolment and step progress: a member enrols, withdraws and marks steps for
// themself (the accountId of the params is not read); an evaluator endorses
// or rejects another member's marked step. The endorsement that completes a
// track grants its qualification inside the endorsement's transaction, so a
// completed enrolment always has its award; the automation, the grant's
// operations changes and "trainingChanged" follow the commit, in that order.

#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "automation/trigger.hpp"
#include "live/frames.hpp"
#include "operations/store.hpp"
#include "rpc/seams/automation_triggers.hpp"
#include "rpc/seams/ops_answers.hpp"
#include "rpc/training/training_rpc.hpp"
#include "training/store.hpp"
#include "wire/entry.hpp"

namespace training_rpc {

namespace progress_method_parts {

// The written record, announced under its track, as the reply.
template <class T>
rpc::RpcResult announced(const TrainingCall& call, std::string_view track_id, training::Result<T>&& written) {
  if (!written) return std::unexpected(training_store_error(written.error()));
  announce_training_change(call, track_id);
  return wire::reply_with(*written);
}

automation::AutomationTrigger track_completed(const training::StepParams& p, const training::Track& track,
                                              std::string_view now) {
  automation::AutomationTrigger trigger;
  trigger.kind = "trackCompleted";
  trigger.key = "trackCompleted:" + p.track_id + ":" + p.account_id;
  trigger.at = std::string(now);
  trigger.subject_id = p.track_id;
  trigger.facts = {{"accountId", p.account_id},
                   {"awards", track.awards_qualification_id},
                   {"trackId", p.track_id}};
  return trigger;
}

}  // namespace progress_method_parts

rpc::RpcResult enroll(const TrainingCall& call, nlohmann::json&& params) {
  auto p = parse_step_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto picture = operations_picture(call.state);
  if (!picture) return std::unexpected(picture.error());
  return progress_method_parts::announced(
      call, p->track_id, training::enroll(*call.state.training, p->track_id, call.caller, **picture, call.now));
}

rpc::RpcResult withdraw(const TrainingCall& call, nlohmann::json&& params) {
  auto p = parse_step_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return progress_method_parts::announced(call, p->track_id,
                                          training::withdraw(*call.state.training, p->track_id, call.caller, call.now));
}

rpc::RpcResult step_mark(const TrainingCall& call, nlohmann::json&& params) {
  auto p = parse_step_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  return progress_method_parts::announced(
      call, p->track_id,
      training::mark_step(*call.state.training, p->track_id, call.caller, p->step_id, p->evidence, call.now));
}

rpc::RpcResult step_endorse(const TrainingCall& call, nlohmann::json&& params) {
  auto p = parse_step_params(call.method, std::move(params));
  if (!p) return std::unexpected(p.error());
  auto picture = operations_picture(call.state);
  if (!picture) return std::unexpected(picture.error());
  auto track = training::get_track(*call.state.training, p->track_id);
  if (!track) return std::unexpected(training_storage_failed());
  if (!*track) return std::unexpected(rpc::RpcError::make(404, "not found"));

  const training::EndorseRequest request{
      p->track_id,
      p->account_id,
      p->step_id,
      p->approve,
      p->note,
      std::string(call.caller),
      has_evaluator_authority(call.operations_permission, call.caller, (*track)->evaluator_qualification_id,
                              **picture, call.now),
      call.now};
  // The grant's committed operations changes go out from their own commit,
  // even when the endorsement's commit fails after them, so the journal's
  // followers miss no sequence number (a retry grants again, replacing this
  // grant).
  const training::AwardGrant grant = [&](const training::QualificationAward& award,
                                         const training::Track& awarding) -> training::Result<void> {
    auto written = call.state.ops->grant_member_qualification(award.account_id, award.qualification_id,
                                                              award.expires_at, "Completed track " + awarding.name,
                                                              call.caller, call.now);
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
  };
  auto endorsed = training::endorse_step(*call.state.training, request, grant);
  if (!endorsed) {
    if (endorsed.error().grant_failed) {
      std::cerr << "[training] award grant failed: " + endorsed.error().error.diagnostic() + "\n" << std::flush;
      return std::unexpected(ops_rpc::storage_failed_error());
    }
    return std::unexpected(training_store_error(endorsed.error().error));
  }

  if (endorsed->completed)
    packs_rpc::fire_automation_trigger(call.state, progress_method_parts::track_completed(*p, **track, call.now),
                                       call.now);
  announce_training_change(call, p->track_id);
  return nlohmann::json{{"completion", wire::reply_with(endorsed->completion)},
                        {"enrollment", wire::reply_with(endorsed->enrollment)}};
}

}  // namespace training_rpc
