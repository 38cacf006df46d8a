#pragma once
// The figures of an operation's debrief: attendance, orders and receipts,
// calls for help, assets, lifecycle and readiness runs, annotation counts and
// the extent of the journal read. Recomputed from the history on every
// request; "debrief.summary" returns it and every export embeds it.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/label.hpp"
#include "debrief/history.hpp"
#include "debrief/records.hpp"
#include "operations/records.hpp"
#include "operations/schemas.hpp"
#include "preflight/records.hpp"
#include "wire/label.hpp"
#include "wire/schema.hpp"

namespace debrief {

struct DebriefSummary {
  std::string operation_id;
  std::string name;
  std::string status;
  std::string scheduled_at;
  std::string started_at;
  std::string completed_at;
  std::string tactical_board_id;
  std::uint64_t confirmed = 0;   // rsvp "yes"
  std::uint64_t tentative = 0;   // rsvp "maybe"
  std::uint64_t declined = 0;    // rsvp "no"
  std::uint64_t unanswered = 0;  // rsvp "" or "none"
  std::uint64_t checked_in = 0;
  std::vector<std::string> no_shows;  // confirmed, never checked in, once the operation started
  std::vector<std::string> walk_ins;  // checked in without ever having confirmed
  std::uint64_t orders_issued = 0;
  std::uint64_t receipts_acknowledged = 0;
  std::uint64_t receipts_expected = 0;
  std::uint64_t requests = 0;
  std::uint64_t requests_resolved = 0;
  std::uint64_t assets_committed = 0;
  std::uint64_t units = 0;
  std::vector<operations::LifecycleEntry> lifecycle;
  std::vector<preflight::PreflightRunSummary> preflight_runs;
  std::uint64_t annotations = 0;
  std::uint64_t actions_open = 0;
  std::uint64_t first_seq = 0;  // of the journal read; 0 when nothing was read
  std::uint64_t last_seq = 0;
  std::uint64_t events = 0;  // journal changes read, every operation's
  std::string computed_at;
  common::TrelmLabel source_note;  // "dbf.summary.source" {events}
  friend bool operator==(const DebriefSummary&, const DebriefSummary&) = default;
};

// The operation's participations by account id, as the journal last showed them.
using ParticipationsByAccount = std::map<std::string, operations::Participation, std::less<>>;
// Accounts that any replayed participation showed answering "yes".
using ConfirmedAccounts = std::set<std::string, std::less<>>;

// The journal changes a summary counts, folded in one at a time as they are
// read: the last seen participations, orders, calls for help and assets of
// one operation, and the extent of the read (every operation's changes).
class JournalTally {
 public:
  explicit JournalTally(std::string operation_id) : operation_id_(std::move(operation_id)) {}

  // The next change read, in sequence order.
  void take(const operations::OpsEvent& event);

  ParticipationsByAccount participations;
  ConfirmedAccounts confirmed;
  std::map<std::string, operations::Order, std::less<>> orders;
  std::map<std::string, std::string, std::less<>> requests;  // id → last status
  std::set<std::string, std::less<>> assets;
  std::uint64_t events = 0;  // changes taken
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;

 private:
  std::string operation_id_;
};

// The summary of `history` whose journal changes `tally` folded (those still
// held in history.events are not counted). The two counts come from the
// annotations the asking member may see; `now` is the request's time.
DebriefSummary compute_summary(const DebriefHistory& history, const JournalTally& tally,
                               std::uint64_t annotation_count, std::uint64_t open_action_count, std::string_view now);

// The summary of `history`, its journal changes those of history.events.
DebriefSummary compute_summary(const DebriefHistory& history, std::uint64_t annotation_count,
                               std::uint64_t open_action_count, std::string_view now);

// The same, counting `annotations` (those of kind "action" with status "open"
// as open actions).
DebriefSummary compute_summary(const DebriefHistory& history, std::span<const DebriefAnnotation> annotations,
                               std::string_view now);
DebriefSummary compute_summary(const DebriefHistory& history, const JournalTally& tally,
                               std::span<const DebriefAnnotation> annotations, std::string_view now);

// Open actions among `annotations`.
std::uint64_t count_open_actions(std::span<const DebriefAnnotation> annotations);

// Confirmed ("yes") and not checked in, in account order.
std::vector<std::string> no_shows(const ParticipationsByAccount& participations);
// Checked in and never confirmed, in account order.
std::vector<std::string> walk_ins(const ParticipationsByAccount& participations, const ConfirmedAccounts& confirmed);

}  // namespace debrief

template <>
struct wire::Schema<debrief::DebriefSummary> {
  using R = debrief::DebriefSummary;
  static constexpr std::string_view name = "DebriefSummary";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id),
      wire::field("name", &R::name),
      wire::field("status", &R::status),
      wire::field("scheduledAt", &R::scheduled_at),
      wire::field("startedAt", &R::started_at),
      wire::field("completedAt", &R::completed_at),
      wire::field("tacticalBoardId", &R::tactical_board_id),
      wire::field("confirmed", &R::confirmed),
      wire::field("tentative", &R::tentative),
      wire::field("declined", &R::declined),
      wire::field("unanswered", &R::unanswered),
      wire::field("checkedIn", &R::checked_in),
      wire::field("noShows", &R::no_shows),
      wire::field("walkIns", &R::walk_ins),
      wire::field("ordersIssued", &R::orders_issued),
      wire::field("receiptsAcknowledged", &R::receipts_acknowledged),
      wire::field("receiptsExpected", &R::receipts_expected),
      wire::field("requests", &R::requests),
      wire::field("requestsResolved", &R::requests_resolved),
      wire::field("assetsCommitted", &R::assets_committed),
      wire::field("units", &R::units),
      wire::field("lifecycle", &R::lifecycle),
      wire::field("preflightRuns", &R::preflight_runs),
      wire::field("annotations", &R::annotations),
      wire::field("actionsOpen", &R::actions_open),
      wire::field("firstSeq", &R::first_seq),
      wire::field("lastSeq", &R::last_seq),
      wire::field("events", &R::events),
      wire::field("computedAt", &R::computed_at),
      wire::field("sourceNote", &R::source_note)};
};
