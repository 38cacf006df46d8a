#pragma once
// The quick-action catalogue: for one member, the ready-made operations calls
// the client offers as buttons, computed from one read of the operations
// store. A pure function: it writes nothing and performs no action; the
// called methods keep their own permission checks.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actions/records.hpp"

namespace operations {
struct OpsSnapshot;
struct Operation;
struct Participation;
struct Mission;
struct Order;
struct TacticalRequest;
struct Transfer;
}  // namespace operations

namespace actions {

// The inputs of one computation, borrowed for its duration.
struct ActionContext {
  std::string now;  // RFC 3339
  const operations::OpsSnapshot& snapshot;
  const AvailableParams& query;
  std::string viewer;
  bool can_manage_operations = false;  // manageOperations or administrator
  bool can_manage_missions = false;    // manageMissions or administrator
  bool can_manage_logistics = false;   // manageLogistics or administrator
};

// The viewer's actions, ordered by action_order.
AvailableActions available_actions(const ActionContext& context);

// The button label of a transfer's step to `stage`; none for a stage without one.
std::optional<std::string_view> transfer_stage_label(std::string_view stage);

// An action with id "domain:verb:targetId", the label of `label_key`, no
// detail, no icon and no facts.
QuickAction new_action(std::string_view domain, std::string_view verb, std::string_view target_type,
                       std::string_view target_id, std::string_view operation_id, std::string_view label_key,
                       std::string_view group, std::int64_t weight, ActionRpc rpc, std::uint64_t expected_revision,
                       bool consequential, std::string_view scope);

// Group rank (primary, secondary, anything else), then weight, then id.
bool action_order(const QuickAction& a, const QuickAction& b);

// The rules of each target kind; each appends to `out`.
void order_actions(std::vector<QuickAction>& out, const operations::Order& order, std::string_view receipt_state);
void transfer_actions(std::vector<QuickAction>& out, const operations::Transfer& transfer, bool involved,
                      bool can_manage_logistics);
void request_actions(std::vector<QuickAction>& out, const operations::TacticalRequest& request,
                     std::string_view viewer, bool participant, bool manager);
void escalation_actions(std::vector<QuickAction>& out, std::string_view operation_id);
void participation_actions(std::vector<QuickAction>& out, const operations::Participation& participation);
void mission_actions(std::vector<QuickAction>& out, const operations::Mission& mission, bool manager);

}  // namespace actions
