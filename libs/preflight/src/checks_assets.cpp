// Who holds what the operation requires, which committed assets are out of
// service or booked twice, and what the operation's time clashes with.

#include <string>
#include <utility>
#include <vector>

#include "checks.hpp"

namespace preflight::checks {

namespace qual_checks_detail {

// Turns the operation's requirements, assets and schedule conflicts into findings appended to the
// caller's list. qualifications resolves each requirement to a known qualification, then hands it
// by scope to leaders, members or crew_stations, which all judge a holder through grant_of. assets
// stores the conflict list in the shared Context and reports the bookings of kind "asset";
// availability reads that same list for the other kinds, so it has to run after assets. Finding
// ids are built from record ids and fixed suffixes, and overrides are recorded against those ids,
// so a changed id loses its override.
constexpr common::i128 kExpiringWithinMs = 1'209'600'000;  // 14 days

// Three outcomes matter to callers: valid, expired (not valid, expiry set) and never granted (not
// valid, expiry empty). An invalid grant has a non-empty expiry, so callers test expiry.empty() to
// choose between the "Missing" and "Expired" texts.
struct Grant {
  bool valid = false;
  bool expiring = false;
  std::string expiry;  // the grant's expiresAt; empty without a grant
};

// Looks the account up in the index Context built, then lets the first grant of the qualification
// in snapshot order decide; later grants of the same qualification are not consulted.
Grant grant_of(const Context& ctx, std::string_view account_id, std::string_view qualification_id) {
  const auto held = ctx.grants_by_account.find(account_id);
  if (held == ctx.grants_by_account.end()) return {};
  for (const operations::MemberQualification* grant : held->second) {
    const operations::MemberQualification& q = *grant;
    if (q.qualification_id != qualification_id) continue;
    Grant g;
    g.expiry = q.expires_at;
    // An empty expiry means the grant does not run out, so it is valid and never counts as
    // expiring.
    if (q.expires_at.empty()) {
      g.valid = true;
    } else {
      // An unreadable expiry comes back as 0, which puts it in the past and makes the grant
      // expired.
      const common::i128 expires = time_ms(q.expires_at);
      // A grant that expires exactly now is no longer valid.
      g.valid = ctx.now_ms < expires;
      // Strictly less than the limit: with 13 days left the grant is expiring, with exactly 14
      // days left it is not. The subtraction cannot overflow because time_ms bounds its results.
      g.expiring = g.valid && expires - ctx.now_ms < kExpiringWithinMs;
    }
    return g;
  }
  return {};
}

// Touches ASCII letters alone and ignores the locale; bytes of multi-byte UTF-8 characters pass
// through unchanged.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_station(std::string_view a, std::string_view b) {
  // Equal lengths are needed before the loop, which indexes both texts with one counter.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// One requirement with its references prepared once for the scope checks. It holds r by reference,
// so it must not outlive the input's requirement list.
struct Requirement {
  const PreflightRequirement& r;
  PreflightRef qualification;  // {"qualification", id, name}
  PreflightRef requirement;    // {"requirement", id, ""}
  const std::string& name() const { return qualification.label; }
};

// Checks the leader of each unit the requirement reaches. A leader gets either the blocker or the
// expiry warning, not both, and min_count plays no part.
void leaders(const Context& ctx, const Requirement& q, Findings& out) {
  for (const operations::Unit* u : units_for_requirement(ctx.units, q.r)) {
    const std::string& l = u->leader_id;
    // Without a leader there is no account to look up.
    if (l.empty()) continue;
    const Grant g = grant_of(ctx, l, q.r.qualification_id);
    if (!g.valid) {
      // Missing and expired share one id and differ only in the label, so a finding keeps its
      // identity when a grant changes from one state to the other.
      push_finding(out, "qualifications:" + q.r.id + ":" + u->id + ":leader", "qualifications", "blocker",
                   label(g.expiry.empty() ? "pfl.qual.leaderMissing" : "pfl.qual.leaderExpired")
                       .with_arg("unit", u->name)
                       .with_arg("name", ctx.names.name(l))
                       .with_arg("qualification", q.name())
                       .with_arg("expiredAt", g.expiry),
                   "pfl.qual.leaderMissing.hint", {unit_ref(*u), ctx.names.ref(l), q.qualification, q.requirement},
                   "derived", g.expiry);
    } else if (g.expiring) {
      push_finding(out, "qualifications:" + q.r.id + ":" + u->id + ":leaderExpiring", "qualifications", "warning",
                   label("pfl.qual.expiringSoon")
                       .with_arg("name", ctx.names.name(l))
                       .with_arg("qualification", q.name())
                       .with_arg("expiresAt", g.expiry),
                   "pfl.qual.expiringSoon.hint", {ctx.names.ref(l), q.qualification}, "derived", g.expiry);
    }
  }
}

// Counts valid holders among the unit's members who have not declined, and compares them with the
// number needed. For five members of whom three hold the qualification: min_count 0 needs all five
// and gives a warning, min_count 4 gives a blocker, and min_count 3 gives no shortage at all.
void members(const Context& ctx, const Requirement& q, Findings& out) {
  for (const operations::Unit* u : units_for_requirement(ctx.units, q.r)) {
    const auto unit_members = unit_members_not_declined(ctx.participations, u->id);
    // A unit with nobody left to ask is skipped, even when min_count is above zero.
    if (unit_members.empty()) continue;
    std::size_t held = 0;
    std::vector<std::string> lacking;
    std::vector<std::pair<std::string, std::string>> expiring;  // account, expiry
    for (const operations::Participation* m : unit_members) {
      const Grant g = grant_of(ctx, m->account_id, q.r.qualification_id);
      if (g.valid) {
        ++held;
        // An expiring grant is still valid, so its holder counts as held and is also listed for a
        // separate warning.
        if (g.expiring) expiring.emplace_back(m->account_id, g.expiry);
      } else {
        lacking.push_back(m->account_id);
      }
    }
    // Zero or a negative min_count means every member counted here. Testing the sign before the
    // cast keeps a negative number from becoming a huge unsigned one.
    const std::size_t need = q.r.min_count > 0 ? static_cast<std::size_t>(q.r.min_count) : unit_members.size();
    if (held < need) {
      // A shortage blocks when an explicit minimum is missed or when nobody holds the
      // qualification; a partly covered unit without a minimum only gets a warning.
      push_finding(out, "qualifications:" + q.r.id + ":" + u->id + ":members", "qualifications",
                   held == 0 || q.r.min_count > 0 ? "blocker" : "warning",
                   label("pfl.qual.membersShort")
                       .with_arg("unit", u->name)
                       .with_arg("qualification", q.name())
                       .with_arg("held", count_text(held))
                       .with_arg("need", count_text(need))
                       .with_arg("lacking", count_text(lacking.size())),
                   "pfl.qual.membersShort.hint", finding_refs(ctx.names, unit_ref(*u), q.qualification, lacking),
                   "derived", u->updated_at);
    }
    // Runs whether or not the unit is short. The account id in the finding id keeps several
    // expiring members of one unit apart.
    for (const auto& [account, expiry] : expiring) {
      push_finding(out, "qualifications:" + q.r.id + ":" + u->id + ":expiring:" + account, "qualifications",
                   "warning",
                   label("pfl.qual.expiringSoon")
                       .with_arg("name", ctx.names.name(account))
                       .with_arg("qualification", q.name())
                       .with_arg("expiresAt", expiry),
                   "pfl.qual.expiringSoon.hint", {ctx.names.ref(account), q.qualification}, "derived", expiry);
    }
  }
}

// Checks the holders of crew stations on assets still in service. A valid grant ends the matter
// here, even one that is about to expire.
void crew_stations(const Context& ctx, const Requirement& q, Findings& out) {
  for (const operations::EventAsset* e : ctx.assets) {
    if (is_retired(*e)) continue;
    // A requirement without a unit reaches assets of every unit, including those with no unit.
    if (!q.r.unit_id.empty() && e->unit_id != q.r.unit_id) continue;
    for (const operations::CrewStation& s : e->crew) {
      const std::string& h = s.account_id;
      if (h.empty()) continue;
      // An empty station on the requirement matches each station of the asset.
      if (!q.r.station.empty() && !same_station(s.station, q.r.station)) continue;
      const Grant g = grant_of(ctx, h, q.r.qualification_id);
      if (g.valid) continue;
      push_finding(out, "qualifications:" + q.r.id + ":" + e->id + ":" + s.station, "qualifications", "blocker",
                   label(g.expiry.empty() ? "pfl.qual.stationMissing" : "pfl.qual.stationExpired")
                       .with_arg("asset", e->label)
                       .with_arg("station", s.station)
                       .with_arg("name", ctx.names.name(h))
                       .with_arg("qualification", q.name())
                       .with_arg("expiredAt", g.expiry),
                   "pfl.qual.stationMissing.hint",
                   {event_asset_ref(*e), ctx.names.ref(h), q.qualification, q.requirement}, "derived", g.expiry);
    }
  }
}

}  // namespace qual_checks_detail

void qualifications(const Context& ctx, Findings& out) {
  const operations::Operation& op = ctx.operation;
  // With no requirements the result is a single suggestion, and the grant index, which is filled
  // only when there are requirements, is not needed.
  if (ctx.requirements.empty()) {
    push_finding(out, "qualifications:" + op.id + ":none", "qualifications", "suggestion",
                 label("pfl.qual.noRequirements"), "pfl.qual.noRequirements.hint", {operation_ref(op)}, "unknown",
                 "");
    return;
  }
  for (const PreflightRequirement* r : ctx.requirements) {
    const operations::Qualification* qual = nullptr;
    for (const operations::Qualification& q : ctx.input.ops.qualifications) {
      if (q.id == r->qualification_id) {
        qual = &q;
        break;
      }
    }
    // Built before the lookup result is tested because both outcomes use it; each path moves it
    // exactly once.
    PreflightRef requirement = PreflightRef::make("requirement", r->id, "");
    if (!qual) {
      push_finding(out, "qualifications:" + r->id + ":unknown", "qualifications", "warning",
                   label("pfl.qual.unknownRequirement").with_arg("id", r->qualification_id),
                   "pfl.qual.unknownRequirement.hint", {std::move(requirement)}, "unknown", r->updated_at);
      // Needed because the code below reads qual->name, and qual is null here.
      continue;
    }
    const qual_checks_detail::Requirement q{*r, PreflightRef::make("qualification", r->qualification_id, qual->name),
                                     std::move(requirement)};
    // Any scope other than "leader" or "member" is treated as a crew station requirement.
    if (r->scope == "leader") {
      qual_checks_detail::leaders(ctx, q, out);
    } else if (r->scope == "member") {
      qual_checks_detail::members(ctx, q, out);
    } else {
      qual_checks_detail::crew_stations(ctx, q, out);
    }
  }
}

// Takes a mutable Context, unlike the other checks, because it fills ctx.conflicts.
void assets(Context& ctx, Findings& out) {
  const operations::Operation& op = ctx.operation;
  // Replaces the whole list before anything reads it, and keeps conflicts of all kinds for
  // availability.
  ctx.conflicts = schedule::conflicts_for(ctx.input.schedule, ctx.input.ops, op.id);

  for (const operations::EventAsset* e : ctx.assets) {
    if (!is_retired(*e)) continue;
    bool aboard = false;
    for (const operations::Participation* p : ctx.participations)
      if (p->current_asset_id == e->id) aboard = true;
    // A retired asset matters only while something depends on it: a unit it is assigned to, or a
    // participant who is aboard.
    if (e->unit_id.empty() && !aboard) continue;
    // May find nothing when the unit is not part of this operation; the label then shows the
    // stored unit id instead of a name.
    const operations::Unit* unit = ctx.unit(e->unit_id);
    push_finding(out, "assets:" + e->id + ":unavailable", "assets", "warning",
                 label("pfl.assets.unavailable")
                     .with_arg("asset", e->label)
                     .with_arg("status", e->status)
                     .with_arg("unit", unit ? unit->name : e->unit_id),
                 "pfl.assets.unavailable.hint", {event_asset_ref(*e)}, "reported", e->updated_at);
  }

  for (const schedule::ScheduleConflict& c : ctx.conflicts) {
    if (c.kind != "asset") continue;
    push_finding(out, "assets:" + c.other_id + ":" + c.asset_label + ":double", "assets", "warning",
                 label("pfl.assets.doubleBooked").with_arg("asset", c.asset_label).with_arg("other", c.other_name),
                 "pfl.assets.doubleBooked.hint", {PreflightRef::make("conflict", c.other_id, c.other_name)},
                 "derived", c.starts_at);
  }

  // An operation without units gets no suggestion to add assets.
  if (ctx.assets.empty() && !ctx.units.empty()) {
    push_finding(out, "assets:" + op.id + ":none", "assets", "suggestion", label("pfl.assets.none"),
                 "pfl.assets.none.hint", {operation_ref(op)}, "derived", "");
  }
}

void availability(const Context& ctx, Findings& out) {
  const operations::Operation& op = ctx.operation;
  if (!op.scheduled_at.empty()) {
    // Only a published operation can be overdue. An unreadable start time reads as 0 and so counts
    // as past.
    if (op.status == "published" && time_ms(op.scheduled_at) < ctx.now_ms) {
      push_finding(out, "availability:" + op.id + ":overdue", "availability", "warning",
                   label("pfl.avail.overdue").with_arg("at", op.scheduled_at), "pfl.avail.overdue.hint",
                   {operation_ref(op)}, "derived", op.scheduled_at);
    }
  } else if (op.status != "archived" && op.status != "aborted" && op.status != "cancelled" &&
             op.status != "completed" && op.started_at.empty()) {
    push_finding(out, "availability:" + op.id + ":unscheduled", "availability", "info",
                 label("pfl.avail.unscheduled"), "pfl.avail.unscheduled.hint", {operation_ref(op)}, "unknown", "");
  }

  // Conflicts of kind "asset" match no branch, since the assets check has already reported them;
  // an unknown kind is passed over too.
  for (const schedule::ScheduleConflict& c : ctx.conflicts) {
    // Moved by the organization and personal branches; the other two build a reference of their
    // own kind instead.
    PreflightRef conflict = PreflightRef::make("conflict", c.other_id, c.other_name);
    if (c.kind == "organization") {
      push_finding(out, "availability:" + c.other_id + ":orgOverlap", "availability", "info",
                   label("pfl.avail.orgOverlap").with_arg("other", c.other_name), "", {std::move(conflict)},
                   "derived", c.starts_at);
    } else if (c.kind == "blackout") {
      push_finding(out, "availability:" + c.other_id + ":blackout", "availability", "warning",
                   label("pfl.avail.blackout").with_arg("name", c.other_name), "pfl.avail.blackout.hint",
                   {PreflightRef::make("blackout", c.other_id, c.other_name)}, "derived", c.starts_at);
    } else if (c.kind == "personal") {
      push_finding(out, "availability:" + c.account_id + ":" + c.other_id + ":personal", "availability", "warning",
                   label("pfl.avail.personalConflict")
                       .with_arg("name", ctx.names.name(c.account_id))
                       .with_arg("other", c.other_name),
                   "pfl.avail.personalConflict.hint", {ctx.names.ref(c.account_id), std::move(conflict)}, "derived",
                   c.starts_at);
    } else if (c.kind == "availability") {
      // Can be null when the account has no participation here, in which case the finding stays a
      // suggestion. Someone who answered "yes" and is absent raises it to a warning.
      const operations::Participation* p = ctx.participation_of(c.account_id);
      // For this kind other_name carries the note of the absence, so an empty one selects the
      // label without a note.
      push_finding(out, "availability:" + c.account_id + ":" + c.other_id + ":absence", "availability",
                   p && p->rsvp == "yes" ? "warning" : "suggestion",
                   label(c.other_name.empty() ? "pfl.avail.absence" : "pfl.avail.absenceNote")
                       .with_arg("name", ctx.names.name(c.account_id))
                       .with_arg("note", c.other_name),
                   "pfl.avail.absence.hint",
                   {ctx.names.ref(c.account_id), PreflightRef::make("availability", c.other_id, c.other_name)},
                   "reported", c.starts_at);
    }
  }
}

}  // namespace preflight::checks
