// Tracks over a real training.db: the file and its schema, the rules a track
// must meet (in order, with every message), updates and status changes, and
// the lenient reading of stored lists.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "wire/schema.hpp"

namespace {

using namespace training;
using namespace training_test;

using TrainingTracks = StoreFixture;

TEST_F(TrainingTracks, OpeningCreatesTheTablesAndIndexesAndReopeningKeepsTheData) {
  EXPECT_EQ(column(path, "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'trn_%' ORDER BY name"),
            (std::vector<std::string>{"trn_completions", "trn_enrollments", "trn_reminders", "trn_succession",
                                      "trn_tracks"}));
  // Indexes that SQLite makes itself for keys and unique constraints have no SQL text, so the
  // filter leaves just those created by a statement.
  EXPECT_EQ(column(path, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name"),
            (std::vector<std::string>{"trn_completions_account", "trn_completions_status",
                                      "trn_completions_status_marked", "trn_enrollments_account",
                                      "trn_enrollments_account_enrolled", "trn_enrollments_enrolled"}));
  const Track track = make_track();
  // The file is opened a second time while the fixture's store is still open. The track written
  // before must come back unchanged, so opening an existing file must not start it afresh.
  auto again = TrainingStore::open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(value_of(get_track(**again, track.id)), track);
}

struct TrackRuleCase {
  const char* label;
  // Edits parameters that are valid to begin with, so a case breaks only the rules it touches.
  std::function<void(TrackParams&)> change;
  const char* message;  // empty: accepted
};

TEST_F(TrainingTracks, RulesAreCheckedInOrderWithTheirMessages) {
  const char* kName = "name is required (≤120 chars)";
  const char* kSteps = "a track needs 1–40 steps";
  const char* kValidity = "validityDays must be 0–3650";
  const char* kUnknown = "unknown qualification";
  const char* kStep = "each step needs a unique id, a title and a kind in checklist|event|evaluation";
  // Each limit is tried on both sides. Lengths count characters and include outer spaces: 119
  // letters with two spaces make 121 and fail, while a title of 118 with two spaces makes 120 and
  // passes. A name or title of spaces alone counts as missing. Steps without an id don't clash
  // with each other, because they get ids when the track is saved.
  const std::vector<TrackRuleCase> cases = {
      {"name of 120", [](TrackParams& p) { p.name = repeat("n", 120); }, ""},
      {"name of 120 two-byte characters", [](TrackParams& p) { p.name = repeat("é", 120); }, ""},
      {"name of 121", [](TrackParams& p) { p.name = repeat("n", 121); }, kName},
      {"119 with a space on each side", [](TrackParams& p) { p.name = " " + repeat("n", 119) + " "; }, kName},
      {"name of spaces", [](TrackParams& p) { p.name = " \t "; }, kName},
      {"empty name", [](TrackParams& p) { p.name.clear(); }, kName},
      {"description of 4000", [](TrackParams& p) { p.description = repeat("d", 4000); }, ""},
      {"description of 4001", [](TrackParams& p) { p.description = repeat("d", 4001); }, "description too long"},
      {"no step", [](TrackParams& p) { p.steps.clear(); }, kSteps},
      {"one step", [](TrackParams& p) { p.steps = steps(1); }, ""},
      {"40 steps", [](TrackParams& p) { p.steps = steps(40); }, ""},
      {"41 steps", [](TrackParams& p) { p.steps = steps(41); }, kSteps},
      {"validity 0", [](TrackParams& p) { p.validity_days = 0; }, ""},
      {"validity 3650", [](TrackParams& p) { p.validity_days = 3650; }, ""},
      {"validity -1", [](TrackParams& p) { p.validity_days = -1; }, kValidity},
      {"validity 3651", [](TrackParams& p) { p.validity_days = 3651; }, kValidity},
      {"known qualifications", [](TrackParams& p) {
         // These three ids are in the fixture's snapshot; the unknown cases differ from this one
         // by ids that are not.
         p.awards_qualification_id = "q_award";
         p.evaluator_qualification_id = "q_eval";
         p.prerequisite_ids = {"q_pre", "q_award"};
       }, ""},
      {"unknown award", [](TrackParams& p) { p.awards_qualification_id = "q_nope"; }, kUnknown},
      {"unknown evaluator", [](TrackParams& p) { p.evaluator_qualification_id = "q_nope"; }, kUnknown},
      {"unknown prerequisite", [](TrackParams& p) { p.prerequisite_ids = {"q_pre", "q_nope"}; }, kUnknown},
      {"an empty prerequisite", [](TrackParams& p) { p.prerequisite_ids = {""}; }, ""},
      {"ids compared untrimmed", [](TrackParams& p) { p.awards_qualification_id = " q_award"; }, kUnknown},
      {"two steps without ids", [](TrackParams& p) { p.steps = {step(""), step("")}; }, ""},
      {"an id of spaces is an id", [](TrackParams& p) { p.steps = {step(" "), step("  ")}; }, ""},
      {"repeated ids", [](TrackParams& p) { p.steps = {step("a"), step("b"), step("a")}; }, kStep},
      {"kind in another case", [](TrackParams& p) { p.steps = {step("a", "Checklist")}; }, kStep},
      {"kinds event and evaluation", [](TrackParams& p) { p.steps = {step("a", "event"), step("b", "evaluation")}; },
       ""},
      {"title of spaces", [](TrackParams& p) { p.steps[1].title = "   "; }, kStep},
      {"title of 121", [](TrackParams& p) { p.steps[0].title = repeat("t", 121); }, kStep},
      {"title of 120 with spaces", [](TrackParams& p) { p.steps[0].title = " " + repeat("t", 118) + " "; }, ""},
      // The first broken rule decides.
      {"name before steps", [](TrackParams& p) {
         // From here on two rules are broken at once, and the message shows which is checked
         // first: the name, then the number of steps, the validity, the qualifications and last
         // the content of each step.
         p.name.clear();
         p.steps.clear();
       }, kName},
      {"steps before validity", [](TrackParams& p) {
         p.steps.clear();
         p.validity_days = -1;
       }, kSteps},
      {"validity before qualifications", [](TrackParams& p) {
         p.validity_days = 4000;
         p.awards_qualification_id = "q_nope";
       }, kValidity},
      {"qualifications before steps", [](TrackParams& p) {
         // The number of steps and their content are checked at different points: a wrong count is
         // reported before the validity, a wrong kind only after the qualifications.
         p.prerequisite_ids = {"q_nope"};
         p.steps = {step("a", "bad")};
       }, kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts from fresh parameters each time, so that one case's change doesn't leak into the
    // next.
    TrackParams p = track_params();
    c.change(p);
    auto set = set_track(*store, p, snapshot, "acc_lead", kNow);
    if (*c.message == '\0') {
      ASSERT_TRUE(set) << set.error().text();
      // The returned track must equal the stored one, generated ids and times included.
      EXPECT_EQ(value_of(get_track(*store, set->id)), std::optional<Track>(*set));
    } else {
      // Stops the test if the track was accepted, since the next line reads an error that would
      // not be there.
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error(), TrainingError::invalid(c.message));
    }
  }
  // Only the accepted ones were written.
  const auto accepted = std::count_if(cases.begin(), cases.end(), [](const auto& c) { return *c.message == '\0'; });
  // The expected count comes from the table, 13 as it stands, so a new case needs no change here.
  // A refused track that was written all the same would raise the stored count.
  EXPECT_EQ(value_of(list_tracks(*store)).size(), static_cast<std::size_t>(accepted));
}

TEST_F(TrainingTracks, CreateTrimsTheTextsAndNamesTheStepsThatHaveNoId) {
  TrackParams p = track_params();
  p.name = "  Gunnery  ";
  // The text starts with a no-break space, so trimming has to know more than the ASCII blanks.
  p.description = "\u00a0Aim well\n";
  // Steps with and without an id are mixed, to show that only the empty ids are filled in and that
  // the order stays.
  p.steps = {step(""), step("given"), step("")};
  // Step titles are stored as given, unlike the name and the description, which are trimmed.
  p.steps[1].title = "  spaced title  ";
  // The empty entry passes the check for known qualifications and is stored in its place, not
  // dropped.
  p.prerequisite_ids = {"", "q_pre"};
  p.status = "archived";  // not read by a set
  const Track t = value_of(set_track(*store, p, snapshot, "acc_lead", kNow));
  EXPECT_TRUE(t.id.starts_with("trk_"));
  EXPECT_EQ(t.name, "Gunnery");
  EXPECT_EQ(t.description, "Aim well");
  // A new track is active whatever status the parameters carry.
  EXPECT_EQ(t.status, "active");
  EXPECT_EQ(t.created_by, "acc_lead");
  EXPECT_EQ(t.created_at, kNow);
  EXPECT_EQ(t.updated_at, kNow);
  EXPECT_EQ(t.revision, 1u);
  EXPECT_EQ(t.prerequisite_ids, (std::vector<std::string>{"", "q_pre"}));
  ASSERT_EQ(t.steps.size(), 3u);
  EXPECT_TRUE(t.steps[0].id.starts_with("step_"));
  EXPECT_TRUE(t.steps[2].id.starts_with("step_"));
  // Two ids made within the same call must differ, as step ids are unique within a track.
  EXPECT_NE(t.steps[0].id, t.steps[2].id);
  EXPECT_EQ(t.steps[1].id, "given");
  EXPECT_EQ(t.steps[1].title, "  spaced title  ");
}

TEST_F(TrainingTracks, UpdateKeepsIdentityStatusAndCreationAndRaisesTheRevision) {
  const Track created = make_track();
  // Archiving first lets the test tell a status that is kept from one that is reset to active.
  value_of(set_track_status(*store, created.id, "archived", kNow));
  TrackParams p = track_params(3);
  p.id = created.id;
  p.name = "Renamed";
  p.validity_days = 30;
  const Track updated = value_of(set_track(*store, p, snapshot, "acc_other", kLater));
  EXPECT_EQ(updated.id, created.id);
  EXPECT_EQ(updated.created_by, "acc_lead");
  EXPECT_EQ(updated.created_at, kNow);
  EXPECT_EQ(updated.updated_at, kLater);
  EXPECT_EQ(updated.status, "archived");
  // Creation gives 1, archiving 2 and this update 3; status changes and edits share one counter.
  EXPECT_EQ(updated.revision, 3u);
  EXPECT_EQ(updated.name, "Renamed");
  EXPECT_EQ(updated.steps.size(), 3u);
  EXPECT_EQ(value_of(get_track(*store, created.id)), std::optional<Track>(updated));

  // An id that isn't stored is refused and not taken as the id of a new track, so the list still
  // holds one.
  p.id = "trk_never";
  EXPECT_EQ(set_track(*store, p, snapshot, "acc_lead", kLater).error(), TrainingError::not_found());
  EXPECT_EQ(value_of(list_tracks(*store)).size(), 1u);
}

TEST_F(TrainingTracks, StatusChangesFromEitherStatusToEither) {
  struct Case {
    const char* from;
    const char* to;
  };
  // All four pairs are covered. Setting the status a track already has is a full change too, with
  // a new revision and a new time.
  const Case cases[] = {{"active", "active"}, {"active", "archived"}, {"archived", "archived"}, {"archived", "active"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    Track t = make_track();
    // An archived start is already at revision 2, which is why the checks below count from
    // t.revision and not from a fixed number.
    if (std::string_view(c.from) == "archived") t = value_of(set_track_status(*store, t.id, "archived", kNow));
    const Track changed = value_of(set_track_status(*store, t.id, c.to, kLater));
    EXPECT_EQ(changed.status, c.to);
    EXPECT_EQ(changed.revision, t.revision + 1);
    EXPECT_EQ(changed.updated_at, kLater);
    // Copies the earlier track and changes three fields, so the comparison fails if the call
    // touches anything else.
    Track expected = t;
    expected.status = c.to;
    expected.revision = t.revision + 1;
    expected.updated_at = kLater;
    EXPECT_EQ(changed, expected);
  }
  const char* kStatus = "status must be one of active|archived";
  // None of these ids exists, yet the first two calls report the status: it is checked before the
  // track is looked up, and case matters. Only a valid status gets as far as not_found.
  EXPECT_EQ(set_track_status(*store, "trk_never", "Archived", kNow).error(), TrainingError::invalid(kStatus));
  EXPECT_EQ(set_track_status(*store, "trk_never", "", kNow).error(), TrainingError::invalid(kStatus));
  EXPECT_EQ(set_track_status(*store, "trk_never", "archived", kNow).error(), TrainingError::not_found());
}

TEST_F(TrainingTracks, AStatusChangeLeavesUnreadableListsAsStored) {
  const Track t = make_track();
  // Leaves the steps cut off in the middle and the prerequisites as no JSON at all, which the
  // store would not write itself.
  exec(path, "UPDATE trn_tracks SET steps_json = '[{\"id\":\"s1\"', prerequisites_json = 'nope', revision = -5 "
             "WHERE id = '" + t.id + "'");
  const Track archived = value_of(set_track_status(*store, t.id, "archived", kLater));
  // The returned track shows the unreadable list as empty, but the file keeps the original text.
  // Saving the whole record as read would replace that text with empty lists and lose it for good.
  EXPECT_TRUE(archived.steps.empty());
  EXPECT_EQ(archived.revision, 1u);  // -5 reads 0
  EXPECT_EQ(column(path, "SELECT steps_json || '|' || prerequisites_json || '|' || status FROM trn_tracks"),
            std::vector<std::string>{"[{\"id\":\"s1\"|nope|archived"});
}

TEST_F(TrainingTracks, StoredListsReadLeniently) {
  struct Case {
    const char* steps_json;
    std::size_t steps;
  };
  // A list is read completely or not at all. A missing key, a number for the flag, a repeated key
  // or text after the array makes it empty, while outer spaces and unknown keys do no harm. The
  // array form gives the fields by position: id, title, kind, description, evidence flag.
  const Case cases[] = {
      {"[]", 0},
      {"not json", 0},
      {"[{\"id\":\"a\",\"title\":\"A\",\"kind\":\"event\",\"description\":\"\"}]", 0},  // no evidenceRequired
      {"[{\"id\":\"a\",\"title\":\"A\",\"kind\":\"event\",\"description\":\"\",\"evidenceRequired\":1}]", 0},
      {"[{\"id\":\"a\",\"id\":\"b\",\"title\":\"A\",\"kind\":\"event\",\"description\":\"\",\"evidenceRequired\":true}]",
       0},
      {"[] trailing", 0},
      {"[[\"a\",\"A\",\"event\",\"d\",false]]", 1},  // the array form
      {" [{\"id\":\"a\",\"title\":\"A\",\"kind\":\"event\",\"description\":\"\",\"evidenceRequired\":true,"
       "\"extra\":[1]}] ",
       1},
  };
  // One track serves all cases, each overwriting its steps. The last case has to stay one with a
  // readable step, because the part after the loop reads and rewrites what it left behind.
  const Track t = make_track();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps_json);
    auto db = open_db(path);
    auto st = db.prepare("UPDATE trn_tracks SET steps_json = ?1 WHERE id = ?2");
    ASSERT_TRUE(st);
    // Binding the text spares quoting the JSON inside the SQL.
    ASSERT_TRUE(st->bind_all(std::string(c.steps_json), t.id));
    ASSERT_TRUE(st->run());
    const auto read = value_of(get_track(*store, t.id));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->steps.size(), c.steps);
  }
  // Written again, the step loses the key it does not know.
  const Track read = *value_of(get_track(*store, t.id));
  auto db = open_db(path);
  ASSERT_TRUE(write_track(db, read));
  EXPECT_EQ(column(path, "SELECT steps_json FROM trn_tracks"),
            std::vector<std::string>{
                R"([{"id":"a","title":"A","kind":"event","description":"","evidenceRequired":true}])"});
}

TEST_F(TrainingTracks, AStepKeepsItsTextsAndFlagThroughTheFile) {
  TrackParams p = track_params();
  // Quotes, a line break, a tab and a backslash all need escaping in JSON, so a slip in either
  // direction shows up here.
  p.steps = {TrackStep{"s1", "Title \"quoted\"", "evaluation", "line one\nline \"two\"\t\\", true}};
  const Track t = make_track(p);
  // The two raw literals join into one string. It fixes the stored form exactly: the order of the
  // keys, no spaces, and each special character escaped once.
  EXPECT_EQ(column(path, "SELECT steps_json FROM trn_tracks"),
            std::vector<std::string>{R"([{"id":"s1","title":"Title \"quoted\"","kind":"evaluation",)"
                                     R"("description":"line one\nline \"two\"\t\\","evidenceRequired":true}])"});
  EXPECT_EQ(value_of(get_track(*store, t.id))->steps, p.steps);
}

TEST_F(TrainingTracks, ARowOfTheWrongTypeFailsItsReadsAsStorage) {
  const Track t = make_track();
  // The text can't be turned into a number, so it stays in the column as text. Unlike the lists, a
  // plain column of the wrong type is not read as a default.
  exec(path, "UPDATE trn_tracks SET validity_days = 'thirty' WHERE id = '" + t.id + "'");
  auto got = get_track(*store, t.id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, TrainingError::Kind::Storage);
  // One unreadable row fails the whole listing, because leaving it out would hide that a track is
  // missing.
  EXPECT_EQ(list_tracks(*store).error().kind, TrainingError::Kind::Storage);
  // A track that doesn't exist is no error on reading: the call succeeds with an empty optional.
  // The broken row doesn't disturb the lookup of another id.
  EXPECT_FALSE(get_track(*store, "trk_none").value());
}

TEST_F(TrainingTracks, ListingGivesActiveBeforeArchivedEachByNameInByteOrder) {
  std::vector<std::string> ids;
  for (const char* name : {"beta", "Alpha", "alpha", "Zulu"}) {
    TrackParams p = track_params();
    p.name = name;
    ids.push_back(make_track(p).id);
  }
  // The ids are in the order of creation, so index 3 is Zulu and index 1 is Alpha.
  value_of(set_track_status(*store, ids[3], "archived", kNow));  // Zulu
  value_of(set_track_status(*store, ids[1], "archived", kNow));  // Alpha
  std::vector<std::string> names;
  for (const auto& t : value_of(list_tracks(*store))) names.push_back(t.name + "/" + t.status);
  // Status comes before name. By name alone, in byte order, capitals would lead: Alpha, Zulu,
  // alpha, beta.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha/active", "beta/active", "Alpha/archived", "Zulu/archived"}));
}

TEST(TrainingRecords, ParamsTakeTheirDefaultsAndStepsNeedEveryKey) {
  auto empty = wire::read_text<TrackParams>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TrackParams{});
  // Reading checks the shape only. A validity of -30 gets through here and is refused later by
  // set_track, whose range starts at 0.
  auto with_step = wire::read_text<TrackParams>(
      R"({"validityDays":-30,"steps":[{"id":"a","title":"A","kind":"event","description":"","evidenceRequired":false}]})");
  ASSERT_TRUE(with_step);
  EXPECT_EQ(with_step->validity_days, -30);
  // Keys of the parameters may be left out, but a step must have all of its own; this one lacks
  // evidenceRequired.
  EXPECT_FALSE(wire::read_text<TrackParams>(R"({"steps":[{"id":"a","title":"A","kind":"event","description":""}]})"));
  // Null is not the same as a missing key: it fails where a missing key would take the default.
  EXPECT_FALSE(wire::read_text<TrackParams>(R"({"prerequisiteIds":null})"));
  EXPECT_FALSE(wire::read_text<StepParams>(R"({"approve":"yes"})"));
  EXPECT_EQ(wire::read_text<StepParams>(R"({"trackId":"t"})").value(), (StepParams{"t", "", "", "", false, ""}));
  EXPECT_EQ(wire::read_text<SuccessionParams>("{}").value(), SuccessionParams{});
}

}  // namespace
