// Enrolments and step progress over a real training.db: the state tables of
// enrolments and completions with every message, awards, steps added later,
// archived tracks, the listings, and an award whose grant fails.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "fixture.hpp"

namespace {

using namespace training;
using namespace training_test;

// Runs the enrolment operations on a real database and compares what they return with the rows
// they leave. The state-table tests empty both tables for each case, seed a row in the wanted
// state, make one call and read back with stored. Seeded rows carry the time kNow and a known
// revision while the calls run at kLater, so a changed time or revision shows that a row was
// written. The other tests walk longer paths through real calls: enrol, mark, endorse, withdraw,
// enrol again. The helpers work on the member track, which several tests replace with a track of
// their own.
struct TrainingEnrollments : StoreFixture {
  // Initialised after the base class, so the store must be ready once StoreFixture is constructed.
  // GoogleTest builds a new fixture for each test, which gives each its own track.
  Track track = make_track();

  // An enrolment row as given, written behind the operations' back.
  void seed_enrollment(const std::string& status, std::uint64_t revision = 3) {
    auto db = open_db(path);
    // Goes past the checks of enroll, so even a "completed" enrolment without a single endorsed
    // step can be set up. kNow fills both the enrolment time and the time of the last update.
    ASSERT_TRUE(save_enrollment(db, Enrollment{track.id, "acc_p", status, kNow, "", "", kNow, revision, {}}));
  }
  void seed_completion(const std::string& step_id, const std::string& status, std::uint64_t revision = 2) {
    // Only an endorsed or rejected step has an evaluator, a verdict time and a note. They are
    // filled in for those so that a later mark can be seen to clear them.
    const bool verdict = status != "done";
    // The statement names no columns, so the values must stand in the table's own column order.
    exec(path, "INSERT OR REPLACE INTO trn_completions VALUES ('" + track.id + "', 'acc_p', '" + step_id + "', '" +
                   status + "', 'old evidence', '" + kNow + "', '" + (verdict ? "acc_eval" : "") + "', '" +
                   (verdict ? kNow : "") + "', '" + (verdict ? "old note" : "") + "', " + std::to_string(revision) +
                   ")");
  }
  Enrollment stored(const std::string& account = "acc_p") {
    auto db = open_db(path);
    auto e = get_enrollment(db, track.id, account);
    // GoogleTest's fatal assertions work only in functions that return void, so a missing
    // enrolment is reported by an exception.
    if (!e || !*e) throw std::runtime_error("no enrolment");
    return std::move(**e);
  }
  Result<StepCompletion> mark(const std::string& step_id, const std::string& evidence = "",
                              const std::string& account = "acc_p") {
    // Marks at kLater, which tells a new mark from a seeded one made at kNow.
    return mark_step(*store, track.id, account, step_id, evidence, kLater);
  }
};

TEST_F(TrainingEnrollments, EnrolmentStateTable) {
  struct Case {
    const char* from;  // empty: no enrolment
    const char* event;
    const char* to;        // the status after, or the conflict message
    std::uint64_t revision;  // of the row after (0: the call failed)
  };
  // Seeds start at revision 3, so 4 means one write and 3 means the row was left alone. Enrolling
  // an enrolled member writes nothing, while withdrawing a withdrawn one writes again. A first
  // mark moves "enrolled" to "in_progress"; further marks leave the enrolment row as it is.
  const Case cases[] = {
      {"", "enroll", "enrolled", 1},
      {"enrolled", "enroll", "enrolled", 3},
      {"in_progress", "enroll", "in_progress", 3},
      {"withdrawn", "enroll", "enrolled", 4},
      {"completed", "enroll", "already completed", 0},
      {"enrolled", "withdraw", "withdrawn", 4},
      {"in_progress", "withdraw", "withdrawn", 4},
      {"withdrawn", "withdraw", "withdrawn", 4},
      {"completed", "withdraw", "completed enrollments cannot be withdrawn", 0},
      {"enrolled", "mark", "in_progress", 4},
      {"in_progress", "mark", "in_progress", 3},
      {"withdrawn", "mark", "enrollment is withdrawn", 0},
      {"completed", "mark", "enrollment is completed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.event);
    // Both tables are emptied, since a step marked in one case would otherwise still be there for
    // the next.
    exec(path, "DELETE FROM trn_enrollments; DELETE FROM trn_completions");
    const std::string from = c.from;
    if (!from.empty()) seed_enrollment(from);
    const std::string event = c.event;
    // A Result needs a value or an error from the start; one of the three branches below replaces
    // this one.
    Result<std::string> status = std::unexpected(TrainingError::not_found());
    if (event == "enroll") {
      auto e = enroll(*store, track.id, "acc_p", snapshot, kLater);
      status = e ? Result<std::string>(e->status) : std::unexpected(e.error());
    } else if (event == "withdraw") {
      auto e = withdraw(*store, track.id, "acc_p", kLater);
      status = e ? Result<std::string>(e->status) : std::unexpected(e.error());
    } else {
      auto m = mark("s1");
      // mark answers with the step, so the status of the enrolment is read back from the database.
      status = m ? Result<std::string>(stored().status) : std::unexpected(m.error());
    }
    // A refused call must leave the seeded row as it was, with the old status and revision 3.
    if (c.revision == 0) {
      EXPECT_EQ(status.error(), TrainingError::conflict(c.to));
      EXPECT_EQ(stored().status, from);
      EXPECT_EQ(stored().revision, 3u);
      continue;
    }
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, c.to);
    const Enrollment after = stored();
    EXPECT_EQ(after.status, c.to);
    EXPECT_EQ(after.revision, c.revision);
    // A row that was written carries the call's time; one left alone keeps its own.
    const bool written = from.empty() || c.revision != 3;
    EXPECT_EQ(after.updated_at, written ? kLater : kNow);
    // Only a first enrolment takes the time of the call. Coming back after a withdrawal keeps the
    // original enrolment time.
    EXPECT_EQ(after.enrolled_at, from.empty() ? kLater : kNow);
  }
}

TEST_F(TrainingEnrollments, EnrollingAgainAfterWithdrawingKeepsTheProgress) {
  value_of(enroll(*store, track.id, "acc_p", snapshot, kNow));
  value_of(mark("s1", "log"));
  value_of(endorse(track.id, "acc_p", "s1"));
  value_of(withdraw(*store, track.id, "acc_p", kLater));
  // A third time, different from kNow and kLater, so that a rewritten enrolment time would be
  // noticed.
  const Enrollment back = value_of(enroll(*store, track.id, "acc_p", snapshot, "2026-03-02T08:00:00Z"));
  EXPECT_EQ(back.status, "enrolled");
  EXPECT_EQ(back.enrolled_at, kNow);
  // The endorsement of s1 is not among the four: as long as steps are open it writes the step and
  // leaves the enrolment row alone.
  EXPECT_EQ(back.revision, 4u);  // created, in progress, withdrawn, back
  ASSERT_EQ(back.completions.size(), 1u);
  // The withdrawal did not touch the step, so the member does not have to earn it again.
  EXPECT_EQ(back.completions[0].status, "endorsed");
  // The same call again changes nothing.
  EXPECT_EQ(value_of(enroll(*store, track.id, "acc_p", snapshot, "2026-03-03T08:00:00Z")), back);
}

TEST_F(TrainingEnrollments, EnrollingChecksTheTrackAndItsPrerequisitesAtNow) {
  EXPECT_EQ(enroll(*store, "trk_none", "acc_p", snapshot, kNow).error(), TrainingError::not_found());
  TrackParams p = track_params();
  p.prerequisite_ids = {"q_pre", "q_eval"};
  const Track gated = make_track(p);
  const std::string missing = "prerequisite qualification q_pre not held (or expired)";
  struct Case {
    std::vector<operations::MemberQualification> grants;
    std::string error;  // empty: enrolled
  };
  // The first prerequisite in the track's order that is not held gives the message: with no grants
  // at all it is q_pre. A grant of another member does not help, and a grant that ends a
  // millisecond after kNow is still held.
  const Case cases[] = {
      {{}, missing},
      {{grant("acc_p", "q_pre", kNow), grant("acc_p", "q_eval")}, missing},  // expiring now: not held
      {{grant("acc_other", "q_pre"), grant("acc_p", "q_eval")}, missing},
      {{grant("acc_p", "q_pre")}, "prerequisite qualification q_eval not held (or expired)"},
      {{grant("acc_p", "q_pre", "2026-03-01T10:00:00.001Z"), grant("acc_p", "q_eval")}, ""},
  };
  // All cases use the same track and member, so the one that succeeds has to be the last: after it
  // the member is enrolled, and a further call would find that enrolment.
  for (const auto& c : cases) {
    operations::OpsSnapshot s = snapshot;
    // Only the grants are exchanged, in a copy; the known qualifications stay those of the
    // fixture.
    s.member_qualifications = c.grants;
    auto e = enroll(*store, gated.id, "acc_p", s, kNow);
    if (c.error.empty())
      EXPECT_TRUE(e) << e.error().text();
    else
      EXPECT_EQ(e.error(), TrainingError::conflict(c.error));
  }
}

TEST_F(TrainingEnrollments, CompletionStateTable) {
  struct Case {
    const char* from;  // empty: none
    const char* event;  // "mark", "approve", "reject"
    const char* to;     // status after, or the conflict message
  };
  // A rejection is not final, since marking opens the step again, but an endorsement is. A verdict
  // needs a step that is "done": a rejected step has to be marked anew before it can be approved.
  const Case cases[] = {
      {"", "mark", "done"},
      {"done", "mark", "done"},
      {"done", "approve", "endorsed"},
      {"done", "reject", "rejected"},
      {"rejected", "mark", "done"},
      {"rejected", "approve", "step is rejected"},
      {"endorsed", "mark", "step already endorsed"},
      {"endorsed", "approve", "step is endorsed"},
      {"endorsed", "reject", "step is endorsed"},
      {"", "approve", "the member has not marked this step"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.event);
    exec(path, "DELETE FROM trn_enrollments; DELETE FROM trn_completions");
    // The enrolment is already in progress, so the cases differ in the state of the step alone.
    seed_enrollment("in_progress");
    const std::string from = c.from;
    if (!from.empty()) seed_completion("s1", from);
    const std::string event = c.event;
    Result<StepCompletion> after = std::unexpected(TrainingError::not_found());
    if (event == "mark") {
      // The surrounding spaces are there to be trimmed; the stored evidence is compared without
      // them below.
      after = mark("s1", "  new evidence  ");
    } else {
      auto e = endorse(track.id, "acc_p", "s1", event == "approve");
      after = e ? Result<StepCompletion>(e->completion) : std::unexpected(e.error());
    }
    const std::string to = c.to;
    // The column holds either a status or a message, told apart by how it begins. None of the
    // statuses "done", "endorsed" and "rejected" starts like these messages.
    if (to.starts_with("step ") || to.starts_with("the member")) {
      EXPECT_EQ(after.error(), TrainingError::conflict(to));
      // A refused call adds no step, and one that was there keeps its state.
      EXPECT_EQ(stored().completions.size(), from.empty() ? 0u : 1u);
      if (!from.empty()) {
        EXPECT_EQ(stored().completions[0].status, from);
      }
      continue;
    }
    ASSERT_TRUE(after) << after.error().text();
    ASSERT_EQ(stored().completions.size(), 1u);
    EXPECT_EQ(stored().completions[0], *after);
    EXPECT_EQ(after->status, to);
    // A new step starts at 1. Seeded steps are at 2, so one write makes 3, and marking a step that
    // is already "done" counts as a write too.
    EXPECT_EQ(after->revision, from.empty() ? 1u : 3u);
    // A new mark wipes the earlier verdict. The case that matters is the rejected step, which was
    // seeded with an evaluator, a time and a note.
    if (event == "mark") {
      EXPECT_EQ(after->evidence, "new evidence");
      EXPECT_EQ(after->marked_at, kLater);
      EXPECT_EQ(after->endorsed_by, "");
      EXPECT_EQ(after->endorsed_at, "");
      EXPECT_EQ(after->note, "");
    } else {
      // A verdict leaves alone what the member handed in: the evidence and the time of the mark
      // stay as seeded.
      EXPECT_EQ(after->evidence, "old evidence");
      EXPECT_EQ(after->marked_at, kNow);
      EXPECT_EQ(after->endorsed_by, "acc_eval");
      EXPECT_EQ(after->endorsed_at, kLater);
    }
  }
}

TEST_F(TrainingEnrollments, MarkingChecksInOrder) {
  TrackParams p = track_params();
  p.steps = {step("s1", "checklist", true), step("s2")};
  track = make_track(p);
  // In UTF-8 this letter takes two bytes, so the text has 8000 bytes and 4000 characters. It
  // passes only if the limit counts characters.
  const std::string wide = repeat("é", 4000);
  const std::string required = "this step requires evidence (a note or a link)";
  struct Case {
    const char* label;
    std::string track_id;
    std::string step_id;
    std::string evidence;
    bool enrolled;
    std::optional<TrainingError> error;
  };
  const std::vector<Case> cases = {
      {"unknown track", "trk_none", "s1", "", true, TrainingError::not_found()},
      {"unknown step", track.id, "s9", std::string(4001, 'x'), true, TrainingError::not_found()},
      {"evidence of 4001", track.id, "s1", std::string(4001, 'x'), false, TrainingError::invalid("evidence too long")},
      {"evidence of spaces", track.id, "s1", " \u3000\n", false, TrainingError::invalid(required)},
      {"empty evidence", track.id, "s1", "", false, TrainingError::invalid(required)},
      {"not enrolled", track.id, "s1", "link", false, TrainingError::conflict("not enrolled")},
      {"4000 two-byte characters", track.id, "s1", wide, true, std::nullopt},
      {"spaces where none is needed", track.id, "s2", "   ", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    exec(path, "DELETE FROM trn_enrollments; DELETE FROM trn_completions");
    if (c.enrolled) seed_enrollment("enrolled");
    auto m = mark_step(*store, c.track_id, "acc_p", c.step_id, c.evidence, kLater);
    if (c.error) {
      EXPECT_EQ(m.error(), *c.error);
      // Whatever the reason, a refused mark leaves no row behind.
      EXPECT_EQ(column(path, "SELECT COUNT(*) FROM trn_completions"), std::vector<std::string>{"0"});
    } else {
      ASSERT_TRUE(m) << m.error().text();
      // Where a step asks for no evidence, three spaces are accepted and stored as an empty text.
      EXPECT_EQ(m->evidence, std::string(common::trim_ws(c.evidence)));
    }
  }
}

TEST_F(TrainingEnrollments, EndorsingChecksInOrder) {
  seed_enrollment("in_progress");
  seed_completion("s1", "done");
  const std::string authority =
      "evaluator authority required (operations authority or the track's evaluator qualification)";
  struct Case {
    const char* label;
    EndorseRequest request;
    TrainingError error;
  };
  const std::string t = track.id;
  // Again some requests break two rules: missing authority is named before the member's own step,
  // and a note that is too long before the unknown track.
  const Case cases[] = {
      {"no authority, own step", {t, "acc_p", "s1", true, "", "acc_p", false, kLater},
       TrainingError::conflict(authority)},
      {"own step", {t, "acc_p", "s1", true, "", "acc_p", true, kLater},
       TrainingError::conflict("you cannot endorse your own step")},
      {"note of 4001", {"trk_none", "acc_p", "s1", true, std::string(4001, 'n'), "acc_eval", true, kLater},
       TrainingError::invalid("note too long")},
      {"unknown track", {"trk_none", "acc_p", "s1", true, "", "acc_eval", true, kLater}, TrainingError::not_found()},
      {"unknown step", {t, "acc_p", "s9", true, "", "acc_eval", true, kLater}, TrainingError::not_found()},
      {"no enrolment", {t, "acc_q", "s1", true, "", "acc_eval", true, kLater}, TrainingError::not_found()},
      {"not marked", {t, "acc_p", "s2", true, "", "acc_eval", true, kLater},
       TrainingError::conflict("the member has not marked this step")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // No grant function is passed, since none of these requests gets as far as an award.
    auto e = endorse_step(*store, c.request, {});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().error, c.error);
    // This flag is kept for an endorsement that failed in its grant, so that a caller can tell
    // that case from a refusal.
    EXPECT_FALSE(e.error().grant_failed);
  }
  // None of the refused requests touched the one step that was there.
  EXPECT_EQ(stored().completions[0].status, "done");
  // A note of 4000 is taken, trimmed.
  auto ok = endorse_step(*store, {t, "acc_p", "s1", true, " " + std::string(3998, 'n') + " ", "acc_eval", true, kLater},
                         {});
  ASSERT_TRUE(ok);
  // The note had 3998 letters and two spaces, 4000 in all before trimming.
  EXPECT_EQ(ok->completion.note, std::string(3998, 'n'));
}

// One way a track can award. The expiry has three meanings: no value is no award, an empty text is
// an award that never ends, and a time is an award that ends then.
struct AwardCase {
  const char* label;
  const char* awards;
  std::int64_t validity_days;
  std::optional<std::string> expires_at;  // none: no award
};

TEST_F(TrainingEnrollments, TheLastEndorsementCompletesAndAwards) {
  // The half second shows that the fraction is carried through the addition of days.
  const std::string now = "2026-03-01T10:00:00.5Z";
  // Ten years from 1 March 2026 hold three leap days, in 2028, 2032 and 2036, and so 3653 days.
  // 3650 days therefore end three days before 1 March 2036, on 27 February.
  const AwardCase cases[] = {
      {"no expiry", "q_award", 0, std::string()},
      {"30 days", "q_award", 30, "2026-03-31T10:00:00.5Z"},
      {"3650 days", "q_award", 3650, "2036-02-27T10:00:00.5Z"},
      {"nothing awarded", "", 30, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TrackParams p = track_params(2);
    p.awards_qualification_id = c.awards;
    p.validity_days = c.validity_days;
    track = make_track(p);
    value_of(enroll(*store, track.id, "acc_p", snapshot, kNow));
    value_of(mark("s1"));
    value_of(mark("s2"));
    // A rejection of the last open step completes nothing.
    const StepEndorsement first = value_of(endorse(track.id, "acc_p", "s1", true, "acc_eval", now));
    EXPECT_FALSE(first.completed);
    // Both steps now have a verdict, but completion asks for endorsements, so the enrolment stays
    // open.
    const StepEndorsement rejected = value_of(endorse(track.id, "acc_p", "s2", false, "acc_eval", now));
    EXPECT_FALSE(rejected.completed);
    EXPECT_FALSE(rejected.award);
    EXPECT_EQ(rejected.enrollment.status, "in_progress");
    // A rejected step cannot be approved directly; it has to be marked again first.
    value_of(mark("s2"));
    const StepEndorsement last = value_of(endorse(track.id, "acc_p", "s2", true, "acc_eval", now));
    EXPECT_TRUE(last.completed);
    EXPECT_EQ(last.enrollment.status, "completed");
    EXPECT_EQ(last.enrollment.completed_at, now);
    EXPECT_EQ(last.enrollment.updated_at, now);
    // Created, in progress, completed. The first endorsement, the rejection and the repeated mark
    // in between did not write the enrolment row.
    EXPECT_EQ(last.enrollment.revision, 3u);
    ASSERT_EQ(last.enrollment.completions.size(), 2u);
    // What the call returned is what was stored, steps included.
    EXPECT_EQ(last.enrollment, stored());
    if (c.expires_at) {
      ASSERT_TRUE(last.award);
      EXPECT_EQ(*last.award, (QualificationAward{"acc_p", "q_award", *c.expires_at}));
      // The award time is set only when something was awarded. The branch below has a completed
      // enrolment whose award time stays empty.
      EXPECT_EQ(last.enrollment.awarded_at, now);
    } else {
      EXPECT_FALSE(last.award);
      EXPECT_EQ(last.enrollment.awarded_at, "");
    }
  }
}

TEST_F(TrainingEnrollments, AStepAddedLaterMustBeEndorsedTooAndACompletionStays) {
  value_of(enroll(*store, track.id, "acc_p", snapshot, kNow));
  value_of(enroll(*store, track.id, "acc_q", snapshot, kNow));
  // Both members get to the same point; then only acc_q completes, before the track grows.
  for (const char* member : {"acc_p", "acc_q"}) {
    value_of(mark("s1", "", member));
    value_of(mark("s2", "", member));
    value_of(endorse(track.id, member, "s1"));
  }
  value_of(endorse(track.id, "acc_q", "s2"));
  EXPECT_EQ(stored("acc_q").status, "completed");

  TrackParams p = track_params(3);
  // With the id set this is an update, so the enrolments and the steps already marked go on
  // belonging to the track.
  p.id = track.id;
  track = value_of(set_track(*store, p, snapshot, "acc_lead", kLater));
  // Completion is judged by the steps the track has at the time of the endorsement. s2 was the
  // last open step of two, but now s3 is open as well.
  const StepEndorsement partial = value_of(endorse(track.id, "acc_p", "s2"));
  EXPECT_FALSE(partial.completed);
  EXPECT_EQ(partial.enrollment.status, "in_progress");
  value_of(mark("s3"));
  EXPECT_TRUE(value_of(endorse(track.id, "acc_p", "s3")).completed);

  EXPECT_EQ(stored("acc_q").status, "completed");
  // A completed enrolment is not opened again by the new step, and so its member cannot mark it
  // either.
  EXPECT_EQ(mark("s3", "", "acc_q").error(), TrainingError::conflict("enrollment is completed"));
}

TEST_F(TrainingEnrollments, AnArchivedTrackTakesNoNewEnrolmentButFinishesTheStartedOnes) {
  value_of(enroll(*store, track.id, "acc_p", snapshot, kNow));
  value_of(enroll(*store, track.id, "acc_q", snapshot, kNow));
  // acc_q has an enrolment but has left, so the test can show that coming back counts as a new
  // enrolment on an archived track.
  value_of(withdraw(*store, track.id, "acc_q", kNow));
  value_of(set_track_status(*store, track.id, "archived", kNow));
  const TrainingError archived = TrainingError::conflict("track is archived");
  EXPECT_EQ(enroll(*store, track.id, "acc_new", snapshot, kLater).error(), archived);
  EXPECT_EQ(enroll(*store, track.id, "acc_q", snapshot, kLater).error(), archived);
  // From here on only marks and endorsements are used, and these go on working for the enrolment
  // that was started before.
  value_of(mark("s1"));
  value_of(mark("s2"));
  value_of(endorse(track.id, "acc_p", "s1"));
  EXPECT_TRUE(value_of(endorse(track.id, "acc_p", "s2")).completed);
}

TEST_F(TrainingEnrollments, AWithdrawnMembersMarkedStepsCanStillBeEndorsedToCompletion) {
  value_of(enroll(*store, track.id, "acc_p", snapshot, kNow));
  value_of(mark("s1"));
  value_of(mark("s2"));
  // Withdrawing leaves the marks in place. The member can mark nothing more, but an evaluator can
  // still give a verdict on what was marked.
  value_of(withdraw(*store, track.id, "acc_p", kNow));
  value_of(endorse(track.id, "acc_p", "s1"));
  const StepEndorsement last = value_of(endorse(track.id, "acc_p", "s2"));
  // The last endorsement moves the enrolment from "withdrawn" straight to "completed", with no new
  // enrolment in between.
  EXPECT_TRUE(last.completed);
  EXPECT_EQ(stored().status, "completed");
}

TEST_F(TrainingEnrollments, TheListingOfEveryEnrolmentGivesEachOnlyItsOwnCompletions) {
  auto db = open_db(path);
  // Pairs whose texts run together alike, and completions of no enrolment.
  ASSERT_TRUE(db.exec("INSERT INTO trn_enrollments (track_id, account_id, status, enrolled_at, updated_at) VALUES "
                      "('ab', 'c', 'enrolled', '2026-03-01T10:00:00Z', '2026-03-01T10:00:00Z'), "
                      "('a', 'bc', 'enrolled', '2026-03-01T10:00:01Z', '2026-03-01T10:00:01Z');"
                      "INSERT INTO trn_completions (track_id, account_id, step_id, status) VALUES "
                      "('a', 'bc', 's2', 'done'), ('ab', 'c', 's9', 'done'), ('abc', '', 's1', 'done'), "
                      "('a', 'bc', 's1', 'done'), ('a', 'b', 's3', 'done'), ('c', 'ab', 's4', 'done')"));
  const auto all = value_of(list_enrollments(*store));
  ASSERT_EQ(all.size(), 2u);
  const auto steps = [](const Enrollment& e) {
    std::vector<std::string> out;
    // The slashes keep the pairs apart in this check too; without them ab with c and a with bc
    // would look the same.
    for (const auto& c : e.completions) out.push_back(c.track_id + "/" + c.account_id + "/" + c.step_id);
    return out;
  };
  EXPECT_EQ(steps(all[0]), (std::vector<std::string>{"ab/c/s9"}));
  // s2 was inserted before s1, and they come back in step order. The steps of a with b and of c
  // with ab belong to no enrolment and appear nowhere.
  EXPECT_EQ(steps(all[1]), (std::vector<std::string>{"a/bc/s1", "a/bc/s2"}));
}

TEST_F(TrainingEnrollments, ListingsAreChronologicalAndCarryTheirOwnCompletions) {
  // A second track, with generated ids for both, lets the same member appear twice in the listing.
  const Track other = make_track();
  // As text "…05Z" sorts after "…05.1Z"; in time it comes first.
  const char* early = "2026-03-01T10:00:05Z";
  const char* late = "2026-03-01T10:00:05.1Z";
  value_of(enroll(*store, track.id, "acc_p", snapshot, late));
  value_of(enroll(*store, other.id, "acc_p", snapshot, early));
  value_of(enroll(*store, track.id, "acc_q", snapshot, early));
  // The later step is marked first and with the later time, so neither the order of the calls nor
  // that of the rows can pass for the expected order by accident.
  value_of(mark_step(*store, track.id, "acc_p", "s2", "", late));
  value_of(mark_step(*store, track.id, "acc_p", "s1", "", early));
  value_of(mark_step(*store, other.id, "acc_p", "s1", "", late));
  value_of(mark_step(*store, track.id, "acc_q", "s1", "", early));
  value_of(endorse(track.id, "acc_q", "s1"));

  const auto all = value_of(list_enrollments(*store));
  ASSERT_EQ(all.size(), 3u);
  // Two enrolments share the early time and are then ordered by track id. The ids are generated,
  // so the test works out here which of them is the smaller.
  const auto first_two = std::minmax(other.id, track.id);
  EXPECT_EQ(all[0].enrolled_at, early);
  EXPECT_EQ(all[0].track_id, first_two.first);
  EXPECT_EQ(all[1].track_id, first_two.second);
  EXPECT_EQ(all[2].track_id + all[2].account_id, track.id + "acc_p");
  for (const auto& e : all) {
    auto db = open_db(path);
    // The full listing has to give each enrolment the same steps, in the same order, as the lookup
    // for that enrolment alone.
    EXPECT_EQ(e.completions, value_of(list_step_completions(db, e.track_id, e.account_id)));
    for (const auto& c : e.completions) EXPECT_EQ(c.track_id + c.account_id, e.track_id + e.account_id);
  }
  EXPECT_EQ(all[2].completions.size(), 2u);
  EXPECT_EQ(all[2].completions[0].step_id, "s1");

  // With an account given, only that member's enrolments come back; an account without any gives
  // an empty list and no error.
  const auto mine = value_of(list_enrollments(*store, std::string_view("acc_q")));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].completions.size(), 1u);
  EXPECT_TRUE(value_of(list_enrollments(*store, std::string_view("acc_none"))).empty());

  // Awaiting endorsement: "done" only, in the given tracks, oldest mark first.
  const std::vector<std::string> both{track.id, other.id};
  std::vector<std::string> pending;
  for (const auto& c : value_of(list_pending_completions(*store, both)))
    pending.push_back(c.track_id == track.id ? c.step_id : "other " + c.step_id);
  // The endorsed step of acc_q is left out. s1 comes before s2 although it was marked by a later
  // call, because its mark time is earlier.
  EXPECT_EQ(pending, (std::vector<std::string>{"s1", "s2", "other s1"}));
  const std::vector<std::string> one{other.id};
  EXPECT_EQ(value_of(list_pending_completions(*store, one)).size(), 1u);
  // No tracks means no steps; an empty list must not be taken as no restriction.
  EXPECT_TRUE(value_of(list_pending_completions(*store, {})).empty());
  // Ids must be compared as plain values. Pasted into the SQL, the first would match every row;
  // unpacked as a list, the second would match the track itself.
  const std::vector<std::string> odd{"x') OR 1=1 --", "[\"" + track.id + "\"]"};
  EXPECT_TRUE(value_of(list_pending_completions(*store, odd)).empty());
}

TEST_F(TrainingEnrollments, AFailedGrantRollsTheEndorsementBackAndARetryCompletes) {
  TrackParams p = track_params(2);
  p.awards_qualification_id = "q_award";
  p.validity_days = 30;
  track = make_track(p);
  value_of(enroll(*store, track.id, "acc_p", snapshot, kNow));
  value_of(mark("s1"));
  value_of(mark("s2"));
  int calls = 0;
  // Fails on each call and counts them, so the test can tell a grant that was refused from one
  // that was never tried.
  const AwardGrant no_grant = [&](const QualificationAward&, const Track&) -> Result<void> {
    ++calls;
    return std::unexpected(TrainingError::storage_text("database is locked"));
  };
  // Not the last step: no award, no grant.
  ASSERT_TRUE(endorse(track.id, "acc_p", "s1", true, "acc_eval", kLater, no_grant));
  EXPECT_EQ(calls, 0);

  // The same endorsement would complete the track. It carries a note so that any trace of it in
  // the step can be found afterwards.
  auto failed = endorse_step(*store, {track.id, "acc_p", "s2", true, "fine", "acc_eval", true, kLater}, no_grant);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().grant_failed);
  EXPECT_EQ(failed.error().error, TrainingError::storage_text("database is locked"));
  EXPECT_EQ(calls, 1);
  const Enrollment kept = stored();
  EXPECT_EQ(kept.status, "in_progress");
  EXPECT_EQ(kept.awarded_at, "");
  EXPECT_EQ(kept.completions[1].status, "done");
  // The note was part of the endorsement, so its absence shows that the step was rolled back along
  // with the enrolment.
  EXPECT_EQ(kept.completions[1].note, "");

  std::vector<std::string> granted;
  // Records the award and the track's name, which proves that the function is given the award and
  // the track that belong together.
  const AwardGrant grant_it = [&](const QualificationAward& a, const Track& t) -> Result<void> {
    granted.push_back(a.account_id + " " + a.qualification_id + " " + a.expires_at + " " + t.name);
    return {};
  };
  // The step is still "done", so the evaluator can endorse it again without a new mark from the
  // member.
  const StepEndorsement done = value_of(endorse(track.id, "acc_p", "s2", true, "acc_eval", kLater, grant_it));
  EXPECT_TRUE(done.completed);
  // One entry only: the failed attempt left nothing that would be granted a second time.
  EXPECT_EQ(granted, std::vector<std::string>{"acc_p q_award 2026-03-31T11:30:00Z Pilot basics"});
  EXPECT_EQ(stored().status, "completed");
}

TEST_F(TrainingEnrollments, ACompletionWithoutAwardGrantsNothing) {
  value_of(enroll(*store, track.id, "acc_p", snapshot, kNow));
  value_of(mark("s1"));
  int calls = 0;
  const AwardGrant count = [&](const QualificationAward&, const Track&) -> Result<void> {
    ++calls;
    return {};
  };
  // Cutting the track down to one step makes s1 the last one, so its endorsement completes the
  // enrolment.
  TrackParams p = track_params(1);
  p.id = track.id;
  value_of(set_track(*store, p, snapshot, "acc_lead", kNow));
  EXPECT_TRUE(value_of(endorse(track.id, "acc_p", "s1", true, "acc_eval", kLater, count)).completed);
  // The grant function was passed, but a track that awards nothing has no award to hand to it.
  EXPECT_EQ(calls, 0);
}

}  // namespace
