/*
 * Scores the enabled members as candidates for a seat in an operation and returns a limited,
 * sorted list. match_candidates resolves the operation and seat, fills a Target with what all
 * candidates share, builds lookups over the snapshots, then hands each member to candidate_for.
 * The factor functions return a weight with an optional score, and total_of averages the scores
 * that are present. Exclusion is a separate flag, so an excluded member is still scored and sorted
 * with the rest. The lookups hold pointers and views into the context, which must stay unchanged
 * during the call.
 */
#include "preflight/match.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/text.hpp"
#include "common/time.hpp"
#include "preflight/seat.hpp"
#include "schedule/staffing.hpp"
#include "schedule/store.hpp"
#include "schedule/zones.hpp"

namespace preflight {

namespace match_detail {

using common::i128;
using operations::CrewStation;
using operations::EventAsset;
using operations::MemberProfile;
using operations::MemberQualification;
using operations::Operation;
using operations::Participation;
using schedule::AvailabilityRule;

// Far beyond any real date, yet far enough from the ends of i128 that adding a
// length or taking a difference can never overflow.
constexpr i128 kTimeLimitMs = i128{1} << 100;
constexpr i128 kRecentSpanMs = 2'592'000'000;  // 30 days
constexpr std::uint64_t kDefaultLimit = 8;
constexpr std::uint64_t kMinLimit = 3;
constexpr std::uint64_t kMaxLimit = 50;

i128 time_ms(std::string_view text) {
  return std::clamp(common::parse_time_ms(text), -kTimeLimitMs, kTimeLimitMs);
}

TrelmLabel label(std::string key) { return TrelmLabel::make(std::move(key)); }

struct Window {
  i128 start = 0;
  i128 end = 0;
};

// Windows are half-open: 18:00 to 20:00 and 20:00 to 22:00 touch but do not overlap.
bool overlaps(const Window& a, const Window& b) { return a.start < b.end && b.start < a.end; }

// What matching reads of one account, gathered in one pass over each snapshot
// list instead of one scan per candidate. Every list keeps snapshot order.
struct MemberLists {
  const Participation* here = nullptr;  // the first in the target operation
  const MemberProfile* profile = nullptr;
  std::vector<const Participation*> elsewhere;  // in other operations
  std::vector<const MemberQualification*> grants;
  std::vector<const AvailabilityRule*> rules;
  // The first crew entry of the account on each asset of the operation.
  std::vector<std::pair<const EventAsset*, const CrewStation*>> seats;
};

class Index {
 public:
  Index(const MatchContext& context, std::string_view operation_id) {
    for (const auto& m : context.members) {
      // Disabled members get no entry, so find returns null for their rows and the loops below
      // drop them. Rows of unknown accounts fall out the same way.
      if (!m.disabled) lists_.try_emplace(m.id);
    }
    for (const auto& p : context.ops.participations) {
      MemberLists* l = find(p.account_id);
      if (!l) continue;
      if (p.operation_id != operation_id) {
        l->elsewhere.push_back(&p);
      } else if (!l->here) {
        l->here = &p;
      }
    }
    for (const auto& pr : context.profiles) {
      if (MemberLists* l = find(pr.account_id); l && !l->profile) l->profile = &pr;
    }
    for (const auto& g : context.ops.member_qualifications) {
      if (MemberLists* l = find(g.account_id)) l->grants.push_back(&g);
    }
    for (const auto& r : context.schedule.availability) {
      if (MemberLists* l = find(r.account_id)) l->rules.push_back(&r);
    }
    for (const auto& a : context.ops.event_assets) {
      if (a.operation_id != operation_id) continue;
      for (const auto& c : a.crew) {
        MemberLists* l = find(c.account_id);
        if (!l) continue;
        // All crew of one asset are visited together, so comparing with the last entry is enough
        // to keep one seat per asset.
        if (l->seats.empty() || l->seats.back().first != &a) l->seats.emplace_back(&a, &c);
      }
    }
  }

  // Throws for an account without an entry, so ask only for members that are not disabled.
  const MemberLists& of(std::string_view account_id) const { return lists_.at(account_id); }

 private:
  MemberLists* find(std::string_view account_id) {
    const auto it = lists_.find(account_id);
    return it == lists_.end() ? nullptr : &it->second;
  }
  // Keys are views into the context's strings and the lists hold pointers to its rows, so the
  // index must not outlive it.
  std::unordered_map<std::string_view, MemberLists> lists_;
};

// The span of an operation: from its scheduled time for the length of the
// first occurrence linked to it, two hours when that gives none.
class Windows {
 public:
  explicit Windows(const schedule::ScheduleSnapshot& schedule) {
    for (const auto& o : schedule.occurrences) {
      if (!o.operation_id.empty()) first_occurrence_.emplace(o.operation_id, &o);
    }
  }
  Window of(const Operation& op) const {
    Window w;
    w.start = time_ms(op.scheduled_at);
    i128 length = schedule::kDefaultLengthMs;
    if (const auto it = first_occurrence_.find(op.id); it != first_occurrence_.end()) {
      // Only the length comes from the occurrence, never its start. An occurrence from 19:00 to
      // 22:00 linked to an operation scheduled for 20:00 gives a window from 20:00 to 23:00. A
      // zero or negative length keeps the default.
      const i128 d = time_ms(it->second->ends_at) - time_ms(it->second->scheduled_at);
      if (d > 0) length = d;
    }
    w.end = w.start + length;
    return w;
  }

 private:
  std::unordered_map<std::string_view, const schedule::Occurrence*> first_occurrence_;
};

// Everything about the target that is the same for every candidate.
struct Target {
  const Operation* op = nullptr;
  bool station_mode = false;
  // Empty when the seat belongs to no unit. In station mode it is the asset's unit.
  std::string seat_unit;
  std::vector<std::string> required;
  std::unordered_map<std::string_view, std::string_view> qualification_names;
  bool scheduled = false;
  Window window;
  std::optional<schedule::Instant> start_instant;  // for the weekly windows
  i128 now = 0;
  // The other live, scheduled operations that overlap the target, by id, each
  // with its positions in the snapshot.
  std::unordered_map<std::string_view, std::vector<std::size_t>> overlapping;
  // Each operation's first position in the snapshot.
  std::unordered_map<std::string_view, const Operation*> operations_by_id;
};

// A factor with no score is left out of total_of altogether, so an operation without requirements
// neither helps nor harms a candidate. Otherwise the score is the share held: 2 of 3 gives about
// 0.667.
MatchFactor qualification_factor(const Target& t, const MemberLists& l, const MatchPolicy& policy) {
  MatchFactor f{"qualification", policy.weight("qualification"), std::nullopt, {}, {}};
  const std::size_t n = t.required.size();
  if (n == 0) {
    f.label = label("mat.factor.qual.none");
    return f;
  }
  std::size_t held = 0;
  for (const auto& q : t.required) {
    const bool has = std::any_of(l.grants.begin(), l.grants.end(), [&](const MemberQualification* g) {
      // An empty expiry never lapses; a grant that expires exactly at now no longer counts.
      return g->qualification_id == q && (g->expires_at.empty() || time_ms(g->expires_at) > t.now);
    });
    if (!has) continue;
    ++held;
    const auto name = t.qualification_names.find(q);
    f.evidence.push_back(
        PreflightRef::make("qualification", q, std::string(name == t.qualification_names.end() ? q : name->second)));
  }
  f.score = static_cast<double>(held) / static_cast<double>(n);
  const char* key = held == n   ? "mat.factor.qual.all"
                    : held == 0 ? "mat.factor.qual.none_held"
                                : "mat.factor.qual.some";
  f.label = label(key).with_arg("held", std::to_string(held)).with_arg("required", std::to_string(n));
  return f;
}

// Tests only the start of the operation, converted to the rule's own time zone. The end minute is
// exclusive: with 1080 to 1200, a start at 18:00 matches and one at 20:00 does not. A missing
// start instant or an unknown zone counts as no match.
bool window_matches(const Target& t, const AvailabilityRule& rule) {
  if (!t.start_instant) return false;
  const schedule::Zone* zone = schedule::zone_by_name(rule.tz);
  if (!zone) return false;
  const auto local = schedule::local_weekday_minute(*zone, t.start_instant->seconds, t.start_instant->nanos);
  return local.weekday == rule.weekday && rule.start_minute <= local.minute && local.minute < rule.end_minute;
}

// Sets `excluded` when an absence covers the operation.
MatchFactor availability_factor(const Target& t, const MemberLists& l, const MatchPolicy& policy, bool& excluded) {
  // Absences are tried before weekly windows, since one covering the operation settles the matter:
  // score 0, excluded, and the windows are not looked at. Without an absence, a member with no
  // window rules stays unscored rather than getting 0.
  MatchFactor f{"availability", policy.weight("availability"), std::nullopt, {}, {}};
  if (!t.scheduled) {
    f.label = label("mat.factor.avail.unscheduled");
    return f;
  }
  for (const auto* r : l.rules) {
    if (r->kind != "absence") continue;
    if (time_ms(r->starts_at) < t.window.end && time_ms(r->ends_at) > t.window.start) {
      f.score = 0.0;
      f.label = label(r->note.empty() ? "mat.factor.avail.absent" : "mat.factor.avail.absentNote")
                    .with_arg("note", r->note);
      f.evidence.push_back(PreflightRef::make("availability", r->id, r->note));
      excluded = true;
      return f;
    }
  }
  const auto windows = window_rules(l.rules);
  if (windows.empty()) {
    f.label = label("mat.factor.avail.unknown");
    return f;
  }
  const bool inside = std::any_of(windows.begin(), windows.end(),
                                  [&](const AvailabilityRule* r) { return window_matches(t, *r); });
  f.score = inside ? 1.0 : 0.0;
  f.label = label(inside ? "mat.factor.avail.inWindow" : "mat.factor.avail.outside");
  // Evidence lists all the windows, matching or not, so an "outside" result shows what the start
  // was compared with.
  for (const auto* r : windows) f.evidence.push_back(PreflightRef::make("availability", r->id, ""));
  return f;
}

MatchFactor conflict_factor(const Target& t, const operations::OpsSnapshot& ops, const MemberLists& l,
                            const MatchPolicy& policy) {
  MatchFactor f{"conflict", policy.weight("conflict"), std::nullopt, {}, {}};
  if (!t.scheduled) {
    f.label = label("mat.factor.avail.unscheduled");
    return f;
  }
  // Collects positions rather than ids, as one id can stand at several positions in the snapshot.
  // Sorting restores snapshot order, and unique drops an operation reached through two
  // participations.
  std::vector<std::size_t> positions;
  for (const auto* p : l.elsewhere) {
    if (p->rsvp == "no") continue;
    const auto it = t.overlapping.find(p->operation_id);
    if (it != t.overlapping.end()) positions.insert(positions.end(), it->second.begin(), it->second.end());
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  for (const auto i : positions) {
    f.evidence.push_back(PreflightRef::make("conflict", ops.operations[i].id, ops.operations[i].name));
  }
  if (f.evidence.empty()) {
    f.score = 1.0;
    f.label = label("mat.factor.conflict.none");
  } else {
    f.score = 0.0;
    f.label = label("mat.factor.conflict.overlap").with_arg("other", f.evidence.front().label);
  }
  return f;
}

// Sets `excluded` on an answer "no".
MatchFactor rsvp_factor(const MemberLists& l, std::string_view account_id, const std::string& callsign,
                        const MatchPolicy& policy, bool& excluded) {
  // The scale is "yes" 1.0, "maybe" 0.5, unanswered 0.25 and not joined 0.0. A "no" also scores
  // 0.0, but differs from not joined by excluding the candidate.
  MatchFactor f{"rsvp", policy.weight("rsvp"), std::nullopt, {}, {}};
  double score = 0.0;
  const char* key = "mat.factor.rsvp.notJoined";
  if (l.here) {
    const std::string& rsvp = l.here->rsvp;
    if (rsvp == "yes") {
      score = 1.0;
      key = "mat.factor.rsvp.yes";
    } else if (rsvp == "maybe") {
      score = 0.5;
      key = "mat.factor.rsvp.maybe";
    } else if (rsvp == "no") {
      key = "mat.factor.rsvp.no";
      excluded = true;
    } else {
      score = 0.25;
      key = "mat.factor.rsvp.unanswered";
    }
  }
  f.score = score;
  f.label = label(key);
  f.evidence.push_back(PreflightRef::make("participant", std::string(account_id), callsign));
  return f;
}

MatchFactor preference_factor(const MemberLists& l, const MatchParams& params, bool station_mode,
                              const MatchPolicy& policy) {
  MatchFactor f{"preference", policy.weight("preference"), std::nullopt, {}, {}};
  // A missing profile and a blank preferred role are treated alike: the factor stays unscored.
  const std::string_view pref = l.profile ? common::trim_ws(l.profile->preferred_role) : std::string_view{};
  if (pref.empty()) {
    f.label = label("mat.factor.pref.unknown");
    return f;
  }
  const std::string& target = station_mode ? params.station : params.role;
  bool match = false;
  if (target.empty()) {
    f.score = 0.5;
  } else {
    const std::string p = unicode_lower(pref);
    const std::string g = unicode_lower(target);
    // Containment is tested both ways without regard to case, so "Pilot" matches "lead pilot" and
    // the reverse. A miss still scores 0.25, while an empty target scores 0.5 for anyone with a
    // preference.
    match = p.find(g) != std::string::npos || g.find(p) != std::string::npos;
    f.score = match ? 1.0 : 0.25;
  }
  f.label = label(match ? "mat.factor.pref.match" : "mat.factor.pref.other").with_arg("preferred", std::string(pref));
  return f;
}

// Load is counted per participation with a unit in another operation; one without a unit is
// ignored. The actual start is used when recorded, the scheduled time otherwise.
std::uint64_t recent_load(const Target& t, const MemberLists& l) {
  std::uint64_t load = 0;
  for (const auto* p : l.elsewhere) {
    if (p->unit_id.empty()) continue;
    const auto it = t.operations_by_id.find(p->operation_id);
    if (it == t.operations_by_id.end()) continue;
    const Operation& op = *it->second;
    const std::string& when = op.started_at.empty() ? op.scheduled_at : op.started_at;
    if (when.empty()) continue;
    // The age must lie from 0 up to but not including 30 days, so operations still to come are not
    // counted as load.
    const i128 age = t.now - time_ms(when);
    if (age >= 0 && age < kRecentSpanMs) ++load;
  }
  return load;
}

MatchFactor fairness_factor(std::uint64_t load, const MatchPolicy& policy) {
  MatchFactor f{"fairness", 0.0, std::nullopt, {}, {}};
  if (!policy.fairness_enabled) {
    f.label = label("mat.factor.fair.off");
    return f;
  }
  f.weight = policy.weight("fairness");
  // Falls as load grows: 0 gives 1.0, 1 gives 0.5, 3 gives 0.25. Adding 1 also avoids dividing by
  // zero.
  f.score = 1.0 / (static_cast<double>(load) + 1.0);
  f.label = label("mat.factor.fair.load").with_arg("count", std::to_string(load)).with_arg("days", "30");
  return f;
}

// Weighted mean over the factors that have a score, rounded to three decimals. Scores of 1.0 at
// weight 3 and 0.5 at weight 1 give 3.5 / 4 = 0.875. An unscored factor adds to neither sum, and
// without a positive weight sum the total is 0 instead of a division by zero.
double total_of(const std::vector<MatchFactor>& factors) {
  double weighted = 0.0;
  double weights = 0.0;
  for (const auto& f : factors) {
    if (!f.score) continue;
    weighted += *f.score * f.weight;
    weights += f.weight;
  }
  if (!(weights > 0.0)) return 0.0;
  return std::round(weighted / weights * 1000.0) / 1000.0;
}

MatchCandidate candidate_for(const MemberSummary& member, const MemberLists& l, const Target& t,
                             const MatchContext& context, const MatchParams& params, const MatchPolicy& policy) {
  MatchCandidate c;
  c.account_id = member.id;
  // Prefers the callsign used in this operation, then the profile's, then the username. It has to
  // be settled before the factors, because rsvp_factor puts it in its evidence.
  if (l.here && !l.here->callsign.empty()) {
    c.callsign = l.here->callsign;
  } else if (l.profile && !l.profile->callsign.empty()) {
    c.callsign = l.profile->callsign;
  } else {
    c.callsign = member.username;
  }
  if (l.here) {
    c.current_unit_id = l.here->unit_id;
    c.current_role = l.here->role;
  }

  c.factors.push_back(qualification_factor(t, l, policy));
  c.factors.push_back(availability_factor(t, l, policy, c.excluded));
  c.factors.push_back(conflict_factor(t, context.ops, l, policy));
  c.factors.push_back(rsvp_factor(l, member.id, c.callsign, policy, c.excluded));
  c.factors.push_back(preference_factor(l, params, t.station_mode, policy));
  c.recent_load = recent_load(t, l);
  c.factors.push_back(fairness_factor(c.recent_load, policy));

  for (const auto& [asset, crew] : l.seats) {
    std::string text = asset->label + " \u00B7 " + crew->station;
    // In station mode a seat on another asset adds a further "conflict" factor with score 0, which
    // counts against the total, and excludes the member. A seat on the target asset itself does
    // neither.
    if (t.station_mode && asset->id != params.event_asset_id) {
      MatchFactor f{"conflict", policy.weight("conflict"), 0.0,
                    label("mat.factor.conflict.otherStation").with_arg("station", text),
                    {PreflightRef::make("eventAsset", asset->id, asset->label)}};
      c.factors.push_back(std::move(f));
      c.excluded = true;
    }
    // Each seat overwrites the one before, so the last in snapshot order is shown. text is moved
    // from here and must not be read afterwards.
    c.current_station = std::move(text);
  }

  c.total = total_of(c.factors);
  return c;
}

}  // namespace match_detail

std::expected<MatchResult, operations::OpsError> match_candidates(const MatchContext& context,
                                                                  const MatchParams& params,
                                                                  const MatchPolicy& policy) {
  using namespace match_detail;
  const auto& ops = context.ops;

  Target t;
  for (const auto& op : ops.operations) {
    t.operations_by_id.try_emplace(op.id, &op);
  }
  const auto found = t.operations_by_id.find(params.operation_id);
  if (found == t.operations_by_id.end()) return std::unexpected(operations::OpsError::not_found());
  t.op = found->second;
  const Operation& op = *t.op;
  t.now = time_ms(context.now);

  // Naming an asset selects station mode, where the unit is taken from the asset and
  // params.unit_id is not read.
  t.station_mode = !params.event_asset_id.empty();
  if (t.station_mode) {
    const auto asset = std::find_if(ops.event_assets.begin(), ops.event_assets.end(), [&](const EventAsset& a) {
      return a.id == params.event_asset_id && a.operation_id == op.id;
    });
    if (asset == ops.event_assets.end()) return std::unexpected(operations::OpsError::not_found());
    t.seat_unit = asset->unit_id;
  } else {
    t.seat_unit = params.unit_id;
  }
  if (!t.seat_unit.empty()) {
    // A unit of another operation is refused just like an unknown one. An empty unit skips this
    // lookup.
    const bool known = std::any_of(ops.units.begin(), ops.units.end(), [&](const operations::Unit& u) {
      return u.id == t.seat_unit && u.operation_id == op.id;
    });
    if (!known) return std::unexpected(operations::OpsError::not_found());
  }

  t.required = required_qualifications(context.requirements,
                                       Seat{op.id, t.seat_unit, params.role, t.station_mode, params.station});
  for (const auto& q : ops.qualifications) t.qualification_names.try_emplace(q.id, q.name);

  const Windows windows(context.schedule);
  t.scheduled = !op.scheduled_at.empty();
  if (t.scheduled) {
    t.window = windows.of(op);
    t.start_instant = schedule::parse_instant(op.scheduled_at);
    for (std::size_t i = 0; i < ops.operations.size(); ++i) {
      const Operation& other = ops.operations[i];
      // Passes over the target itself, including repeats of its id, operations that are over and
      // those without a scheduled time.
      if (other.id == op.id || operations::operation_over(other.status) || other.scheduled_at.empty()) continue;
      if (overlaps(windows.of(other), t.window)) t.overlapping[other.id].push_back(i);
    }
  }

  const Index index(context, op.id);
  std::vector<MatchCandidate> candidates;
  for (const auto& member : context.members) {
    if (member.disabled) continue;
    candidates.push_back(candidate_for(member, index.of(member.id), t, context, params, policy));
  }

  // Sorting has to come before the cut, so that the limit drops the tail of the order. considered
  // keeps the count from before the cut.
  sort_candidates(candidates);
  MatchResult result;
  result.considered = candidates.size();
  // A limit of 0 means the default of 8. Other values are pulled into 3 to 50, so 1 becomes 3 and
  // 200 becomes 50.
  const std::uint64_t limit = params.limit == 0 ? kDefaultLimit : std::clamp(params.limit, kMinLimit, kMaxLimit);
  if (candidates.size() > limit) candidates.resize(static_cast<std::size_t>(limit));

  result.operation_id = op.id;
  result.unit_id = t.seat_unit;
  result.role = params.role;
  result.event_asset_id = params.event_asset_id;
  result.station = params.station;
  result.candidates = std::move(candidates);
  result.policy = policy;
  // required is moved out only here, because qualification_factor reads it for each candidate.
  result.required_qualifications = std::move(t.required);
  result.computed_at = context.now;
  return result;
}

}  // namespace preflight
