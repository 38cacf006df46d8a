// The "training." methods through the running server: tracks set by
// operations authority only, enrolment and marking for the caller alone, the
// evaluator's verdicts and the award of a completed track in the operations
// store, the overview as a leader, an evaluator and a member see it, the
// readiness matrix, succession plans, and the "trainingChanged" frame to
// every connection after each change.

#include <string>
#include <vector>

#include "common/time.hpp"
#include "ops_fixture.hpp"

namespace training_rpc_e2e {

using namespace ops_e2e;

// Four connected accounts with different standing drive one running server, and each test checks
// both the answers and the frames pushed to the connections. The fixture first creates two
// qualifications and makes V an evaluator, then each test sets up the tracks, enrolments and marks
// it needs. A call through "ok" yields the result, while "fail" yields the refusal text, or "ok"
// when the call succeeded. Pushed frames wait in a connection's stream until "frame" or a "settle"
// call takes them, so an assertion that nothing was announced covers the time since the last take.
std::vector<std::string> values_of(const json& list, const std::string& key) {
  std::vector<std::string> out;
  // A missing key reads as "", and list order is kept, so comparisons against the result also
  // check the server's ordering.
  for (const auto& item : list) out.push_back(item.value(key, ""));
  return out;
}

// The object form of a step. The array form used in the first test carries the same fields by
// position: id, title, kind, description, evidence flag.
json step(const std::string& id, const std::string& title, const std::string& kind, bool evidence) {
  return {{"id", id}, {"title", title}, {"kind", kind}, {"description", ""}, {"evidenceRequired", evidence}};
}

class TrainingRpc : public OpsServer {
 protected:
  // M holds manageOperations; V holds the Evaluator qualification, granted
  // through the operations methods; P and L hold nothing.
  void SetUp() override {
    // The owner never connects here but still counts as a member, which the matrix test relies on
    // when it expects five.
    server_.register_member("owner");
    m_account_ = manager("mara");
    v_account_ = server_.register_member("vera");
    p_account_ = server_.register_member("piet");
    l_account_ = server_.register_member("lena");
    m_ = std::make_unique<Member>(server_, m_account_);
    v_ = std::make_unique<Member>(server_, v_account_);
    p_ = std::make_unique<Member>(server_, p_account_);
    l_ = std::make_unique<Member>(server_, l_account_);
    // A failed assertion leaves SetUp at once, so the calls below never run on a connection that
    // was not welcomed.
    ASSERT_TRUE(m_->welcomed && v_->welcomed && p_->welcomed && l_->welcomed);
    // The ids are made by the server, so they are read from its answers. The "" default turns a
    // missing id into a failure of the assertion below.
    evaluator_ = m_->ok("ops.qualification.upsert", {{"name", "Evaluator"}, {"category", "Training"}}).value("id", "");
    pilot_ = m_->ok("ops.qualification.upsert", {{"name", "Pilot"}, {"category", "Flight"}}).value("id", "");
    ASSERT_FALSE(evaluator_.empty() || pilot_.empty());
    // This grant is V's whole authority: V has no permission, so what V may endorse depends on a
    // track naming this qualification as its evaluator.
    m_->ok("ops.qualification.grant", {{"accountId", v_account_.user_id}, {"qualificationId", evaluator_}});
  }

  // A track awarding Pilot for 30 days, endorsed by Evaluator holders: "s1"
  // asks for evidence, "s2" does not.
  std::string flight_track() {
    // The ids "s1" and "s2" are kept as given, so tests can address the steps without reading them
    // back. The 30 days reappear in the expiry check of the completed award.
    const json track =
        m_->ok("training.track.set", {{"name", "Basic flight"},
                                      {"awardsQualificationId", pilot_},
                                      {"evaluatorQualificationId", evaluator_},
                                      {"validityDays", 30},
                                      {"steps", json::array({step("s1", "Ground school", "checklist", true),
                                                             step("s2", "Check ride", "evaluation", false)})}});
    return track.value("id", "");
  }

  // Params for "training.step.endorse". The account is the trainee whose step is judged, not the
  // caller, and approve = false is a rejection.
  json verdict(const std::string& track, const std::string& account, const std::string& step_id, bool approve = true) {
    return {{"trackId", track}, {"accountId", account}, {"stepId", step_id}, {"approve", approve}};
  }

  std::vector<Member*> everyone() { return {m_.get(), v_.get(), p_.get(), l_.get()}; }
  // Every frame so far taken out of every connection's stream.
  void settle_all() {
    // Draining before the call under test makes the next settle return the frames of that call
    // alone. The frames are dropped on purpose, hence the cast.
    for (Member* member : everyone()) (void)member->settle_any({"trainingChanged", "opsEvent", "actionsChanged"});
  }

  // The accounts outlive SetUp because their user ids appear in params and expected values.
  support::TestServer::Account m_account_, v_account_, p_account_, l_account_;
  // Pointers, since a connection can be opened only after its account is registered. As members of
  // the derived fixture they are destroyed before the inherited server_.
  std::unique_ptr<Member> m_, v_, p_, l_;
  std::string evaluator_, pilot_;
};

// Goes from refusals, through creation of a track, to its archiving. P is the witness for silence:
// P's stream must stay empty after the refused calls.
TEST_F(TrainingRpc, TracksAreSetByOperationsAuthorityAndAnnouncedToEveryone) {
  Member& m = *m_;
  Member& p = *p_;
  // None of these params is usable, yet P gets 403 and not 400: permission is checked before the
  // params are parsed, so a caller without it learns nothing about their shape.
  for (const char* method : {"training.track.set", "training.track.setStatus"})
    for (const json& junk : {json("abc"), json(5), json::array({1, 2, 3}), json::object()})
      EXPECT_EQ(p.fail(method, junk), "403 operations authority required") << method << " " << junk.dump();
  // M passes the permission check, so the same kind of junk now reaches the parser and gets 400.
  EXPECT_EQ(m.fail("training.track.set", "abc"), "400 invalid training.track.set params");
  EXPECT_EQ(m.fail("training.track.set", {{"name", "x"}, {"awardsQualificationId", nullptr}}),
            "400 invalid training.track.set params");
  // A step in array form with three of its five fields is refused as malformed; the missing
  // description and evidence flag are not filled in.
  EXPECT_EQ(m.fail("training.track.set", {{"name", "x"}, {"steps", json::array({json::array({"", "t", "event"})})}}),
            "400 invalid training.track.set params");
  EXPECT_EQ(m.fail("training.track.set", {{"name", "x"}, {"steps", json::array()}}), "400 a track needs 1\u201340 steps");
  // The step is acceptable here, even with an empty id, so the refusal comes from looking up the
  // awarded qualification.
  EXPECT_EQ(m.fail("training.track.set", {{"name", "x"},
                                          {"awardsQualificationId", "qual_none"},
                                          {"steps", json::array({step("", "t", "event", false)})}}),
            "400 unknown qualification");
  // None of the refused calls may announce a change. It also shows that the first frame taken
  // below belongs to the successful call.
  EXPECT_TRUE(p.settle("trainingChanged").empty());

  // Steps without ids get their own; the array form reads in declared order.
  const json track = m.ok("training.track.set",
                          json::array({"", "  Gunnery  ", "Turrets and timing", pilot_, json::array({evaluator_}), "",
                                        0,
                                        json::array({json::array({"", "Range day", "event", "", false}),
                                                     json::array({"", "Live fire", "evaluation", "", true})})}));
  const std::string id = track.value("id", "");
  EXPECT_TRUE(id.starts_with("trk_")) << track;
  // The name went in with two spaces on either side and is stored trimmed.
  EXPECT_EQ(track["name"], "Gunnery");
  EXPECT_EQ(track["status"], "active");
  // Revisions start at 1 and go up by one per change: the archiving below makes it 2.
  EXPECT_EQ(track["revision"], 1);
  EXPECT_EQ(track["createdBy"], m.user_id);
  EXPECT_EQ(track["createdAt"], track["updatedAt"]);
  // Prerequisites are qualification ids, not track ids; this one came from the fifth position of
  // the array form.
  EXPECT_EQ(track["prerequisiteIds"], json::array({evaluator_}));
  const auto step_ids = values_of(track["steps"], "id");
  // The size is asserted before the elements are indexed, since reading past the end of a vector
  // is undefined.
  ASSERT_EQ(step_ids.size(), 2u);
  EXPECT_TRUE(step_ids[0].starts_with("step_") && step_ids[1].starts_with("step_")) << track["steps"];
  EXPECT_NE(step_ids[0], step_ids[1]);
  // The caller gets the frame as well. The whole envelope is compared, so an extra field would
  // fail, and the payload carries the id only: clients must fetch the track themselves.
  for (Member* member : everyone()) {
    const json frame = member->frame("trainingChanged");
    EXPECT_EQ(frame, (json{{"kind", "event"}, {"payload", {{"id", id}, {"type", "trainingChanged"}}}, {"v", 1}}))
        << member->user_id;
  }

  // Archiving changes the status and the revision, and leaves the steps with their generated ids
  // as they were.
  const json archived = m.ok("training.track.setStatus", {{"id", id}, {"status", "archived"}});
  EXPECT_EQ(archived["status"], "archived");
  EXPECT_EQ(archived["revision"], 2);
  EXPECT_EQ(archived["steps"], track["steps"]);
  // Taking this frame out now is what lets the last line of the test expect an empty stream.
  EXPECT_EQ(p.frame("trainingChanged")["payload"], (json{{"id", id}, {"type", "trainingChanged"}}));
  // Status names are matched by case: "Active" is refused although "active" is valid.
  EXPECT_EQ(m.fail("training.track.setStatus", {{"id", id}, {"status", "Active"}}),
            "400 status must be one of active|archived");
  EXPECT_EQ(m.fail("training.track.setStatus", {{"id", "trk_none"}, {"status", "active"}}), "404 not found");
  // An archived track takes no new enrolment.
  EXPECT_EQ(p.fail("training.enroll", {{"trackId", id}}), "409 track is archived");
  // Covers the three refusals since the archiving, including P's own attempt to enrol.
  EXPECT_TRUE(p.settle("trainingChanged").empty());
}

// Walks P from enrolment to completion. V endorses "s1" and then "s2", and the second verdict must
// complete the enrolment, grant Pilot and announce both in one call.
TEST_F(TrainingRpc, TheLastEndorsementCompletesTheTrackAndGrantsItsAward) {
  Member& m = *m_;
  Member& v = *v_;
  Member& p = *p_;
  const std::string track = flight_track();
  ASSERT_FALSE(track.empty());

  // P enrols for themself whatever account the params name, and a second
  // enrolment changes nothing.
  const json enrolled = p.ok("training.enroll", {{"trackId", track}, {"accountId", v.user_id}});
  EXPECT_EQ(enrolled["accountId"], p.user_id);
  EXPECT_EQ(enrolled["status"], "enrolled");
  EXPECT_EQ(enrolled["revision"], 1);
  // An unchanged revision and update time show that the repeat was answered without writing
  // anything.
  const json again = p.ok("training.enroll", {{"trackId", track}});
  EXPECT_EQ(again["revision"], enrolled["revision"]);
  EXPECT_EQ(again["updatedAt"], enrolled["updatedAt"]);

  // Evidence of nothing but spaces counts as none, because the text is trimmed before the check.
  EXPECT_EQ(p.fail("training.step.mark", {{"trackId", track}, {"stepId", "s1"}, {"evidence", "   "}}),
            "400 this step requires evidence (a note or a link)");
  EXPECT_EQ(p.fail("training.step.mark", {{"trackId", track}, {"stepId", "s9"}}), "404 not found");
  // The stored evidence is the trimmed text. "done" means marked by the trainee, and endorsedBy
  // stays empty until an evaluator approves.
  const json marked = p.ok("training.step.mark",
                           {{"trackId", track}, {"stepId", "s1"}, {"evidence", "  https://clips/ground  "}});
  EXPECT_EQ(marked["status"], "done");
  EXPECT_EQ(marked["evidence"], "https://clips/ground");
  EXPECT_EQ(marked["accountId"], p.user_id);
  EXPECT_EQ(marked["endorsedBy"], "");
  // The first mark moves the enrolment from "enrolled" to "in_progress" and its revision from 1 to
  // 2. Null params are accepted by "training.state".
  const json mine = p.ok("training.state", nullptr)["enrollments"];
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0]["status"], "in_progress");
  EXPECT_EQ(mine[0]["revision"], 2);
  // "s2" asks for no evidence, so none is sent. Both of P's steps now wait for a verdict.
  p.ok("training.step.mark", {{"trackId", track}, {"stepId", "s2"}});

  // Authority is asked before anything else, then nobody endorses themself.
  EXPECT_EQ(p.fail("training.step.endorse", verdict(track, p.user_id, "s1")),
            "409 evaluator authority required (operations authority or the track's evaluator qualification)");
  // V needs a marked step of their own to reach the rule against self-endorsement: V has the
  // authority P lacked, so the refusal is a different one.
  v.ok("training.enroll", {{"trackId", track}});
  v.ok("training.step.mark", {{"trackId", track}, {"stepId", "s2"}});
  EXPECT_EQ(v.fail("training.step.endorse", verdict(track, v.user_id, "s2")), "409 you cannot endorse your own step");
  // V's authority hangs on the track's evaluator qualification, so for an unknown track the answer
  // is 404 and not the authority refusal.
  EXPECT_EQ(v.fail("training.step.endorse", verdict("trk_none", p.user_id, "s1")), "404 not found");

  // With one of two steps endorsed, the step is settled but the enrolment stays open.
  const json first = v.ok("training.step.endorse", verdict(track, p.user_id, "s1"));
  EXPECT_EQ(at(first, "/completion/status"), "endorsed");
  EXPECT_EQ(at(first, "/enrollment/status"), "in_progress");
  // A rejection after an endorsement is refused, so a given endorsement cannot be taken back this
  // way.
  EXPECT_EQ(v.fail("training.step.endorse", verdict(track, p.user_id, "s1", false)), "409 step is endorsed");
  // Clears the frames of the set-up calls, so that exactly two remain to be counted after the last
  // endorsement.
  settle_all();

  const json last = v.ok("training.step.endorse", verdict(track, p.user_id, "s2"));
  // Two keys exactly: the answer holds the completion and the enrolment. The award is not in it
  // and is looked up in the snapshot below.
  ASSERT_EQ(last.size(), 2u) << last;
  const json& completion = last["completion"];
  const json& enrollment = last["enrollment"];
  EXPECT_EQ(completion["status"], "endorsed");
  EXPECT_EQ(completion["endorsedBy"], v.user_id);
  EXPECT_EQ(enrollment["status"], "completed");
  EXPECT_EQ(enrollment["accountId"], p.user_id);
  const std::string awarded = enrollment.value("awardedAt", "");
  EXPECT_FALSE(awarded.empty());
  // One time for the whole call.
  EXPECT_EQ(enrollment["completedAt"], awarded);
  // Endorsement, completion and award share one timestamp, so the times can be compared for
  // equality without a tolerance.
  EXPECT_EQ(completion["endorsedAt"], awarded);
  EXPECT_EQ(values_of(enrollment["completions"], "status"), (std::vector<std::string>{"endorsed", "endorsed"}));

  // Every connection: the grant's change, then the training change.
  for (Member* member : everyone()) {
    // settle_any keeps arrival order across both kinds, which is what makes "grant first"
    // testable. A client that reloads on the training change can then already know the
    // qualification.
    const auto frames = member->settle_any({"trainingChanged", "opsEvent"});
    ASSERT_EQ(frames.size(), 2u) << member->user_id;
    EXPECT_EQ(at(frames[0], "/event/op/type"), "upsertMemberQualification") << frames[0];
    EXPECT_EQ(at(frames[0], "/event/op/memberQualification/accountId"), p.user_id) << frames[0];
    EXPECT_EQ(frames[1], (json{{"id", track}, {"type", "trainingChanged"}}));
  }
  // Starts as null and becomes an object only when a matching grant is found, so the assertion
  // after the loop tells a missing grant from a wrong one.
  json grant;
  const json snapshot = p.ok("ops.snapshot", json::object());
  for (const auto& g : snapshot["memberQualifications"])
    if (g.value("accountId", "") == p.user_id && g.value("qualificationId", "") == pilot_) grant = g;
  ASSERT_TRUE(grant.is_object());
  // The granter is V, who gave the last endorsement, not M, who created the track.
  EXPECT_EQ(grant["grantedBy"], v.user_id);
  EXPECT_EQ(grant["notes"], "Completed track Basic flight");
  // 30 days * 86,400,000 ms = 2,592,000,000 ms, counted from awardedAt. The figure is above the
  // 32-bit signed limit of 2,147,483,647.
  EXPECT_EQ(common::parse_time_ms(grant.value("expiresAt", "")) - common::parse_time_ms(awarded),
            common::i128{2'592'000'000});

  // A completed enrolment is final.
  EXPECT_EQ(m.fail("training.step.endorse", verdict(track, p.user_id, "s2")), "409 step is endorsed");
  EXPECT_EQ(p.fail("training.step.mark", {{"trackId", track}, {"stepId", "s2"}}), "409 enrollment is completed");
  EXPECT_EQ(p.fail("training.withdraw", {{"trackId", track}}), "409 completed enrollments cannot be withdrawn");
  // Enrolling twice is harmless while the enrolment is open, as shown above, but after completion
  // it is a conflict.
  EXPECT_EQ(p.fail("training.enroll", {{"trackId", track}}), "409 already completed");
  // The refused calls after completion leave no frames, so no second grant was announced either.
  EXPECT_TRUE(p.settle_any({"trainingChanged", "opsEvent"}).empty());
}

// Four callers read the same state, and each answer is compared with what their role allows. The
// data is built first and not changed between the reads, so the differences come from the caller
// alone.
TEST_F(TrainingRpc, TheOverviewShowsEachCallerTheirShare) {
  Member& m = *m_;
  Member& v = *v_;
  Member& p = *p_;
  Member& l = *l_;
  const std::string track = flight_track();
  ASSERT_FALSE(track.empty());
  // L leads a unit of an operation that is not archived: a leader without permissions.
  const std::string op = m.ok("ops.operation.create", {{"name", "Patrol"}}).value("id", "");
  ASSERT_FALSE(op.empty());
  m.ok("ops.unit.create", {{"operationId", op}, {"name", "Alpha"}, {"leaderId", l.user_id}});
  // The answer is kept whole, to be compared with the plan as L sees it.
  const json plan = m.ok("training.succession.set", {{"role", "Wing lead"}, {"primaryId", l.user_id}});

  // P goes first, and the lists below expect P before V. Only "s2" is marked, as it needs no
  // evidence, so each of the two has one step waiting.
  for (Member* member : {&p, &v}) {
    member->ok("training.enroll", {{"trackId", track}});
    member->ok("training.step.mark", {{"trackId", track}, {"stepId", "s2"}});
  }

  // Open training actions: M's for everyone, V's private one, and one done.
  const json shared = m.ok("debrief.annotation.set", {{"operationId", op},
                                                      {"kind", "action"},
                                                      {"title", "Piet should fly the refresher"},
                                                      {"assigneeId", p.user_id},
                                                      {"visibility", "org"},
                                                      {"linkKind", "training"},
                                                      {"linkId", track}});
  v.ok("debrief.annotation.set", {{"operationId", op},
                                  {"kind", "action"},
                                  {"title", "Vera's own reminder"},
                                  {"visibility", "private"},
                                  {"linkKind", "training"},
                                  {"linkId", track}});
  // M wrote this one, yet it is absent from M's own list at the end, so it is the "done" status
  // that keeps it out.
  m.ok("debrief.annotation.set", {{"operationId", op},
                                  {"kind", "action"},
                                  {"title", "Already flown"},
                                  {"status", "done"},
                                  {"linkKind", "training"},
                                  {"linkId", track}});
  // The id and the time are copied from the server's answer; the rest repeats what was sent.
  // Compared as a whole object, so extra or missing fields fail.
  const json recommended = {{"annotationId", shared["id"]}, {"operationId", op},
                            {"trackId", track},             {"title", "Piet should fly the refresher"},
                            {"assigneeId", p.user_id},      {"authorId", m.user_id},
                            {"at", shared["at"]}};

  const json by_p = p.ok("training.state", json::object());
  EXPECT_EQ(values_of(by_p["tracks"], "id"), std::vector<std::string>{track});
  EXPECT_EQ(values_of(by_p["enrollments"], "accountId"), std::vector<std::string>{p.user_id});
  // Parts a caller has no share in come back as empty arrays, not as missing keys. The plan made
  // above is withheld from P in this way.
  EXPECT_EQ(by_p["endorsementQueue"], json::array());
  EXPECT_EQ(by_p["succession"], json::array());
  EXPECT_EQ(by_p["recommendations"], json::array({recommended}));
  EXPECT_FALSE(by_p.value("computedAt", "").empty());

  // V may evaluate the track: P's step waits for V, V's own does not.
  const json by_v = v.ok("training.state", json::object());
  // Being an evaluator does not widen V's view of enrolments; other trainees reach V through the
  // endorsement queue only.
  EXPECT_EQ(values_of(by_v["enrollments"], "accountId"), std::vector<std::string>{v.user_id});
  EXPECT_EQ(values_of(by_v["endorsementQueue"], "accountId"), std::vector<std::string>{p.user_id});
  EXPECT_EQ(values_of(by_v["recommendations"], "title"),
            (std::vector<std::string>{"Piet should fly the refresher", "Vera's own reminder"}));

  // L sees every enrolment and plan but evaluates nothing.
  const json by_l = l.ok("training.state", json::object());
  EXPECT_EQ(values_of(by_l["enrollments"], "accountId"), (std::vector<std::string>{p.user_id, v.user_id}));
  EXPECT_EQ(by_l["succession"], json::array({plan}));
  EXPECT_EQ(by_l["endorsementQueue"], json::array());

  // M evaluates every track; another member's private action stays private.
  const json by_m = m.ok("training.state", json::object());
  // M is not enrolled, so no own step is left out and both waiting steps show.
  EXPECT_EQ(values_of(by_m["endorsementQueue"], "accountId"), (std::vector<std::string>{p.user_id, v.user_id}));
  EXPECT_EQ(by_m["recommendations"], json::array({recommended}));
}

// First the matrix as a plain member and as operations authority see it, then a plan through
// creation, update and removal, with its frames counted.
TEST_F(TrainingRpc, TheMatrixAndTheSuccessionPlans) {
  Member& m = *m_;
  Member& v = *v_;
  Member& p = *p_;
  // A draft operation requires Pilot, which only P holds; nobody holds Gunner.
  const std::string op = m.ok("ops.operation.create", {{"name", "Escort"}}).value("id", "");
  const std::string gunner = m.ok("ops.qualification.upsert", {{"name", "Gunner"}, {"category", "Flight"}}).value("id", "");
  ASSERT_FALSE(op.empty() || gunner.empty());
  // Both qualifications are required, so the single gap found below depends on who holds them.
  for (const std::string& q : {pilot_, gunner})
    m.ok("preflight.requirement.set", {{"operationId", op}, {"qualificationId", q}, {"scope", "member"}});
  m.ok("ops.qualification.grant", {{"accountId", p.user_id}, {"qualificationId", pilot_}});

  const json seen_by_p = p.ok("training.matrix", json::object());
  EXPECT_EQ(seen_by_p["namesVisible"], false);
  // Owner, mara, vera, piet and lena: connected or not, each registered account counts.
  EXPECT_EQ(seen_by_p["members"], 5);
  // Gunner is required and has no valid holder. Pilot is required but P holds it, and Evaluator is
  // not required by the operation.
  EXPECT_EQ(seen_by_p["gaps"], json::array({gunner}));
  // By category, then name: Flight (Gunner, Pilot), then Training.
  EXPECT_EQ(values_of(seen_by_p["rows"], "name"), (std::vector<std::string>{"Gunner", "Pilot", "Evaluator"}));
  EXPECT_EQ(at(seen_by_p, "/rows/1/requiredByOperations"), 1);
  EXPECT_EQ(at(seen_by_p, "/rows/1/valid"), 1);
  // P's own cell is shown even with names hidden. The grant was made without an expiry, which
  // reads as "".
  EXPECT_EQ(at(seen_by_p, "/rows/1/cells"),
            json::array({{{"accountId", p.user_id}, {"qualificationId", pilot_}, {"state", "valid"}, {"expiresAt", ""}}}));
  // V's Evaluator grant is counted, not shown.
  EXPECT_EQ(at(seen_by_p, "/rows/2/valid"), 1);
  EXPECT_EQ(at(seen_by_p, "/rows/2/cells"), json::array());
  const json seen_by_m = m.ok("training.matrix", json::object());
  EXPECT_EQ(seen_by_m["namesVisible"], true);
  EXPECT_EQ(values_of(at(seen_by_m, "/rows/2/cells"), "accountId"), std::vector<std::string>{v.user_id});

  // Succession plans: operations authority, the shared message, an empty id in the frame.
  EXPECT_EQ(p.fail("training.succession.set", {{"role", "Wing lead"}}), "403 operations authority required");
  EXPECT_EQ(m.fail("training.succession.set", {{"role", "Wing lead"}, {"backupIds", std::vector<std::string>(11, p.user_id)}}),
            "400 criteria too long or too many backups (\u226410)");
  // A single id in place of a list is a malformed request; it is not wrapped into a list of one.
  EXPECT_EQ(m.fail("training.succession.set", {{"role", "Wing lead"}, {"backupIds", p.user_id}}),
            "400 invalid training.succession.set params");
  EXPECT_TRUE(p.settle("trainingChanged").empty());
  // Exactly at the limit of ten backups, and with a role that has a space on each side to be
  // trimmed.
  const json plan = m.ok("training.succession.set", {{"role", " Wing lead "},
                                                     {"primaryId", v.user_id},
                                                     {"backupIds", std::vector<std::string>(10, p.user_id)},
                                                     {"qualificationIds", {pilot_}}});
  const std::string id = plan.value("id", "");
  EXPECT_TRUE(id.starts_with("suc_")) << plan;
  EXPECT_EQ(plan["role"], "Wing lead");
  EXPECT_EQ(plan["backupIds"].size(), 10u);
  EXPECT_EQ(plan["revision"], 1);
  EXPECT_EQ(plan["updatedBy"], m.user_id);
  const json empty_id = {{"kind", "event"}, {"payload", {{"id", ""}, {"type", "trainingChanged"}}}, {"v", 1}};
  EXPECT_EQ(p.frame("trainingChanged"), empty_id);
  // Passing the id updates the existing plan, so the revision goes to 2 and no new plan is made.
  EXPECT_EQ(m.ok("training.succession.set", {{"id", id}, {"role", "Wing lead"}})["revision"], 2);
  EXPECT_EQ(m.fail("training.succession.set", {{"id", "suc_none"}, {"role", "Wing lead"}}), "404 not found");
  EXPECT_EQ(m.ok("training.succession.remove", {{"id", id}}), (json{{"removed", true}}));
  EXPECT_EQ(m.fail("training.succession.remove", {{"id", id}}), "404 not found");
  // One frame for the update and one for the removal. The creation's frame was taken above, and
  // the two 404 answers add none.
  EXPECT_EQ(p.settle("trainingChanged").size(), 2u);
}

// Near misses of real names, a bare prefix, a half name and a name with a tail, must all get the
// same refusal with the name echoed.
TEST_F(TrainingRpc, NamesOutsideTheFamilyAndUnknownOnesAreRefused) {
  Member& p = *p_;
  // "training" alone is no name of the family: the dispatcher answers it.
  for (const char* name : {"training", "training.nope", "training.track", "training.state.x"})
    EXPECT_EQ(p.fail(name, json::object()), std::string("400 unsupported method: ") + name);
  // Here "fail" is used to show success: it returns "ok", so null params are accepted.
  EXPECT_EQ(p.fail("training.reminders", nullptr), "ok");
  // Params of the wrong type are ignored too, and with nothing to remind P of, the result is an
  // empty array and not null.
  EXPECT_EQ(p.ok("training.reminders", "ignored"), json::array());
}

// Ties a completed track to the automation rules. The rule must be saved and enabled before the
// last endorsement, because that call is the event it waits for.
TEST_F(TrainingRpc, ACompletedTrackNotifiesThroughAnEnabledRuleOnce) {
  Member& m = *m_;
  Member& v = *v_;
  Member& p = *p_;
  const json saved = m.ok("automation.rule.set",
                          {{"name", "Congratulations"},
                           {"definition",
                            {{"trigger", "trackCompleted"},
                             {"actions", json::array({{{"kind", "notifyMembers"},
                                                       {"targets", json::array({p.user_id})},
                                                       {"text", "Well flown"}}})}}}});
  const std::string rule = saved.value("id", "");
  ASSERT_FALSE(rule.empty()) << saved;
  // Saving and enabling are separate calls; the answer's status confirms that the rule is live
  // before the track is started.
  EXPECT_EQ(m.ok("automation.rule.setStatus", {{"id", rule}, {"status", "enabled"}})["status"], "enabled");

  const std::string track = flight_track();
  p.ok("training.enroll", {{"trackId", track}});
  p.ok("training.step.mark", {{"trackId", track}, {"stepId", "s1"}, {"evidence", "log"}});
  p.ok("training.step.mark", {{"trackId", track}, {"stepId", "s2"}});
  v.ok("training.step.endorse", verdict(track, p.user_id, "s1"));
  // Enrolling, marking and the first endorsement must not fire the rule; only completion may.
  EXPECT_TRUE(p.settle("automationNotice").empty());
  EXPECT_EQ(at(v.ok("training.step.endorse", verdict(track, p.user_id, "s2")), "/enrollment/status"), "completed");

  const json notice = p.frame("automationNotice");
  // A null frame means that no notice arrived, so the test stops here with a clear message before
  // it looks inside.
  ASSERT_FALSE(notice.is_null()) << "P got no notice";
  EXPECT_EQ(at(notice, "/payload/text"), "Well flown");
  EXPECT_EQ(at(notice, "/payload/trigger"), "trackCompleted");
  EXPECT_EQ(at(notice, "/payload/ruleId"), rule);
  // The stream is empty after one notice, which is the "once" of the test's name.
  EXPECT_TRUE(p.settle("automationNotice").empty());
}

}  // namespace training_rpc_e2e
