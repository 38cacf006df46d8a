#pragma once
// The home overview of one member: the operations they take part in or could
// join, what needs their action, the risks their roles own, what is live and
// what happened recently. Built per request, written once, never stored or
// read back. Texts that do not apply are "", never absent; only `next`, an
// item's `detail` and a check's `action` may be null.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/label.hpp"

namespace trelm {

// What the client offers to do about an item, entry or check, tagged by "type".
namespace action {
struct OpenOperation {
  std::string operation_id;
  std::string tab;  // "roster", "units", "assets", "orders", "requests"
  friend bool operator==(const OpenOperation&, const OpenOperation&) = default;
};
struct OpenLogistics {
  std::string tab;           // "approvals", "requests", "transfers", "operations"
  std::string operation_id;  // "" when the view is not about one operation
  friend bool operator==(const OpenLogistics&, const OpenLogistics&) = default;
};
struct OpenMission {
  std::string mission_id;
  friend bool operator==(const OpenMission&, const OpenMission&) = default;
};
struct OpenChannel {
  std::string channel_id;
  friend bool operator==(const OpenChannel&, const OpenChannel&) = default;
};
struct OpenTactical {
  std::string board_id;
  friend bool operator==(const OpenTactical&, const OpenTactical&) = default;
};
struct OpenStatus {
  friend bool operator==(const OpenStatus&, const OpenStatus&) = default;
};
struct AckOrder {
  std::string order_id;
  std::string operation_id;
  friend bool operator==(const AckOrder&, const AckOrder&) = default;
};
struct Rsvp {
  std::string operation_id;
  friend bool operator==(const Rsvp&, const Rsvp&) = default;
};
struct CheckIn {
  std::string operation_id;
  friend bool operator==(const CheckIn&, const CheckIn&) = default;
};
}  // namespace action

using TrelmAction = std::variant<action::OpenOperation, action::OpenLogistics, action::OpenMission,
                                 action::OpenChannel, action::OpenTactical, action::OpenStatus, action::AckOrder,
                                 action::Rsvp, action::CheckIn>;

// One comms group of an operation as the viewer may see it.
struct TrelmCommsEntry {
  std::string group_id;
  std::string name;
  std::string kind;
  std::string channel_id;
  bool member = false;  // the viewer is listed in the group's members
  friend bool operator==(const TrelmCommsEntry&, const TrelmCommsEntry&) = default;
};

// One of the viewer's six readiness checks for an operation.
struct TrelmCheck {
  std::string key;  // "rsvp", "assignment", "checkin", "asset", "orders", "comms"
  bool done = false;
  bool applicable = false;
  std::optional<TrelmAction> action;
  friend bool operator==(const TrelmCheck&, const TrelmCheck&) = default;
};

// One operation as the viewer sees it (an entry of `active`, or `next`).
struct TrelmActiveOperation {
  std::string operation_id;
  std::string name;
  std::string kind;
  std::string status;
  std::string scheduled_at;
  std::string started_at;
  std::string tactical_board_id;
  std::uint64_t revision = 0;
  bool participating = false;
  bool commanding = false;
  std::string rsvp;
  bool checked_in = false;
  std::string unit_id;
  std::string unit_name;
  std::string role;
  std::string callsign;
  std::string operational_state;
  std::string asset_label;
  std::string crew_station;
  std::vector<TrelmCommsEntry> comms;
  std::string pending_order_id;
  std::string pending_order_text;
  std::uint64_t pending_orders = 0;
  std::vector<TrelmCheck> checks;
  std::uint64_t ready = 0;
  std::uint64_t total = 0;
  std::uint64_t participants = 0;
  std::uint64_t checked_in_count = 0;
  // Filled by the caller from a readiness evaluation; the builder leaves them.
  std::string preflight_verdict;
  std::uint64_t preflight_blockers = 0;
  friend bool operator==(const TrelmActiveOperation&, const TrelmActiveOperation&) = default;
};

// An entry of needsAction, risks or recent.
struct TrelmItem {
  std::string id;       // kind prefix ":" object id, or a fixed id
  std::string lane;     // "member", "commander", "logistics", "admin"
  std::string urgency;  // "critical", "warning", "action", "info"
  std::string domain;   // "operations", "orders", "requests", "logistics", "server"
  common::TrelmLabel title;
  std::optional<common::TrelmLabel> detail;  // never set here
  std::string object_id;
  std::string operation_id;
  std::string at;
  std::uint64_t count = 0;
  TrelmAction action;

  static TrelmItem make(std::string id, std::string lane, std::string urgency, std::string domain,
                        common::TrelmLabel title, std::string operation_id, std::string object_id, std::string at,
                        std::uint64_t count, TrelmAction action);

  friend bool operator==(const TrelmItem&, const TrelmItem&) = default;
};

// An entry of liveNow: a call, a live operation or an active mission.
struct TrelmLiveEntry {
  std::string id;    // "call:", "op:" or "mission:" and the object's id
  std::string kind;  // "call", "operation", "mission"
  common::TrelmLabel title;
  std::uint64_t count = 0;
  std::uint64_t capacity = 0;
  TrelmAction action;
  friend bool operator==(const TrelmLiveEntry&, const TrelmLiveEntry&) = default;
};

struct TrelmSnapshot {
  std::string generated_at;
  std::uint64_t ops_seq = 0;
  std::string viewer_id;
  std::vector<std::string> lanes;
  std::vector<TrelmActiveOperation> active;
  std::optional<TrelmActiveOperation> next;
  std::vector<TrelmItem> needs_action;
  std::vector<TrelmItem> risks;
  std::vector<TrelmLiveEntry> live_now;
  std::vector<TrelmItem> recent;
  std::vector<common::TrelmSource> sources;
  std::vector<std::string> degraded;
  friend bool operator==(const TrelmSnapshot&, const TrelmSnapshot&) = default;
};

// One active voice call as the caller hands it over.
struct TrelmCall {
  std::string channel_id;
  std::string channel_name;  // "" when the channel is unknown
  std::vector<std::string> participant_ids;
  friend bool operator==(const TrelmCall&, const TrelmCall&) = default;
};

}  // namespace trelm
