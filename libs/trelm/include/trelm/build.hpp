#pragma once
// The builder of the home overview: from the operations snapshot, the active
// calls, the viewer's permissions and a few server facts, the TrelmSnapshot
// of one member. A pure in-memory computation: no store, no lock, no failure.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operations/ops_op.hpp"
#include "trelm/records.hpp"
#include "trelm/select.hpp"

namespace trelm {

// What the caller has gathered; the snapshot is borrowed for the call.
struct TrelmInputs {
  explicit TrelmInputs(const operations::OpsSnapshot& ops) : snapshot(ops) {}

  std::string generated_at;
  std::vector<TrelmCall> calls;  // in the call registry's order
  std::uint64_t online_users = 0;
  std::uint64_t connections = 0;
  const operations::OpsSnapshot& snapshot;
  std::string viewer_id;
  bool administrator = false;
  bool manage_server = false;
  bool manage_operations = false;
  bool manage_logistics = false;
  bool approve_logistics = false;
  bool voice_configured = false;
};

// Everything of one operation in the snapshot, in snapshot order.
struct OperationGroup {
  std::vector<const operations::Participation*> participations;
  std::vector<const operations::Unit*> units;
  std::vector<const operations::Order*> orders;
  std::vector<const operations::TacticalRequest*> requests;
  std::vector<const operations::CommsGroup*> comms_groups;
  std::vector<const operations::EventAsset*> event_assets;
  std::vector<const operations::LogisticsRequirement*> requirements;
  std::vector<const operations::LogisticsRequest*> log_requests;
  std::vector<const operations::Reservation*> reservations;
};

// The lookups of one build, made in one walk over each snapshot list so that
// the per-operation steps never rescan the snapshot. Refers into the inputs;
// lives no longer than they do.
class TrelmIndex {
 public:
  explicit TrelmIndex(const TrelmInputs& inputs);
  TrelmIndex(const TrelmIndex&) = delete;
  TrelmIndex& operator=(const TrelmIndex&) = delete;

  const TrelmInputs& inputs() const { return inputs_; }
  const OperationGroup& group(std::string_view operation_id) const;
  // The viewer's participation in the operation (the later of two); null without one.
  const operations::Participation* my_part(std::string_view operation_id) const;
  const IdSet& led_ops() const { return led_ops_; }
  const IdSet& my_calls() const { return my_calls_; }
  const operations::Operation* operation(std::string_view id) const;
  const operations::Unit* unit(std::string_view id) const;
  // The first comms group on the channel; null when none is.
  const operations::CommsGroup* comms_on_channel(std::string_view channel_id) const;

  // The viewer takes part in, commands or leads a unit of the operation.
  bool involved(const operations::Operation& op) const;
  // The operation's requirements whose coverage is "missing"; worked out
  // once per operation and kept for the rest of the build.
  std::uint64_t missing_requirement_count(std::string_view operation_id) const;

 private:
  struct Logistics;
  const Logistics& logistics() const;

  const TrelmInputs& inputs_;
  std::map<std::string_view, OperationGroup, std::less<>> groups_;
  std::map<std::string_view, const operations::Participation*, std::less<>> my_parts_;
  IdSet led_ops_;
  IdSet my_calls_;
  std::map<std::string_view, const operations::Operation*, std::less<>> operations_;
  std::map<std::string_view, const operations::Unit*, std::less<>> units_;
  std::map<std::string_view, const operations::CommsGroup*, std::less<>> comms_by_channel_;
  // Made on the first shortage asked for: only commanders and logistics see them.
  mutable std::shared_ptr<const Logistics> logistics_;
  mutable std::map<std::string_view, std::uint64_t, std::less<>> missing_;
};

// Status groups (exact texts).
bool status_ended(std::string_view status);      // aborted, cancelled, completed, archived
bool status_underway(std::string_view status);   // live, staging, completing
bool status_announced(std::string_view status);  // live, staging, published, completing
bool status_upcoming(std::string_view status);   // staging, published
bool status_mustering(std::string_view status);  // live, staging

// The selections of the builder.
bool is_active_for_viewer(const TrelmIndex& index, const operations::Operation& op);
bool is_next_candidate(const TrelmIndex& index, const operations::Operation& op, const IdSet& active_ids);
bool is_joined_announced_operation(const TrelmIndex& index, const operations::Operation& op);
bool is_commanded_announced_operation(const TrelmIndex& index, const operations::Operation& op);
bool is_unacknowledged_order(const operations::Order& order, std::string_view operation_id);
bool is_awaiting_fulfilment(const operations::LogisticsRequest& request);
bool is_transfer_in_progress(const operations::Transfer& transfer);

// The viewer's pending orders of the operation, most urgent first.
std::vector<const operations::Order*> sorted_pending_orders(const TrelmIndex& index, std::string_view operation_id);

// The operation's requirements whose coverage is "missing", over the whole
// snapshot (the index keeps the same count per operation).
std::uint64_t missing_requirement_count(const operations::OpsSnapshot& snapshot, std::string_view operation_id);

// The card of one operation as the viewer sees it; its readiness verdict is
// left for the caller.
TrelmActiveOperation build_active_operation(const TrelmIndex& index, const operations::Operation& op);

TrelmSnapshot build_snapshot(const TrelmInputs& inputs);

}  // namespace trelm
