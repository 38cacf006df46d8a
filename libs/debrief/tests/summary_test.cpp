// The debrief summary: what a replay of the journal counts, what it leaves
// alone (other operations, removals), and the figures taken from elsewhere.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "debrief/summary.hpp"
#include "wire/schema.hpp"

namespace debrief_summary_test {
namespace {

using debrief::DebriefHistory;
using debrief::DebriefSummary;
using operations::OpsEvent;
using operations::OpsOp;
using operations::Participation;
namespace op = operations::ops_op;
using Ids = std::vector<std::string>;

// The helpers below use this operation unless told otherwise, and history_of always summarises it,
// so passing "op_2" to a helper makes a change that the tallies must skip.
constexpr const char* kOp = "op_1";
// The time of computing is handed to compute_summary, which lets computed_at be compared exactly.
constexpr const char* kNow = "2030-05-02T12:00:00Z";

// An empty `checked_in` means the member never checked in. Any other text counts as a check-in,
// which is why some tests pass just "t".
Participation part(std::string account, std::string rsvp, std::string checked_in = "", const char* operation = kOp) {
  Participation p;
  p.operation_id = operation;
  p.account_id = std::move(account);
  p.rsvp = std::move(rsvp);
  p.checked_in_at = std::move(checked_in);
  return p;
}

// Makes one receipt for each state, for accounts acc_r0, acc_r1 and so on. Using an id again
// stands for a new version of the same order, whose receipts replace the earlier ones.
OpsOp order(std::string id, std::vector<std::string> receipt_states, const char* operation = kOp) {
  operations::Order o;
  o.id = std::move(id);
  o.operation_id = operation;
  for (std::size_t i = 0; i < receipt_states.size(); ++i)
    o.receipts.push_back({"acc_r" + std::to_string(i), receipt_states[i], "", ""});
  return op::UpsertOrder{o};
}

OpsOp request(std::string id, std::string status, const char* operation = kOp) {
  operations::TacticalRequest r;
  r.id = std::move(id);
  r.operation_id = operation;
  r.status = std::move(status);
  return op::UpsertRequest{r};
}

OpsOp asset(std::string id, const char* operation = kOp) {
  operations::EventAsset a;
  a.id = std::move(id);
  a.operation_id = operation;
  return op::UpsertEventAsset{a};
}

// Each change carries the member's whole participation, so a second one for the same account
// replaces both the answer and the check-in time.
OpsOp joined(Participation p) { return op::UpsertParticipation{std::move(p)}; }
OpsOp left(std::string account, const char* operation = kOp) { return op::RemoveParticipation{operation, account}; }

// The journal as read: sequence numbers from `first` on, one second apart.
std::vector<OpsEvent> journal(std::vector<OpsOp> changes, std::uint64_t first = 10) {
  std::vector<OpsEvent> out;
  for (auto& change : changes) {
    OpsEvent e;
    // The size is read before the push, so it is this event's index: with `first` at 10, the third
    // change gets number 12 and the time 18:00:02Z.
    e.seq = first + out.size();
    // The index is padded to two digits and used as the seconds, so the times stay valid for up to
    // sixty changes.
    e.at = "2030-05-01T18:00:" + std::string(out.size() < 10 ? "0" : "") + std::to_string(out.size()) + "Z";
    e.actor_id = "acc_actor";
    e.op = std::move(change);
    out.push_back(std::move(e));
  }
  return out;
}

// An empty `started_at` stands for an operation that has not started.
DebriefHistory history_of(std::vector<OpsOp> changes, std::string started_at = "2030-05-01T18:00:00Z") {
  DebriefHistory h;
  h.operation.id = kOp;
  h.operation.started_at = std::move(started_at);
  h.events = journal(std::move(changes));
  return h;
}

// Every figure the replay decides.
struct Tally {
  // The order of these members is what the rows of the replay table and tally_of rely on, since
  // both fill them by position.
  std::uint64_t confirmed, tentative, declined, unanswered, checked_in;
  Ids no_shows, walk_ins;
  std::uint64_t orders, acknowledged, expected, requests, resolved, assets;
  friend bool operator==(const Tally&, const Tally&) = default;
};

Tally tally_of(const DebriefSummary& s) {
  // Most of these are plain counts, so two of them swapped would still compile and only show as
  // wrong figures. Keep the order of Tally.
  return {s.confirmed,      s.tentative,        s.declined,       s.unanswered,
          s.checked_in,     s.no_shows,         s.walk_ins,       s.orders_issued,
          s.receipts_acknowledged, s.receipts_expected, s.requests, s.requests_resolved,
          s.assets_committed};
}

// GoogleTest finds this operator through Tally's namespace and prints readable figures when a row
// fails, instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Tally& t) {
  os << t.confirmed << "/" << t.tentative << "/" << t.declined << "/" << t.unanswered << " in " << t.checked_in
     << " noShows";
  for (const auto& id : t.no_shows) os << " " << id;
  os << " walkIns";
  for (const auto& id : t.walk_ins) os << " " << id;
  return os << " orders " << t.orders << " receipts " << t.acknowledged << "/" << t.expected << " requests "
            << t.requests << "/" << t.resolved << " assets " << t.assets;
}

TEST(ComputeSummary, TheReplayTable) {
  struct Row {
    const char* what;
    std::vector<OpsOp> changes;
    Tally want;
    // Kept last so that a row can leave it out and count as started. Only the row for an operation
    // not yet started sets it to "".
    std::string started_at = "2030-05-01T18:00:00Z";
  };
  // Answers and states match by exact case. In the row of every answer, acc_a and acc_g confirm,
  // acc_b is tentative, acc_c declines, acc_d and acc_e are unanswered, and acc_f with "Yes" falls
  // in no tally: seven members, six counted. In the order row, the last ord_1 has acknowledged,
  // in_progress and completed among five receipts, and ord_2 adds two that do not count, giving 3
  // of 7. In the request row only the removed req_2 counts as resolved, as req_1 was reopened and
  // "Resolved" does not match.
  const std::vector<Row> rows = {
      {"no events", {}, {0, 0, 0, 0, 0, {}, {}, 0, 0, 0, 0, 0, 0}},
      {"every answer, the last one of each member counting",
       {joined(part("acc_d", "maybe")), joined(part("acc_a", "yes")), joined(part("acc_b", "maybe")),
        joined(part("acc_c", "no")), joined(part("acc_d", "")), joined(part("acc_e", "none")),
        joined(part("acc_f", "Yes")), joined(part("acc_g", "yes", "2030-05-01T18:00:30Z"))},
       {2, 1, 1, 2, 1, {"acc_a"}, {}, 0, 0, 0, 0, 0, 0}},
      {"yes, then removed: counted nowhere; back with a new participation and checked in, no walk-in",
       {joined(part("acc_a", "yes")), left("acc_a"), joined(part("acc_b", "yes")), left("acc_b"),
        joined(part("acc_b", "none", "2030-05-01T18:00:40Z"))},
       {0, 0, 0, 1, 1, {}, {}, 0, 0, 0, 0, 0, 0}},
      {"yes, then no: declined, and not a walk-in when checked in",
       {joined(part("acc_a", "yes")), joined(part("acc_a", "no", "2030-05-01T18:00:40Z"))},
       {0, 0, 1, 0, 1, {}, {}, 0, 0, 0, 0, 0, 0}},
      {"checked in without ever confirming: a walk-in, in account order",
       {joined(part("acc_z", "maybe", "t")), joined(part("acc_m", "", "t")), joined(part("acc_y", "yes"))},
       {1, 1, 0, 1, 2, {"acc_y"}, {"acc_m", "acc_z"}, 0, 0, 0, 0, 0, 0}},
      {"not started: confirmed members who never checked in are no no-shows",
       {joined(part("acc_a", "yes")), joined(part("acc_b", "yes"))},
       {2, 0, 0, 0, 0, {}, {}, 0, 0, 0, 0, 0, 0},
       ""},
      {"an order removed after issue still counts, with the receipts of its last version",
       {order("ord_1", {"pending"}), order("ord_1", {"acknowledged", "in_progress", "completed", "pending", ""}),
        op::RemoveOrder{"ord_1"}, order("ord_2", {"delivered", "Acknowledged"})},
       {0, 0, 0, 0, 0, {}, {}, 2, 3, 7, 0, 0, 0}},
      {"a call resolved then reopened is not resolved; one removed stays counted",
       {request("req_1", "open"), request("req_1", "resolved"), request("req_1", "open"), request("req_2", "resolved"),
        op::RemoveRequest{"req_2"}, request("req_3", "Resolved")},
       {0, 0, 0, 0, 0, {}, {}, 0, 0, 0, 3, 1, 0}},
      {"assets are counted once each, removals kept",
       {asset("ea_1"), asset("ea_1"), asset("ea_2"), op::RemoveEventAsset{"ea_2"}},
       {0, 0, 0, 0, 0, {}, {}, 0, 0, 0, 0, 0, 2}},
      {"other operations' changes change no tally",
       {joined(part("acc_a", "yes", "", "op_2")), order("ord_9", {"acknowledged"}, "op_2"),
        request("req_9", "resolved", "op_2"), asset("ea_9", "op_2"), joined(part("acc_b", "no")),
        left("acc_b", "op_2")},
       {0, 0, 1, 0, 0, {}, {}, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    // The two zeros are the counts of annotations and open actions, which do not come from the
    // journal.
    const auto s = debrief::compute_summary(history_of(row.changes, row.started_at), 0, 0, kNow);
    EXPECT_EQ(tally_of(s), row.want) << row.what;
    // Every change read counts as an event, including repeated versions, removals and other
    // operations' changes, so this is the length of the list and not a sum of the tallies.
    EXPECT_EQ(s.events, row.changes.size()) << row.what;
    EXPECT_EQ(s.source_note.args.at("events"), std::to_string(row.changes.size())) << row.what;
  }
}

TEST(ComputeSummary, JournalExtentAndFiguresFromTheirOwnSources) {
  // Both changes belong to op_2, so the tallies must stay 0 while the journal's extent still
  // covers them.
  DebriefHistory h = history_of({asset("ea_9", "op_2"), joined(part("acc_a", "yes", "", "op_2"))});
  h.operation.name = "Night Run";
  h.operation.status = "completed";
  h.operation.scheduled_at = "2030-05-01T17:00:00Z";
  h.operation.completed_at = "2030-05-01T20:00:00Z";
  h.operation.tactical_board_id = "tb_1";
  h.unit_count = 3;
  // The lifecycle, the preflight runs and the unit count reach the summary as given. Comparing
  // whole lists also checks that their order is kept, here run 2 before run 1.
  h.lifecycle = {{7, kOp, "2030-05-01T18:00:00Z", "acc_c", "status", "staging", "live", "", ""}};
  h.preflight_runs = {{kOp, 2, "manual", "2030-05-01T17:30:00Z", "acc_c", "go", 0, 1},
                      {kOp, 1, "manual", "2030-05-01T17:00:00Z", "acc_c", "hold", 2, 0}};
  // The 5 and the 2 come back as annotations and actions_open, although the history holds no
  // annotations at all.
  const auto s = debrief::compute_summary(h, 5, 2, kNow);
  // Other operations' events still count as read.
  EXPECT_EQ(s.events, 2u);
  EXPECT_EQ(s.first_seq, 10u);
  EXPECT_EQ(s.last_seq, 11u);
  EXPECT_EQ(s.assets_committed, 0u);
  EXPECT_EQ(s.confirmed, 0u);
  EXPECT_EQ(s.units, 3u);
  EXPECT_EQ(s.lifecycle, h.lifecycle);
  EXPECT_EQ(s.preflight_runs, h.preflight_runs);
  EXPECT_EQ(s.annotations, 5u);
  EXPECT_EQ(s.actions_open, 2u);
  EXPECT_EQ(s.computed_at, kNow);
  EXPECT_EQ(s.source_note, (common::TrelmLabel{"dbf.summary.source", {{"events", "2"}}}));
  EXPECT_EQ(s.operation_id, kOp);
  EXPECT_EQ(s.name, "Night Run");
  EXPECT_EQ(s.status, "completed");
  EXPECT_EQ(s.scheduled_at, "2030-05-01T17:00:00Z");
  EXPECT_EQ(s.started_at, "2030-05-01T18:00:00Z");
  EXPECT_EQ(s.completed_at, "2030-05-01T20:00:00Z");
  EXPECT_EQ(s.tactical_board_id, "tb_1");

  // Nothing read: both ends 0, and the note says so.
  const auto empty = debrief::compute_summary(history_of({}), 0, 0, kNow);
  // The helper's numbering starts at 10, so a 0 here can only mean that no event was read.
  EXPECT_EQ(empty.first_seq, 0u);
  EXPECT_EQ(empty.last_seq, 0u);
  EXPECT_EQ(empty.source_note, (common::TrelmLabel{"dbf.summary.source", {{"events", "0"}}}));
}

TEST(ComputeSummary, CountsTheAnnotationsGiven) {
  const auto made = [](const char* kind, const char* status) {
    debrief::DebriefAnnotation a;
    a.kind = kind;
    a.status = status;
    return a;
  };
  // Only the first and fourth are open actions. "Action" and "Open" fail on case, and the action
  // that is done and the note fail on status and kind.
  const std::vector<debrief::DebriefAnnotation> annotations = {
      made("action", "open"), made("action", "done"), made("note", ""), made("action", "open"),
      made("Action", "open"), made("action", "Open")};
  EXPECT_EQ(debrief::count_open_actions(annotations), 2u);
  // This overload takes the annotations themselves and works out both figures: all six count as
  // annotations, whatever their kind, and two as open actions.
  const auto s = debrief::compute_summary(history_of({}), annotations, kNow);
  EXPECT_EQ(s.annotations, 6u);
  EXPECT_EQ(s.actions_open, 2u);
}

TEST(NoShowsAndWalkIns, WhoCountsAsWhich) {
  debrief::ParticipationsByAccount people;
  // The accounts go in out of order, while the results are expected in account order.
  for (const auto& p : {part("acc_e", "yes"), part("acc_a", "maybe"), part("acc_b", "no"), part("acc_c", "yes", "t"),
                        part("acc_d", "no", "t"), part("acc_f", "", "t"), part("acc_g", "yes")})
    people.emplace(p.account_id, p);
  // A no-show has "yes" as the last answer and no check-in, which leaves out acc_c. The function
  // is given no start time, so the rule that an operation not yet started has no no-shows is
  // applied outside it.
  EXPECT_EQ(debrief::no_shows(people), (Ids{"acc_e", "acc_g"}));
  // acc_d answered "yes" once, before "no".
  EXPECT_EQ(debrief::walk_ins(people, {"acc_c", "acc_d", "acc_e", "acc_g"}), (Ids{"acc_f"}));
  // With nobody listed as having confirmed, everyone checked in is a walk-in, even acc_c, whose
  // answer is "yes". The list alone decides, not the current answer, so a caller must put in every
  // account that ever confirmed.
  EXPECT_EQ(debrief::walk_ins(people, {}), (Ids{"acc_c", "acc_d", "acc_f"}));
}

TEST(DebriefSummaryJson, EveryKeyInDeclaredOrder) {
  // One confirmed member who never checked in to a started operation gives the text a filled list,
  // noShows, beside the empty walkIns, and a single event makes firstSeq and lastSeq both 10.
  DebriefHistory h = history_of({joined(part("acc_a", "yes"))});
  const auto s = debrief::compute_summary(h, 0, 0, kNow);
  const std::string text = wire::write_text(s);
  EXPECT_EQ(text,
            R"({"operationId":"op_1","name":"","status":"","scheduledAt":"","startedAt":"2030-05-01T18:00:00Z",)"
            R"("completedAt":"","tacticalBoardId":"","confirmed":1,"tentative":0,"declined":0,"unanswered":0,)"
            R"("checkedIn":0,"noShows":["acc_a"],"walkIns":[],"ordersIssued":0,"receiptsAcknowledged":0,)"
            R"("receiptsExpected":0,"requests":0,"requestsResolved":0,"assetsCommitted":0,"units":0,"lifecycle":[],)"
            R"("preflightRuns":[],"annotations":0,"actionsOpen":0,"firstSeq":10,"lastSeq":10,"events":1,)"
            R"("computedAt":"2030-05-02T12:00:00Z","sourceNote":{"key":"dbf.summary.source","args":{"events":"1"}}})");
  const auto value = wire::write_value(s);
  // Thirty keys, the same number as in the text above, so a field added to the summary has to
  // change both checks.
  EXPECT_EQ(value.size(), 30u);
}

}  // namespace
}  // namespace debrief_summary_test
