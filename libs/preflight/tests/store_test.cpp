// The readiness store on a real preflight.db: schema, requirements, overrides,
// recorded runs, the match policy and the match counters.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wire/schema.hpp>

#include "fixture.hpp"

namespace {

using namespace preflight;
using namespace preflight_test;
using operations::OpsError;

using Kind = OpsError::Kind;

// Each test drives the store and often looks at, or changes, the same database file through the
// path with plain SQL. Writes show which fields the store sets itself and which it takes from the
// caller. Direct SQL puts in rows that the store's own methods would not write, to pin what a
// later read does with them. That differs by table: requirement and run columns of the wrong type
// give a storage error, while a stored result, the policy and the counters fall back to nothing,
// defaults or zero. Refused input must leave the tables as they were.
PreflightRequirement requirement(std::string operation_id, std::string scope, std::string qualification_id) {
  PreflightRequirement r;
  r.operation_id = std::move(operation_id);
  r.scope = std::move(scope);
  r.qualification_id = std::move(qualification_id);
  return r;
}

// The three counts differ, so a swapped column would show in a run summary. The version is not set
// here because record_run assigns it.
PreflightResult result_of(std::string operation_id, std::string trigger) {
  PreflightResult r;
  r.operation_id = std::move(operation_id);
  r.operation_name = "Op";
  r.operation_status = "live";
  r.trigger = std::move(trigger);
  r.computed_at = kNow;
  r.verdict = "noGo";
  r.blockers = 2;
  r.warnings = 1;
  r.suggestions = 4;
  for (auto name : kCheckNames) r.checks.emplace(name, "ran");
  return r;
}

// --- schema ------------------------------------------------------------------

using PreflightSchema = StoreFixture;

// The stored definitions are compared as text before and after a second baseline_schema, so an
// object that was dropped and built differently would be noticed, not just a missing name.
TEST_F(PreflightSchema, CreatesItsTablesAndIndexesAndASecondRunChangesNothing) {
  // In SQLite, joining text with NULL gives NULL, so COALESCE keeps type and name readable for an
  // object without stored SQL.
  const std::string objects =
      "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
      "WHERE name LIKE 'pfl_%' ORDER BY name";
  const auto before = column(path, objects);
  EXPECT_EQ(column(path, "SELECT name FROM sqlite_master WHERE name LIKE 'pfl_%' ORDER BY name"),
            (std::vector<std::string>{"pfl_match_stats", "pfl_overrides", "pfl_overrides_op", "pfl_policy",
                                      "pfl_requirements", "pfl_requirements_op", "pfl_requirements_op_created",
                                      "pfl_requirements_qualification_created", "pfl_runs"}));
  // A row written before the second schema run shows that the run keeps data as well as structure.
  ASSERT_TRUE(store->upsert_requirement(requirement("op_1", "member", "q1"), "acc", kNow));

  auto db = open_db(path);
  ASSERT_TRUE(baseline_schema(db));
  EXPECT_EQ(column(path, objects), before);
  EXPECT_EQ(store->list_requirements("op_1").value().size(), 1u);
  // Two migrations, each recorded once, although the schema has been applied twice.
  EXPECT_EQ(column(path, "SELECT version || ' ' || name FROM schema_migrations"),
            (std::vector<std::string>{"1 preflight-baseline", "2 preflight-requirement-time-indexes"}));
}

TEST_F(PreflightSchema, PolicyAndCounterTablesHoldOnlyRowOne) {
  auto db = open_db(path);
  EXPECT_FALSE(db.exec("INSERT INTO pfl_policy (id, policy_json) VALUES (2, '{}')"));
  EXPECT_FALSE(db.exec("INSERT INTO pfl_match_stats (id) VALUES (2)"));
  // The same statement with id 1 succeeds, so it was the id that got row 2 refused, not the
  // columns left out. It also shows that a new database has no counter row yet.
  EXPECT_TRUE(db.exec("INSERT INTO pfl_match_stats (id) VALUES (1)"));
}

// --- requirements --------------------------------------------------------------

using PreflightRequirements = StoreFixture;

// The scope is checked before the ids: the first case has a wrong scope and no ids, and gets the
// scope message. Scopes are matched exactly, so "Leader" is refused.
TEST_F(PreflightRequirements, RefusedBeforeAnythingIsWritten) {
  const std::string scope_message = "scope must be one of leader|member|station";
  const std::string ids_message = "operationId and qualificationId are required";
  struct Case {
    PreflightRequirement input;
    std::string message;
  } cases[] = {
      {requirement("", "Leader", ""), scope_message}, {requirement("op_1", "members", "q1"), scope_message},
      {requirement("op_1", "", "q1"), scope_message}, {requirement("op_1", "station", ""), ids_message},
      {requirement("", "leader", "q1"), ids_message},
  };
  for (const auto& c : cases) {
    auto r = store->upsert_requirement(c.input, "acc", kNow);
    ASSERT_FALSE(r) << c.input.scope;
    EXPECT_EQ(r.error(), OpsError::invalid(c.message)) << c.input.scope;
  }
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM pfl_requirements"), std::vector<std::string>{"0"});
  // Ids are not trimmed: a blank operation id is an id.
  EXPECT_TRUE(store->upsert_requirement(requirement(" ", "leader", "q1"), "acc", kNow));
}

// An empty id means a new requirement and a filled one an update. In both cases the store sets the
// creation fields, the update time and the revision itself, whatever the caller sent.
TEST_F(PreflightRequirements, NewGetsAnIdAndRevisionOneAndAnUpdateKeepsItsCreation) {
  PreflightRequirement input = requirement("op_1", "member", "q_medic");
  // A negative count is stored as 0, and the revision and creator on the next lines are ignored.
  input.min_count = -3;
  input.revision = 40;
  input.created_by = "someone";
  auto created = store->upsert_requirement(input, "acc_a", kNow).value();
  EXPECT_TRUE(created.id.starts_with("pfr_")) << created.id;
  EXPECT_EQ(created.revision, 1u);
  EXPECT_EQ(created.min_count, 0);
  EXPECT_EQ(created.created_by, "acc_a");
  EXPECT_EQ(created.created_at, kNow);
  EXPECT_EQ(created.updated_at, kNow);
  EXPECT_EQ(store->requirement(created.id).value(), created);

  // The copy carries the generated id, and that makes the next call an update.
  PreflightRequirement change = created;
  change.scope = "station";
  change.station = "Pilot";
  change.unit_id = "unit_a";
  change.min_count = 7;
  change.revision = 99;
  change.created_by = "intruder";
  change.created_at = "1999-01-01T00:00:00Z";
  auto updated = store->upsert_requirement(change, "acc_b", kLater).value();
  // Scope, station, unit and count come from the caller. The revision goes from the stored 1 to 2
  // and takes no notice of the 99 sent in.
  PreflightRequirement expected = change;
  expected.created_by = "acc_a";
  expected.created_at = kNow;
  expected.updated_at = kLater;
  expected.revision = 2;
  EXPECT_EQ(updated, expected);
  EXPECT_EQ(store->list_requirements("op_1").value(), std::vector<PreflightRequirement>{expected});
  EXPECT_EQ(store->requirements_for_qualification("q_medic").value(), std::vector<PreflightRequirement>{expected});
  EXPECT_EQ(store->requirements_for_qualification("q_other").value(), std::vector<PreflightRequirement>{});
  // An unknown id is a successful read without a value, not an error; only writes and removals
  // answer NotFound.
  EXPECT_EQ(store->requirement("pfr_missing").value(), std::nullopt);
}

// An id must exist within the given operation. One that belongs to another operation is not moved,
// and an unknown one is not created, so callers cannot pick ids for new rows.
TEST_F(PreflightRequirements, AnIdTheOperationDoesNotHaveIsNotFound) {
  auto stored = store->upsert_requirement(requirement("op_1", "leader", "q1"), "acc", kNow).value();
  PreflightRequirement elsewhere = stored;
  elsewhere.operation_id = "op_2";
  PreflightRequirement unknown = stored;
  unknown.id = "pfr_unknown";
  for (const auto& input : {elsewhere, unknown}) {
    auto r = store->upsert_requirement(input, "acc", kLater);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::NotFound);
  }
  EXPECT_EQ(store->requirement(stored.id).value(), stored);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM pfl_requirements"), std::vector<std::string>{"1"});

  auto other_operation = store->remove_requirement("op_2", stored.id);
  ASSERT_FALSE(other_operation);
  EXPECT_EQ(other_operation.error().kind, Kind::NotFound);
  EXPECT_TRUE(store->remove_requirement("op_1", stored.id));
  // Removing twice is reported, so a caller can tell a removal from a call that changed nothing.
  auto twice = store->remove_requirement("op_1", stored.id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, Kind::NotFound);
}

// Rows go in directly because the test needs ids and times of its own choosing, and in an order
// that is not the expected one. pfr_b and pfr_c share an instant and are ordered by id.
TEST_F(PreflightRequirements, ListedByCreationInstantThenId) {
  // "…05Z" is before "…05.1Z" in time but after it as text.
  exec(path,
       "INSERT INTO pfl_requirements (id, operation_id, scope, qualification_id, created_at, updated_at) VALUES "
       "('pfr_d', 'op_1', 'member', 'q', '2026-03-01T10:00:05.1Z', ''), "
       "('pfr_c', 'op_1', 'member', 'q', '2026-03-01T10:00:05Z', ''), "
       "('pfr_b', 'op_1', 'member', 'q', '2026-03-01T10:00:05Z', ''), "
       "('pfr_a', 'op_1', 'member', 'q', '2026-03-01T10:00:06Z', ''), "
       "('pfr_e', 'op_2', 'member', 'q', '2026-03-01T10:00:00Z', '')");
  auto ids = [](const std::vector<PreflightRequirement>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(store->list_requirements("op_1").value()),
            (std::vector<std::string>{"pfr_b", "pfr_c", "pfr_d", "pfr_a"}));
  // This list spans operations, so pfr_e of op_2 appears, first because it is the earliest.
  EXPECT_EQ(ids(store->requirements_for_qualification("q").value()),
            (std::vector<std::string>{"pfr_e", "pfr_b", "pfr_c", "pfr_d", "pfr_a"}));
}

// A negative revision reads as 0, but a negative count reads as it is stored: raising counts to 0
// happens on writing, not on reading.
TEST_F(PreflightRequirements, RowsMendANegativeRevisionAndFailOnAWrongStorageClass) {
  exec(path,
       "INSERT INTO pfl_requirements (id, operation_id, scope, qualification_id, min_count, created_at, updated_at, "
       "revision) VALUES ('pfr_a', 'op_1', 'member', 'q', -1, 't', 't', -5)");
  auto read = store->requirement("pfr_a").value().value();
  EXPECT_EQ(read.revision, 0u);
  EXPECT_EQ(read.min_count, -1);
  // An update counts on from the mended revision.
  EXPECT_EQ(store->upsert_requirement(read, "acc", kNow).value().revision, 1u);

  // The statements build on one another. The second puts min_count right before it spoils station,
  // and the third puts station right before it spoils revision, so each round has exactly one
  // wrong column. Changing their order would mix the causes.
  for (const char* broken :
       {"UPDATE pfl_requirements SET min_count = 'many'", "UPDATE pfl_requirements SET min_count = 1, station = x'00'",
        "UPDATE pfl_requirements SET station = '', revision = 2.5"}) {
    exec(path, broken);
    auto list = store->list_requirements("op_1");
    // One unreadable row fails the whole list; it is not skipped.
    ASSERT_FALSE(list) << broken;
    EXPECT_EQ(list.error().kind, Kind::Storage) << broken;
    EXPECT_FALSE(store->requirement("pfr_a")) << broken;
  }
}

// --- overrides -----------------------------------------------------------------

using PreflightOverrides = StoreFixture;

// The reason is checked before the finding id, as the first call lacks both and gets the reason
// message. No-break and ideographic spaces count as blank, not only ASCII white space.
TEST_F(PreflightOverrides, RefusedWithoutAReasonOrAFinding) {
  auto blank = store->set_override("op_1", "", " \t\u00a0\u3000", "acc", kNow);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), OpsError::invalid("an override needs a reason"));
  auto no_finding = store->set_override("op_1", "", "ok", "acc", kNow);
  ASSERT_FALSE(no_finding);
  EXPECT_EQ(no_finding.error(), OpsError::invalid("findingId is required"));
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM pfl_overrides"), std::vector<std::string>{"0"});
}

// An operation and finding have at most one active override. Setting again overwrites that row, so
// "briefed" leaves no trace, while revoking closes the row and keeps it as history.
TEST_F(PreflightOverrides, SetAgainReplacesRevokeKeepsHistorySetAfterRevokeAddsARow) {
  const std::string finding = "commander:op_1:absent";
  // The stored reason is trimmed at both ends, the ideographic space included.
  auto first = store->set_override("op_1", finding, "\u3000 briefed \n", "acc_a", kNow).value();
  EXPECT_EQ(first, (PreflightOverride{"op_1", finding, "briefed", "acc_a", kNow, "", ""}));
  // This row lies between the two sets of the first finding; without it, replacing in place could
  // not be told from deleting and adding.
  ASSERT_TRUE(store->set_override("op_1", "roster:op_1:x", "other finding", "acc_a", kNow));
  auto again = store->set_override("op_1", finding, "second", "acc_b", kLater).value();
  EXPECT_EQ(again, (PreflightOverride{"op_1", finding, "second", "acc_b", kLater, "", ""}));
  // Replaced in place: it keeps its place before the other finding's.
  auto listed = store->list_overrides("op_1", false).value();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], again);

  ASSERT_TRUE(store->revoke_override("op_1", finding, "acc_c", "2026-03-01T12:00:00Z"));
  // The row still exists but is no longer active, so a second revoke finds nothing to revoke.
  auto revoke_again = store->revoke_override("op_1", finding, "acc_c", "2026-03-01T12:00:00Z");
  ASSERT_FALSE(revoke_again);
  EXPECT_EQ(revoke_again.error().kind, Kind::NotFound);
  auto third = store->set_override("op_1", finding, "third", "acc_d", "2026-03-01T13:00:00Z").value();

  // Revoking fills in only the last two fields; reason, author and time stay those of the second
  // set.
  const PreflightOverride revoked{"op_1", finding, "second", "acc_b", kLater, "acc_c", "2026-03-01T12:00:00Z"};
  auto all = store->list_overrides("op_1", true).value();
  // The three rows are the revoked one, the other finding's and the new one. Without history the
  // first falls away, and the new one moves to index 1.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], revoked);
  EXPECT_EQ(all[2], third);
  auto active = store->list_overrides("op_1", false).value();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[1], third);
  EXPECT_EQ(store->list_overrides("op_2", true).value(), std::vector<PreflightOverride>{});

  // The finding id is the same, but overrides are looked up within their operation.
  auto unknown = store->revoke_override("op_2", finding, "acc", kNow);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, Kind::NotFound);
}

// --- runs ------------------------------------------------------------------------

using PreflightRuns = StoreFixture;

TEST_F(PreflightRuns, VersionsCountPerOperationAndAreListedNewestFirst) {
  auto first = store->record_run(result_of("op_1", "start")).value();
  auto second = store->record_run(result_of("op_1", "manual")).value();
  auto other = store->record_run(result_of("op_2", "manual")).value();
  EXPECT_EQ(first.version, 1u);
  EXPECT_EQ(second.version, 2u);
  EXPECT_EQ(other.version, 1u);

  // A summary carries the blocker and warning counts, 2 and 1, but not the 4 suggestions.
  EXPECT_EQ(store->list_runs("op_1").value(),
            (std::vector<PreflightRunSummary>{{"op_1", 2, "manual", kNow, "", "noGo", 2, 1},
                                              {"op_1", 1, "start", kNow, "", "noGo", 2, 1}}));
  EXPECT_EQ(store->list_runs("op_3").value(), std::vector<PreflightRunSummary>{});
  // The stored text carries the version it was recorded under.
  EXPECT_EQ(store->run_result("op_1", 2).value(), second);
  // A version that was never recorded gives an empty value, not an error.
  EXPECT_EQ(store->run_result("op_1", 3).value(), std::nullopt);
  // Ordered by operation and version, the texts hold 1, 2 and 1, so the version is assigned before
  // the result is turned into text.
  EXPECT_EQ(column(path, "SELECT json_extract(result_json, '$.version') FROM pfl_runs ORDER BY operation_id, version"),
            (std::vector<std::string>{"1", "2", "1"}));
}

// Neither the manual run of op_1 nor the start run of op_2 counts for op_1. The store does not
// limit an operation to one start run: both are kept and counted.
TEST_F(PreflightRuns, StartRunsAreCountedByTrigger) {
  ASSERT_TRUE(store->record_run(result_of("op_1", "manual")));
  ASSERT_TRUE(store->record_run(result_of("op_2", "start")));
  EXPECT_FALSE(store->has_start_run("op_1").value());
  EXPECT_EQ(store->count_start_runs("op_1").value(), 0);
  ASSERT_TRUE(store->record_run(result_of("op_1", "start")));
  ASSERT_TRUE(store->record_run(result_of("op_1", "start")));
  EXPECT_TRUE(store->has_start_run("op_1").value());
  EXPECT_EQ(store->count_start_runs("op_1").value(), 2);
}

// A text that cannot be read counts as no result, so the call succeeds with an empty value. White
// space after the JSON is accepted; other trailing characters, a second document, a repeated key,
// a blob or a number are not.
TEST_F(PreflightRuns, AStoredResultReadsBackOnlyWhenTheWholeTextIsOneResult) {
  const auto recorded = store->record_run(result_of("op_1", "manual")).value();
  // The text is placed between single quotes in the SQL below without escaping, so the sample
  // result must not contain a single quote.
  const std::string text = wire::write_text(recorded);
  struct Case {
    std::string stored;  // an SQL value
    bool reads;
  } cases[] = {
      {"'" + text + " \t\r\n'", true},
      {"'" + text + "  x'", false},
      {"'" + text + "' || char(12)", false},  // a form feed is no JSON white space
      {"'" + text + text + "'", false},
      {"''", false},
      {"'" + text.substr(0, text.size() - 1) + ",\"verdict\":\"go\"}'", false},
      {"CAST('" + text + "' AS BLOB)", false},
      {"7", false},
  };
  for (const auto& c : cases) {
    // There is no WHERE clause, which works because the table holds just this one run.
    exec(path, "UPDATE pfl_runs SET result_json = " + c.stored);
    auto read = store->run_result("op_1", 1);
    ASSERT_TRUE(read) << c.stored;  // never an error
    EXPECT_EQ(read->has_value(), c.reads) << c.stored;
    // The expectation above does not stop the test, so the value is checked again before it is
    // dereferenced.
    if (c.reads && read->has_value()) {
      EXPECT_EQ(**read, recorded);
    }
  }
  // The run stays listed with its own columns.
  EXPECT_EQ(store->list_runs("op_1").value().size(), 1u);
}

// Unlike the result text, the summary columns have no fallback: a count that is not a number makes
// the list fail.
TEST_F(PreflightRuns, ARunRowOfTheWrongStorageClassFailsTheList) {
  ASSERT_TRUE(store->record_run(result_of("op_1", "manual")));
  exec(path, "UPDATE pfl_runs SET blockers = 'two'");
  auto list = store->list_runs("op_1");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, Kind::Storage);
}

// --- policy ------------------------------------------------------------------------

using PreflightPolicyStore = StoreFixture;

// Weights are limited to 0 through 5: -1 becomes 0, 12 and 7.5 become 5, and 2.5 stays. Revision,
// author and time come from the store. Before the first set, reading gives the default policy.
TEST_F(PreflightPolicyStore, SetClampsTheWeightsAndCountsRevisions) {
  EXPECT_EQ(store->policy().value(), MatchPolicy{});
  MatchPolicy input;
  input.w_qualification = -1.0;
  input.w_availability = 2.5;
  input.w_conflict = 12.0;
  input.w_rsvp = 7.5;
  input.w_preference = -0.0;
  input.fairness_enabled = false;
  input.revision = 99;
  input.updated_by = "intruder";
  auto first = store->set_policy(input, "acc_a", kNow).value();
  // w_preference keeps its -0.0 here, which equals 0.0 in floating-point comparison, so the test
  // does not depend on the sign of a stored zero.
  MatchPolicy expected = input;
  expected.w_qualification = 0.0;
  expected.w_conflict = 5.0;
  expected.w_rsvp = 5.0;
  expected.updated_by = "acc_a";
  expected.updated_at = kNow;
  expected.revision = 1;
  EXPECT_EQ(first, expected);
  EXPECT_EQ(store->policy().value(), expected);
  // The revision is kept in a column as well as in the JSON text, and a set writes the same number
  // to both.
  EXPECT_EQ(column(path, "SELECT revision FROM pfl_policy"), std::vector<std::string>{"1"});

  auto second = store->set_policy(MatchPolicy{}, "acc_b", kLater).value();
  EXPECT_EQ(second.revision, 2u);
  EXPECT_EQ(store->policy().value(), second);
}

// Infinity is refused, not limited to 5 like other large weights. NaN compares false with either
// limit, so limiting alone could not bring it into range.
TEST_F(PreflightPolicyStore, ANonFiniteWeightIsRefusedAndNothingIsStored) {
  const auto stored = store->set_policy(MatchPolicy{}, "acc_a", kNow).value();
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    MatchPolicy input;
    input.w_fairness = bad;
    auto r = store->set_policy(input, "acc_b", kLater);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), OpsError::invalid("weights must be finite numbers"));
  }
  // The refused calls raised no revision and left the author and time of the first set.
  EXPECT_EQ(store->policy().value(), stored);
}

// Reading is all or nothing. A key given twice yields the whole default policy, not 4 or 3 for
// that weight, and keys missing from a readable object take their defaults.
TEST_F(PreflightPolicyStore, AStoredTextThatDoesNotReadIsTheDefaultPolicy) {
  MatchPolicy rsvp4;
  rsvp4.w_rsvp = 4.0;
  struct Case {
    std::string stored;  // an SQL value
    MatchPolicy expected;
  } cases[] = {
      {"'{\"wRsvp\":4} \n'", rsvp4},
      {"'{\"wRsvp\":4} x'", MatchPolicy{}},
      {"'{\"wRsvp\":4,\"wRsvp\":3}'", MatchPolicy{}},
      {"'not json'", MatchPolicy{}},
      {"''", MatchPolicy{}},
      {"'[]'", MatchPolicy{}},
      {"'{\"revision\":-1}'", MatchPolicy{}},
      {"CAST('{\"wRsvp\":4}' AS BLOB)", MatchPolicy{}},
  };
  for (const auto& c : cases) {
    // Row 1 is replaced in each round. Its revision column holds 5 while no text gives a valid
    // revision, so the expected policies, which have the default one, show that reading goes by
    // the text.
    exec(path, "INSERT OR REPLACE INTO pfl_policy (id, policy_json, revision) VALUES (1, " + c.stored + ", 5)");
    auto read = store->policy();
    ASSERT_TRUE(read) << c.stored;
    EXPECT_EQ(*read, c.expected) << c.stored;
  }
  // The next set counts on from what reads, not from the column.
  EXPECT_EQ(store->set_policy(MatchPolicy{}, "acc", kNow).value().revision, 1u);
}

// --- match counters --------------------------------------------------------------

using PreflightMatchStats = StoreFixture;

// Without a row the counters read as zeros and an empty time. Each call returns the totals after
// its own count, here 1/0 and later 1/2, with the time of the latest feedback.
TEST_F(PreflightMatchStats, FeedbackCountsInPlace) {
  EXPECT_EQ(store->match_stats().value(), (MatchStats{0, 0, ""}));
  EXPECT_EQ(store->record_match_feedback(true, "2026-03-01T10:00:01Z").value(),
            (MatchStats{1, 0, "2026-03-01T10:00:01Z"}));
  ASSERT_TRUE(store->record_match_feedback(false, "2026-03-01T10:00:02Z"));
  EXPECT_EQ(store->record_match_feedback(false, "2026-03-01T10:00:03Z").value(),
            (MatchStats{1, 2, "2026-03-01T10:00:03Z"}));
  EXPECT_EQ(store->match_stats().value(), (MatchStats{1, 2, "2026-03-01T10:00:03Z"}));
}

// The counters are read leniently, each value by itself: -3 becomes 0 while the 4 beside it is
// kept. Text or a fraction in a count gives 0, a blob as the time gives an empty text, and the
// number 5 reads as "5". The largest signed 64-bit value comes through unchanged.
TEST_F(PreflightMatchStats, UnreadableValuesReadAsZeroAndEmpty) {
  struct Case {
    std::string row;  // accepted, rejected, updated_at as SQL values
    MatchStats expected;
  } cases[] = {
      {"-3, 4, 't'", {0, 4, "t"}},
      {"'many', 2.5, x'00'", {0, 0, ""}},
      {"9223372036854775807, 0, 5", {9223372036854775807u, 0, "5"}},
  };
  for (const auto& c : cases) {
    exec(path, "INSERT OR REPLACE INTO pfl_match_stats (id, accepted, rejected, updated_at) VALUES (1, " + c.row + ")");
    auto read = store->match_stats();
    ASSERT_TRUE(read) << c.row;
    EXPECT_EQ(*read, c.expected) << c.row;
  }
}

using PreflightCursor = StoreFixture;

TEST_F(PreflightCursor, StartsEmptyAndIsKeptInMemoryOnly) {
  EXPECT_EQ(store->start_cursor(), std::nullopt);
  store->set_start_cursor(42);
  EXPECT_EQ(store->start_cursor(), 42u);
  // The first store still holds 42 at this point, so the cursor belongs to the store object and a
  // newly opened one starts without it.
  EXPECT_EQ(open_store()->start_cursor(), std::nullopt);
}

}  // namespace
