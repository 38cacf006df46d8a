// Enrolments and step progress. Every change reads and writes in one
// BEGIN IMMEDIATE transaction, shared with the writes of the file that meet
// it (each in a savepoint of its own): two verdicts on one step, or two
// endorsements of the last steps at once, are decided one after the other, so
// a step gets one verdict and an enrolment is completed (and awarded) once.

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "common/read_hook.hpp"
#include "common/time.hpp"
#include "common/text.hpp"
#include "internal.hpp"

namespace training {

namespace enrollment_rows {

using namespace detail;

// Both limits count characters as operations::char_count does, on the text as received, before
// trimming. Exactly 4000 passes and 4001 is refused, and surrounding blanks count towards the
// limit.
constexpr std::size_t kMaxEvidence = 4000;
constexpr std::size_t kMaxNote = 4000;

// The text is put together on the first call, because sql::time_order supplies part of it, and is
// then kept for the life of the program, so the reference stays valid. Track and account break
// ties, which keeps the order the same from one read to the next when enrolment times are equal.
const std::string& enrollments_all() {
  static const std::string text =
      "SELECT * FROM trn_enrollments ORDER BY " + sql::time_order("enrolled_at") + ", track_id, account_id";
  return text;
}
const std::string& enrollments_of_account() {
  static const std::string text = "SELECT * FROM trn_enrollments WHERE account_id = ?1 ORDER BY " +
                                  sql::time_order("enrolled_at") + ", track_id, account_id";
  return text;
}
// In the file's own order: the key's order would look up every row apart.
constexpr std::string_view kCompletionsAll = "SELECT * FROM trn_completions";
// Takes the same single ?1 as enrollments_of_account, so list_enrollments can bind one parameter
// list to both statements.
constexpr std::string_view kCompletionsOfAccount =
    "SELECT * FROM trn_completions WHERE account_id = ?1 ORDER BY track_id, account_id, step_id";

// Replaces the whole row, so a field left empty in c erases what was stored. mark_step relies on
// this to clear an earlier verdict, and endorse_step therefore starts from a copy of the stored
// completion. The values are bound by position and must stay in the order of the column list. The
// revision is written as given; raising it is the caller's work.
Result<void> save_completion(sql::Connection& db, const StepCompletion& c) {
  auto written = changed_rows(
      db,
      "INSERT OR REPLACE INTO trn_completions (track_id, account_id, step_id, status, evidence, marked_at, "
      "endorsed_by, endorsed_at, note, revision) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
      {c.track_id, c.account_id, c.step_id, c.status, c.evidence, c.marked_at, c.endorsed_by, c.endorsed_at, c.note,
       as_int(c.revision)});
  if (!written) return fail(std::move(written.error()));
  return {};
}

// The result points into track.steps, so the track must outlive it and its steps must not be
// changed meanwhile. It is null when no step has the id.
const TrackStep* find_step(const Track& track, std::string_view step_id) {
  for (const auto& step : track.steps)
    if (step.id == step_id) return &step;
  return nullptr;
}

// Points into e.completions and is null when the step was never marked. Assigning or growing that
// list leaves the pointer dangling.
const StepCompletion* find_completion(const Enrollment& e, std::string_view step_id) {
  for (const auto& c : e.completions)
    if (c.step_id == step_id) return &c;
  return nullptr;
}

// The award's expiry: validityDays after now, none for 0 days or fewer.
std::string award_expiry(std::int64_t validity_days, std::string_view now) {
  // An empty expiry means the qualification does not lapse. Otherwise, with 2 days, 2 * 86'400'000
  // = 172'800'000 ms are added to now. The day count is widened before the multiplication, so the
  // product is not formed in 64 bits.
  if (validity_days <= 0) return {};
  return common::ms_to_rfc3339(common::parse_time_ms(now) + static_cast<common::i128>(validity_days) * kDayMs);
}

}  // namespace enrollment_rows

namespace detail {

// Fits the row readers that hand over a bare statement. list_enrollments calls enrollment_of
// directly instead, so that the column names found on the first row serve all the later ones.
std::expected<Enrollment, sql::Error> enrollment_from(const sql::Statement& st) {
  return enrollment_of(NamedColumns(st));
}

// Fills the columns of the enrolment row only; completions stays empty until get_enrollment or
// list_enrollments attaches them. A column that cannot be read fails the whole row, so no
// half-filled enrolment is returned.
std::expected<Enrollment, sql::Error> enrollment_of(const NamedColumns& row) {
  Enrollment e;
  if (auto texts = read_texts(row, e,
                              {{"track_id", &Enrollment::track_id},
                               {"account_id", &Enrollment::account_id},
                               {"status", &Enrollment::status},
                               {"enrolled_at", &Enrollment::enrolled_at},
                               {"completed_at", &Enrollment::completed_at},
                               {"awarded_at", &Enrollment::awarded_at},
                               {"updated_at", &Enrollment::updated_at}});
      !texts)
    return std::unexpected(std::move(texts.error()));
  auto revision = row.integer("revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  e.revision = revision_of(*revision);
  return e;
}

std::expected<StepCompletion, sql::Error> completion_from(const sql::Statement& st) {
  return completion_of(NamedColumns(st));
}

// Pairs each text column with its field by name, so the order of columns in the table does not
// matter. A new text field needs an entry here and a place in save_completion, or it is lost at
// the next write.
std::expected<StepCompletion, sql::Error> completion_of(const NamedColumns& row) {
  StepCompletion c;
  if (auto texts = read_texts(row, c,
                              {{"track_id", &StepCompletion::track_id},
                               {"account_id", &StepCompletion::account_id},
                               {"step_id", &StepCompletion::step_id},
                               {"status", &StepCompletion::status},
                               {"evidence", &StepCompletion::evidence},
                               {"marked_at", &StepCompletion::marked_at},
                               {"endorsed_by", &StepCompletion::endorsed_by},
                               {"endorsed_at", &StepCompletion::endorsed_at},
                               {"note", &StepCompletion::note}});
      !texts)
    return std::unexpected(std::move(texts.error()));
  auto revision = row.integer("revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  c.revision = revision_of(*revision);
  return c;
}

}  // namespace detail

// Reads on the caller's connection and therefore sees writes of the caller's own open transaction.
// endorse_step depends on that when it reads the steps again after saving its verdict.
Result<std::vector<StepCompletion>> list_step_completions(common::sqlite::Connection& db, std::string_view track_id,
                                                          std::string_view account_id) {
  using namespace detail;
  return guarded([&]() -> Result<std::vector<StepCompletion>> {
    auto rows = sql::collect_checked_rows<StepCompletion>(
        db, "SELECT * FROM trn_completions WHERE track_id = ?1 AND account_id = ?2 ORDER BY step_id",
        {std::string(track_id), std::string(account_id)}, &completion_from);
    if (!rows) return fail(std::move(rows.error()));
    return std::move(*rows);
  });
}

// An absent enrolment is a success holding an empty optional, not an error; enroll, withdraw,
// mark_step and endorse_step each decide what absence means for them. The row and its completions
// come from two statements, so they are sure to match only while the caller holds a transaction
// around the call.
Result<std::optional<Enrollment>> get_enrollment(common::sqlite::Connection& db, std::string_view track_id,
                                                 std::string_view account_id) {
  using namespace detail;
  return guarded([&]() -> Result<std::optional<Enrollment>> {
    auto row = first_checked<Enrollment>(db, "SELECT * FROM trn_enrollments WHERE track_id = ?1 AND account_id = ?2",
                                         {std::string(track_id), std::string(account_id)}, &enrollment_from);
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<Enrollment>{};
    auto completions = list_step_completions(db, track_id, account_id);
    if (!completions) return std::unexpected(std::move(completions.error()));
    (*row)->completions = std::move(*completions);
    return std::move(*row);
  });
}

namespace {

// The enrolments read, found by (track, account) without a key made per row:
// open addressing over their places in the list.
class EnrollmentIndex {
 public:
  // The table size is a power of two, at least 16 and at least twice the number of enrolments.
  // With 20 enrolments it grows 16, 32, 64 and the mask is 63. At least half the slots thus stay
  // empty, which is what ends the probing loops here and in find.
  explicit EnrollmentIndex(std::vector<Enrollment>& list) : list_(list) {
    std::size_t size = 16;
    while (size < list.size() * 2) size <<= 1;
    // Works as a remainder only because size is a power of two; another size would leave some
    // slots unreachable.
    mask_ = size - 1;
    slots_.assign(size, kEmpty);
    // Slots hold positions in the list, so it must not be reordered, shortened or replaced while
    // the index is in use. Going forward through it puts an earlier duplicate nearer the start of
    // the probe, which is why find meets the first one read.
    for (std::size_t i = 0; i < list.size(); ++i) {
      std::size_t at = slot_of(list[i].track_id, list[i].account_id);
      while (slots_[at] != kEmpty) at = (at + 1) & mask_;
      slots_[at] = i;
    }
  }

  // The first one read of that track and account; none when none was read.
  Enrollment* find(std::string_view track, std::string_view account) const {
    // Walks on from the pair's home slot, wrapping at the end of the table. Different pairs can
    // share a slot, so both ids are compared, and the first empty slot proves that the pair is
    // absent.
    for (std::size_t at = slot_of(track, account); slots_[at] != kEmpty; at = (at + 1) & mask_) {
      Enrollment& e = list_[slots_[at]];
      if (e.track_id == track && e.account_id == account) return &e;
    }
    return nullptr;
  }

 private:
  // The largest size_t value, which cannot be a position in the list.
  static constexpr std::size_t kEmpty = static_cast<std::size_t>(-1);
  std::size_t slot_of(std::string_view track, std::string_view account) const {
    const std::size_t t = std::hash<std::string_view>{}(track);
    const std::size_t a = std::hash<std::string_view>{}(account);
    // The two hashes are mixed unevenly, so a pair and the same pair swapped normally start at
    // different slots. The mask comes last to bring the result into the table's range.
    return (t ^ (a + 0x9e3779b97f4a7c15ULL + (t << 6) + (t >> 2))) & mask_;
  }
  // A reference, not a copy: find hands out pointers into the caller's own list, through which
  // list_enrollments adds the completions.
  std::vector<Enrollment>& list_;
  std::vector<std::size_t> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

Result<std::vector<Enrollment>> list_enrollments(const TrainingStore& store,
                                                 std::optional<std::string_view> account_id) {
  using namespace enrollment_rows;
  return guarded([&]() -> Result<std::vector<Enrollment>> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // This and the transaction below are declared after the connection they were made from, so
    // they are destroyed before it. Keep that order.
    const sql::LongRead long_read(*db);
    // One read transaction: the completions belong to the enrolments read.
    auto tx = sql::Transaction::begin(*db, sql::Transaction::Mode::deferred);
    if (!tx) return fail(std::move(tx.error()));
    sql::Params params;
    // Stays empty when every account is wanted, matching the statements without a placeholder.
    if (account_id) params.emplace_back(std::string(*account_id));
    // Room for every enrolment first: a million of them are not moved each
    // time the list grows.
    const std::size_t expected = account_id ? 0 : sql::count_hint(*db, "SELECT count(*) AS n FROM trn_enrollments");
    // The row reader is a mutable lambda that carries the column names from row to row. For a
    // single account the expected count is 0 and the list grows as it needs to.
    auto enrollments = sql::collect_checked_rows<Enrollment>(
        *db, account_id ? enrollments_of_account() : enrollments_all(), params,
        [names = std::vector<std::string>{}, first = true](const sql::Statement& st) mutable {
          // The names can be taken only once there is a statement to ask, so the first row fetches
          // them and the later rows reuse them.
          if (first) names = NamedColumns::names_of(st);
          auto e = enrollment_of(NamedColumns(st, names));
          // Held after the first row, the read transaction's snapshot with it.
          if (std::exchange(first, false)) common::read_hook("training.enrollments");
          return e;
        },
        expected);
    if (!enrollments) return fail(std::move(enrollments.error()));
    // Each completion goes straight to its enrolment as it is read; one of no
    // enrolment read is read (a damaged row still fails) and left out.
    const EnrollmentIndex index(*enrollments);
    auto completions = sql::for_each_checked_row(
        *db, account_id ? kCompletionsOfAccount : kCompletionsAll, params,
        [&, names = std::vector<std::string>{}](const sql::Statement& st) mutable -> std::expected<void, sql::Error> {
          // An empty list of names marks the first row; the table has columns, so it is filled
          // once and not fetched again.
          if (names.empty()) names = NamedColumns::names_of(st);
          auto c = completion_of(NamedColumns(st, names));
          if (!c) return std::unexpected(std::move(c.error()));
          // The lookup finishes before the completion is moved from, so the ids it compares are
          // still intact. The push grows the enrolment's own list and not the indexed one, so the
          // index stays valid.
          if (Enrollment* e = index.find(c->track_id, c->account_id)) e->completions.push_back(std::move(*c));
          return {};
        });
    if (!completions) return fail(std::move(completions.error()));
    // By step, as the key orders them (byte order, as the column's).
    for (auto& e : *enrollments)
      std::ranges::sort(e.completions, {}, &StepCompletion::step_id);
    // The explicit move is needed because the dereferenced result is an lvalue; without it the
    // whole list would be copied.
    return std::move(*enrollments);
  });
}

namespace enrollment_rows {
// json_each turns the bound array into rows, so any number of ids needs just one placeholder, and
// an id given twice does not return its completions twice. Only "done" is awaiting a verdict;
// "endorsed" and "rejected" already have one.
const std::string& pending_completions_sql() {
  static const std::string text =
      "SELECT * FROM trn_completions WHERE status = 'done' AND track_id IN (SELECT value FROM json_each(?1)) "
      "ORDER BY " +
      sql::time_order("marked_at") + ", track_id, account_id, step_id";
  return text;
}
}  // namespace enrollment_rows

Result<std::vector<StepCompletion>> list_pending_completions(const TrainingStore& store,
                                                             std::span<const std::string> track_ids) {
  using namespace detail;
  return guarded([&]() -> Result<std::vector<StepCompletion>> {
    // Answered before a connection is opened, so an empty selection cannot fail on storage.
    if (track_ids.empty()) return std::vector<StepCompletion>{};
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // The ids travel as one bound JSON array.
    auto rows = sql::collect_checked_rows<StepCompletion>(
        *db,
        enrollment_rows::pending_completions_sql(),
        {id_list_text(std::vector<std::string>(track_ids.begin(), track_ids.end()))}, &completion_from);
    if (!rows) return fail(std::move(rows.error()));
    return std::move(*rows);
  });
}

// SQLite's REPLACE drops the row with the same key and inserts a new one, so each column takes its
// value from e. Pass an enrolment that was read in the same transaction and then changed, not one
// built from a few fields, and raise its revision first.
Result<void> save_enrollment(common::sqlite::Connection& db, const Enrollment& e) {
  using namespace detail;
  return guarded([&]() -> Result<void> {
    auto written = changed_rows(db,
                                "INSERT OR REPLACE INTO trn_enrollments (track_id, account_id, status, enrolled_at, "
                                "completed_at, awarded_at, updated_at, revision) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                                {e.track_id, e.account_id, e.status, e.enrolled_at, e.completed_at, e.awarded_at,
                                 e.updated_at, as_int(e.revision)});
    if (!written) return fail(std::move(written.error()));
    return {};
  });
}

Result<Enrollment> enroll(const TrainingStore& store, std::string_view track_id, std::string_view account_id,
                          const operations::OpsSnapshot& snapshot, std::string_view now) {
  using namespace detail;
  return guarded([&]() -> Result<Enrollment> {
    return write_grouped(store, [&](sql::Connection& db) -> Result<Enrollment> {
      auto track = track_on(db, track_id);
      if (!track) return fail(std::move(track.error()));
      if (!*track) return std::unexpected(TrainingError::not_found());
      if ((*track)->status != "active") return std::unexpected(TrainingError::conflict("track is archived"));
      // Judged from the caller's snapshot, and before the existing enrolment is read. A member who
      // is already enrolled but whose prerequisite has since expired therefore gets this conflict
      // and not the enrolment.
      for (const auto& prerequisite : (*track)->prerequisite_ids)
        if (!holds_qualification(snapshot, account_id, prerequisite, now))
          return std::unexpected(
              TrainingError::conflict("prerequisite qualification " + prerequisite + " not held (or expired)"));
      auto existing = get_enrollment(db, track_id, account_id);
      if (!existing) return std::unexpected(std::move(existing.error()));
      Enrollment e;
      // There are three outcomes besides a refusal: no row makes a new enrolment at revision 1, a
      // withdrawn one is reopened, and an active one is returned as it is.
      if (!*existing) {
        e.track_id = std::string(track_id);
        e.account_id = std::string(account_id);
        e.status = "enrolled";
        e.enrolled_at = std::string(now);
        e.updated_at = std::string(now);
        e.revision = 1;
      } else {
        e = std::move(**existing);
        if (e.status == "completed") return std::unexpected(TrainingError::conflict("already completed"));
        // Enrolling again while "enrolled" or "in_progress" writes nothing and leaves the revision
        // alone, so a repeated request does no harm.
        if (e.status != "withdrawn") return e;
        // Reopening keeps the first enrolled_at and the completions already stored. The status
        // restarts at "enrolled" even if steps were marked before; the next mark_step moves it on.
        // A withdrawn enrolment at revision 3 comes back at 4.
        e.status = "enrolled";
        e.updated_at = std::string(now);
        e.revision += 1;
      }
      if (auto saved = save_enrollment(db, e); !saved) return std::unexpected(std::move(saved.error()));
      return e;
    });
  });
}

Result<Enrollment> withdraw(const TrainingStore& store, std::string_view track_id, std::string_view account_id,
                            std::string_view now) {
  using namespace detail;
  return guarded([&]() -> Result<Enrollment> {
    // In one transaction with its read: a completion in between is never
    // overwritten by the withdrawal.
    return write_grouped(store, [&](sql::Connection& db) -> Result<Enrollment> {
      auto existing = get_enrollment(db, track_id, account_id);
      if (!existing) return std::unexpected(std::move(existing.error()));
      if (!*existing) return std::unexpected(TrainingError::not_found());
      Enrollment e = std::move(**existing);
      if (e.status == "completed")
        return std::unexpected(TrainingError::conflict("completed enrollments cannot be withdrawn"));
      // Only the enrolment row changes; the step completions stay and count again after a new
      // enrolment. Withdrawing twice succeeds, and raises the revision each time.
      e.status = "withdrawn";
      e.updated_at = std::string(now);
      e.revision += 1;
      if (auto saved = save_enrollment(db, e); !saved) return std::unexpected(std::move(saved.error()));
      return e;
    });
  });
}

Result<StepCompletion> mark_step(const TrainingStore& store, std::string_view track_id, std::string_view account_id,
                                 std::string_view step_id, std::string_view evidence, std::string_view now) {
  using namespace enrollment_rows;
  return guarded([&]() -> Result<StepCompletion> {
    return write_grouped(store, [&](sql::Connection& db) -> Result<StepCompletion> {
      auto track = track_on(db, track_id);
      if (!track) return fail(std::move(track.error()));
      if (!*track) return std::unexpected(TrainingError::not_found());
      // Points into the track held by this lambda, and is still needed below for
      // evidence_required.
      const TrackStep* step = find_step(**track, step_id);
      if (!step) return std::unexpected(TrainingError::not_found());
      if (operations::char_count(evidence) > kMaxEvidence)
        return std::unexpected(TrainingError::invalid("evidence too long"));
      // A view into the caller's text, copied only when the completion is filled. Evidence made
      // only of blanks is empty here and so does not satisfy a step that requires it.
      const std::string_view trimmed = common::trim_ws(evidence);
      if (step->evidence_required && trimmed.empty())
        return std::unexpected(TrainingError::invalid("this step requires evidence (a note or a link)"));
      auto existing = get_enrollment(db, track_id, account_id);
      if (!existing) return std::unexpected(std::move(existing.error()));
      if (!*existing) return std::unexpected(TrainingError::conflict("not enrolled"));
      Enrollment& e = **existing;
      if (e.status != "enrolled" && e.status != "in_progress")
        return std::unexpected(TrainingError::conflict("enrollment is " + e.status));
      const StepCompletion* before = find_completion(e, step_id);
      // Only an endorsement is final for the member. A "done" step can be marked again with new
      // evidence, and a "rejected" one can be handed in anew.
      if (before && before->status == "endorsed")
        return std::unexpected(TrainingError::conflict("step already endorsed"));
      // Built from nothing rather than from the earlier completion, so endorser, endorsement time
      // and note are empty and saving it wipes a previous rejection. Only the revision carries on:
      // a rejected completion at revision 2 becomes "done" at 3.
      StepCompletion c;
      c.track_id = std::string(track_id);
      c.account_id = std::string(account_id);
      c.step_id = std::string(step_id);
      c.status = "done";
      c.evidence = std::string(trimmed);
      c.marked_at = std::string(now);
      c.revision = before ? before->revision + 1 : 1;
      if (auto saved = save_completion(db, c); !saved) return std::unexpected(std::move(saved.error()));
      // The first mark moves the enrolment to "in_progress"; later marks leave its row and
      // revision untouched. Both writes share the transaction, so a marked step is not kept
      // without the change of status.
      if (e.status == "enrolled") {
        e.status = "in_progress";
        e.updated_at = std::string(now);
        e.revision += 1;
        if (auto saved = save_enrollment(db, e); !saved) return std::unexpected(std::move(saved.error()));
      }
      return c;
    });
  });
}

// Goes by the track's present steps, so completions of steps no longer in it are ignored. It is
// true for a track without steps, but endorse_step cannot get that far with one, since it first
// needs to find the requested step.
bool all_steps_endorsed(const Track& track, std::span<const StepCompletion> completions) {
  for (const auto& step : track.steps) {
    bool endorsed = false;
    for (const auto& c : completions)
      if (c.step_id == step.id && c.status == "endorsed") endorsed = true;
    if (!endorsed) return false;
  }
  return true;
}

std::expected<StepEndorsement, EndorseFailure> endorse_step(const TrainingStore& store, const EndorseRequest& request,
                                                            const AwardGrant& grant) {
  using namespace enrollment_rows;
  using Out = std::expected<StepEndorsement, EndorseFailure>;
  // Serves each refusal except a failed grant, which must carry grant_failed = true and is
  // returned directly further down.
  auto refused = [](TrainingError error) { return std::unexpected(EndorseFailure{std::move(error), false}); };
  auto body = [&]() -> Out {
    // The checks that need only the request come first, so these refusals open no transaction.
    // Authority does not lift the rule against endorsing one's own step.
    if (!request.evaluator_authority)
      return refused(TrainingError::conflict(
          "evaluator authority required (operations authority or the track's evaluator qualification)"));
    if (request.endorser == request.account_id)
      return refused(TrainingError::conflict("you cannot endorse your own step"));
    if (operations::char_count(request.note) > kMaxNote) return refused(TrainingError::invalid("note too long"));
    return write_grouped(
        store,
        [&](sql::Connection& db) -> Out {
          auto track = track_on(db, request.track_id);
          if (!track) return refused(storage(std::move(track.error())));
          // An unknown track and an unknown step give the same answer.
          if (!*track || !find_step(**track, request.step_id)) return refused(TrainingError::not_found());
          auto existing = get_enrollment(db, request.track_id, request.account_id);
          if (!existing) return refused(std::move(existing.error()));
          if (!*existing) return refused(TrainingError::not_found());
          StepEndorsement out;
          out.enrollment = std::move(**existing);
          // Points into out.enrollment.completions, which is replaced further down; whatever is
          // needed from it has to be copied before that.
          const StepCompletion* before = find_completion(out.enrollment, request.step_id);
          if (!before) return refused(TrainingError::conflict("the member has not marked this step"));
          // This is what gives a step one verdict: a second evaluator, let in after the first has
          // committed, finds "endorsed" or "rejected" here and gets a conflict. The step can be
          // judged again only after mark_step returns it to "done".
          if (before->status != "done") return refused(TrainingError::conflict("step is " + before->status));
          // Starts from the stored completion so that the evidence and marking time survive the
          // full-row write.
          out.completion = *before;
          out.completion.status = request.approve ? "endorsed" : "rejected";
          out.completion.endorsed_by = request.endorser;
          out.completion.endorsed_at = request.now;
          out.completion.note = std::string(common::trim_ws(request.note));
          out.completion.revision += 1;
          if (auto saved = save_completion(db, out.completion); !saved) return refused(std::move(saved.error()));
          // Read through the same connection, so the verdict just saved is included although it is
          // not yet committed.
          auto completions = list_step_completions(db, request.track_id, request.account_id);
          if (!completions) return refused(std::move(completions.error()));
          Enrollment& e = out.enrollment;
          e.completions = std::move(*completions);
          const Track& t = **track;
          // With three steps of which two are endorsed, approving the third completes the
          // enrolment, while rejecting it leaves the enrolment row unwritten. The status test
          // keeps an enrolment that is already completed from getting a new completion time.
          if (all_steps_endorsed(t, e.completions) && e.status != "completed") {
            e.status = "completed";
            e.completed_at = request.now;
            // A completed enrolment gets an award only if the track names a qualification and none
            // was awarded before. awarded_at is saved with the completion and so blocks a second
            // award.
            if (!t.awards_qualification_id.empty() && e.awarded_at.empty()) {
              e.awarded_at = request.now;
              out.award = QualificationAward{request.account_id, t.awards_qualification_id,
                                             award_expiry(t.validity_days, request.now)};
            }
            e.updated_at = request.now;
            e.revision += 1;
            out.completed = true;
            if (auto saved = save_enrollment(db, e); !saved) return refused(std::move(saved.error()));
          }
          // The grant comes last before the commit: a completion that cannot be
          // granted is not kept, so the evaluator can try again.
          if (out.award && grant) {
            // Starts out as success and is overwritten by the callback. An exception from the
            // callback is caught right here, because the outer handler would report it with
            // grant_failed = false.
            Result<void> granted;
            try {
              granted = grant(*out.award, t);
            } catch (const std::exception& failure) {
              granted = std::unexpected(TrainingError::storage_text(failure.what()));
            }
            // Returning an error from inside the transaction drops the verdict and the completion
            // along with the award, so the step is "done" again and can be endorsed once more.
            if (!granted) return std::unexpected(EndorseFailure{std::move(granted.error()), true});
          }
          return out;
        },
        [](const sql::Error& e) { return EndorseFailure{storage(e), false}; });
  };
  try {
    // Turns exceptions from the checks and the transaction into a storage failure, so callers have
    // one way of learning that the endorsement did not go through.
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(EndorseFailure{TrainingError::storage_text(e.what()), false});
  }
}

}  // namespace training
