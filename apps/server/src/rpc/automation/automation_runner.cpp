// The automation runner: triggers in, actions out as the rule's owner.

#include "rpc/automation/automation_runner.hpp"

#include <algorithm>
#include <exception>
#include <iostream>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "auth/service.hpp"
#include "automation/derive.hpp"
#include "automation/records.hpp"
#include "automation/store.hpp"
#include "debrief/annotations.hpp"
#include "debrief/records.hpp"
#include "live/frames.hpp"
#include "live/hub.hpp"
#include "operations/ops_op.hpp"
#include "operations/store.hpp"
#include "rpc/automation/packs_rpc.hpp"

namespace packs_rpc {

// Helpers of this unit; a named namespace keeps them apart in unity batches.
namespace automation_runner_parts {

namespace outcome = automation::outcome;

constexpr std::string_view kOwnerLostReason = "owner no longer has operations authority";
constexpr std::string_view kOwnerLostFailure = "owner lost operations authority; rule paused";

void log_plan_failure(std::string_view what) {
  std::cerr << "[automation] plan failed: " + std::string(what) + "\n" << std::flush;
}

// Order and request ids that the batch's upserts do not issue anew: those the
// snapshot holds, less the ones the batch created (revision 1).
struct KnownIds {
  std::set<std::string> orders;
  std::set<std::string> requests;
};

bool consults_known_ids(const operations::OpsEvent& event) {
  return std::holds_alternative<operations::ops_op::UpsertOrder>(event.op) ||
         std::holds_alternative<operations::ops_op::UpsertRequest>(event.op);
}

// Only order and request upserts look at the sets: a batch without one reads
// no snapshot. A snapshot that cannot be read leaves both empty, so every
// upsert of the batch counts as new (the rules' keys keep that to one firing).
KnownIds known_ids(operations::OpsStore& ops, const std::vector<operations::OpsEvent>& batch) {
  KnownIds known;
  if (std::ranges::none_of(batch, consults_known_ids)) return known;
  auto snapshot = ops.snapshot();
  if (!snapshot) return known;
  for (const auto& order : snapshot->orders) known.orders.insert(order.id);
  for (const auto& request : snapshot->requests) known.requests.insert(request.id);
  for (const auto& event : batch) {
    if (const auto* o = std::get_if<operations::ops_op::UpsertOrder>(&event.op); o && o->order.revision == 1)
      known.orders.erase(o->order.id);
    if (const auto* r = std::get_if<operations::ops_op::UpsertRequest>(&event.op); r && r->request.revision == 1)
      known.requests.erase(r->request.id);
  }
  return known;
}

// The owner's notice for an execution that waits for approval or was throttled.
std::string owner_notice_text(const automation::AutomationRule& rule, const automation::RuleExecution& e) {
  if (e.outcome == outcome::throttled)
    return rule.name + ": " + (rule.paused_reason.empty() ? std::string("paused") : rule.paused_reason);
  const auto index = static_cast<std::size_t>(std::max<std::int64_t>(e.action_index, 0));
  const auto& actions = rule.definition.actions;
  const bool has_text = index < actions.size() && !actions[index].text.empty();
  return rule.name + " \xE2\x80\x94 " + (has_text ? actions[index].text : std::string("an action awaits your approval"));
}

}  // namespace automation_runner_parts

std::shared_ptr<AutomationRunner> AutomationRunner::for_state(const server::AppState& state) {
  return std::make_shared<AutomationRunner>(
      AutomationHandles{state.automation, state.debrief, state.ops, state.auth, state.hub});
}

void AutomationRunner::fire(const automation::AutomationTrigger& trigger, std::string_view now) {
  fire_each({trigger}, now);
}

void AutomationRunner::fire_each(const std::vector<automation::AutomationTrigger>& triggers, std::string_view now) {
  namespace parts = automation_runner_parts;
  for (const auto& trigger : triggers) {
    // One trigger's failure is its own: the others, and the tick, go on.
    try {
      auto evaluation = h_.automation->evaluate_trigger(trigger, now);
      if (!evaluation) {
        parts::log_plan_failure(evaluation.error().text());
        continue;
      }
      perform(*evaluation, now);
    } catch (const std::exception& e) {
      parts::log_plan_failure(e.what());
    }
  }
}

void AutomationRunner::tick(std::string_view now) {
  take_ops_changes(now);
  release_due_runs(now);
}

void AutomationRunner::begin_at_journal_end() {
  if (const auto head = h_.ops->journal_head()) cursor_ = *head;
}

void AutomationRunner::take_ops_changes(std::string_view now) {
  if (!cursor_) {
    begin_at_journal_end();
    return;
  }
  operations::OpsStore& ops = *h_.ops;
  // Read before the ring: whatever commits after this has a higher seq and
  // is in the ring at the next tick, so moving the cursor here loses nothing.
  const auto head = ops.journal_head();
  auto batch = ops.recent_events_since(*cursor_);
  if (!batch) {
    // The ring is empty or no longer reaches back: the unseen changes are
    // skipped, not replayed from the journal.
    if (head) cursor_ = *head;
    return;
  }
  auto known = automation_runner_parts::known_ids(ops, *batch);
  for (const auto& event : *batch) {
    fire_each(automation::trigger_events_from_ops_change(event, known.orders, known.requests), now);
    cursor_ = event.seq;
  }
}

void AutomationRunner::release_due_runs(std::string_view now) {
  // A failed read is retried by the next tick: the store released nothing.
  auto runs = h_.automation->due_runs(now);
  if (!runs || runs->empty()) return;
  perform(automation::AutomationEvaluation{std::move(*runs), {}}, now);
}

void AutomationRunner::perform(const automation::AutomationEvaluation& evaluation, std::string_view now) {
  for (const auto& run : evaluation.perform) perform_run(run, now);
  if (evaluation.recorded.empty()) return;
  for (const auto& execution : evaluation.recorded) notify_owner(execution, now);
  h_.hub->broadcast(object_ref_json("automationChanged", ""));
}

void AutomationRunner::perform_run(const automation::ActionRun& run, std::string_view now) const {
  namespace outcome = automation::outcome;
  const automation::AutomationStore& store = *h_.automation;
  // Outcomes that cannot be stored are dropped: the action already ran.
  auto failure = attempt(run, now);
  if (!failure) {
    (void)store.set_execution_outcome(run.execution_id, outcome::performed, "", now);
    return;
  }
  (void)store.set_execution_outcome(run.execution_id, outcome::failed, *failure, now);
  // One retry at once, when the rule allows it; never again later.
  auto retry = store.retry_execution(run.execution_id, now);
  if (!retry || !*retry) return;
  auto again = attempt(**retry, now);
  (void)store.set_execution_outcome(run.execution_id, again ? outcome::failed : outcome::performed,
                                    again.value_or(""), now);
}

std::optional<std::string> AutomationRunner::attempt(const automation::ActionRun& run, std::string_view now) const {
  try {
    return perform_action(run, now);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> AutomationRunner::perform_action(const automation::ActionRun& run,
                                                            std::string_view now) const {
  namespace parts = automation_runner_parts;
  // A check that cannot be made is no refusal: pausing on it would stop the
  // rule for good over a passing store failure.
  const auto authority = h_.auth->try_has_permission(run.owner_id, auth::Permission::manageOperations);
  if (!authority) return std::string(auth::code_text(authority.error()));
  // Roles outlast a disabled account, so its standing is asked separately: a
  // disabled owner acts for nobody.
  const auto owner = h_.auth->account_by_id(run.owner_id);
  if (!owner) return std::string(auth::code_text(owner.error()));
  if (!*authority || !*owner || (*owner)->disabled) {
    (void)h_.automation->pause_rule(run.rule_id, parts::kOwnerLostReason, now);
    return std::string(parts::kOwnerLostFailure);
  }

  const automation::RuleAction& action = run.action;
  const std::string& kind = action.kind;
  if (kind == "pauseRule") {
    auto paused = h_.automation->pause_rule(action.target.empty() ? run.rule_id : action.target,
                                            "paused by rule action", now);
    if (!paused) return paused.error().text();
    return std::nullopt;
  }
  if (kind == "notifyRole") {
    const auto permission = auth::Permission::from_name(action.target);
    if (!permission) return "unknown capability " + action.target;
    automation_notice_payload(*h_.hub, run, now, permission_holders(h_.auth->list_accounts(), *permission, *h_.auth));
    return std::nullopt;
  }
  if (kind == "notifyMembers") {
    automation_notice_payload(*h_.hub, run, now, action.targets);
    return std::nullopt;
  }
  if (kind == "addAnnotation") {
    const std::string& operation_id = run.trigger.operation_id;
    auto written = debrief::upsert_annotation(*h_.debrief, operation_id,
                                              debrief::automation_annotation_input(action.detail, action.text,
                                                                                   run.rule_id),
                                              debrief::AnnotationViewer{run.owner_id, true}, now);
    if (!written) return written.error().diagnostic();
    h_.hub->broadcast(object_ref_json("debriefChanged", operation_id));
    return std::nullopt;
  }
  if (kind == "createRequest") {
    operations::RequestCreateParams in;
    in.operation_id = run.trigger.operation_id;
    in.kind = action.detail.empty() ? std::string("custom") : action.detail;
    in.priority = "normal";
    in.note = action.text;
    // Marks the request as the runner's: its own trigger never fires a rule.
    in.source = "adapter";
    // Its "opsEvent" frames go out from its commit.
    auto made = h_.ops->create_request_for_automation(in, run.owner_id, now);
    if (!made) return made.error().diagnostic();
    return std::nullopt;
  }
  if (kind == "requestApproval") return std::nullopt;  // the approval itself is the engine's
  return "unknown action " + kind;
}

void AutomationRunner::notify_owner(const automation::RuleExecution& execution, std::string_view now) const {
  namespace outcome = automation::outcome;
  if (execution.outcome != outcome::throttled && execution.outcome != outcome::awaiting_approval) return;
  // The rule as it is now: its current owner, name and texts.
  auto rule = h_.automation->get_rule(execution.rule_id);
  if (!rule || !*rule) return;
  h_.hub->send_to_user((*rule)->owner_id,
                       automation_notice_frame(execution.rule_id, execution.id, execution.operation_id,
                                               automation_runner_parts::owner_notice_text(**rule, execution),
                                               execution.trigger, now));
}

std::vector<std::string> permission_holders(std::vector<auth::Account> accounts, auth::Permission permission,
                                            auth::AuthService& auth) {
  std::vector<std::string> enabled;
  enabled.reserve(accounts.size());
  for (auto& account : accounts)
    if (!account.disabled) enabled.push_back(std::move(account.id));
  const auto holders = auth.accounts_with_permission(enabled, permission);
  std::erase_if(enabled, [&](const std::string& id) { return !holders.contains(id); });
  return enabled;
}

records::Envelope automation_notice_frame(std::string_view rule_id, std::string_view execution_id,
                                          std::string_view operation_id, std::string_view text,
                                          std::string_view trigger, std::string_view now) {
  return hub::event_frame("automationNotice", {{"at", std::string(now)},
                                               {"executionId", std::string(execution_id)},
                                               {"operationId", std::string(operation_id)},
                                               {"ruleId", std::string(rule_id)},
                                               {"text", std::string(text)},
                                               {"trigger", std::string(trigger)}});
}

void automation_notice_payload(server::Hub& hub, const automation::ActionRun& run, std::string_view now,
                               const std::vector<std::string>& recipients) {
  if (recipients.empty()) return;
  const records::Envelope frame = automation_notice_frame(run.rule_id, run.execution_id, run.trigger.operation_id,
                                                          run.action.text, run.trigger.kind, now);
  for (const auto& account : recipients) hub.send_to_user(account, frame);
}

}  // namespace packs_rpc
