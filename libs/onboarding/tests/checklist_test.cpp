// The organisation and member checklists: what the facts tick, the "ready"
// rule, the marks set by hand with their checks, notes and revisions, and
// markings that run at the same time.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/group_commit.hpp"
#include "fixture.hpp"
#include "onboarding/archetypes.hpp"
#include "onboarding/checklist.hpp"
#include "operations/store.hpp"

namespace {

using namespace onboarding;
using namespace onboarding_test;

// Sets id and status and leaves the other fields at their defaults, so the operations in the cases
// below differ in nothing else.
operations::Operation operation(std::string id, std::string status) {
  operations::Operation op;
  op.id = std::move(id);
  op.status = std::move(status);
  return op;
}

// Returns a reference into `items`, so the vector must outlive its use. A missing id throws, which
// fails the running test with the step's name instead of reading past the end.
const ChecklistItem& item(const std::vector<ChecklistItem>& items, std::string_view id) {
  for (const auto& i : items)
    if (i.id == id) return i;
  throw std::runtime_error("no item " + std::string(id));
}

// Keeps the order of the list, so a comparison with the step constants checks the order as well as
// the set of ids.
std::vector<std::string> ids(const std::vector<ChecklistItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

// Qualification and unit ids stay empty. The operation id and the template ids vary, because
// "firstEvent" and "rehearsal" look at the first and "comms" at the second.
AppliedArchetype applied_with(std::string operation_id, std::vector<std::string> templates) {
  return AppliedArchetype{"fleet", {}, std::move(operation_id), {}, std::move(templates), kNow, "acc_1"};
}

// Each row: the facts and stores of one organisation, and the one step
// whose derivation it probes.
TEST(OrganisationChecklist, EachStepIsDerivedFromItsOwnFacts) {
  // The rows fill this by position, so a member added in the middle shifts the meaning of the
  // values after it in each row.
  struct Case {
    const char* what;
    const char* step;
    OnboardingFacts facts;
    OrgRecord org;
    std::vector<operations::Operation> operations;
    bool done;
  };
  OnboardingFacts named;
  named.server_named = true;
  OnboardingFacts voice;
  voice.voice_configured = true;
  // One and two members sit on either side of the threshold: a server with a single member leaves
  // "members" pending, the second one ticks it.
  OnboardingFacts one_member;
  one_member.members = 1;
  OnboardingFacts two_members;
  two_members.members = 2;
  OnboardingFacts one_template;
  one_template.room_templates = 1;
  OrgRecord picked;
  picked.archetype = "fleet";
  // Leaves the `archetype` text empty, while `picked` has the text and no application. The pair
  // shows that "archetype" follows the text and "structure" the record of an application.
  OrgRecord applied;
  applied.applied = applied_with("op_r", {"t1"});
  OrgRecord applied_bare;
  applied_bare.applied = applied_with("op_r", {});
  const std::vector<Case> cases = {
      {"an unnamed server", "identity", {}, {}, {}, false},
      {"a named server", "identity", named, {}, {}, true},
      {"no archetype", "archetype", {}, {}, {}, false},
      {"an archetype text", "archetype", {}, picked, {}, true},
      {"an archetype text alone", "structure", {}, picked, {}, false},
      {"an application", "structure", {}, applied, {}, true},
      {"an application without templates", "comms", {}, applied_bare, {}, false},
      {"an application with templates", "comms", {}, applied, {}, true},
      {"a room template anywhere", "comms", one_template, {}, {}, true},
      {"no voice", "connectivity", {}, {}, {}, false},
      {"voice", "connectivity", voice, {}, {}, true},
      {"branding is never derived", "branding", named, applied, {operation("op_r", "completed")}, false},
      {"one member", "members", one_member, {}, {}, false},
      {"two members", "members", two_members, {}, {}, true},
      {"only drafts", "firstEvent", {}, {}, {operation("op_1", "draft"), operation("op_2", "draft")}, false},
      {"one published", "firstEvent", {}, {}, {operation("op_1", "draft"), operation("op_2", "published")}, true},
      {"the rehearsal as a draft", "firstEvent", {}, applied, {operation("op_r", "draft")}, true},
      {"a rehearsal that is gone", "firstEvent", {}, applied, {operation("op_x", "draft")}, false},
      {"a live operation", "rehearsal", {}, {}, {operation("op_1", "live")}, false},
      {"any completed operation", "rehearsal", {}, {}, {operation("op_1", "completed")}, true},
      {"an archived rehearsal", "rehearsal", {}, applied, {operation("op_r", "archived")}, true},
      {"another archived operation", "rehearsal", {}, applied, {operation("op_1", "archived")}, false},
      {"a cancelled rehearsal", "rehearsal", {}, applied, {operation("op_r", "cancelled")}, false},
  };
  for (const Case& c : cases) {
    // The probed operations go into a snapshot of their own for each row, so nothing carries over
    // from the row before.
    operations::OpsSnapshot snapshot;
    snapshot.operations = c.operations;
    const auto items = org_checklist(c.facts, c.org, snapshot);
    // Checked before the lookup and with ASSERT, since a list with missing or reordered steps
    // makes the remaining comparisons pointless.
    ASSERT_EQ(ids(items), std::vector<std::string>(kOrgSteps.begin(), kOrgSteps.end()));
    const ChecklistItem& probed = item(items, c.step);
    EXPECT_EQ(probed.status, c.done ? "done" : "pending") << c.what;
    // No row carries marks, so a step can be "derived" or "none" here; "manual" would mean that a
    // mark came from nowhere.
    EXPECT_EQ(probed.source, c.done ? "derived" : "none") << c.what;
  }
}

TEST(OrganisationChecklist, ReadyFollowsTheNineOthers) {
  OnboardingFacts facts;
  facts.server_named = true;
  facts.voice_configured = true;
  facts.members = 2;
  OrgRecord org;
  org.archetype = "fleet";
  org.applied = applied_with("op_r", {"t1"});
  operations::OpsSnapshot snapshot;
  // One operation serves two steps: its id is that of the recorded rehearsal, which is enough for
  // "firstEvent", and its status "completed" ticks "rehearsal".
  snapshot.operations = {operation("op_r", "completed")};

  // Eight derived and "branding" marked done: "ready" is derived without a mark.
  org.marks["branding"] = Mark{"done", kNow, "acc_1", ""};
  auto items = org_checklist(facts, org, snapshot);
  // The last three fields are the time, author and note of the step's own mark. They stay empty
  // because "ready" has none, and nothing is borrowed from the mark on "branding".
  EXPECT_EQ(item(items, "ready"), (ChecklistItem{"ready", "done", "derived", "", "", ""}));

  // A mark of its own stays visible on the derived item.
  org.marks["ready"] = Mark{"pending", kLater, "acc_2", "soon"};
  items = org_checklist(facts, org, snapshot);
  // The mark says "pending", yet the status stays "done": the derivation decides status and
  // source, and the mark supplies just its time, author and note.
  EXPECT_EQ(item(items, "ready"), (ChecklistItem{"ready", "done", "derived", kLater, "acc_2", "soon"}));

  // One "skipped" step holds it back: the mark of "ready" decides again.
  org.marks["branding"] = Mark{"skipped", kNow, "acc_1", ""};
  items = org_checklist(facts, org, snapshot);
  EXPECT_EQ(item(items, "ready"), (ChecklistItem{"ready", "pending", "manual", kLater, "acc_2", "soon"}));
  // With neither the derivation nor a mark left, the step falls back to the source "none".
  org.marks.erase("ready");
  // `item` returns a reference into a temporary list here. The list lives until the end of the
  // full expression, so reading `source` at once is fine, but keeping the reference would not be.
  EXPECT_EQ(item(org_checklist(facts, org, snapshot), "ready").source, "none");
}

TEST(MemberChecklist, FiveStepsAreDerivedFromTheMembersFacts) {
  struct Case {
    const char* what;
    const char* step;
    OnboardingFacts facts;
    bool done;
  };
  OnboardingFacts named;
  named.callsign = "Raven";
  OnboardingFacts blank;
  // A trim that knew ASCII white space alone would leave the three bytes of the em space behind
  // and tick the step.
  blank.callsign = " \t\xE2\x80\x83";  // spaces, a tab and an em space
  OnboardingFacts available;
  available.availability_rules = 1;
  OnboardingFacts qualified;
  qualified.qualifications_held = 2;
  OnboardingFacts owner;
  owner.hangar_count = 1;
  OnboardingFacts joined;
  joined.participates = true;
  // Holds all five facts that tick a member step, so the last three rows show those steps staying
  // pending even when everything derivable is true.
  OnboardingFacts everything = named;
  everything.availability_rules = 1;
  everything.qualifications_held = 1;
  everything.hangar_count = 1;
  everything.participates = true;
  const std::vector<Case> cases = {
      {"a callsign", "callsign", named, true},
      {"a callsign of white space", "callsign", blank, false},
      {"no availability", "availability", {}, false},
      {"one availability rule", "availability", available, true},
      {"qualifications", "qualifications", qualified, true},
      {"a hangar", "hangar", owner, true},
      {"no participation", "assignment", {}, false},
      {"a participation", "assignment", joined, true},
      {"privacy is never derived", "privacy", everything, false},
      {"media is never derived", "media", everything, false},
      {"practice is never derived", "practice", everything, false},
  };
  for (const Case& c : cases) {
    // The empty record keeps marks out of the result, so a "done" can come from the facts alone.
    const auto me = member_checklist("acc_1", c.facts, MemberRecord{});
    ASSERT_EQ(ids(me.steps), std::vector<std::string>(kMemberSteps.begin(), kMemberSteps.end()));
    EXPECT_EQ(item(me.steps, c.step).status, c.done ? "done" : "pending") << c.what;
  }
}

TEST(OnboardingFactsOfAMember, OnlyTheMembersOwnRecordsCount) {
  OnboardingInputs inputs;
  inputs.account_id = "acc_1";
  schedule::AvailabilityRule mine;
  mine.account_id = "acc_1";
  schedule::AvailabilityRule theirs;
  // Begins with the member's own id, so a comparison by prefix would count it and give three rules
  // instead of two.
  theirs.account_id = "acc_10";
  inputs.schedule.availability = {mine, theirs, mine};
  operations::MemberQualification held;
  held.account_id = "acc_1";
  operations::MemberQualification other;
  // Differs from the member's id in case alone; ids are compared exactly, so one qualification
  // counts and not two.
  other.account_id = "ACC_1";
  auto ops = std::make_shared<operations::OpsSnapshot>();
  ops->member_qualifications = {held, other};
  operations::Participation elsewhere;
  elsewhere.account_id = "acc_2";
  ops->participations = {elsewhere};
  ops->operations = {operation("op_r", "staging")};
  // Shares the snapshot instead of copying it. Clearing `ops->operations` further down therefore
  // changes what the second `derive_facts` call sees.
  inputs.operations = ops;
  OrgRecord org;
  org.applied = applied_with("op_r", {});

  auto facts = derive_facts(inputs, org);
  // `mine` is listed twice and counts twice: rules are counted as records, without removing equal
  // ones.
  EXPECT_EQ(facts.availability_rules, 2u);
  EXPECT_EQ(facts.qualifications_held, 1u);
  EXPECT_FALSE(facts.participates);
  EXPECT_EQ(facts.rehearsal_operation_id, "op_r");
  EXPECT_EQ(facts.rehearsal_status, "staging");

  // The recorded practice operation was deleted: its id stays, its status goes.
  ops->operations.clear();
  facts = derive_facts(inputs, org);
  EXPECT_EQ(facts.rehearsal_operation_id, "op_r");
  EXPECT_EQ(facts.rehearsal_status, "");
}

TEST(NotesOfMarks, KeepTheirFirstFiveHundredCharacters) {
  const std::string euro = "\xE2\x82\xAC";           // 3 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";       // 4 bytes
  std::string long_note;
  // 300 pairs of 7 bytes make 2100 bytes. A limit counted in bytes would stop after 71 pairs and
  // one euro sign, which is 143 characters instead of 500.
  for (int i = 0; i < 300; ++i) long_note += euro + clef;  // 600 characters
  std::string expected;
  // 250 pairs are 500 characters in 1750 bytes, and the cut falls between two whole characters.
  for (int i = 0; i < 250; ++i) expected += euro + clef;
  EXPECT_EQ(first_chars(long_note, kNoteLimit), expected);
  // The limit is inclusive: 500 characters pass unchanged, and the 501st is the first to be
  // dropped.
  EXPECT_EQ(first_chars(std::string(500, 'x'), kNoteLimit), std::string(500, 'x'));
  EXPECT_EQ(first_chars(std::string(501, 'x'), kNoteLimit), std::string(500, 'x'));
  EXPECT_EQ(first_chars("", kNoteLimit), "");
  // Not trimmed; a broken byte counts as one character.
  EXPECT_EQ(first_chars("  a  ", 4), "  a ");
  // Both stray continuation bytes count, so they use up the limit of 2 and "z" is cut. The letter
  // must not be a hex digit, or the escape before it would swallow it.
  EXPECT_EQ(first_chars("\x80\x80z", 2), "\x80\x80");
  // The first two bytes of a three-byte character without its third count as two characters, not
  // as one damaged one, so "z" is cut here too.
  EXPECT_EQ(first_chars("\xE2\x82z", 2), "\xE2\x82");
}

struct OnboardingMarks : StoreFixture {
  // Takes the inputs by value and overwrites their account id, so a caller can reuse one set for
  // several accounts. The state is computed at `kLater`, which lets a test tell `computed_at` from
  // the time of a mark made at `kNow`.
  OnboardingState state(const std::string& account_id, OnboardingInputs inputs = {}) {
    inputs.account_id = account_id;
    auto computed = compute_state(*store, inputs, kLater);
    if (!computed) throw std::runtime_error(computed.error().text());
    return std::move(*computed);
  }
};

TEST_F(OnboardingMarks, StepAndStatusAreCheckedExactlyStepFirstAndNothingIsWritten) {
  struct Case {
    bool org;
    const char* step;
    const char* status;
    const char* message;
  };
  // The messages are compared as whole texts, so adding, renaming or reordering a step means
  // changing these lists too.
  const char* org_steps =
      "step must be one of identity|archetype|structure|comms|connectivity|branding|members|firstEvent|rehearsal|ready";
  const char* member_steps =
      "step must be one of callsign|privacy|availability|qualifications|hangar|media|assignment|practice";
  const char* statuses = "status must be one of pending|done|skipped";
  // Rows with both values wrong, such as "Ready" with "Done", expect the message about the step,
  // which fixes the order of the checks. "media " shows that nothing is trimmed, and "callsign"
  // and "identity" that a step of one checklist is refused by the other.
  const Case cases[] = {
      {true, "Ready", "done", org_steps},       {true, "ready", "Done", statuses},
      {true, "Ready", "Done", org_steps},       {true, "", "done", org_steps},
      {true, "callsign", "done", org_steps},    {true, "branding", "", statuses},
      {false, "Callsign", "done", member_steps}, {false, "callsign", "Done", statuses},
      {false, "Callsign", "x", member_steps},   {false, "identity", "done", member_steps},
      {false, "media ", "done", member_steps},
  };
  for (const Case& c : cases) {
    const auto marked = c.org ? set_org_step(*store, c.step, c.status, "n", "acc_1", kNow)
                              : set_member_step(*store, "acc_1", c.step, c.status, "n", kNow);
    ASSERT_FALSE(marked) << c.step << " " << c.status;
    EXPECT_EQ(marked.error().kind, operations::OpsError::Kind::Invalid);
    EXPECT_EQ(marked.error().message, c.message) << c.step << " " << c.status;
  }
  // Counts the rows in the file itself, where even an empty record left by a refused marking would
  // show up.
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM onb_org") , std::vector<std::string>{"0"});
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM onb_member"), std::vector<std::string>{"0"});
}

TEST_F(OnboardingMarks, AMarkReplacesTheStepsEarlierOneAndRaisesTheRevision) {
  // Longer than the 500 characters a note keeps, so the member's mark below also shows the cut on
  // the way through the store.
  const std::string note(600, 'n');
  ASSERT_TRUE(set_org_step(*store, "branding", "skipped", note, "acc_1", kNow));
  ASSERT_TRUE(set_org_step(*store, "members", "done", "", "acc_2", kNow));
  // Marks "branding" again with another status, author, time and an empty note. The expected mark
  // holds nothing of the first, so a mark is replaced as a whole and not merged.
  ASSERT_TRUE(set_org_step(*store, "branding", "done", "", "acc_2", kLater));
  const OrgRecord row = org();
  // Three markings on two steps: the revision counts writes, not marked steps.
  EXPECT_EQ(row.revision, 3u);
  EXPECT_EQ(row.updated_at, kLater);
  EXPECT_EQ(row.marks, (Marks{{"branding", Mark{"done", kLater, "acc_2", ""}},
                              {"members", Mark{"done", kNow, "acc_2", ""}}}));

  ASSERT_TRUE(set_member_step(*store, "acc_1", "media", "done", "first", kNow));
  ASSERT_TRUE(set_member_step(*store, "acc_1", "media", "done", note, kLater));
  ASSERT_TRUE(set_member_step(*store, "acc_1", "privacy", "skipped", "", kLater));
  const MemberRecord me = member("acc_1");
  EXPECT_EQ(me.revision, 3u);
  // The author is the account itself, since `set_member_step` takes no separate one, and 500 of
  // the note's 600 characters remain.
  EXPECT_EQ(me.marks.at("media"), (Mark{"done", kLater, "acc_1", std::string(500, 'n')}));
  // An account without a row reads as a default record, not as an error.
  EXPECT_EQ(member("acc_2"), MemberRecord{});

  // A member's "skipped" step does not count; the organisation row is untouched.
  const OnboardingState seen = state("acc_1");
  // Two steps are marked, but just "media" is "done".
  EXPECT_EQ(seen.me_done, 1u);
  EXPECT_EQ(item(seen.me.steps, "privacy"), (ChecklistItem{"privacy", "skipped", "manual", kLater, "acc_1", ""}));
  EXPECT_EQ(seen.org.revision, 3u);
}

TEST_F(OnboardingMarks, AFreshStateCountsOnlyDoneItems) {
  OnboardingInputs inputs;
  inputs.server_named = true;
  // One member is below the threshold of two, so "identity" alone makes up the organisation's
  // count of 1.
  inputs.members = 1;
  const OnboardingState fresh = state("acc_1", inputs);
  EXPECT_EQ(fresh.org_total, 10u);
  EXPECT_EQ(fresh.me_total, 8u);
  EXPECT_EQ(fresh.org_done, 1u);
  EXPECT_EQ(fresh.me_done, 0u);
  EXPECT_EQ(fresh.org.revision, 0u);
  EXPECT_EQ(fresh.org.applied, std::nullopt);
  // The empty time and the revision 0 stand for a member who has no row yet.
  EXPECT_EQ(fresh.me, (MemberOnboarding{"acc_1", member_checklist("acc_1", {}, {}).steps, "", 0}));
  for (const auto& step : fresh.me.steps) EXPECT_EQ(step.source, "none") << step.id;
  EXPECT_EQ(item(fresh.org.steps, "identity").source, "derived");
  EXPECT_EQ(fresh.computed_at, kLater);
  EXPECT_TRUE(fresh.facts.server_named);

  // "identity" marked "skipped" while the server has a name: derived, mark shown.
  ASSERT_TRUE(set_org_step(*store, "identity", "skipped", "why", "acc_2", kNow));
  // The mark was made at `kNow` and the state computed at `kLater`; the item must show the time of
  // the mark.
  EXPECT_EQ(item(state("acc_1", inputs).org.steps, "identity"),
            (ChecklistItem{"identity", "done", "derived", kNow, "acc_2", "why"}));
}

TEST_F(OnboardingMarks, MarkingsAtTheSameTimeAreAllKept) {
  // Each round races every step of one checklist: no marking is lost to
  // another's read of the row before it.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    // A new account for each round makes the threads race for the creation of the row as well, not
    // just for updates of an existing one.
    const std::string account = "acc_" + std::to_string(round);
    // Raised from several threads, hence atomic. Failures are counted there and checked after
    // `run_together`, on the test's own thread.
    std::atomic<int> failures{0};
    run_together(static_cast<int>(kMemberSteps.size()), [&](int i) {
      if (!set_member_step(*store, account, kMemberSteps[static_cast<std::size_t>(i)], "done", "", kNow)) ++failures;
    });
    EXPECT_EQ(failures, 0);
    const MemberRecord me = member(account);
    EXPECT_EQ(me.marks.size(), kMemberSteps.size()) << "round " << round;
    // The size of the marks shows that none was overwritten. The revision shows more: two writes
    // starting from the same stored value would leave it below the number of steps.
    EXPECT_EQ(me.revision, kMemberSteps.size()) << "round " << round;
  }
  std::atomic<int> failures{0};
  // All steps of the organisation share one row, so these ten markings compete for the same
  // record.
  run_together(static_cast<int>(kOrgSteps.size()), [&](int i) {
    if (!set_org_step(*store, kOrgSteps[static_cast<std::size_t>(i)], "skipped", "", "acc_1", kNow)) ++failures;
  });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(org().marks.size(), kOrgSteps.size());
  EXPECT_EQ(org().revision, kOrgSteps.size());
}

// A marking or an archetype's record made while another write of the file is
// under way waits for it in the process, however long that write takes,
// instead of on the file's lock (whose wait runs out after 3 s), and then
// goes through. The held write is grouped too, so a write that waited on the
// lock instead would fail here rather than queue.
TEST_F(OnboardingMarks, WritesWaitForAWriteOfTheFileUnderWay) {
  // Applying an archetype needs the operations store too. It lives in a file of its own, so the
  // write held open on onboarding.db does not block it.
  auto ops = operations::OpsStore::open(dir / "operations.db");
  ASSERT_TRUE(ops) << ops.error().text();
  // `write` runs on a second thread while the file is held; `check` runs on the test's thread once
  // the write has returned.
  struct Case {
    const char* what;
    std::function<Result<void>()> write;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"member marking", [&] { return set_member_step(*store, "acc_1", "media", "done", "", kNow); },
       [&] { EXPECT_EQ(member("acc_1").marks.size(), 1u); }},
      {"organisation marking", [&] { return set_org_step(*store, "branding", "done", "", "acc_1", kNow); },
       [&] { EXPECT_EQ(org().marks.count("branding"), 1u); }},
      {"archetype application",
       [&]() -> Result<void> {
         auto applied = apply_archetype(*store, "blank", **ops, "acc_1", kNow);
         if (!applied) return std::unexpected(applied.error());
         return {};
       },
       [&] {
         ASSERT_TRUE(org().applied);
         EXPECT_EQ(org().applied->archetype, "blank");
         // The marking before it is kept beside the record.
         EXPECT_EQ(org().marks.count("branding"), 1u);
       }},
  };
  // The cases share one store and depend on their order: the last one looks for the "branding"
  // mark that the second one made.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two signals steer the holder: `inside` reports that its write has begun, and `release` lets
    // it end.
    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
      // Goes through the same grouping by file that the store's writes are expected to queue in,
      // and stays in its body until released.
      auto held = sql::write_together(
          {.file = path, .open = [this] { return sql::Connection::open(path); }},
          [&](sql::Connection&) -> std::expected<void, sql::Error> {
            // A promise can be fulfilled once; a second run of this body would throw here.
            inside.set_value();
            released.wait();
            return {};
          },
          [](const sql::Error& e) { return e; });
      EXPECT_TRUE(held) << held.error().message;
    });
    // The writer must not start before the holder is inside its write, or it could go first and
    // find nothing to wait for.
    inside.get_future().wait();

    std::atomic<bool> finished{false};
    // Not atomic: the writer thread sets it and the test reads it after `join()`, which makes the
    // value visible.
    Result<void> written;
    std::thread writer([&] {
      written = c.write();
      finished = true;
    });
    // The write is queued behind the held one, not failed or done beside it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends when a write is waiting, when the writer has finished too early, or after 30 seconds.
    // The two checks that follow accept just the first of these.
    while (sql::grouped_waiting(path) == 0 && !finished && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    // EXPECT and not ASSERT: returning from the test here would destroy two threads that are still
    // joinable, and that ends the whole program.
    EXPECT_EQ(sql::grouped_waiting(path), 1u);
    EXPECT_FALSE(finished);
    // Has to come before the joins, because the holder does not return until it is released and
    // the writer is queued behind it.
    release.set_value();
    holder.join();
    writer.join();
    // Both threads are joined by now, so leaving the test early is harmless.
    ASSERT_TRUE(written) << written.error().text();
    c.check();
  }
}

}  // namespace
