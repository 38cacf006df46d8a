// The scheduling sweep: the hourly roll of series windows, then passes over
// one schedule snapshot and one operations picture: materialise, follow,
// promote, remind.

#include "schedule/sweep.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <unordered_map>
#include <variant>

#include "common/text.hpp"
#include "common/time.hpp"
#include "operations/store.hpp"
#include "schedule/rows.hpp"
#include "schedule/store.hpp"

namespace schedule {

namespace sweep_detail {

namespace ops = operations;

// Whether a refusal of the operations store will stand until the operation
// changes (a storage failure may pass by itself).
bool refusal(const ops::OpsError& e) { return e.kind != ops::OpsError::Kind::Storage; }

// `at` moved by `seconds`, none when that leaves the civil years.
std::optional<Instant> shifted(Instant at, common::i128 seconds) {
  // The sum is done in 128 bits, so an extreme horizon or lead time cannot overflow before the
  // range check. The narrowing back to 64 bits happens only once the value is known to fit.
  const common::i128 moved = static_cast<common::i128>(at.seconds) + seconds;
  const Instant first = earliest_instant();
  const Instant last = latest_civil_instant();
  if (moved < first.seconds || moved > last.seconds) return std::nullopt;
  const Instant out{static_cast<std::int64_t>(moved), at.nanos};
  // The check on seconds alone is not enough: in the last allowed second, the nanos carried over
  // from `at` can still pass the limit.
  if (out < first || out > last) return std::nullopt;
  return out;
}

common::i128 minutes(std::int64_t m) { return static_cast<common::i128>(m) * 60; }
common::i128 horizon_seconds(std::int64_t horizon_days) {
  // A horizon of zero or less counts as one day, 86400 seconds; 7 days give 604800.
  return static_cast<common::i128>(std::max<std::int64_t>(horizon_days, 1)) * 24 * 3600;
}

// Bytes of the character at `i`, as the operations store counts characters:
// a broken sequence is one byte.
std::size_t char_bytes(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  // A continuation byte (0x80 to 0xBF) cannot start a character and gets length 0, which falls
  // through to one byte. The size check comes before substr, so a sequence cut off by the end of
  // the text also counts byte by byte. The result is never 0, which the loop in materialized_name
  // needs to move on.
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len != 0 && i + len <= s.size() && common::is_valid_utf8(s.substr(i, len))) return len;
  return 1;
}

}  // namespace sweep_detail

std::string materialized_name(std::string_view series_name, std::string_view local_date) {
  // The limit counts characters, and `end` moves by whole characters, so the cut never splits one.
  // The separator and the date are added after the cut: a long series name loses its tail, never
  // its date.
  std::size_t end = 0;
  for (std::size_t n = 0; end < series_name.size() && n < kMaterializedSeriesNameChars; ++n)
    end += sweep_detail::char_bytes(series_name, end);
  std::string out(series_name.substr(0, end));
  out += " \xE2\x80\x94 ";
  out += local_date;
  return out;
}

// One run, under the state's lock.
struct SweepRun {
  using OpsError = operations::OpsError;

  SweepRun(SweepState& state_, ScheduleStore& store_, operations::OpsStore& ops_, const SweepOptions& options_,
           std::string_view now_, Instant at_)
      : state(state_), store(store_), ops(ops_), options(options_), now(now_), at(at_) {}

  // The references must outlive the run. The caller holds the state's lock for the whole life of
  // this object, so the members below read and write the state without locking.
  SweepState& state;
  ScheduleStore& store;
  operations::OpsStore& ops;
  const SweepOptions& options;
  std::string now;
  Instant at;

  SweepOutcome out;
  ScheduleSnapshot snap;
  OpsPicture picture;
  // Something failed that the next run must try again, whatever the clock.
  bool unfinished = false;
  // The earliest moment at which the clock alone gives a later run something to do. None means
  // that only a change in one of the stores, or unfinished work, can.
  std::optional<Instant> trigger;

  // These indexes hold pointers and string views into `snap` and `picture`. Once load() has built
  // them, the vectors they point into must not be replaced, resized or reordered.
  std::unordered_map<std::string_view, const EventSeries*> series_by_id;
  std::unordered_map<std::string_view, const operations::Operation*> ops_by_id;
  std::unordered_map<std::string_view, std::int64_t> yes_by_op;
  std::unordered_map<std::string_view, std::vector<const WaitlistEntry*>> waiting_by_op;
  std::unordered_map<std::string_view, std::vector<const Occurrence*>> occurrences_by_series;
  std::map<std::string, Instant, std::less<>> next_planned;

  // What the next run will remember. Lookups go to the state's own sets, while entries that still
  // matter are copied here; run() swaps these in at its end, so an entry not met again is
  // forgotten.
  decltype(SweepState::logged_) logged;
  decltype(SweepState::issued_) issued;
  decltype(SweepState::refused_) refused;

  void log(const std::string& line) const {
    if (options.log) {
      options.log(line);
      return;
    }
    std::fputs((line + "\n").c_str(), stderr);
  }

  // Logged when this failure is new; kept while it repeats.
  void log_once(std::string key, std::string error, const std::string& line) {
    // Key and error text are compared together: the same occurrence failing in the same way stays
    // silent, but a new error text for it is logged again.
    auto entry = std::make_pair(std::move(key), std::move(error));
    if (!state.logged_.contains(entry)) log(line);
    logged.insert(std::move(entry));
  }

  void due_at(Instant when) {
    if (!trigger || when < *trigger) trigger = when;
  }

  // The events are moved out, so the caller's vector must not be read for its contents afterwards.
  void take(std::vector<operations::OpsEvent>& changes) {
    for (auto& c : changes) out.ops_changes.push_back(std::move(c));
  }

  // A record written with the write protocol; the events it committed go to
  // the outcome. Failure: none (rolled back, tried again next run).
  std::optional<std::size_t> record(const ScheduleStore::WriteBody& body) {
    auto events = store.write("", now, body);
    if (!events) {
      unfinished = true;
      return std::nullopt;
    }
    // Counted before the events are moved away. Callers read zero as a body that found nothing to
    // change, which is different from none, a failed write.
    const std::size_t n = events->size();
    for (auto& e : *events) out.events.push_back(std::move(e));
    return n;
  }

  // Whether a follow-up on `op` was refused and the operation is as it was then.
  bool still_refused(const std::string& key, const operations::Operation& op) {
    // The refusal is tied to the operation's updated_at. Any change to that stamp makes the
    // follow-up worth another try; until then the entry is carried into the next run's set.
    const auto found = state.refused_.find(key);
    if (found == state.refused_.end() || found->second != op.updated_at) return false;
    refused.insert(*found);
    return true;
  }

  // A refusal is remembered and does not count as unfinished, so later runs can still be quiet. A
  // storage failure forces the next run to do a full pass.
  void after_failure(const OpsError& e, std::string key, const operations::Operation& op) {
    if (refusal(e))
      refused.insert_or_assign(std::move(key), op.updated_at);
    else
      unfinished = true;
  }
  static bool refusal(const OpsError& e) { return sweep_detail::refusal(e); }

  // Of the occurrences, only those a pass can act on: the planned ones of
  // active series within their horizon (pass A), and those linked to an
  // operation that is not over or has members waiting (passes B, C, D). Any
  // start parse_instant reads has a time key, so none of the first is missed.
  Result<ScopedOccurrences> read_occurrences() {
    OccurrenceScope scope;
    for (const auto& s : snap.series)
      if (s.status == "active") scope.planned.push_back({s.id, at, horizon_end_of(s)});
    for (const auto& op : picture->operations)
      if (!operations::operation_over(op.status)) scope.operations.push_back(op.id);
    // Operations that are over come in through this list too when members still wait on them. It
    // needs waiting_by_op, so load() fills that before the read.
    for (const auto& [id, entries] : waiting_by_op) scope.operations.emplace_back(id);
    return store.occurrences_in(scope);
  }

  bool load() {
    // The series, waiting entries and reminders as the snapshot lists them.
    auto snapshot = store.snapshot_linked("", now, {});
    if (!snapshot) {
      log("[schedule] sweep: snapshot failed: " + snapshot.error().text());
      return false;
    }
    snap = std::move(*snapshot);
    // The picture and the waiting entries must be in place before the occurrences are read,
    // because the scope of that read is built from them.
    if (!load_picture()) return false;
    for (const auto& w : snap.waitlist)
      if (w.status == "waiting") waiting_by_op[w.operation_id].push_back(&w);
    auto occurrences = read_occurrences();
    if (!occurrences) {
      log("[schedule] sweep: snapshot failed: " + occurrences.error().text());
      return false;
    }
    snap.occurrences = std::move(occurrences->occurrences);
    next_planned = std::move(occurrences->next_planned);
    // Built only after the occurrences have been moved into `snap`, since the pointers refer to
    // the elements there.
    for (const auto& s : snap.series) series_by_id.emplace(s.id, &s);
    for (const auto& o : snap.occurrences) occurrences_by_series[o.series_id].push_back(&o);
    for (const auto& op : picture->operations) ops_by_id.emplace(op.id, &op);
    for (const auto& p : picture->participations)
      if (p.rsvp == "yes") ++yes_by_op[p.operation_id];
    // Reminders the snapshot lists are stored: no insert is tried for them.
    for (const auto& r : snap.reminders) state.issued_.insert(r.id);
    return true;
  }

  bool load_picture() {
    if (options.ops_picture) {
      auto got = options.ops_picture();
      // A provider that succeeds but hands over a null picture is treated as a failure, so the
      // passes can dereference `picture` freely.
      if (!got || !*got) {
        log("[schedule] sweep: ops snapshot failed: " + (got ? std::string("no picture") : got.error().text()));
        return false;
      }
      picture = std::move(*got);
    } else {
      auto fresh = ops.snapshot();
      if (!fresh) {
        log("[schedule] sweep: ops snapshot failed: " + fresh.error().text());
        return false;
      }
      picture = std::make_shared<const operations::OpsSnapshot>(std::move(*fresh));
    }
    return true;
  }

  // Null when the picture does not list the operation; the passes skip such a link and do not
  // treat it as an error.
  const operations::Operation* operation(std::string_view id) const {
    const auto found = ops_by_id.find(id);
    return found == ops_by_id.end() ? nullptr : found->second;
  }
  const EventSeries* series(std::string_view id) const {
    const auto found = series_by_id.find(id);
    return found == series_by_id.end() ? nullptr : found->second;
  }

  void regenerate() {
    auto due = store.regenerate_due_series(now);
    if (!due) {
      // The empty key stands for the whole call; failures of single series are keyed by series id
      // below. Neither stops the run.
      log_once("", due.error().text(), "[schedule] sweep: regeneration failed: " + due.error().text());
      unfinished = true;
      return;
    }
    for (auto& e : due->events) out.events.push_back(std::move(e));
    for (const auto& [id, error] : due->failed) {
      log_once(id, error.text(), "[schedule] sweep: regenerate " + id + " failed: " + error.text());
      unfinished = true;
    }
  }

  // --- pass A -------------------------------------------------------------
  Instant horizon_end_of(const EventSeries& s) const {
    return sweep_detail::shifted(at, sweep_detail::horizon_seconds(s.horizon_days)).value_or(at);
  }

  void materialize_all() {
    for (const auto& s : snap.series) {
      if (s.status != "active") continue;
      // The same span is used in both directions: forward from now to find the horizon's end, and
      // back from a start to find when it enters. With 7 days, a start on the 20th at 18:00 enters
      // on the 13th at 18:00.
      const common::i128 span = sweep_detail::horizon_seconds(s.horizon_days);
      const Instant horizon_end = horizon_end_of(s);
      // Its next planned start past the horizon, as the read rounded it down:
      // woken no later than that start comes within the horizon.
      if (const auto next = next_planned.find(s.id); next != next_planned.end())
        if (const auto enters = sweep_detail::shifted(next->second, -span)) due_at(*enters);
      const auto found = occurrences_by_series.find(s.id);
      if (found == occurrences_by_series.end()) continue;
      for (const Occurrence* o : found->second) {
        if (o->status != "planned") continue;
        const auto t = parse_instant(o->scheduled_at);
        // A start that has already passed is not materialised; one exactly at `at` still is.
        if (!t || *t < at) continue;
        // A start exactly on the horizon's end is inside, so a run woken at the computed moment
        // does materialise it.
        if (*t > horizon_end) {
          if (const auto enters = sweep_detail::shifted(*t, -span)) due_at(*enters);
          continue;
        }
        materialize(s, *o);
      }
    }
  }

  void publish(const std::string& operation_id) {
    // A refused publication does not mark the run unfinished. The call can also succeed without a
    // change, and then there are no events to pass on.
    auto published = ops.set_operation_status(operation_id, "published", "", now, "scheduled");
    if (!published) return;  // it stays as created
    if (auto* changed = std::get_if<operations::Changed<operations::Operation>>(&*published)) take(changed->events);
  }

  void materialize(const EventSeries& s, const Occurrence& o) {
    operations::OperationCreateParams params;
    params.name = materialized_name(s.name, o.local_date);
    params.kind = s.kind;
    params.description = s.description;
    params.scheduled_at = o.scheduled_at;
    params.commander_id = s.created_by;
    params.auto_start = s.auto_start;
    params.auto_join = s.auto_join;
    // Keyed by the occurrence in the operations store: an operation made by an
    // earlier run (or process) whose recording below never committed is found
    // again, not made a second time.
    auto created = ops.create_operation_once(o.id, params, s.created_by, now);
    // Any failure here, refusals included, is tried again next run; log_once keeps the repeats out
    // of the log.
    if (!created) {
      const std::string why = created.error().diagnostic();
      log_once(o.id, why, "[schedule] materialize " + o.id + " failed: " + why);
      unfinished = true;
      return;
    }
    const std::string operation_id = created->id;
    if (created->created) {
      take(created->created->events);
      publish(operation_id);
    } else if (const auto* op = operation(operation_id); op != nullptr && op->status == "draft") {
      publish(operation_id);
    }
    // Called between the two commits: the operation exists, but the occurrence does not point to
    // it yet.
    if (options.after_create) options.after_create(o.id, operation_id);

    const auto n = record([&](sql::Connection& db, std::vector<ScheduleOp>& changes) -> Result<void> {
      // The row is read again inside the write, because the snapshot may be out of date by now.
      // The new row starts from the stored one, so other fields keep their current values.
      auto stored = get_occurrence(db, o.id);
      if (!stored) return std::unexpected(ScheduleError::storage(std::move(stored.error())));
      // Changed by hand since the snapshot: the hand change stands.
      if (!*stored || (*stored)->status != "planned") return {};
      Occurrence next = **stored;
      next.status = "materialized";
      next.operation_id = operation_id;
      next.updated_at = now;
      next.revision = (*stored)->revision + 1;
      auto put = put_occurrence(db, next);
      if (!put) return std::unexpected(ScheduleError::storage(std::move(put.error())));
      changes.emplace_back(schedule_op::UpsertOccurrence{std::move(next)});
      return {};
    });
    if (n && *n > 0) ++out.materialized;
  }

  // --- pass B -------------------------------------------------------------
  void follow_all() {
    // Works on the snapshot: an occurrence materialised moments ago still appears there as planned
    // and without an operation, so it is followed from the next full pass on.
    for (const auto& o : snap.occurrences) {
      if (o.operation_id.empty()) continue;
      const auto* op = operation(o.operation_id);
      if (op == nullptr) continue;
      // The start moves only while the operation is a draft or published; the cancellation below
      // applies in any status that is not over.
      if (o.status == "materialized" && op->scheduled_at != o.scheduled_at &&
          (op->status == "published" || op->status == "draft")) {
        // The prefix keeps a refused move apart from a refused cancellation or seat on the same
        // operation.
        const std::string key = "move:" + op->id;
        if (still_refused(key, *op)) continue;
        operations::OperationPatch patch;
        patch.scheduled_at = o.scheduled_at;
        auto moved = ops.update_operation(op->id, patch, "", now);
        if (!moved) {
          after_failure(moved.error(), key, *op);
          continue;
        }
        take(moved->events);
        ++out.operations_synced;
      } else if (o.status == "cancelled" && !operations::operation_over(op->status)) {
        const std::string key = "cancel:" + op->id;
        if (still_refused(key, *op)) continue;
        auto cancelled = ops.set_operation_status(op->id, "cancelled", "", now, "occurrence-cancelled");
        if (!cancelled) {
          after_failure(cancelled.error(), key, *op);
          continue;
        }
        auto* changed = std::get_if<operations::Changed<operations::Operation>>(&*cancelled);
        // Success without a change is remembered like a refusal. Otherwise the same request would
        // go out on each full pass while the operation stays as it is.
        if (changed == nullptr || changed->events.empty()) {
          refused.insert_or_assign(key, op->updated_at);
          continue;
        }
        take(changed->events);
        ++out.operations_synced;
      }
    }
  }

  // --- pass C -------------------------------------------------------------
  void promote_all() {
    for (const auto& o : snap.occurrences) {
      if (o.status != "materialized" || o.operation_id.empty()) continue;
      const auto* s = series(o.series_id);
      // Without a positive capacity there is no seat count to fill, so the waiting list is left
      // alone.
      if (s == nullptr || s->capacity <= 0) continue;
      // Archived or gone: no seat can be given.
      const auto* op = operation(o.operation_id);
      if (op == nullptr) continue;
      const auto waiting = waiting_by_op.find(o.operation_id);
      if (waiting == waiting_by_op.end()) continue;
      const auto yes = yes_by_op.find(o.operation_id);
      // Capacity 10 with 8 yes answers leaves 2 seats. With 11 it gives -1, and the loop below
      // stops at once.
      std::int64_t open = s->capacity - (yes == yes_by_op.end() ? 0 : yes->second);
      // A copy of the pointers, so sorting leaves the index as it was. The sort is stable: equal
      // positions keep the snapshot's order.
      std::vector<const WaitlistEntry*> candidates = waiting->second;
      std::stable_sort(candidates.begin(), candidates.end(),
                       [](const WaitlistEntry* a, const WaitlistEntry* b) { return a->position < b->position; });
      for (const WaitlistEntry* w : candidates) {
        if (open <= 0) break;
        // A failed promotion uses up no seat, so the next member in line is tried for it.
        if (promote(*op, *w)) --open;
      }
    }
  }

  // Takes the seat in the operations store first, then marks the entry promoted in the schedule
  // store. These are two separate commits. True only if the second one produced an event.
  bool promote(const operations::Operation& op, const WaitlistEntry& w) {
    const std::string key = "seat:" + op.id + ":" + w.account_id;
    if (still_refused(key, op)) return false;
    operations::ParticipationPatch patch;
    patch.rsvp = "yes";
    auto seated = ops.set_participation_unkeyed(op.id, w.account_id, patch, "", now);
    if (!seated) {
      after_failure(seated.error(), key, op);
      return false;
    }
    take(seated->events);
    const auto n = record([&](sql::Connection& db, std::vector<ScheduleOp>& changes) -> Result<void> {
      auto stored = get_waitlist_entry(db, w.operation_id, w.account_id);
      if (!stored) return std::unexpected(ScheduleError::storage(std::move(stored.error())));
      // Left the list since the snapshot.
      if (!*stored || (*stored)->id != w.id || (*stored)->status != "waiting") return {};
      WaitlistEntry next = **stored;
      next.status = "promoted";
      next.updated_at = now;
      next.revision = (*stored)->revision + 1;
      auto put = put_waitlist(db, next);
      if (!put) return std::unexpected(ScheduleError::storage(std::move(put.error())));
      // The row stays in the store as promoted, while the change sent out removes it from the
      // waiting list.
      changes.emplace_back(schedule_op::RemoveWaitlist{next.id});
      return {};
    });
    if (!n || *n == 0) return false;
    ++out.promoted;
    return true;
  }

  // --- pass D -------------------------------------------------------------
  void remind_all() {
    for (const auto& o : snap.occurrences) {
      if (o.status != "materialized") continue;
      const auto* s = series(o.series_id);
      const auto* op = operation(o.operation_id);
      if (s == nullptr || op == nullptr) continue;
      if (op->status != "staging" && op->status != "published") continue;
      const auto start = parse_instant(op->scheduled_at);
      // Nothing is issued once the start has passed; at the start itself it still is.
      if (!start || at > *start) continue;

      std::vector<std::pair<const char*, std::int64_t>> leads;
      for (const auto m : s->reminder_minutes) leads.emplace_back("reminder", m);
      const std::int64_t d = s->rsvp_deadline_minutes;
      // The deadline feeds two leads. With reminders at 60 and 1440, a deadline of 120 and a
      // minimum of 5, there are four; with a deadline of 0, only the two reminders.
      if (d > 0) leads.emplace_back("rsvpDeadline", d);
      if (d > 0 && s->min_participants > 0) leads.emplace_back("staffingRisk", d);

      for (const auto& [kind, m] : leads) {
        // The id holds no start time, for example "op1:reminder:60". Moving the operation after a
        // reminder was issued therefore does not issue it a second time.
        std::string id = op->id + ":" + kind + ":" + std::to_string(m);
        if (state.issued_.contains(id)) {
          issued.insert(std::move(id));
          continue;
        }
        // For a start at 18:00 and 60 minutes, due is 17:00. A run at 16:00 sets the trigger to
        // 17:00; a run at 17:25 issues it late, with 17:00 as its due time.
        const Instant due = sweep_detail::shifted(*start, -sweep_detail::minutes(m)).value_or(*start);
        if (at < due) {
          due_at(due);
          continue;
        }
        if (std::string_view(kind) == "staffingRisk") {
          const auto yes = yes_by_op.find(op->id);
          // Nothing is recorded here, so a later full pass checks again and can still issue the
          // risk if yes answers are withdrawn before the start. With a minimum of 5, 5 yes answers
          // skip it and 4 issue it.
          if ((yes == yes_by_op.end() ? 0 : yes->second) >= s->min_participants) continue;
        }
        ReminderRecord r{id, op->id, kind, m, instant_text(due), now};
        const auto n = record([&](sql::Connection& db, std::vector<ScheduleOp>& changes) -> Result<void> {
          auto put = put_reminder(db, r);
          if (!put) return std::unexpected(ScheduleError::storage(std::move(put.error())));
          // Only a newly inserted row sends an event. If the row was already there, the reminder
          // is not counted, but its id is still remembered below.
          if (*put == 1) changes.emplace_back(schedule_op::ReminderDue{r});
          return {};
        });
        // After a failed write the id is not remembered, so the next run tries again.
        if (!n) continue;
        if (*n > 0) ++out.reminders_issued;
        issued.insert(std::move(id));
      }
    }
  }

  void run() {
    // Comes before load(), so the snapshot already holds the occurrences this roll adds.
    regenerate();
    if (!load()) {
      // The remembered sets stay as they were, and the next run cannot be quiet. Events from the
      // regeneration remain in the outcome.
      state.quiet_known_ = false;
      return;
    }
    if (options.after_snapshots) options.after_snapshots();
    materialize_all();
    follow_all();
    promote_all();
    remind_all();

    // The next roll is part of the trigger, so a quiet run cannot sleep past it.
    if (const auto next = store.next_regeneration_due()) due_at(Instant{*next, 0});
    state.logged_ = std::move(logged);
    state.issued_ = std::move(issued);
    state.refused_ = std::move(refused);
    state.quiet_known_ = !unfinished;
    // Both positions are those the passes read from, not those after their own writes. If the
    // stores have moved since, through this run or others, the next run does a full pass and sees
    // the result.
    state.schedule_seq_ = snap.seq;
    state.ops_head_ = picture->seq;
    state.last_now_ = at;
    state.next_trigger_ = trigger;
  }

  // Nothing moved and nothing fell due since the last full pass.
  bool quiet() const {
    // A clock that went back makes the stored trigger unreliable, so it forces a full pass.
    if (!state.quiet_known_ || at < state.last_now_) return false;
    if (state.next_trigger_ && !(at < *state.next_trigger_)) return false;
    const auto seq = store.current_seq();
    // A position that cannot be read counts as moved: in doubt, the full pass runs.
    if (!seq || *seq != state.schedule_seq_) return false;
    const auto head = ops.journal_head();
    return head && *head == state.ops_head_;
  }
};

SweepOutcome sweep(SweepState& state, ScheduleStore& store, operations::OpsStore& ops, std::string_view now,
                   const SweepOptions& options) {
  const auto at = parse_instant(now);
  // An unreadable `now` gives an empty outcome, before the hook or the lock is touched.
  if (!at) return {};
  if (options.before_lock) options.before_lock();
  std::unique_lock lock(state.run_, std::defer_lock);
  // Without wait_if_busy, a caller that finds another run in progress gets an empty outcome at
  // once.
  if (options.wait_if_busy)
    lock.lock();
  else if (!lock.try_lock())
    return {};

  SweepRun run(state, store, ops, options, now, *at);
  try {
    // Checked under the lock, because it reads what the previous run stored in the state.
    if (run.quiet()) return {};
    run.run();
  } catch (const std::exception& e) {
    // What was committed before the fault is still delivered.
    state.quiet_known_ = false;
    run.log(std::string("[schedule] sweep: ") + e.what());
  }
  // The explicit move is needed: a member of a local object is otherwise copied on return.
  return std::move(run.out);
}

}  // namespace schedule
