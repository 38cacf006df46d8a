// The debrief timeline built from small journals: what each kind of change
// makes, the phases, the delay rule, the readiness-run entries, the
// chronological order, the window, and paging with filters.

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "debrief/history.hpp"

namespace history_test {

using common::TrelmLabel;
using debrief::TimelineEntry;
using debrief::TimelineParams;
using operations::OpsEvent;
using operations::OpsOp;
namespace op = operations::ops_op;

// The builders below all stamp this id on their records, while rows about another operation use
// "op_2". build_timeline skips changes that belong to another operation, so a builder that left
// the id out would make its row expect facts that don't come.
constexpr const char* kOpId = "op_1";
constexpr const char* kLeader = "acc_lead";

// Names handed straight to build_timeline. A unit id that isn't in this map, such as "u_9" in the
// leader assignment row, shows up in the label as the id itself. Tests that go through
// assemble_history don't use this map: there the names come from the snapshot's units.
const debrief::UnitNames kUnits{{"u_1", "Alpha"}, {"u_2", "Bravo"}};

// The start and completion times stay unset, so phases in a plain operation can come from
// lifecycle entries alone. The fixed creation time, 10:00, lies before the 18:00 journals.
// HistoryWindow overwrites it row by row.
operations::Operation operation(std::string scheduled = "", std::string commander = "") {
  operations::Operation o;
  o.id = kOpId;
  o.name = "Night raid";
  o.status = "draft";
  o.scheduled_at = std::move(scheduled);
  o.commander_id = std::move(commander);
  o.created_at = "2030-05-01T10:00:00Z";
  return o;
}

// The baseline member. Rows put this record in the journal first and then a changed copy, so the
// fields that differ from it decide which facts the last change makes. The -1 percentages differ
// from a real 0, which the resources row expects to be reported as "0".
operations::Participation member(std::string account) {
  operations::Participation p;
  p.operation_id = kOpId;
  p.account_id = std::move(account);
  p.rsvp = "yes";
  p.operational_state = "active";
  p.state_source = "derived";
  p.fuel_pct = p.ammo_pct = p.hull_pct = -1;
  return p;
}

// Both a unit and a target reference are filled in on purpose. With the unit present the issued
// label names "Alpha"; once a row clears the unit, the same label falls back to "gate".
operations::Order order(std::vector<operations::OrderReceipt> receipts = {}) {
  operations::Order o;
  o.id = "ord_1";
  o.operation_id = kOpId;
  o.text = "Hold the gate";
  o.unit_id = "u_1";
  o.priority = "high";
  o.target_ref = "gate";
  o.status = "issued";
  o.issued_by = kLeader;
  o.receipts = std::move(receipts);
  return o;
}

// With no handler, a status change is credited to the requester "acc_p"; with one, as in
// request("resolved", "acc_h"), the entry's account is the handler.
operations::TacticalRequest request(std::string status, std::string handler = "") {
  operations::TacticalRequest r;
  r.id = "req_1";
  r.operation_id = kOpId;
  r.kind = "medevac";
  r.requester_id = "acc_p";
  r.unit_id = "u_2";
  r.priority = "urgent";
  r.note = "two down";
  r.status = std::move(status);
  r.handler_id = std::move(handler);
  return r;
}

operations::CommsGroup comms(std::string channel) {
  operations::CommsGroup g;
  g.id = "cg_1";
  g.operation_id = kOpId;
  g.name = "Alpha net";
  g.unit_id = "u_1";
  g.channel_id = std::move(channel);
  g.channel_kind = "voice";
  return g;
}

operations::EventAsset asset(std::string status) {
  operations::EventAsset a;
  a.id = "ea_1";
  a.operation_id = kOpId;
  a.label = "Hammerhead";
  a.unit_id = "u_2";
  a.status = std::move(status);
  a.committed_by = "acc_p";
  return a;
}

operations::LogisticsRequest log_request(std::string status, double quantity) {
  operations::LogisticsRequest r;
  r.id = "lr_1";
  r.operation_id = kOpId;
  r.kind = "fuel";
  r.quantity = quantity;
  r.requester_id = "acc_p";
  r.status = std::move(status);
  return r;
}

// The carrier appears twice in the expected fact: its id "ea_9" as the entry's asset, its label
// "Hull C" as a label argument. Giving them different texts keeps a mix-up of the two visible.
operations::Transfer transfer(std::string status) {
  operations::Transfer t;
  t.id = "tr_1";
  t.operation_id = kOpId;
  t.carrier_asset_id = "ea_9";
  t.carrier_label = "Hull C";
  t.status = std::move(status);
  return t;
}

operations::LogisticsRequirement requirement(double quantity) {
  operations::LogisticsRequirement r;
  r.id = "rq_1";
  r.operation_id = kOpId;
  r.label = "Medical kits";
  r.quantity = quantity;
  r.priority = "normal";
  return r;
}

operations::Unit unit(std::string id, std::string operation_id, std::string name) {
  operations::Unit u;
  u.id = std::move(id);
  u.operation_id = std::move(operation_id);
  u.name = std::move(name);
  return u;
}

// The entry has a time of its own, apart from the time of the journal step that carries it. Phase
// boundaries are taken from this one, so with the default empty time a status entry still makes a
// fact but sets no boundary.
operations::LifecycleEntry lifecycle(std::string kind, std::string from, std::string to, std::string at = "") {
  operations::LifecycleEntry e;
  e.operation_id = kOpId;
  e.at = std::move(at);
  e.actor_id = kLeader;
  e.kind = std::move(kind);
  e.from_status = std::move(from);
  e.to_status = std::move(to);
  e.reason = "manual";
  e.detail = "by hand";
  return e;
}

// A journal whose changes come a minute apart from 18:00, each by `actor`
// unless a step names its own.
struct Step {
  // Not explicit, so that the tables can write a step in braces as {change}, {change, actor} or
  // {change, actor, time}. The default actor is the leader, which matters for assignments: a
  // member's own change gives "dbf.assignment.self", anyone else's gives "dbf.assignment.set".
  Step(OpsOp change, std::string by = kLeader, std::string when = "")
      : op(std::move(change)), actor(std::move(by)), at(std::move(when)) {}
  OpsOp op;
  std::string actor;
  std::string at;  // empty: the next minute
};

// Pads one digit, so minute(5) is "2030-05-01T18:05:00Z". Keep n within 0 to 59: 60 would give
// 18:60, which is no valid time. The long timeline below runs past the hour and therefore formats
// its times another way.
std::string minute(int n) { return "2030-05-01T18:" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ":00Z"; }

// Sequence numbers start at 1 and follow the position in the list, not the time. The counter also
// advances on steps that name their own time, so a fourth step without one lands on 18:04 whatever
// the first three say.
std::vector<OpsEvent> journal(std::vector<Step> steps) {
  std::vector<OpsEvent> events;
  int n = 0;
  for (auto& s : steps) {
    ++n;
    events.push_back(OpsEvent{"ops", static_cast<std::uint64_t>(n), s.at.empty() ? minute(n) : s.at, s.actor,
                              std::move(s.op)});
  }
  return events;
}

// The arguments are a sorted map, so the order in which a test lists them has no effect on
// comparing labels or on the JSON written from them.
TrelmLabel label(std::string key, std::map<std::string, std::string> args = {}) {
  return TrelmLabel{std::move(key), std::move(args)};
}

// What an entry says besides its time, seq, phase and actor.
struct Fact {
  std::string kind;
  TrelmLabel label;
  std::string provenance;
  std::string account_id;
  std::string unit_id;
  std::string asset_id;
  std::string subject_kind;
  std::string subject_id;
  std::string detail;
  // Compares field by field, which lets a whole vector of facts be checked with one EXPECT_EQ,
  // order and count included.
  friend bool operator==(const Fact&, const Fact&) = default;
};

// Found by GoogleTest through the type's namespace when a comparison fails. It prints the fields
// with their names, since most of them are plain ids that would be hard to tell apart otherwise.
std::ostream& operator<<(std::ostream& os, const Fact& f) {
  os << "{" << f.kind << " " << f.label.key << " (";
  for (const auto& [k, v] : f.label.args) os << k << "=" << v << ";";
  return os << ") " << f.provenance << " acc=" << f.account_id << " unit=" << f.unit_id << " asset=" << f.asset_id
            << " " << f.subject_kind << "/" << f.subject_id << " detail=" << f.detail << "}";
}

// Filled by position. Apart from the label the fields are all strings, so swapping two of them
// here would still compile and would only show up as failing rows. Keep this order equal to the
// declaration order of Fact.
Fact fact_of(const TimelineEntry& e) {
  return Fact{e.kind,      e.label,        e.provenance,   e.account_id, e.unit_id,
              e.asset_id,  e.subject_kind, e.subject_id,   e.detail};
}

// The facts the last change of the journal made.
std::vector<Fact> last_change_facts(const std::vector<OpsEvent>& events) {
  // The whole journal is walked, because a change is judged against the state the earlier steps
  // left, but entries of earlier sequence numbers are dropped. In a two-step row the first step is
  // thus mere set-up and the facts kept are those with seq 2. The journal must not be empty, since
  // its last event is read.
  std::vector<Fact> out;
  for (const auto& e : debrief::build_timeline(operation(), events, kUnits))
    if (e.seq == events.back().seq) out.push_back(fact_of(e));
  return out;
}

// Covers entries about a member, where the account is also the subject, so `account` is used twice
// and must not be moved from. The asset is fixed to empty, which is why the "aboard" row spells
// out its Fact by hand to carry "ea_1".
Fact participation_fact(std::string kind, TrelmLabel l, std::string provenance, std::string account = "acc_p",
                        std::string unit = "", std::string detail = "") {
  return Fact{std::move(kind), std::move(l), std::move(provenance), account, std::move(unit), "",
              "participation", account, std::move(detail)};
}

// Takes the record by value and returns the changed copy, so the shared baseline stays untouched
// between rows. The callable has to take its argument by reference, or its changes would be lost.
operations::Participation with(operations::Participation p, auto change) {
  change(p);
  return p;
}

// Each row is a small journal plus the facts expected from its last change. The rows come in pairs
// or groups that differ in one point, so an entry that appears, vanishes or changes provenance can
// be traced to that point.
TEST(DebriefTimeline, EachChangeMakesItsFacts) {
  const auto p0 = member("acc_p");
  // The default commander is the same in both steps of the reschedule rows. If it differed, the
  // second step would make a commander assignment as well and the row would no longer isolate the
  // schedule.
  const auto op_sched = [](std::string at, std::string commander = "acc_c") {
    return op::UpsertOperation{operation(std::move(at), std::move(commander))};
  };
  // Expected when a known start time is replaced by another, here 18:30 by 18:45. Replacing it by
  // an empty time is expected to give nothing, as the row after it shows.
  const Fact rescheduled{"status",    label("dbf.status.rescheduled", {{"from", minute(30)}, {"to", minute(45)}}),
                         "inferred",  "", "", "", "operation", kOpId, ""};
  // A cleared commander still makes an entry, with an empty account; a changed one makes the same
  // label with the new account, "acc_d".
  const Fact commander_cleared{"assignment", label("dbf.assignment.commander"), "inferred", "", "", "",
                               "operation", kOpId, ""};
  // Its time, 17:59:00, is three minutes before the change that carries it at 18:02:00, yet the
  // expected provenance is "reported". The 120-second delay rule checked further down is not
  // applied to receipts.
  const operations::OrderReceipt ack{"acc_p", "acknowledged", "on it", "2030-05-01T17:59:00Z"};
  // No note, so the expected detail falls back to the order's text, "Hold the gate". The receipt
  // above has a note and shows "on it" instead.
  const operations::OrderReceipt bare{"acc_q", "completed", "", ""};
  // A move to this state, or to "delivered" below, is expected to make no entry, even coming from
  // "acknowledged".
  const operations::OrderReceipt pending{"acc_p", "pending", "", ""};
  const operations::OrderReceipt delivered{"acc_p", "delivered", "", ""};
  struct Row {
    const char* what;
    // Played through journal() without times, so the first step falls at 18:01 and the second at
    // 18:02. Delays in the rows are measured against those times.
    std::vector<Step> steps;
    // Compared in order: where one change makes several facts, their sequence is part of what is
    // checked. An empty list means that the last change must make no entry, though earlier steps
    // may.
    std::vector<Fact> want;
  };
  // Upserts carry full records, not differences, so most rows need two steps: one to make the
  // record known and one to change it. Rows with a single step check what the first sight of a
  // record makes, which for an operation is nothing and for a member is the joined entry.
  const std::vector<Row> rows = {
      {"first upsertOperation", {{op_sched(minute(30))}}, {}},
      {"reschedule", {{op_sched(minute(30))}, {op_sched(minute(45))}}, {rescheduled}},
      {"scheduledAt cleared makes nothing", {{op_sched(minute(30))}, {op_sched("")}}, {}},
      {"commander cleared", {{op_sched(minute(30), "acc_c")}, {op_sched(minute(30), "")}}, {commander_cleared}},
      {"commander changed",
       {{op_sched(minute(30), "acc_c")}, {op_sched(minute(30), "acc_d")}},
       {{"assignment", label("dbf.assignment.commander"), "inferred", "acc_d", "", "", "operation", kOpId, ""}}},
      {"other operation's change",
       {{op::UpsertParticipation{with(p0, [](auto& p) { p.operation_id = "op_2"; })}}},
       {}},
      {"first seen checked in and aboard makes only joined",
       {{op::UpsertParticipation{with(p0, [](auto& p) {
          // These fields would each make an entry if the member were already known. On first sight
          // there is nothing to compare them with, so one joined entry is expected: it carries the
          // unit "u_1", but not the asset "ea_1".
          p.unit_id = "u_1";
          p.checked_in_at = minute(1);
          p.current_asset_id = "ea_1";
          p.location = "Stanton";
          p.operational_state = "hurt";
        })}}},
       {participation_fact("roster", label("dbf.roster.joined", {{"rsvp", "yes"}}), "reported", "acc_p", "u_1")}},
      {"rsvp",
       {{op::UpsertParticipation{p0}}, {op::UpsertParticipation{with(p0, [](auto& p) { p.rsvp = "no"; })}}},
       {participation_fact("roster", label("dbf.roster.rsvp", {{"rsvp", "no"}}), "reported")}},
      {"self-assignment",
       {{op::UpsertParticipation{p0}},
        {op::UpsertParticipation{with(p0, [](auto& p) { p.unit_id = "u_1", p.role = "pilot"; })}, "acc_p"}},
       {participation_fact("assignment", label("dbf.assignment.self", {{"role", "pilot"}, {"unit", "Alpha"}}),
                           "observed", "acc_p", "u_1")}},
      {"assignment by a leader to an unnamed unit",
       {{op::UpsertParticipation{p0}},
        {op::UpsertParticipation{with(p0, [](auto& p) { p.unit_id = "u_9", p.role = "gunner"; })}}},
       {participation_fact("assignment", label("dbf.assignment.set", {{"role", "gunner"}, {"unit", "u_9"}}),
                           "observed", "acc_p", "u_9")}},
      {"leaving the unit",
       {{op::UpsertParticipation{with(p0, [](auto& p) { p.unit_id = "u_1"; })}},
        {op::UpsertParticipation{p0}, "acc_p"}},
       {participation_fact("assignment", label("dbf.assignment.cleared", {{"role", ""}, {"unit", ""}}),
                           "observed")}},
      {"check-in",
       {{op::UpsertParticipation{p0}},
        {op::UpsertParticipation{with(p0, [](auto& p) { p.checked_in_at = minute(2); })}}},
       {participation_fact("checkin", label("dbf.checkin"), "reported")}},
      {"state derived",
       {{op::UpsertParticipation{p0}},
        {op::UpsertParticipation{with(p0, [](auto& p) { p.operational_state = "down", p.state_note = "hit"; })}}},
       {participation_fact("state", label("dbf.state", {{"source", "derived"}, {"state", "down"}}), "inferred",
                           "acc_p", "", "hit")}},
      {"state by the player, late",
       {{op::UpsertParticipation{p0}},
        {op::UpsertParticipation{with(p0, [](auto& p) {
          // The change is carried at 18:02:00, so this time is 241 seconds old, over the limit of
          // 120, and the entry becomes "delayed". Without a time the same change is "reported". A
          // derived state is "inferred" and one set by a leader is "observed".
          p.operational_state = "down", p.state_source = "player", p.state_changed_at = "2030-05-01T17:57:59Z";
        })}}},
       {participation_fact("state", label("dbf.state", {{"source", "player"}, {"state", "down"}}), "delayed")}},
      {"state by the player without a time",
       {{op::UpsertParticipation{p0}},
        {op::UpsertParticipation{with(p0, [](auto& p) { p.operational_state = "down", p.state_source = "player"; })}}},
       {participation_fact("state", label("dbf.state", {{"source", "player"}, {"state", "down"}}), "reported")}},
      {"state by a leader",
       {{op::UpsertParticipation{p0}},
        {op::UpsertParticipation{with(p0, [](auto& p) { p.operational_state = "down", p.state_source = "leader"; })}}},
       {participation_fact("state", label("dbf.state", {{"source", "leader"}, {"state", "down"}}), "observed")}},
      {"location cleared makes nothing",
       {{op::UpsertParticipation{with(p0, [](auto& p) { p.location = "Stanton"; })}},
        {op::UpsertParticipation{p0}}},
       {}},
      {"resources",
       {{op::UpsertParticipation{p0}},
        {op::UpsertParticipation{with(p0, [](auto& p) {
          // Three changed percentages make one entry, not three. Their time equals that of the
          // change, 18:02, so there is no delay and the provenance is "reported".
          p.fuel_pct = 80, p.ammo_pct = 0, p.hull_pct = 100, p.resources_updated_at = minute(2);
        })}}},
       {participation_fact("report", label("dbf.report.resources", {{"ammo", "0"}, {"fuel", "80"}, {"hull", "100"}}),
                           "reported")}},
      {"aboard",
       {{op::UpsertParticipation{p0}},
        {op::UpsertParticipation{with(p0, [](auto& p) {
          // The label shows the readable "Hammerhead", while the entry's asset field holds the id
          // "ea_1", the value that the asset filter matches.
          p.current_asset_id = "ea_1", p.current_asset_label = "Hammerhead", p.crew_station = "pilot";
        })}}},
       {Fact{"report", label("dbf.report.aboard", {{"asset", "Hammerhead"}, {"station", "pilot"}}), "reported",
             "acc_p", "", "ea_1", "participation", "acc_p", ""}}},
      {"several changes at once, in table order",
       {{op::UpsertParticipation{p0}},
        {op::UpsertParticipation{with(p0, [](auto& p) {
           // One change with four differences makes four entries under one sequence number: RSVP,
           // assignment, check-in, then location. All of them carry the new unit "u_2", even those
           // that aren't about the assignment. The actor is the member, hence the self-assignment
           // label.
           p.rsvp = "maybe", p.unit_id = "u_2", p.checked_in_at = minute(2), p.location = "Crusader",
           p.location_updated_at = minute(2);
         })},
         "acc_p"}},
       {participation_fact("roster", label("dbf.roster.rsvp", {{"rsvp", "maybe"}}), "reported", "acc_p", "u_2"),
        participation_fact("assignment", label("dbf.assignment.self", {{"role", ""}, {"unit", "Bravo"}}), "observed",
                           "acc_p", "u_2"),
        participation_fact("checkin", label("dbf.checkin"), "reported", "acc_p", "u_2"),
        participation_fact("report", label("dbf.report.location"), "reported", "acc_p", "u_2", "Crusader")}},
      {"leaving the operation",
       {{op::UpsertParticipation{p0}}, {op::RemoveParticipation{kOpId, "acc_p"}}},
       {Fact{"roster", label("dbf.roster.left"), "observed", "acc_p", "", "", "participation", "acc_p", ""}}},
      {"order issued to a unit",
       {{op::UpsertOrder{order()}}},
       {Fact{"order", label("dbf.order.issued", {{"priority", "high"}, {"target", "Alpha"}}), "observed", kLeader,
             "u_1", "", "order", "ord_1", "Hold the gate"}}},
      {"order issued to a target",
       {{op::UpsertOrder{[] {
         // The lambda is called on the spot, which lets a row change one field of the order and
         // still be a single expression.
         auto o = order();
         o.unit_id.clear();
         return o;
       }()}}},
       {Fact{"order", label("dbf.order.issued", {{"priority", "high"}, {"target", "gate"}}), "observed", kLeader, "",
             "", "order", "ord_1", "Hold the gate"}}},
      {"order status and receipts",
       {{op::UpsertOrder{order({pending})}}, {op::UpsertOrder{[&] {
          // Two kinds of fact from one change: the order's status first, with no account, then the
          // receipts in the order they are listed. "acc_p" moves on from pending and "acc_q" has a
          // receipt for the first time; both count as changes.
          auto o = order({ack, bare});
          o.status = "done";
          return o;
        }()}}},
       {Fact{"order", label("dbf.order.status", {{"status", "done"}}), "observed", "", "u_1", "", "order", "ord_1",
             "Hold the gate"},
        Fact{"receipt", label("dbf.receipt", {{"state", "acknowledged"}}), "reported", "acc_p", "u_1", "", "order",
             "ord_1", "on it"},
        Fact{"receipt", label("dbf.receipt", {{"state", "completed"}}), "reported", "acc_q", "u_1", "", "order",
             "ord_1", "Hold the gate"}}},
      {"receipt to pending", {{op::UpsertOrder{order({ack})}}, {op::UpsertOrder{order({pending})}}}, {}},
      {"receipt to delivered", {{op::UpsertOrder{order({ack})}}, {op::UpsertOrder{order({delivered})}}}, {}},
      {"receipt unchanged", {{op::UpsertOrder{order({ack})}}, {op::UpsertOrder{order({ack})}}}, {}},
      {"receipt without a state",
       {{op::UpsertOrder{order()}}, {op::UpsertOrder{order({operations::OrderReceipt{"acc_p", "", "x", ""}})}}},
       {}},
      {"request raised",
       {{op::UpsertRequest{request("open")}}},
       {Fact{"request", label("dbf.request.raised", {{"kind", "medevac"}, {"priority", "urgent"}}), "reported",
             "acc_p", "u_2", "", "request", "req_1", "two down"}}},
      {"request handled",
       {{op::UpsertRequest{request("open")}}, {op::UpsertRequest{request("resolved", "acc_h")}}},
       {Fact{"request", label("dbf.request.status", {{"kind", "medevac"}, {"status", "resolved"}}), "observed",
             "acc_h", "u_2", "", "request", "req_1", "two down"}}},
      {"request status without a handler",
       {{op::UpsertRequest{request("open")}}, {op::UpsertRequest{request("cancelled")}}},
       {Fact{"request", label("dbf.request.status", {{"kind", "medevac"}, {"status", "cancelled"}}), "observed",
             "acc_p", "u_2", "", "request", "req_1", "two down"}}},
      {"request unchanged", {{op::UpsertRequest{request("open")}}, {op::UpsertRequest{request("open")}}}, {}},
      {"comms provisioned",
       {{op::UpsertCommsGroup{comms("")}}, {op::UpsertCommsGroup{comms("ch_1")}}},
       {Fact{"comms", label("dbf.comms.provisioned", {{"kind", "voice"}, {"name", "Alpha net"}}), "observed", "",
             "u_1", "", "commsGroup", "cg_1", ""}}},
      {"comms channel kept", {{op::UpsertCommsGroup{comms("ch_1")}}, {op::UpsertCommsGroup{comms("ch_1")}}}, {}},
      {"asset committed",
       {{op::UpsertEventAsset{asset("ready")}}},
       {Fact{"asset", label("dbf.asset.committed", {{"asset", "Hammerhead"}, {"unit", "Bravo"}}), "observed",
             "acc_p", "u_2", "ea_1", "eventAsset", "ea_1", ""}}},
      {"asset destroyed",
       {{op::UpsertEventAsset{asset("ready")}}, {op::UpsertEventAsset{asset("destroyed")}}},
       {Fact{"asset", label("dbf.asset.status", {{"asset", "Hammerhead"}, {"status", "destroyed"}}), "reported",
             "acc_p", "u_2", "ea_1", "eventAsset", "ea_1", ""}}},
      {"asset launched",
       {{op::UpsertEventAsset{asset("ready")}}, {op::UpsertEventAsset{asset("launched")}}},
       {Fact{"asset", label("dbf.asset.status", {{"asset", "Hammerhead"}, {"status", "launched"}}), "observed",
             "acc_p", "u_2", "ea_1", "eventAsset", "ea_1", ""}}},
      {"asset removed",
       {{op::UpsertEventAsset{asset("ready")}}, {op::RemoveEventAsset{"ea_1"}}},
       {Fact{"asset", label("dbf.asset.removed"), "observed", "", "", "ea_1", "eventAsset", "ea_1", ""}}},
      {"asset never seen removed", {{op::RemoveEventAsset{"ea_1"}}}, {}},
      {"asset removed twice", {{op::UpsertEventAsset{asset("ready")}}, {op::RemoveEventAsset{"ea_1"}},
                               {op::RemoveEventAsset{"ea_1"}}}, {}},
      {"logistics request",
       {{op::UpsertLogRequest{log_request("requested", 2.5)}}},
       {Fact{"logistics", label("dbf.log.request", {{"kind", "fuel"}, {"quantity", "2.5"}, {"status", "requested"}}),
             "observed", "acc_p", "", "", "logRequest", "lr_1", ""}}},
      {"logistics request approved",
       {{op::UpsertLogRequest{log_request("requested", 3)}}, {op::UpsertLogRequest{log_request("approved", 3)}}},
       {Fact{"logistics",
             label("dbf.log.requestStatus", {{"kind", "fuel"}, {"quantity", "3"}, {"status", "approved"}}),
             "observed", "acc_p", "", "", "logRequest", "lr_1", ""}}},
      {"transfer",
       {{op::UpsertTransfer{transfer("planned")}}},
       {Fact{"logistics", label("dbf.log.transfer", {{"carrier", "Hull C"}, {"status", "planned"}}), "observed", "",
             "", "ea_9", "transfer", "tr_1", ""}}},
      {"transfer unchanged", {{op::UpsertTransfer{transfer("planned")}}, {op::UpsertTransfer{transfer("planned")}}}, {}},
      {"requirement, every change",
       {{op::UpsertRequirement{requirement(3)}}, {op::UpsertRequirement{requirement(3)}}},
       {Fact{"logistics",
             label("dbf.log.requirement", {{"label", "Medical kits"}, {"priority", "normal"}, {"quantity", "3"}}),
             "observed", "", "", "", "requirement", "rq_1", ""}}},
      {"status lifecycle",
       {{op::Lifecycle{lifecycle("status", "draft", "published")}}},
       {Fact{"status", label("dbf.status.changed", {{"from", "draft"}, {"reason", "manual"}, {"to", "published"}}),
             "observed", "", "", "", "operation", kOpId, "by hand"}}},
      {"comms lifecycle",
       {{op::Lifecycle{lifecycle("comms", "", "provisioned")}}},
       {Fact{"comms", label("dbf.comms.lifecycle", {{"from", ""}, {"reason", "manual"}, {"to", "provisioned"}}),
             "observed", "", "", "", "operation", kOpId, "by hand"}}},
      {"skipped change type", {{op::UpsertUnit{unit("u_1", kOpId, "Alpha")}}}, {}},
  };
  // The step list is copied into journal(), which moves the changes out of its own copy, so the
  // const table stays intact. EXPECT rather than ASSERT lets the remaining rows run after a
  // failure, and `what` tells which one it was.
  for (const auto& row : rows) {
    auto events = journal(row.steps);
    EXPECT_EQ(last_change_facts(events), row.want) << row.what;
  }
}

// Checks what last_change_facts leaves out: time, sequence number and actor. The actor is the one
// who carried the change, "acc_x", even where the receipt belongs to "acc_p".
TEST(DebriefTimeline, EntriesCarryTheChangeAndReceiptsTheirOwnTime) {
  const operations::OrderReceipt timed{"acc_p", "acknowledged", "", "2030-05-01T17:59:30Z"};
  const operations::OrderReceipt untimed{"acc_q", "acknowledged", "", ""};
  auto events = journal({{op::UpsertOrder{order()}}, {op::UpsertOrder{order({timed, untimed})}, "acc_x"}});
  const auto entries = debrief::build_timeline(operation(), events, kUnits);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].at, minute(1));
  EXPECT_EQ(entries[0].seq, 1u);
  EXPECT_EQ(entries[0].actor_id, kLeader);
  // The receipt's own time is earlier than that of entry 0, at 18:01:00, yet it stands after it.
  // build_timeline thus returns the journal's order, and ordering by time is a separate step. A
  // receipt without a time takes that of its change, 18:02:00.
  EXPECT_EQ(entries[1].at, "2030-05-01T17:59:30Z");
  EXPECT_EQ(entries[1].seq, 2u);
  EXPECT_EQ(entries[1].actor_id, "acc_x");
  EXPECT_EQ(entries[2].at, minute(2));
}

TEST(DebriefTimeline, DelayRule) {
  // The location change is carried at 18:02:00.
  struct Row {
    const char* member_time;
    const char* want;
  };
  // The limit is exceeded only above 120 seconds: exactly 120 is still "reported", and one
  // millisecond more is "delayed", so fractions of a second must not be dropped. A missing time
  // counts as no delay, while a time that is present but unreadable counts as delayed.
  const Row rows[] = {
      {"2030-05-01T17:59:59Z", "delayed"},      // 121 s
      {"2030-05-01T18:00:00Z", "reported"},     // 120 s
      {"2030-05-01T17:59:59.999Z", "delayed"},  // 120.001 s
      {"2030-05-01T18:05:00Z", "reported"},     // ahead of the change
      {"", "reported"},
      {"yesterday", "delayed"},
  };
  for (const auto& row : rows) {
    const auto p0 = member("acc_p");
    auto moved = p0;
    moved.location = "Stanton";
    moved.location_updated_at = row.member_time;
    // The baseline comes first so that the location is a change to a known member. A single step
    // would make a joined entry and the delay rule would not come into play.
    const auto facts = last_change_facts(journal({{op::UpsertParticipation{p0}}, {op::UpsertParticipation{moved}}}));
    // An ASSERT, because the next line reads facts[0], which doesn't exist if the change made
    // nothing.
    ASSERT_EQ(facts.size(), 1u) << row.member_time;
    EXPECT_EQ(facts[0].provenance, row.want) << row.member_time;
  }
}

// The phase of probes (participations joining) at given minutes, after the
// lifecycle steps.
std::vector<std::string> phases_of(const operations::Operation& o, std::vector<Step> lifecycle_steps,
                                   const std::vector<int>& probe_minutes) {
  // The probes go behind the lifecycle steps in the journal but carry their own times, often
  // earlier ones. A phase taken from the position in the journal instead of from the time would
  // therefore fail.
  std::vector<Step> steps = std::move(lifecycle_steps);
  // The minute is part of the account id, so each probe is a member seen for the first time and
  // makes one roster entry. Repeating a minute in one call would send the same record twice, and
  // the second would make no entry.
  for (int m : probe_minutes) steps.push_back({op::UpsertParticipation{member("acc_" + std::to_string(m))}, kLeader,
                                               minute(m)});
  std::vector<std::string> out;
  // Lifecycle steps make "status" or "comms" entries, which this filter drops. What remains is one
  // phase for each probe, in the order given.
  for (const auto& e : debrief::build_timeline(o, journal(std::move(steps)), kUnits))
    if (e.kind == "roster") out.push_back(e.phase);
  return out;
}

// The time is written twice: into the lifecycle entry, where the phase boundary is read, and into
// the step, which places the change in the journal.
Step status_to(const std::string& to, int at_minute) {
  return Step{op::Lifecycle{lifecycle("status", "", to, minute(at_minute))}, kLeader, minute(at_minute)};
}

// The table of boundaries: "staging" and "live" open their phases, while "completing", "completed"
// and "cancelled" open "post". Whatever lies before the first boundary is "pre".
TEST(DebriefTimeline, Phases) {
  using P = std::vector<std::string>;
  const auto plain = operation();
  EXPECT_EQ(phases_of(plain, {}, {1, 20, 50}), (P{"pre", "pre", "pre"})) << "no lifecycle";
  // The probe at minute 10 falls on the boundary itself and is already "live": a boundary belongs
  // to the phase it opens.
  EXPECT_EQ(phases_of(plain, {status_to("live", 10)}, {5, 10, 40}), (P{"pre", "live", "live"})) << "only live";
  EXPECT_EQ(phases_of(plain, {status_to("live", 10), status_to("completed", 30)}, {5, 20, 30, 40}),
            (P{"pre", "live", "post", "post"}))
      << "live, then completed";
  // "completing" at minute 30 is enough to end the live phase, so the probe at that minute is
  // "post" without a "completed" entry.
  EXPECT_EQ(phases_of(plain, {status_to("staging", 10), status_to("live", 20), status_to("completing", 30)},
                      {5, 10, 25, 30}),
            (P{"pre", "staging", "live", "post"}))
      << "staging, live, completing";
  EXPECT_EQ(phases_of(plain, {status_to("staging", 10)}, {5, 15}), (P{"pre", "staging"})) << "only staging";
  // An operation cancelled before it went live skips straight from "pre" to "post".
  EXPECT_EQ(phases_of(plain, {status_to("cancelled", 10)}, {5, 15}), (P{"pre", "post"})) << "cancelled, never live";
  // The first entry of each status counts; a lifecycle entry without a time does not.
  EXPECT_EQ(phases_of(plain,
                      {Step{op::Lifecycle{lifecycle("status", "", "live", "")}}, status_to("live", 20),
                       status_to("live", 40)},
                      {10, 30}),
            (P{"pre", "live"}))
      << "first timed live";
  // Comms lifecycle rows and other operations' rows set no boundary.
  auto other = lifecycle("status", "", "live", minute(10));
  other.operation_id = "op_2";
  EXPECT_EQ(phases_of(plain, {Step{op::Lifecycle{lifecycle("comms", "", "live", minute(10))}}, Step{op::Lifecycle{other}}},
                      {20}),
            (P{"pre"}))
      << "comms and other operations";
  // Without lifecycle entries, the operation's own times stand in.
  auto ran = operation();
  // Probes at 5, 15 and 35 fall around these two times, with no lifecycle step in the journal to
  // override them.
  ran.started_at = minute(10);
  ran.completed_at = minute(30);
  EXPECT_EQ(phases_of(ran, {}, {5, 15, 35}), (P{"pre", "live", "post"})) << "startedAt and completedAt";
  // A change whose time cannot be read falls before every boundary.
  EXPECT_EQ(phases_of(plain, {status_to("live", 10), Step{op::UpsertParticipation{member("acc_x")}, kLeader, "soon"}},
                      {}),
            (P{"pre"}))
      << "unreadable change time";
}

// Built by position, so the order of the arguments matters. The 2 near the end comes back as
// "blockers" in the expected label of ReadinessRunsBecomeEntries; the last number does not appear
// there.
preflight::PreflightRunSummary run(std::int64_t version, std::string at, std::string verdict = "go") {
  return preflight::PreflightRunSummary{kOpId, version, "manual", std::move(at), "acc_r", std::move(verdict), 2, 1};
}

// The journal is walked as it is read: a status change read after an entry
// still bounds the entry's phase, and the units are named by the snapshot,
// which is read after the journal.
TEST(DebriefTimeline, PhasesAndUnitNamesComeFromTheWholeRead) {
  const auto assigned = with(member("acc_a"), [](auto& p) {
    p.unit_id = "u_2";
    p.role = "pilot";
  });
  // The two status changes stand at the end of the journal with times 18:10 and 18:28, earlier
  // than some of the entries before them. The order at 18:20 must still be "live" and the asset at
  // 18:30 "post", so phases can't be settled until the whole journal has been read.
  const auto events = journal({{op::UpsertParticipation{member("acc_a")}, kLeader, minute(5)},
                               {op::UpsertOrder{order()}, kLeader, minute(20)},
                               {op::UpsertParticipation{assigned}, kLeader, minute(25)},
                               {op::UpsertEventAsset{asset("committed")}, kLeader, minute(30)},
                               status_to("live", 10),
                               status_to("completed", 28)});
  operations::OpsSnapshot snapshot;
  // These names differ from those in kUnits, so a match proves that the snapshot was used. "u_3"
  // belongs to another operation.
  snapshot.units = {unit("u_1", kOpId, "Anvil"), unit("u_2", kOpId, "Hammer"), unit("u_3", "op_2", "Other")};
  const auto history = debrief::assemble_history(operation(), events, false, snapshot, {});
  struct Seen {
    std::string key, phase, unit;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const auto& e : history.entries) {
    const auto& args = e.label.args;
    // Orders name their unit under "target", assignments and assets under "unit", and the other
    // labels have neither. The contains() checks come first because at() throws on a missing key.
    const auto unit = args.contains("target") ? args.at("target") : args.contains("unit") ? args.at("unit") : "";
    seen.push_back({e.label.key, e.phase, unit});
  }
  // The entries come out sorted by time, unlike the journal. A status change at a boundary carries
  // the phase it opens: the one at 18:10 is already "live" and the one at 18:28 is "post".
  EXPECT_EQ(seen, (std::vector<Seen>{{"dbf.roster.joined", "pre", ""},
                                     {"dbf.status.changed", "live", ""},
                                     {"dbf.order.issued", "live", "Anvil"},
                                     {"dbf.assignment.set", "live", "Hammer"},
                                     {"dbf.status.changed", "post", ""},
                                     {"dbf.asset.committed", "post", "Hammer"}}));
}

// Readiness runs aren't journal changes, so they have to be merged in by time and get their phase
// from the changes around them. The runs are passed newest version first.
TEST(DebriefTimeline, ReadinessRunsBecomeEntries) {
  // Live from 18:02; runs at 17:00 (before everything), 18:03 twice and 18:05.
  auto events = journal({{op::UpsertParticipation{member("acc_p")}}, status_to("live", 2),
                         {op::UpsertParticipation{member("acc_q")}, kLeader, minute(3)},
                         {op::UpsertParticipation{member("acc_r")}}});
  operations::OpsSnapshot snapshot;
  const auto history = debrief::assemble_history(
      operation(), events, false, snapshot,
      {run(4, minute(5)), run(3, minute(3), "noGo"), run(2, minute(3)), run(1, "2030-05-01T17:00:00Z")});

  std::vector<std::string> order;
  // Characters 11 to 15 of the timestamp are the hours and minutes, so "2030-05-01T18:03:00Z"
  // becomes "18:03".
  for (const auto& e : history.entries) order.push_back(e.kind + "@" + e.at.substr(11, 5) + ":" + e.phase);
  EXPECT_EQ(order, (std::vector<std::string>{"preflight@17:00:pre", "roster@18:01:pre", "status@18:02:live",
                                             "preflight@18:03:live", "preflight@18:03:live", "roster@18:03:live",
                                             "roster@18:04:live", "preflight@18:05:live"}));
  // Two runs of one instant keep the runs' order (version descending).
  EXPECT_EQ(history.entries[3].subject_id, "3");
  EXPECT_EQ(history.entries[4].subject_id, "2");

  const auto& e = history.entries[3];
  // Runs have no journal sequence number and use 0. Journal events count from 1, so at an equal
  // time a run sorts ahead of a change: both runs of 18:03 come before the roster entry of 18:03.
  EXPECT_EQ(e.seq, 0u);
  EXPECT_EQ(e.actor_id, "acc_r");
  EXPECT_EQ(e.subject_kind, "preflight");
  EXPECT_EQ(e.provenance, "observed");
  EXPECT_EQ(e.label, label("dbf.preflight", {{"blockers", "2"}, {"trigger", "manual"}, {"verdict", "noGo"},
                                              {"version", "3"}}));
  EXPECT_TRUE(e.account_id.empty() && e.unit_id.empty() && e.asset_id.empty() && e.detail.empty());
  EXPECT_EQ(history.preflight_runs.size(), 4u);
}

// preflight_entries gets the entries already built and gives a run the phase of the last one that
// isn't later. A run before the first entry, like the one at 18:00:59.9, is "pre".
TEST(DebriefTimeline, ReadinessPhaseComparesInstants) {
  // A run 100 ms after the last change takes its phase, though "…:00Z" sorts
  // after "…:00.1Z" as text.
  auto events = journal({status_to("live", 1), {op::UpsertParticipation{member("acc_p")}, kLeader, minute(2)}});
  const auto built = debrief::build_timeline(operation(), events, kUnits);
  const auto runs = debrief::preflight_entries(
      std::vector{run(2, "2030-05-01T18:01:00.1Z"), run(1, "2030-05-01T18:00:59.9Z")}, built);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].phase, "live");
  EXPECT_EQ(runs[1].phase, "pre");
}

// Sorting is by instant, then by sequence number. "20:00:05+02:00" and "18:00:05Z" are the same
// instant, so 3 comes before 9; .1 comes before .12 although "Z" sorts after "2" as text; and a
// time that can't be read goes first.
TEST(DebriefTimeline, ChronologicalOrderAcrossFractions) {
  std::vector<TimelineEntry> entries;
  const std::pair<const char*, std::uint64_t> made[] = {
      {"2030-05-01T18:00:05.12Z", 1}, {"2030-05-01T18:00:05Z", 9},  {"2030-05-01T18:00:05.1Z", 2},
      {"2030-05-01T20:00:05+02:00", 3}, {"not a time", 7},            {"2030-05-01T18:00:05.1Z", 0},
      {"2030-05-01T18:00:04.9999999Z", 8}};
  for (const auto& [at, seq] : made) {
    TimelineEntry e;
    e.at = at;
    e.seq = seq;
    entries.push_back(e);
  }
  // Across blocks (one of them empty) the order is the same, and entries
  // equal on both keys keep the order of their blocks.
  TimelineEntry tie;
  tie.at = "2030-05-01T18:00:06Z";
  tie.seq = 5;
  tie.label.key = "first";
  // Has to be built before `entries` is sorted below, because it picks its parts by their original
  // positions. The tie goes into the first block as "first" and, after its label is changed, into
  // the last block as "second".
  debrief::EntryBlocks blocks{{entries[0], tie, entries[1], entries[2]}, {}, {entries[3]}, {entries[4], entries[5], entries[6]}};
  tie.label.key = "second";
  blocks.back().push_back(tie);
  debrief::sort_entries(entries);
  debrief::sort_entries(blocks);
  std::vector<std::pair<std::string, std::uint64_t>> got;
  for (const auto& e : entries) got.emplace_back(e.at, e.seq);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::uint64_t>>{{"not a time", 7},
                                                                    {"2030-05-01T18:00:04.9999999Z", 8},
                                                                    {"2030-05-01T20:00:05+02:00", 3},
                                                                    {"2030-05-01T18:00:05Z", 9},
                                                                    {"2030-05-01T18:00:05.1Z", 0},
                                                                    {"2030-05-01T18:00:05.1Z", 2},
                                                                    {"2030-05-01T18:00:05.12Z", 1}}));
  std::vector<std::pair<std::string, std::uint64_t>> got_blocks;
  for (const auto& block : blocks)
    for (const auto& e : block) got_blocks.emplace_back(e.at, e.seq);
  // Seven entries from the list plus the two ties. The ties are at 18:00:06, later than all the
  // others, so the first seven must match the sorted flat list exactly.
  ASSERT_EQ(got_blocks.size(), 9u);
  EXPECT_EQ(std::vector(got_blocks.begin(), got_blocks.begin() + 7), got);
  // The blocks are moved in and must not be used afterwards. Both ties share time and sequence
  // number, so their labels alone show that the block order was kept.
  const auto joined = debrief::joined_entries(std::move(blocks));
  ASSERT_EQ(joined.size(), 9u);
  EXPECT_EQ(joined[7].label.key, "first");
  EXPECT_EQ(joined[8].label.key, "second");
}

// Packed and read back, an entry is the same record: empty texts, texts
// whose length takes one, two and three bytes, NUL and multi-byte
// characters, labels with no, one and many arguments.
TEST(EntryBlock, EntriesReadBackAsPacked) {
  // An entry with nothing set, so that empty texts and an empty label are packed as well, also
  // between and ahead of filled ones, where a wrong offset would spoil the neighbours.
  TimelineEntry plain;
  TimelineEntry full;
  full.seq = std::numeric_limits<std::uint64_t>::max();
  full.at = "2030-05-01T18:00:05.1234567+02:00";
  full.kind = "report";
  full.phase = "live";
  full.actor_id = "acc_actor";
  full.account_id = "acc_member";
  full.unit_id = "u_1";
  full.asset_id = "as_1";
  full.subject_kind = "participation";
  full.subject_id = "acc_member";
  full.label = label("dbf.report.resources", {{"ammo", "50"}, {"fuel", "-1"}, {"hull", ""}});
  // The text lengths sit at the edges: 127 is the most that seven bits hold, the detail of `odd`
  // has 10 + 200 = 210 characters, and its argument name has 16,384, which is 2 to the 14th and
  // the first number that needs fifteen bits.
  full.detail = std::string(127, 'x');
  full.provenance = "delayed";
  TimelineEntry odd = full;
  odd.seq = 1;
  // The length 10 is passed explicitly. Built from the literal alone, the string would end at the
  // NUL after three characters and the case would test nothing.
  odd.detail = std::string("nul\0inside", 10) + std::string(200, 'y');
  odd.label = label("k\xc3\xa9y", {{std::string(16'384, 'n'), "\xe2\x9c\x93"}});
  odd.at = "not a time";
  TimelineEntry one_arg = plain;
  one_arg.label = label("dbf.checkin", {{"unit", "Anvil"}});
  const std::vector<TimelineEntry> entries{plain, full, odd, one_arg, full};

  debrief::EntryBlock block(entries.begin(), entries.end());
  ASSERT_EQ(block.size(), entries.size());
  // Deliberately starts with the longest texts. The first read is of the empty entry, so a field
  // that read() doesn't overwrite would be left over and fail the comparison.
  TimelineEntry reused = odd;  // reading into a filled record leaves nothing of it behind
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(block[i], entries[i]) << i;
    block.read(i, reused);
    EXPECT_EQ(reused, entries[i]) << i;
    EXPECT_EQ(block.seq(i), entries[i].seq) << i;
    EXPECT_EQ(block.at(i), entries[i].at) << i;
    EXPECT_EQ(block.kind(i), entries[i].kind) << i;
    EXPECT_EQ(block.phase(i), entries[i].phase) << i;
  }
  // Taken over packed, in another order, the entries are the same.
  debrief::EntryBlock moved;
  // Copies entries out of order and skips some, so each packed entry must be readable apart from
  // its neighbours. The comparison happens while the source block is still filled; it is released
  // afterwards.
  for (std::size_t i : {2u, 0u, 4u}) moved.push_packed(block, i);
  EXPECT_EQ(std::vector<TimelineEntry>(moved.begin(), moved.end()),
            (std::vector<TimelineEntry>{entries[2], entries[0], entries[4]}));
  block.release();
  EXPECT_TRUE(block.empty());
  EXPECT_EQ(block.bytes(), 0u);
}

// A timeline of more entries than one block holds: every entry keeps its
// texts, and takes its phase and its unit's name from the whole read, on
// both sides of each block's end.
TEST(DebriefTimeline, ALongTimelineTakesPhasesAndUnitNamesInEveryBlock) {
  constexpr int kMembers = 4500;  // two entries each: more than two blocks
  // Takes seconds after 18:00:00. The test needs values up to 8,999, almost two and a half hours,
  // which minute() can't express.
  const auto at = [](int second) { return common::ms_to_rfc3339(common::parse_time_ms(minute(0)) + second * 1000); };
  std::vector<Step> steps;
  // That is 4,500 and 8,899. The first must be even and the second odd, because the loop compares
  // them with 2 * i and 2 * i + 1: they match at i = 2250 and i = 4449. A value of the wrong
  // parity would add no status step, and the count below would be short.
  const int live_at = kMembers, completed_at = 2 * kMembers - 101;
  for (int i = 0; i < kMembers; ++i) {
    const std::string account = "acc_" + std::to_string(i);
    if (2 * i == live_at) steps.push_back({op::Lifecycle{lifecycle("status", "", "live", at(live_at))}, kLeader, at(live_at)});
    if (2 * i + 1 == completed_at)
      steps.push_back(
          {op::Lifecycle{lifecycle("status", "", "completed", at(completed_at))}, kLeader, at(completed_at)});
    steps.push_back({op::UpsertParticipation{member(account)}, kLeader, at(2 * i)});
    steps.push_back({op::UpsertParticipation{with(member(account),
                                                  [&](auto& p) {
                                                    // Units alternate and each role text is unique, so
                                                    // an entry that picked up a neighbour's texts or the
                                                    // wrong unit name is noticed.
                                                    p.unit_id = i % 2 ? "u_2" : "u_1";
                                                    p.role = "role " + std::to_string(i);
                                                  })},
                     kLeader, at(2 * i + 1)});
  }
  operations::OpsSnapshot snapshot;
  snapshot.units = {unit("u_1", kOpId, "Anvil"), unit("u_2", kOpId, "Hammer")};
  const auto history = debrief::assemble_history(operation(), journal(std::move(steps)), false, snapshot, {});
  // Two entries for each of the 4,500 members plus the two status changes: 9,002.
  ASSERT_EQ(history.entries.size(), 2u * kMembers + 2);
  int joined = 0, assigned = 0;
  for (const auto& e : history.entries) {
    // Turns the time back into the second it was made from. Member i joined at second 2 * i and
    // was assigned at 2 * i + 1, so halving the second, rounded down, gives i in both cases.
    const int second = static_cast<int>((common::parse_time_ms(e.at) - common::parse_time_ms(minute(0))) / 1000);
    const char* phase = second < live_at ? "pre" : second < completed_at ? "live" : "post";
    EXPECT_EQ(e.phase, phase) << e.at;
    if (e.label.key == "dbf.roster.joined") {
      EXPECT_EQ(e.account_id, "acc_" + std::to_string(second / 2));
      ++joined;
    } else if (e.label.key == "dbf.assignment.set") {
      const int i = second / 2;
      EXPECT_EQ(e.account_id, "acc_" + std::to_string(i));
      EXPECT_EQ(e.label.args, (std::map<std::string, std::string>{{"role", "role " + std::to_string(i)},
                                                                  {"unit", i % 2 ? "Hammer" : "Anvil"}}))
          << e.at;
      ++assigned;
    }
  }
  // The loop checks whatever entries it meets, so these counts are needed to show that none of the
  // joins or assignments was lost or replaced by another.
  EXPECT_EQ(joined, kMembers);
  EXPECT_EQ(assigned, kMembers);
}

// The window starts at the creation time, or at "0000" if there is none. It ends at the later of
// now and seven days after completion: completed on 1 May at 20:00:00.5 and asked on 2 May, it
// ends on 8 May at 20:00:00.5. Without a readable completion it ends now.
TEST(DebriefTimeline, HistoryWindow) {
  struct Row {
    const char* what;
    std::string created, completed, now;
    debrief::HistoryWindow want;
  };
  const Row rows[] = {
      {"open operation", "2030-05-01T10:00:00Z", "", "2030-05-02T00:00:00Z",
       {"2030-05-01T10:00:00Z", "2030-05-02T00:00:00Z"}},
      {"no creation time", "", "", "2030-05-02T00:00:00Z", {"0000", "2030-05-02T00:00:00Z"}},
      {"completed recently", "2030-05-01T10:00:00Z", "2030-05-01T20:00:00.5Z", "2030-05-02T00:00:00Z",
       {"2030-05-01T10:00:00Z", "2030-05-08T20:00:00.5Z"}},
      {"completed long ago", "2030-05-01T10:00:00Z", "2030-05-01T20:00:00Z", "2030-06-01T00:00:00Z",
       {"2030-05-01T10:00:00Z", "2030-06-01T00:00:00Z"}},
      // Byte-wise "…00Z" would be the later; now is half a second after it.
      {"now a fraction past the week", "2030-05-01T10:00:00Z", "2030-05-01T20:00:00Z", "2030-05-08T20:00:00.5Z",
       {"2030-05-01T10:00:00Z", "2030-05-08T20:00:00.5Z"}},
      {"unreadable completion", "2030-05-01T10:00:00Z", "soon", "2030-05-02T00:00:00Z",
       {"2030-05-01T10:00:00Z", "2030-05-02T00:00:00Z"}},
  };
  for (const auto& row : rows) {
    auto o = operation();
    o.created_at = row.created;
    o.completed_at = row.completed;
    EXPECT_EQ(debrief::history_window(o, row.now), row.want) << row.what;
  }
}

TEST(DebriefTimeline, AssembleTakesTheOperationsUnitsAndLifecycleFromTheSnapshot) {
  operations::OpsSnapshot snapshot;
  snapshot.units = {unit("u_1", kOpId, "Anvil"), unit("u_2", "op_2", "Other"), unit("u_3", kOpId, "Hammer")};
  auto mine = lifecycle("status", "draft", "published", minute(1));
  auto theirs = mine;
  theirs.operation_id = "op_2";
  // The status change in the snapshot's lifecycle is returned as history.lifecycle, filtered by
  // operation, but makes no timeline entry: the two entries expected below are the two orders.
  snapshot.lifecycle = {mine, theirs};
  auto events = journal({{op::UpsertOrder{order()}},
                         {op::UpsertOrder{[] {
                           auto o = order();
                           // A new id makes this a second issued order. With the id of the first
                           // it would be a change to a known order instead.
                           o.id = "ord_2";
                           o.unit_id = "u_2";
                           return o;
                         }()}}});
  const auto history = debrief::assemble_history(operation(), events, true, snapshot, {});
  EXPECT_EQ(history.unit_count, 2u);
  EXPECT_EQ(history.lifecycle, std::vector{mine});
  EXPECT_TRUE(history.truncated);
  EXPECT_EQ(history.events.size(), 2u);
  EXPECT_EQ(history.operation.id, kOpId);
  ASSERT_EQ(history.entries.size(), 2u);
  EXPECT_EQ(history.entries[0].label.args.at("target"), "Anvil");
  // Another operation's unit is not named.
  EXPECT_EQ(history.entries[1].label.args.at("target"), "u_2");
}

// Quantities go into label arguments as text: whole numbers without a decimal point, minus zero as
// "0", large values without an exponent, and fractions with as many digits as are needed to get
// the same double back.
TEST(DebriefTimeline, QuantityText) {
  const std::pair<double, const char*> rows[] = {{3, "3"},       {2.5, "2.5"},  {0, "0"},         {-0.0, "0"},
                                                 {0.1, "0.1"},   {-4, "-4"},    {1e20, "100000000000000000000"},
                                                 {1.0 / 3, "0.3333333333333333"}};
  for (const auto& [value, want] : rows) EXPECT_EQ(debrief::quantity_text(value), want) << value;
}

// Entries for paging: `n` entries, seq 1..n, alternating phases and kinds.
std::vector<TimelineEntry> numbered(std::size_t n) {
  std::vector<TimelineEntry> out;
  for (std::size_t i = 1; i <= n; ++i) {
    TimelineEntry e;
    e.seq = i;
    e.phase = i % 2 == 0 ? "live" : "pre";
    e.kind = i % 3 == 0 ? "order" : "roster";
    out.push_back(e);
  }
  return out;
}

// The limit 0 stands for the default of 200 and larger limits are capped at 1000. `next_after` is
// where the next page starts: after 1489 with limit 10 gives entries 1490 to 1499, next 1499, not
// exhausted, while starting one later reaches the end. Positions beyond the end come back as 1500.
TEST(DebriefTimeline, Paging) {
  const auto entries = numbered(1500);
  struct Row {
    std::uint64_t after, limit;
    std::size_t size;
    std::uint64_t first_seq, next_after;
    bool exhausted;
  };
  const Row rows[] = {
      {0, 0, 200, 1, 200, false},       {0, 5000, 1000, 1, 1000, false}, {1000, 1000, 500, 1001, 1500, true},
      {1490, 10, 10, 1491, 1500, true}, {1489, 10, 10, 1490, 1499, false}, {1500, 10, 0, 0, 1500, true},
      {99999, 0, 0, 0, 1500, true},     {0, 1, 1, 1, 1, false},
  };
  for (const auto& row : rows) {
    TimelineParams params;
    params.after = row.after;
    params.limit = row.limit;
    const auto page = debrief::timeline_page(kOpId, entries, params, 42, true);
    const auto what = std::to_string(row.after) + "/" + std::to_string(row.limit);
    EXPECT_EQ(page.entries.size(), row.size) << what;
    // An empty page has no first entry, so the 0 given as first_seq in those rows is a filler that
    // isn't compared.
    if (!page.entries.empty()) {
      EXPECT_EQ(page.entries.front().seq, row.first_seq) << what;
    }
    EXPECT_EQ(page.next_after, row.next_after) << what;
    EXPECT_EQ(page.exhausted, row.exhausted) << what;
    EXPECT_EQ(page.total, 1500u) << what;
    EXPECT_EQ(page.scanned, 42u);
    EXPECT_TRUE(page.truncated);
    EXPECT_EQ(page.operation_id, kOpId);
  }
  // The largest limit a client may send.
  TimelineParams huge;
  // Adding the two would wrap around in 64 bits and give a small end position. The page has to be
  // bounded by the number of entries before any such sum.
  huge.after = std::numeric_limits<std::uint64_t>::max();
  huge.limit = std::numeric_limits<std::uint64_t>::max();
  const auto page = debrief::timeline_page(kOpId, entries, huge, 0, false);
  EXPECT_TRUE(page.entries.empty());
  EXPECT_EQ(page.next_after, 1500u);
  EXPECT_TRUE(page.exhausted);
}

TEST(DebriefTimeline, Filters) {
  auto entry = [](std::string phase, std::string kind, std::string actor, std::string account, std::string unit,
                  std::string asset) {
    TimelineEntry e;
    e.phase = std::move(phase);
    e.kind = std::move(kind);
    e.actor_id = std::move(actor);
    e.account_id = std::move(account);
    e.unit_id = std::move(unit);
    e.asset_id = std::move(asset);
    return e;
  };
  std::vector<TimelineEntry> entries = {
      entry("pre", "roster", "acc_a", "acc_b", "u_1", ""),   // 0
      entry("live", "order", "acc_b", "", "u_2", "ea_1"),   // 1
      entry("live", "Order", "acc_c", "acc_c", "", ""),     // 2
      entry("post", "asset", "acc_c", "acc_a", "u_1", "ea_1"),  // 3
  };
  // matching_entries returns pointers into the vector it was given, so subtracting data() gives
  // the index. This holds as long as `entries` isn't resized in between.
  auto indexes = [&](const TimelineParams& params) {
    std::vector<std::size_t> out;
    for (const auto* e : debrief::matching_entries(entries, params)) out.push_back(static_cast<std::size_t>(e - entries.data()));
    return out;
  };
  using I = std::vector<std::size_t>;
  struct Row {
    const char* what;
    TimelineParams params;
    I want;
  };
  const auto params = [](auto set) {
    TimelineParams p;
    set(p);
    return p;
  };
  const Row rows[] = {
      {"none", {}, {0, 1, 2, 3}},
      {"phases", params([](auto& p) { p.phases = {"live", "post"}; }), {1, 2, 3}},
      {"phase case", params([](auto& p) { p.phases = {"Live"}; }), {}},
      {"kinds exact", params([](auto& p) { p.kinds = {"order"}; }), {1}},
      {"kinds other case", params([](auto& p) { p.kinds = {"Order"}; }), {2}},
      {"unit", params([](auto& p) { p.unit_id = "u_1"; }), {0, 3}},
      {"account as subject or actor", params([](auto& p) { p.account_id = "acc_b"; }), {0, 1}},
      {"account as both", params([](auto& p) { p.account_id = "acc_c"; }), {2, 3}},
      {"asset", params([](auto& p) { p.asset_id = "ea_1"; }), {1, 3}},
      {"all together", params([](auto& p) {
         // The filters are joined by "and", the values within one list by "or". The phases leave
         // entries 1, 2 and 3, the kinds drop 2 for its capital letter, and the unit drops 1,
         // which leaves 3.
         p.phases = {"live", "post"};
         p.kinds = {"order", "asset"};
         p.unit_id = "u_1";
         p.account_id = "acc_a";
         p.asset_id = "ea_1";
       }),
       {3}},
  };
  for (const auto& row : rows) EXPECT_EQ(indexes(row.params), row.want) << row.what;
  // The page counts and pages the filtered entries.
  const auto page = debrief::timeline_page(kOpId, entries, params([](auto& p) {
                                             // Counts matching entries, not journal sequence
                                             // numbers, which are left unset here. Entries 0 and 3
                                             // match the unit; skipping one leaves entry 3, and
                                             // the next position is 2, the total.
                                             p.after = 1;
                                             p.limit = 1;
                                             p.unit_id = "u_1";
                                           }),
                                           0, false);
  EXPECT_EQ(page.total, 2u);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0], entries[3]);
  EXPECT_EQ(page.next_after, 2u);
  EXPECT_TRUE(page.exhausted);
}

TEST(DebriefTimeline, CompactEntryText) {
  TimelineEntry e;
  e.seq = 7;
  e.at = "2030-05-01T18:00:00Z";
  e.kind = "report";
  e.phase = "live";
  e.actor_id = "acc_a";
  // Given with "z" first, but written with "a" first, since the map is sorted. The slash and the
  // accented letter must come out unescaped, while the line break and the quotes in the detail are
  // escaped.
  e.label = label("dbf.report.location", {{"z", "1"}, {"a", "x/\u00e9"}});
  e.detail = "line\nbreak \"quoted\"";
  e.provenance = "reported";
  // Starts with a bracket to show that the writer appends to the string and doesn't clear it, so a
  // list can be built in one buffer.
  std::string out = "[";
  debrief::write_timeline_entry_json(out, e);
  EXPECT_EQ(out,
            "[{\"seq\":7,\"at\":\"2030-05-01T18:00:00Z\",\"kind\":\"report\",\"phase\":\"live\",\"actorId\":\"acc_a\","
            "\"accountId\":\"\",\"unitId\":\"\",\"assetId\":\"\",\"subjectKind\":\"\",\"subjectId\":\"\","
            "\"label\":{\"key\":\"dbf.report.location\",\"args\":{\"a\":\"x/\u00e9\",\"z\":\"1\"}},"
            "\"detail\":\"line\\nbreak \\\"quoted\\\"\",\"provenance\":\"reported\"}");
  std::string bare;
  // A label without arguments still writes an empty "args" object, so a reader can rely on the key
  // being there.
  debrief::write_label_json(bare, label("dbf.checkin"));
  EXPECT_EQ(bare, "{\"key\":\"dbf.checkin\",\"args\":{}}");
}

}  // namespace history_test
