// Saving rules with their revisions, status changes, rollbacks, pauses,
// deletes, and rows whose stored texts no longer read.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using namespace automation;
using namespace automation_test;

struct Rules : StoreFixture {
  // By default the rule has one notify action and leaves schema and quota unset, so that a test
  // can see what saving fills in. The description is padded on purpose, to show that it gets
  // trimmed.
  RuleInput input(std::string name, RuleDefinition d = definition("orderIssued", {notify()})) {
    RuleInput in;
    in.name = std::move(name);
    in.description = "  about it  ";
    in.definition = std::move(d);
    return in;
  }
};

TEST_F(Rules, CreateStoresTrimmedDisabledRevisionOneWithItsRevisionRow) {
  RuleInput in = input("  Ops alert  ");
  in.pack_id = "pack.core";
  // Owner and editor are separate arguments with different values here, so swapping them would
  // show in the checks below.
  auto saved = store.upsert_rule(in, "acct_m", "acct_by", kNow).value();
  EXPECT_TRUE(saved.id.starts_with("rule_"));
  EXPECT_EQ(saved.name, "Ops alert");
  EXPECT_EQ(saved.description, "about it");
  EXPECT_EQ(saved.status, "disabled");
  EXPECT_EQ(saved.owner_id, "acct_m");
  EXPECT_EQ(saved.updated_by, "acct_by");
  EXPECT_EQ(saved.pack_id, "pack.core");
  EXPECT_EQ(saved.revision, 1);
  EXPECT_EQ(saved.executions, 0);
  EXPECT_EQ(saved.last_run_at, "");
  EXPECT_EQ(saved.created_at, kNow);
  // The input carried no schema and a quota of 0; saving fills in the schema name and a quota of
  // 60.
  EXPECT_EQ(saved.definition.schema, "quorvane.rule/1");
  EXPECT_EQ(saved.definition.quota_per_hour, 60);
  // The record handed back by the save must equal the one read from the database, field for field.
  EXPECT_EQ(rule(saved.id), saved);

  const auto revisions = store.list_revisions(saved.id).value();
  ASSERT_EQ(revisions.size(), 1u);
  EXPECT_EQ(revisions[0], (RuleRevision{saved.id, 1, kNow, "acct_by", "Ops alert", "disabled", saved.definition}));
  // The column holds exactly what the definition writer produces, with the filled-in defaults
  // included.
  EXPECT_EQ(column(path, "SELECT definition_json FROM au_rules"),
            std::vector<std::string>{write_rule_definition_json(saved.definition)});
}

TEST_F(Rules, UpdateKeepsStatusPackAndCountersAndMovesTheOwner) {
  RuleInput in = input("First");
  in.pack_id = "pack.core";
  auto made = store.upsert_rule(in, "acct_a", "acct_a", kNow).value();
  ASSERT_TRUE(store.set_rule_status(made.id, "enabled", "acct_a", kNow));
  // Counters and the pause reason are set directly in the file, so that the update below has
  // non-default values it could wrongly reset.
  exec(path, "UPDATE au_rules SET executions = 4, last_run_at = '2026-03-01T09:00:00Z', paused_reason = 'x'");

  RuleInput change = input("Second", definition("requestRaised", {action("addAnnotation", "", "note")}));
  change.id = made.id;
  // The pack is fixed when the rule is created; a different one in a later save is ignored.
  change.pack_id = "pack.other";
  auto saved = store.upsert_rule(change, "acct_b", "acct_c", "2026-03-01T11:00:00Z").value();
  EXPECT_EQ(saved.name, "Second");
  EXPECT_EQ(saved.status, "enabled");
  EXPECT_EQ(saved.pack_id, "pack.core");
  EXPECT_EQ(saved.owner_id, "acct_b");
  EXPECT_EQ(saved.updated_by, "acct_c");
  // Creating made revision 1, enabling made 2 and this save makes 3. Status changes count as
  // revisions too.
  EXPECT_EQ(saved.revision, 3);
  EXPECT_EQ(saved.executions, 4);
  EXPECT_EQ(saved.last_run_at, "2026-03-01T09:00:00Z");
  EXPECT_EQ(saved.paused_reason, "x");
  EXPECT_EQ(saved.created_at, kNow);
  EXPECT_EQ(saved.updated_at, "2026-03-01T11:00:00Z");
  EXPECT_EQ(saved.definition.trigger, "requestRaised");
  // The revision row names the editor acct_c, not the new owner acct_b. Row 2 still says "First"
  // because enabling did not touch the name.
  EXPECT_EQ(column(path, "SELECT revision || ':' || name || ':' || by FROM au_revisions ORDER BY revision"),
            (std::vector<std::string>{"1:First:acct_a", "2:First:acct_a", "3:Second:acct_c"}));

  // An id that is given but unknown is an error, never a request to create: the row count below
  // stays at 1.
  change.id = "rule_nobody";
  EXPECT_EQ(store.upsert_rule(change, "acct_b", "acct_b", kNow).error().kind, AutomationError::Kind::NotFound);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM au_rules"), std::vector<std::string>{"1"});
}

TEST_F(Rules, StatusChanges) {
  auto made = store.upsert_rule(input("R"), "acct_a", "acct_a", kNow).value();
  // Status names are case-sensitive, so "Enabled" is refused.
  EXPECT_EQ(store.set_rule_status(made.id, "Enabled", "acct_a", kNow).error().message,
            "status must be one of disabled|enabled|paused");
  EXPECT_EQ(store.set_rule_status("rule_nobody", "enabled", "acct_a", kNow).error().kind,
            AutomationError::Kind::NotFound);

  // pause_rule stores a reason but makes no revision, which is why the status change below gets
  // number 2 and not 3.
  ASSERT_TRUE(store.pause_rule(made.id, "owner lost authority", kNow));
  // A pause keeps the stored reason; enabling empties it.
  auto paused = store.set_rule_status(made.id, "paused", "acct_b", "2026-03-01T10:05:00Z").value();
  EXPECT_EQ(paused.paused_reason, "owner lost authority");
  EXPECT_EQ(paused.revision, 2);
  EXPECT_EQ(paused.updated_by, "acct_b");
  auto enabled = store.set_rule_status(made.id, "enabled", "acct_c", "2026-03-01T10:06:00Z").value();
  EXPECT_EQ(enabled.status, "enabled");
  EXPECT_EQ(enabled.paused_reason, "");
  // The same status again still makes a revision.
  EXPECT_EQ(store.set_rule_status(made.id, "enabled", "acct_c", kNow).value().revision, 4);
  // Four rows for one save and three status changes. The pause_rule call left no row, so "paused"
  // appears once, under acct_b.
  EXPECT_EQ(column(path, "SELECT status || ':' || by FROM au_revisions ORDER BY revision"),
            (std::vector<std::string>{"disabled:acct_a", "paused:acct_b", "enabled:acct_c", "enabled:acct_c"}));
}

TEST_F(Rules, RollbackMakesANewRevisionFromAnOldOne) {
  auto made = store.upsert_rule(input("Version one"), "acct_a", "acct_a", kNow).value();
  RuleInput change = input("Version two", definition("requestRaised", {action("pauseRule")}));
  change.id = made.id;
  change.description = "new words";
  ASSERT_TRUE(store.upsert_rule(change, "acct_b", "acct_b", kNow));
  ASSERT_TRUE(store.set_rule_status(made.id, "enabled", "acct_b", kNow));
  ASSERT_TRUE(store.set_rule_status(made.id, "paused", "acct_b", kNow));
  // Create, edit, enable and pause have each added a revision, so the rollback below must make
  // number 5.
  ASSERT_EQ(rule(made.id).revision, 4);

  // History is only added to: rolling back to 1 writes revision 5 with the old name and
  // definition. A revision row holds no description or owner, so those stay as the second save
  // left them.
  auto rolled = store.rollback_rule(made.id, 1, "acct_c", "2026-03-01T12:00:00Z").value();
  EXPECT_EQ(rolled.revision, 5);
  EXPECT_EQ(rolled.name, "Version one");
  EXPECT_EQ(rolled.definition, made.definition);
  EXPECT_EQ(rolled.status, "disabled");
  EXPECT_EQ(rolled.description, "new words");
  EXPECT_EQ(rolled.owner_id, "acct_b");
  EXPECT_EQ(rolled.updated_by, "acct_c");
  const auto revisions = store.list_revisions(made.id).value();
  ASSERT_EQ(revisions.size(), 5u);
  EXPECT_EQ(revisions.back(),
            (RuleRevision{made.id, 5, "2026-03-01T12:00:00Z", "acct_c", "Version one", "disabled", made.definition}));

  EXPECT_EQ(store.rollback_rule(made.id, 9, "acct_c", kNow).error().kind, AutomationError::Kind::NotFound);
  EXPECT_EQ(store.rollback_rule(made.id, 0, "acct_c", kNow).error().kind, AutomationError::Kind::NotFound);
  // The largest unsigned value does not fit SQLite's signed 64-bit integers. It must come back as
  // not found like 9 and 0, not as a storage error or a match on a wrapped number.
  EXPECT_EQ(store.rollback_rule(made.id, ~std::uint64_t{0}, "acct_c", kNow).error().kind,
            AutomationError::Kind::NotFound);
  EXPECT_EQ(store.rollback_rule("rule_nobody", 1, "acct_c", kNow).error().kind, AutomationError::Kind::NotFound);
  // The refused rollbacks must not have used up revision numbers.
  EXPECT_EQ(rule(made.id).revision, 5);
}

TEST_F(Rules, PauseDeleteAndRevisionsAfterDelete) {
  auto made = store.upsert_rule(input("R"), "acct_a", "acct_a", kNow).value();
  // Pausing an unknown rule succeeds and changes nothing, whereas deleting one is reported as not
  // found.
  EXPECT_TRUE(store.pause_rule("rule_nobody", "why", kNow));
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM au_rules WHERE status = 'paused'"), std::vector<std::string>{"0"});

  ASSERT_TRUE(store.pause_rule(made.id, "why", "2026-03-01T10:30:00Z"));
  auto paused = rule(made.id);
  EXPECT_EQ(paused.status, "paused");
  EXPECT_EQ(paused.paused_reason, "why");
  EXPECT_EQ(paused.updated_at, "2026-03-01T10:30:00Z");
  // The pause changed status, reason and time but neither the revision number nor the history.
  EXPECT_EQ(paused.revision, 1);
  EXPECT_EQ(store.list_revisions(made.id).value().size(), 1u);

  ASSERT_TRUE(store.delete_rule(made.id));
  EXPECT_EQ(store.delete_rule(made.id).error().kind, AutomationError::Kind::NotFound);
  // The read itself succeeds; the optional inside it is empty because the rule is gone.
  EXPECT_FALSE(store.get_rule(made.id).value());
  // Revisions outlive their rule, so its history can still be listed after the delete.
  EXPECT_EQ(store.list_revisions(made.id).value().size(), 1u);
  EXPECT_TRUE(store.list_revisions("rule_nobody").value().empty());
}

TEST_F(Rules, ListIsByNameInByteOrder) {
  // Capitals sort before small letters in byte order, so "Alpha" comes first. An order that
  // ignored case would tie it with "alpha", and the insertion order here is neither.
  for (const char* name : {"beta", "Alpha", "alpha"}) ASSERT_TRUE(store.upsert_rule(input(name), "a", "a", kNow));
  std::vector<std::string> names;
  const auto listed = store.list_rules().value();
  for (const auto& r : listed) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta"}));
}

TEST_F(Rules, UnreadableStoredDefinitionsAreListedEmptyAndKeptByStatusChanges) {
  auto made = store.upsert_rule(input("R"), "acct_a", "acct_a", kNow).value();
  // Four ways to be unreadable: no text, an unknown key, a number given as a string, and text
  // after the value.
  for (const std::string stored : {"", R"({"trigger":"orderIssued","extra":1})", R"({"quotaPerHour":"5"})", "{} x"}) {
    auto db = open_db(path);
    // The negative revision stands for a damaged number. It is set again on each pass, so each
    // pass starts from the same state.
    auto st = db.prepare("UPDATE au_rules SET definition_json = ?1, revision = -3");
    ASSERT_TRUE(st && st->bind_all(stored) && st->run());
    db.close();

    auto listed = store.list_rules().value();
    ASSERT_EQ(listed.size(), 1u) << stored;
    EXPECT_EQ(listed[0].definition, RuleDefinition{}) << stored;
    // A negative stored revision reads as 0, so the status change below counts on from there and
    // gets 1.
    EXPECT_EQ(listed[0].revision, 0) << stored;

    // A status change and a pause write only their own columns: the stored
    // text survives, also in the revision row.
    auto set = store.set_rule_status(made.id, "enabled", "acct_a", kNow).value();
    EXPECT_EQ(set.revision, 1) << stored;
    ASSERT_TRUE(store.pause_rule(made.id, "why", kNow));
    EXPECT_EQ(column(path, "SELECT definition_json FROM au_rules"), std::vector<std::string>{stored});
    // Creating the rule already wrote a revision 1, so the status change must replace that row.
    // Had the first row stayed, its original definition would show up here.
    EXPECT_EQ(column(path, "SELECT definition_json FROM au_revisions WHERE revision = 1"),
              std::vector<std::string>{stored});
    EXPECT_EQ(store.list_revisions(made.id).value().at(0).definition, RuleDefinition{});
  }
}

TEST_F(Rules, AFailedRevisionWriteLeavesNoRuleChange) {
  auto made = store.upsert_rule(input("R"), "acct_a", "acct_a", kNow).value();
  // A revision row that cannot be written fails the save as a whole.
  exec(path,
       "CREATE TRIGGER refuse_revisions BEFORE INSERT ON au_revisions BEGIN SELECT RAISE(ABORT, 'full'); END;");
  // The rule row and its revision row have to be written in one transaction. Otherwise the status
  // would already be changed when the revision insert aborts.
  EXPECT_EQ(store.set_rule_status(made.id, "enabled", "acct_a", kNow).error().kind, AutomationError::Kind::Storage);
  RuleInput change = input("Renamed");
  change.id = made.id;
  EXPECT_EQ(store.upsert_rule(change, "acct_a", "acct_a", kNow).error().kind, AutomationError::Kind::Storage);
  EXPECT_EQ(store.rollback_rule(made.id, 1, "acct_a", kNow).error().kind, AutomationError::Kind::Storage);
  // For a new rule the insert itself must be undone, which the row count below checks.
  EXPECT_EQ(store.upsert_rule(input("New"), "acct_a", "acct_a", kNow).error().kind, AutomationError::Kind::Storage);
  // Comparing the whole record covers status, name, revision and times at once, after a failed
  // status change, edit and rollback.
  EXPECT_EQ(rule(made.id), made);
  EXPECT_EQ(column(path, "SELECT COUNT(*) FROM au_rules"), std::vector<std::string>{"1"});
}

}  // namespace
