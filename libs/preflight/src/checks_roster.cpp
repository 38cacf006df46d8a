// Who leads and who comes: the commander, the unit leaders, the roster and the
// crew stations of the committed assets.

#include <map>
#include <string>
#include <utility>

#include "checks.hpp"

namespace preflight::checks {

// Reports at most one finding, going from the most basic problem to the least: nobody named,
// account disabled, no participation, answered "no". Each test relies on the earlier ones having
// passed, so the first match ends the check.
void commander(const Context& ctx, Findings& out) {
  const operations::Operation& op = ctx.operation;
  const std::string& c = op.commander_id;
  if (c.empty()) {
    push_finding(out, "commander:" + op.id, "commander", "blocker", label("pfl.commander.missing"),
                 "pfl.commander.missing.hint", {operation_ref(op)}, "derived", op.updated_at);
    return;
  }
  const std::string name = ctx.names.name(c);
  if (ctx.member_disabled(c)) {
    // The finding id carries the account id, and overrides match on the exact finding id, so an
    // override given for one disabled commander does not cover the next one named.
    push_finding(out, "commander:" + c + ":disabled", "commander", "blocker",
                 label("pfl.commander.disabled").with_arg("name", name), "pfl.commander.disabled.hint",
                 {ctx.names.ref(c)}, "derived", op.updated_at);
    return;
  }
  const operations::Participation* p = ctx.participation_of(c);
  // p is null when the commander has no participation here, which only warns, while an explicit
  // "no" blocks. An empty answer or "maybe" yields nothing.
  if (!p) {
    push_finding(out, "commander:" + c + ":absent", "commander", "warning",
                 label("pfl.commander.notParticipating").with_arg("name", name),
                 "pfl.commander.notParticipating.hint", {ctx.names.ref(c)}, "derived", op.updated_at);
  } else if (p->rsvp == "no") {
    // The evidence is the member's own answer, so the time comes from the participation, not from
    // the operation.
    push_finding(out, "commander:" + c + ":declined", "commander", "blocker",
                 label("pfl.commander.declined").with_arg("name", name), "pfl.commander.declined.hint",
                 {ctx.names.ref(c)}, "reported", p->updated_at);
  }
}

namespace roster_checks_detail {

// Follows the same ladder as commander, with at most one finding per unit, but a missing leader
// only warns. Finding ids are built on the unit, so a member who leads two units gets a separate
// finding for each.
void leader(const Context& ctx, const operations::Unit& u, Findings& out) {
  const std::string& l = u.leader_id;
  if (l.empty()) {
    push_finding(out, "leaders:" + u.id, "leaders", "warning", label("pfl.leaders.none").with_arg("unit", u.name),
                 "pfl.leaders.none.hint", {unit_ref(u)}, "derived", u.updated_at);
    return;
  }
  const std::string name = ctx.names.name(l);
  auto unit_label = [&](std::string key) { return label(std::move(key)).with_arg("unit", u.name).with_arg("name", name); };
  if (ctx.member_disabled(l)) {
    push_finding(out, "leaders:" + u.id + ":disabled", "leaders", "blocker", unit_label("pfl.leaders.disabled"),
                 "pfl.leaders.none.hint", {unit_ref(u), ctx.names.ref(l)}, "derived", u.updated_at);
    return;
  }
  const operations::Participation* p = ctx.participation_of(l);
  if (!p) {
    push_finding(out, "leaders:" + u.id + ":absent", "leaders", "warning", unit_label("pfl.leaders.notParticipating"),
                 "pfl.leaders.notParticipating.hint", {unit_ref(u), ctx.names.ref(l)}, "derived", u.updated_at);
  } else if (p->rsvp == "no") {
    push_finding(out, "leaders:" + u.id + ":declined", "leaders", "blocker", unit_label("pfl.leaders.declined"),
                 "pfl.leaders.declined.hint", {unit_ref(u), ctx.names.ref(l)}, "reported", p->updated_at);
  } else if (!p->unit_id.empty() && p->unit_id != u.id) {
    // The participation can name a unit outside this operation's list. ctx.unit then returns null
    // and the raw unit id is shown in place of a name.
    const operations::Unit* other = ctx.unit(p->unit_id);
    push_finding(out, "leaders:" + u.id + ":elsewhere", "leaders", "suggestion",
                 unit_label("pfl.leaders.elsewhere").with_arg("other", other ? other->name : p->unit_id),
                 "pfl.leaders.elsewhere.hint", {unit_ref(u), ctx.names.ref(l)}, "derived", p->updated_at);
  }
}

void empty_unit(const Context& ctx, const operations::Unit& u, Findings& out) {
  if (!unit_members_not_declined(ctx.participations, u.id).empty()) return;
  push_finding(out, "roster:" + u.id + ":empty", "roster", "warning",
               label("pfl.roster.emptyUnit").with_arg("unit", u.name), "pfl.roster.emptyUnit.hint", {unit_ref(u)},
               "derived", u.updated_at);
}

}  // namespace roster_checks_detail

void units_and_roster(const Context& ctx, Findings& out) {
  const operations::Operation& op = ctx.operation;
  for (const operations::Unit* u : ctx.units) {
    roster_checks_detail::leader(ctx, *u, out);
    roster_checks_detail::empty_unit(ctx, *u, out);
  }

  const auto unassigned = unassigned_confirmed(ctx.participations);
  // Without units nobody could be assigned, so the suggestion appears only when there is a unit to
  // put people in.
  if (!unassigned.empty() && !ctx.units.empty()) {
    push_finding(out, "roster:" + op.id + ":unassigned", "roster", "suggestion",
                 label("pfl.roster.unassigned").with_arg("count", count_text(unassigned.size())),
                 "pfl.roster.unassigned.hint", participant_refs(ctx.names, unassigned), "derived", "");
  }

  std::size_t unanswered = 0;
  bool anyone = false;
  for (const operations::Participation* p : ctx.participations) {
    // An empty answer and "none" both count as unanswered. The answers "yes", "", "none" and "no"
    // give unanswered = 2 and anyone = true.
    if (p->rsvp.empty() || p->rsvp == "none") ++unanswered;
    if (p->rsvp == "yes" || p->rsvp == "maybe") anyone = true;
  }
  if (unanswered > 0) {
    push_finding(out, "roster:" + op.id + ":unanswered", "roster", "info",
                 label("pfl.roster.unanswered").with_arg("count", count_text(unanswered)), "", {operation_ref(op)},
                 "derived", "");
  }
  // An empty roster also lands here, since the loop leaves anyone false. A roster where no one has
  // replied gets both this blocker and the unanswered note.
  if (!anyone) {
    push_finding(out, "roster:" + op.id + ":nobody", "roster", "blocker", label("pfl.roster.nobody"),
                 "pfl.roster.nobody.hint", {operation_ref(op)}, "derived", "");
  }
}

// Works in three passes: vacant or badly held stations per asset, then holders with more than one
// seat, then members aboard an asset that is_retired picks out. The second pass depends on the
// seats collected by the first.
void stations(const Context& ctx, Findings& out) {
  // Seats per holder as (asset, station), in the order they were met.
  std::map<std::string, std::vector<const operations::EventAsset*>> seats;
  for (const operations::EventAsset* a : ctx.assets) {
    // A retired asset adds neither findings nor seats here, so a seat on it can't make its holder
    // look double booked.
    if (is_retired(*a)) continue;
    std::size_t open = 0;
    for (const operations::CrewStation& s : a->crew)
      if (s.account_id.empty()) ++open;
    if (open > 0) {
      push_finding(out, "stations:" + a->id + ":open", "stations", "warning",
                   label("pfl.stations.open")
                       .with_arg("asset", a->label)
                       .with_arg("open", count_text(open))
                       .with_arg("total", count_text(a->crew.size())),
                   "pfl.stations.open.hint", {event_asset_ref(*a)}, "derived", a->updated_at);
    }
    for (const operations::CrewStation& s : a->crew) {
      if (s.account_id.empty()) continue;
      // The seat is recorded before the availability test, so a holder who declined is still
      // checked for double booking. An asset is pushed once per station: two stations on the same
      // asset count as two seats.
      seats[s.account_id].push_back(a);
      const operations::Participation* p = ctx.participation_of(s.account_id);
      // Only a missing participation or a "no" is reported; "maybe" or no answer passes.
      if (p && p->rsvp != "no") continue;
      push_finding(out, "stations:" + a->id + ":" + s.station + ":holder", "stations", "blocker",
                   label("pfl.stations.holderUnavailable")
                       .with_arg("asset", a->label)
                       .with_arg("station", s.station)
                       .with_arg("name", ctx.names.name(s.account_id)),
                   "pfl.stations.holderUnavailable.hint", {event_asset_ref(*a), ctx.names.ref(s.account_id)},
                   "derived", a->updated_at);
    }
  }

  // std::map walks the holders in byte order of their account ids.
  for (const auto& [holder, held] : seats) {
    // A holder with seats on assets A, A and B gets one finding with count 3, its refs listing the
    // holder first, then A, A and B.
    if (held.size() < 2) continue;
    std::vector<PreflightRef> refs{ctx.names.ref(holder)};
    for (const operations::EventAsset* a : held) refs.push_back(event_asset_ref(*a));
    push_finding(out, "stations:" + holder + ":double", "stations", "blocker",
                 label("pfl.stations.double")
                     .with_arg("name", ctx.names.name(holder))
                     .with_arg("count", count_text(held.size())),
                 "pfl.stations.double.hint", std::move(refs), "derived", "");
  }

  for (const operations::Participation* p : ctx.participations) {
    if (p->current_asset_id.empty() || p->rsvp == "no") continue;
    for (const operations::EventAsset* a : ctx.assets) {
      if (a->id != p->current_asset_id) continue;
      if (is_retired(*a)) {
        push_finding(out, "stations:" + p->account_id + ":aboardUnavailable", "stations", "warning",
                     label("pfl.stations.aboardUnavailable")
                         .with_arg("name", ctx.names.name(p->account_id))
                         .with_arg("asset", a->label)
                         .with_arg("status", a->status),
                     "pfl.stations.aboardUnavailable.hint", {ctx.names.ref(p->account_id), event_asset_ref(*a)},
                     "reported", p->updated_at);
      }
      // The search ends at the first asset with this id, retired or not. An id that is not among
      // the operation's assets yields no finding.
      break;
    }
  }
}

}  // namespace preflight::checks
