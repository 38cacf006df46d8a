/*
 * Works out from a schedule snapshot and an operations snapshot what an operation clashes with and
 * how well it is staffed. An Index first groups the rows by operation; conflicts() then compares
 * the operation's period with other operations, blackouts and absences, while staffing_report()
 * adds the counts of answers, the series' limits and the members' availability at the start. The
 * risk rating is derived from those counts once they are complete. Only read_staffing_report()
 * touches the store, to fetch the snapshot the rest works on.
 */
#include "schedule/staffing.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "common/time.hpp"
#include "operations/ops_op.hpp"
#include "schedule/store.hpp"
#include "schedule/zones.hpp"

namespace schedule {

namespace staffing_detail {

using common::i128;

// Far beyond any real date, yet far enough from the ends of i128 that adding
// lengths and taking differences can never overflow.
constexpr i128 kTimeLimitMs = i128{1} << 100;

// The clamp bounds both ends of a period, so the difference of two times is at most 2^101 and
// stays well inside i128.
i128 time_ms(std::string_view text) {
  return std::clamp(common::parse_time_ms(text), -kTimeLimitMs, kTimeLimitMs);
}

// 2 for "yes", 1 for "maybe", 0 for any other answer; "no" takes part in no
// conflict and never reaches here.
int strength(std::string_view rsvp) {
  if (rsvp == "yes") return 2;
  if (rsvp == "maybe") return 1;
  return 0;
}

// Indexed by the result of strength(), so the order must match its 0, 1 and 2; commitment() does
// no bounds check.
constexpr std::array<std::string_view, 3> kCommitment{"reserved", "tentative", "confirmed"};

std::string commitment(int level) { return std::string(kCommitment[static_cast<std::size_t>(level)]); }

// The operations and schedule rows of each operation, built once per call so
// that the walk over other operations does not rescan the snapshots. Every list
// keeps snapshot order.
struct Index {
  // Keys and pointers refer into the two snapshots, which must outlive the index and stay
  // unchanged while it is used.
  std::unordered_map<std::string_view, std::vector<const operations::Participation*>> participations;
  std::unordered_map<std::string_view, std::vector<const operations::EventAsset*>> assets;
  std::unordered_map<std::string_view, const Occurrence*> first_occurrence;

  Index(const ScheduleSnapshot& schedule, const operations::OpsSnapshot& ops) {
    for (const auto& p : ops.participations) participations[p.operation_id].push_back(&p);
    for (const auto& a : ops.event_assets) assets[a.operation_id].push_back(&a);
    for (const auto& o : schedule.occurrences) {
      // emplace keeps the first occurrence of an operation and ignores later ones. Occurrences
      // without an operation are skipped, as they would all fall under the empty id.
      if (!o.operation_id.empty()) first_occurrence.emplace(o.operation_id, &o);
    }
  }

  template <class T>
  static const std::vector<const T*>& of(const std::unordered_map<std::string_view, std::vector<const T*>>& map,
                                         std::string_view id) {
    static const std::vector<const T*> none;
    const auto it = map.find(id);
    return it == map.end() ? none : it->second;
  }
  const std::vector<const operations::Participation*>& participations_of(std::string_view id) const {
    return of(participations, id);
  }
  const std::vector<const operations::EventAsset*>& assets_of(std::string_view id) const { return of(assets, id); }
  const Occurrence* occurrence_of(std::string_view id) const {
    const auto it = first_occurrence.find(id);
    return it == first_occurrence.end() ? nullptr : it->second;
  }
};

const operations::Operation* find_operation(const operations::OpsSnapshot& ops, std::string_view id) {
  for (const auto& op : ops.operations) {
    if (op.id == id) return &op;
  }
  return nullptr;
}

// The end of a period that may have none: its own end when written, else the
// default length after its start.
i128 period_end(i128 start, std::string_view ends_at) {
  return ends_at.empty() ? start + kDefaultLengthMs : time_ms(ends_at);
}

// Periods are half open, and an operation whose start cannot be read gets no conflicts. The result
// lists operations first, then blackouts, then absences, each in snapshot order.
std::vector<ScheduleConflict> conflicts(const ScheduleSnapshot& schedule, const operations::OpsSnapshot& ops,
                                        const Index& index, const operations::Operation& p) {
  if (!parse_instant(p.scheduled_at)) return {};

  i128 length = kDefaultLengthMs;
  if (const Occurrence* occ = index.occurrence_of(p.id)) {
    // Only the length comes from the occurrence; the start is the operation's own. With an
    // occurrence from 20:00 to 22:00 and the operation moved to 21:00, P runs from 21:00 to 23:00.
    // A length that is not positive leaves the default.
    const i128 d = time_ms(occ->ends_at) - time_ms(occ->scheduled_at);
    if (d > 0) length = d;
  }
  const i128 s = time_ms(p.scheduled_at);
  const i128 e = s + length;

  // The members of P who have not declined, each with the strength of their
  // answer (the first participation of an account counts).
  std::unordered_map<std::string_view, int> members;
  for (const auto* part : index.participations_of(p.id)) {
    if (part->rsvp != "no") members.emplace(part->account_id, strength(part->rsvp));
  }
  const auto& own_assets = index.assets_of(p.id);

  std::vector<ScheduleConflict> out;
  // Records the overlap, not the whole of either period: 20:00 to 22:00 against 21:00 to 23:00 is
  // reported as 21:00 to 22:00. Returns whether there was one.
  const auto add = [&](std::string_view kind, std::string_view other_id, std::string_view other_name,
                       std::string_view account_id, std::string_view asset_label, i128 a, i128 b,
                       std::string commitment_text) {
    const i128 lo = std::max(s, a), hi = std::min(e, b);
    if (lo >= hi) return false;  // touching is not overlapping
    out.push_back(ScheduleConflict{std::string(kind), p.id, std::string(other_id), std::string(other_name),
                                   std::string(account_id), std::string(asset_label), common::ms_to_rfc3339(lo),
                                   common::ms_to_rfc3339(hi), std::move(commitment_text)});
    return true;
  };

  for (const auto& o : ops.operations) {
    if (o.id == p.id || operations::operation_over(o.status) || o.scheduled_at.empty()) continue;
    const i128 a = time_ms(o.scheduled_at);
    i128 b = a + kDefaultLengthMs;
    // Here the occurrence's end itself is used, not its length: an operation moved from 20:00 to
    // 21:00 whose occurrence ends at 22:00 runs one hour.
    if (const Occurrence* occ = index.occurrence_of(o.id); occ && !occ->ends_at.empty()) b = time_ms(occ->ends_at);
    // An operation moved past its occurrence's end would otherwise have no
    // time at all and clash with nothing.
    if (b <= a) b = a + kDefaultLengthMs;
    // Tested before members and assets are walked, which spares that work for operations at other
    // times.
    if (std::max(s, a) >= std::min(e, b)) continue;

    bool shared = false;
    for (const auto* part : index.participations_of(o.id)) {
      if (part->rsvp == "no") continue;
      const auto m = members.find(part->account_id);
      if (m == members.end()) continue;
      // The weaker answer decides: yes here and maybe there gives min(2, 1) = 1, tentative. The |=
      // still calls add() once shared is true, so further shared members are reported too.
      shared |= add("personal", o.id, o.name, part->account_id, {}, a, b,
                    commitment(std::min(m->second, strength(part->rsvp))));
    }
    for (const auto* asset : index.assets_of(o.id)) {
      // An event asset that stands for no owned asset shares nothing.
      if (asset->owned_asset_id.empty()) continue;
      const auto mine = std::find_if(own_assets.begin(), own_assets.end(), [&](const operations::EventAsset* x) {
        return x->owned_asset_id == asset->owned_asset_id;
      });
      if (mine == own_assets.end()) continue;
      shared |= add("asset", o.id, o.name, {}, (*mine)->label, a, b, {});
    }
    // The general clash is reported only when no shared member or asset has already explained the
    // overlap.
    if (!shared) add("organization", o.id, o.name, {}, {}, a, b, {});
  }

  for (const auto& bl : schedule.blackouts) {
    const i128 a = time_ms(bl.starts_at);
    add("blackout", bl.id, bl.name, {}, {}, a, period_end(a, bl.ends_at), {});
  }

  for (const auto& rule : schedule.availability) {
    if (rule.kind != "absence") continue;
    const auto m = members.find(rule.account_id);
    if (m == members.end()) continue;
    const i128 a = time_ms(rule.starts_at);
    // Only the member's answer to P sets the commitment, as an absence has no answer to weigh
    // against it.
    add("availability", rule.id, rule.note, rule.account_id, {}, a, period_end(a, rule.ends_at),
        commitment(m->second));
  }
  return out;
}

std::string fill_risk(const StaffingReport& r) {
  // Two maybes count as one, rounded down: 6 confirmed and 3 tentative give 7. With a minimum of
  // 10 and 5 unanswered, 2 available members reach only 9, which is low, while 3 reach 10, which
  // is risk.
  const std::uint64_t effective = r.confirmed + r.tentative / 2;
  if (r.min_participants > 0) {
    if (effective >= r.min_participants) return "ok";
    return effective + std::min(r.unanswered, r.available_members) < r.min_participants ? "low" : "risk";
  }
  if (r.capacity > 0 && r.confirmed >= r.capacity) return "ok";
  // Without a minimum a single maybe is not enough, since 1 / 2 is 0; one confirmed, two maybes or
  // one available member is.
  return effective > 0 || r.available_members > 0 ? "ok" : "low";
}

}  // namespace staffing_detail

std::vector<ScheduleConflict> conflicts_for(const ScheduleSnapshot& schedule, const operations::OpsSnapshot& ops,
                                            std::string_view operation_id) {
  const operations::Operation* op = staffing_detail::find_operation(ops, operation_id);
  if (!op) return {};
  return staffing_detail::conflicts(schedule, ops, staffing_detail::Index(schedule, ops), *op);
}

std::vector<std::string> operations_in_play(const operations::OpsSnapshot& ops,
                                            const std::vector<std::string>& targets) {
  // Targets come first and are kept even when over. A target still in play appears twice, which
  // the store's linked snapshots absorb by listing each occurrence once.
  std::vector<std::string> out = targets;
  for (const auto& o : ops.operations)
    if (!operations::operation_over(o.status)) out.push_back(o.id);
  return out;
}

StaffingReport staffing_report(const ScheduleSnapshot& schedule, const operations::OpsSnapshot& ops,
                               std::string_view operation_id, const std::vector<std::string>& members,
                               std::string_view computed_at) {
  using namespace staffing_detail;
  const operations::Operation* op = find_operation(ops, operation_id);
  if (!op) return {};
  const Index index(schedule, ops);

  StaffingReport r;
  r.operation_id = op->id;
  r.scheduled_at = op->scheduled_at;
  r.computed_at = std::string(computed_at);

  for (const auto* part : index.participations_of(op->id)) {
    const std::string_view a = part->rsvp;
    if (a == "yes") ++r.confirmed;
    else if (a == "maybe") ++r.tentative;
    else if (a == "no") ++r.declined;
    else if (a.empty() || a == "none") ++r.unanswered;
  }

  for (const auto& w : schedule.waitlist) {
    if (w.operation_id == op->id && w.status == "waiting") ++r.waitlisted;
  }

  if (const Occurrence* occ = index.occurrence_of(op->id)) {
    const auto series = std::find_if(schedule.series.begin(), schedule.series.end(),
                                     [&](const EventSeries& s) { return s.id == occ->series_id; });
    if (series != schedule.series.end()) {
      // A negative limit is raised to 0 before the cast, which would otherwise turn it into a huge
      // number.
      r.capacity = static_cast<std::uint64_t>(std::max<std::int64_t>(series->capacity, 0));
      r.min_participants = static_cast<std::uint64_t>(std::max<std::int64_t>(series->min_participants, 0));
    }
  }

  if (const auto start = parse_instant(op->scheduled_at)) {
    const i128 start_ms = time_ms(op->scheduled_at);
    std::unordered_map<std::string_view, std::vector<const AvailabilityRule*>> rules;
    for (const auto& rule : schedule.availability) rules[rule.account_id].push_back(&rule);
    for (const auto& member : members) {
      const auto it = rules.find(member);
      if (it == rules.end()) continue;
      const auto& own = it->second;
      // An absence without an end covers no single instant here.
      const bool absent = std::any_of(own.begin(), own.end(), [&](const AvailabilityRule* x) {
        return x->kind == "absence" && !x->ends_at.empty() && time_ms(x->starts_at) <= start_ms &&
               start_ms < time_ms(x->ends_at);
      });
      // An absence at the start outweighs any window. A member with no rules at all counts as
      // neither absent nor available.
      if (absent) {
        ++r.absent_members;
        continue;
      }
      // Each window is tested in its own zone, so one instant may be Friday for one rule and
      // Saturday for another. Only the start has to fit: 18:00 to 22:00 is minutes 1080 to 1320,
      // and a start at 1320 is outside. A rule with an unknown zone does not match.
      const bool available = std::any_of(own.begin(), own.end(), [&](const AvailabilityRule* x) {
        if (x->kind != "window") return false;
        const Zone* zone = zone_by_name(x->tz);
        if (!zone) return false;
        const auto local = local_weekday_minute(*zone, start->seconds, start->nanos);
        return local.weekday == x->weekday && x->start_minute <= local.minute && local.minute < x->end_minute;
      });
      if (available) ++r.available_members;
    }
  }

  r.fill_risk = fill_risk(r);
  r.conflicts = conflicts(schedule, ops, index, *op);
  return r;
}

std::expected<StaffingReport, ScheduleError> read_staffing_report(ScheduleStore& store,
                                                                  const operations::OpsSnapshot& ops,
                                                                  std::string_view operation_id,
                                                                  const std::vector<std::string>& members,
                                                                  std::string_view viewer, std::string_view now) {
  // The other operations in play are asked for as well, since conflicts() takes their end times
  // from their occurrences.
  const auto in_play = operations_in_play(ops, {std::string(operation_id)});
  // The first read covers every member's rules; if it fails, the snapshot for the viewer is tried,
  // and its error is the one returned.
  auto seen = store.full_snapshot_linked(now, in_play);
  if (!seen) seen = store.snapshot_linked(viewer, now, in_play);
  if (!seen) return std::unexpected(std::move(seen.error()));
  return staffing_report(*seen, ops, operation_id, members, now);
}

}  // namespace schedule
