#pragma once
// The automation runner: feeds the rules' engine with triggers (handed over
// by other domains, or made from the operations changes by the once-a-second
// tick) and carries out what the engine hands back, with the authority of
// each rule's owner, reporting every outcome back to the engine. It keeps
// one thing in memory: the tick's cursor in the operations journal.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/permission.hpp"
#include "auth/records.hpp"
#include "records/session.hpp"
#include "rpc/seams/automation_triggers.hpp"

namespace auth {
class AuthService;
}

namespace automation {
class AutomationStore;
struct ActionRun;
struct RuleExecution;
}  // namespace automation

namespace debrief {
class DebriefStore;
}

namespace operations {
class OpsStore;
struct OpsEvent;
}  // namespace operations

namespace server {
class Hub;
}

namespace packs_rpc {

// What the runner acts on; every handle is required.
struct AutomationHandles {
  std::shared_ptr<const automation::AutomationStore> automation;
  std::shared_ptr<debrief::DebriefStore> debrief;
  std::shared_ptr<operations::OpsStore> ops;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<server::Hub> hub;
};

class AutomationRunner final : public server::AutomationTriggers {
 public:
  explicit AutomationRunner(AutomationHandles handles) : h_(std::move(handles)) {}
  // Over the state's handles.
  static std::shared_ptr<AutomationRunner> for_state(const server::AppState& state);

  // Evaluates the trigger and performs what it recorded; an evaluation that
  // fails is logged as "[automation] plan failed: …" and nothing is done.
  void fire(const automation::AutomationTrigger& trigger, std::string_view now) override;
  // The operations changes committed since the last tick, each turned into
  // its trigger and fired; then the delayed actions that are due. The first
  // tick only takes the journal's end: earlier changes never fire.
  void tick(std::string_view now) override;
  // Takes the journal's end as the first tick would, at the server's start
  // before any request is served: a change made while the first pass of the
  // maintenance tick is still on its earlier steps then fires its rules.
  // Unread, the cursor stays unset for the first tick.
  void begin_at_journal_end();
  // Performs each run (a failed one is retried once at once when its rule
  // allows), stores the outcomes, sends the owners the notices of throttled
  // firings and of actions awaiting approval, and announces "automationChanged"
  // when the evaluation recorded anything.
  void perform(const automation::AutomationEvaluation& evaluation, std::string_view now) override;

  // One action as the rule's owner: none when it was done, else why not.
  std::optional<std::string> perform_action(const automation::ActionRun& run, std::string_view now) const;

  // The journal seq of the last change the tick has seen; none before the
  // first tick that could read the journal's end.
  std::optional<std::uint64_t> cursor() const { return cursor_; }

 private:
  void fire_each(const std::vector<automation::AutomationTrigger>& triggers, std::string_view now);
  void take_ops_changes(std::string_view now);
  void release_due_runs(std::string_view now);
  void perform_run(const automation::ActionRun& run, std::string_view now) const;
  std::optional<std::string> attempt(const automation::ActionRun& run, std::string_view now) const;
  void notify_owner(const automation::RuleExecution& execution, std::string_view now) const;

  AutomationHandles h_;
  // Touched by tick alone, which the maintenance task calls one at a time.
  std::optional<std::uint64_t> cursor_;
};

// The accounts, in their order, that are not disabled and hold the
// permission (an administrator holds every one): one role lookup per enabled
// account, over one read of the role table.
std::vector<std::string> permission_holders(std::vector<auth::Account> accounts, auth::Permission permission,
                                            auth::AuthService& auth);

// The personal notice: {"at", "executionId", "operationId", "ruleId", "text",
// "trigger", "type": "automationNotice"} in an event envelope without id,
// stream or seq.
records::Envelope automation_notice_frame(std::string_view rule_id, std::string_view execution_id,
                                          std::string_view operation_id, std::string_view text,
                                          std::string_view trigger, std::string_view now);

// Sends the run's notice (its action's text, its trigger's kind and
// operation) to every connection of each recipient, in list order; a repeated
// recipient gets it again.
void automation_notice_payload(server::Hub& hub, const automation::ActionRun& run, std::string_view now,
                               const std::vector<std::string>& recipients);

}  // namespace packs_rpc
