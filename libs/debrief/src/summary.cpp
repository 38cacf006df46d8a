// The debrief summary: one replay of the operation's journal changes into the
// last seen participations, orders, calls for help and assets, then counted.

#include "debrief/summary.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "debrief/store.hpp"

namespace debrief {

namespace debrief_summary {

bool acknowledged(std::string_view state) {
  return state == "acknowledged" || state == "in_progress" || state == "completed";
}

}  // namespace debrief_summary

std::vector<std::string> no_shows(const ParticipationsByAccount& participations) {
  std::vector<std::string> out;
  for (const auto& [account, p] : participations)
    if (p.rsvp == "yes" && p.checked_in_at.empty()) out.push_back(account);
  return out;
}

std::vector<std::string> walk_ins(const ParticipationsByAccount& participations, const ConfirmedAccounts& confirmed) {
  std::vector<std::string> out;
  for (const auto& [account, p] : participations)
    if (!p.checked_in_at.empty() && !confirmed.contains(account)) out.push_back(account);
  return out;
}

std::uint64_t count_open_actions(std::span<const DebriefAnnotation> annotations) {
  std::uint64_t open = 0;
  for (const auto& a : annotations)
    if (a.kind == "action" && a.status == "open") ++open;
  return open;
}

void JournalTally::take(const operations::OpsEvent& event) {
  namespace op = operations::ops_op;
  if (events++ == 0) first_seq = event.seq;
  last_seq = event.seq;
  const auto ours = [&](std::string_view id) { return id == operation_id_; };
  std::visit(
      [&]<class Change>(const Change& c) {
        if constexpr (std::is_same_v<Change, op::UpsertParticipation>) {
          const auto& p = c.participation;
          if (!ours(p.operation_id)) return;
          if (p.rsvp == "yes") confirmed.insert(p.account_id);
          participations.insert_or_assign(p.account_id, p);
        } else if constexpr (std::is_same_v<Change, op::RemoveParticipation>) {
          if (!ours(c.operation_id)) return;
          if (auto it = participations.find(c.account_id); it != participations.end()) participations.erase(it);
        } else if constexpr (std::is_same_v<Change, op::UpsertOrder>) {
          if (ours(c.order.operation_id)) orders.insert_or_assign(c.order.id, c.order);
        } else if constexpr (std::is_same_v<Change, op::UpsertRequest>) {
          if (ours(c.request.operation_id)) requests.insert_or_assign(c.request.id, c.request.status);
        } else if constexpr (std::is_same_v<Change, op::UpsertEventAsset>) {
          if (ours(c.asset.operation_id)) assets.insert(c.asset.id);
        }
        // Removals of orders, calls and assets leave them counted: once seen, issued.
      },
      event.op);
}

DebriefSummary compute_summary(const DebriefHistory& history, std::uint64_t annotation_count,
                               std::uint64_t open_action_count, std::string_view now) {
  JournalTally tally(history.operation.id);
  for (const auto& event : history.events) tally.take(event);
  return compute_summary(history, tally, annotation_count, open_action_count, now);
}

DebriefSummary compute_summary(const DebriefHistory& history, const JournalTally& replay,
                               std::uint64_t annotation_count, std::uint64_t open_action_count, std::string_view now) {
  const auto& operation = history.operation;
  DebriefSummary s;
  s.operation_id = operation.id;
  s.name = operation.name;
  s.status = operation.status;
  s.scheduled_at = operation.scheduled_at;
  s.started_at = operation.started_at;
  s.completed_at = operation.completed_at;
  s.tactical_board_id = operation.tactical_board_id;

  for (const auto& [account, p] : replay.participations) {
    if (p.rsvp == "yes") ++s.confirmed;
    else if (p.rsvp == "maybe") ++s.tentative;
    else if (p.rsvp == "no") ++s.declined;
    else if (p.rsvp.empty() || p.rsvp == "none") ++s.unanswered;
    if (!p.checked_in_at.empty()) ++s.checked_in;
  }
  // Before the start nobody can have missed it.
  if (!operation.started_at.empty()) s.no_shows = no_shows(replay.participations);
  s.walk_ins = walk_ins(replay.participations, replay.confirmed);

  s.orders_issued = replay.orders.size();
  for (const auto& [id, order] : replay.orders) {
    s.receipts_expected += order.receipts.size();
    for (const auto& receipt : order.receipts)
      if (debrief_summary::acknowledged(receipt.state)) ++s.receipts_acknowledged;
  }
  s.requests = replay.requests.size();
  for (const auto& [id, status] : replay.requests)
    if (status == "resolved") ++s.requests_resolved;
  s.assets_committed = replay.assets.size();

  s.units = history.unit_count;
  s.lifecycle = history.lifecycle;
  s.preflight_runs = history.preflight_runs;
  s.annotations = annotation_count;
  s.actions_open = open_action_count;
  s.events = replay.events;
  s.first_seq = replay.first_seq;
  s.last_seq = replay.last_seq;
  s.computed_at = std::string(now);
  s.source_note = with_arg(common::TrelmLabel::make("dbf.summary.source"), "events", std::to_string(s.events));
  return s;
}

DebriefSummary compute_summary(const DebriefHistory& history, std::span<const DebriefAnnotation> annotations,
                               std::string_view now) {
  return compute_summary(history, annotations.size(), count_open_actions(annotations), now);
}

DebriefSummary compute_summary(const DebriefHistory& history, const JournalTally& tally,
                               std::span<const DebriefAnnotation> annotations, std::string_view now) {
  return compute_summary(history, tally, annotations.size(), count_open_actions(annotations), now);
}

}  // namespace debrief
