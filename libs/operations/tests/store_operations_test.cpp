// Operations: creation, update, comms category, the status lifecycle with its
// lifecycle entries and the sealing of rooms when an operation ends.

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "operations/json.hpp"

#include "store_helpers.hpp"

namespace {

using namespace store_test;

// Fields the edit does not touch stay absent, and absent is not the same as empty: an update
// leaves the one alone and writes the other.
OperationPatch patch(const std::function<void(OperationPatch&)>& edit) {
  OperationPatch p;
  edit(p);
  return p;
}

// Writes the row with SQL, past the store. The account id is built from the answer, so "yes" makes
// acct_yes and "maybe" makes acct_maybe, and the two can stand side by side in one operation.
void confirm_participant(const std::filesystem::path& path, const std::string& op_id, const char* rsvp = "yes") {
  exec(path, "INSERT INTO ops_participations (operation_id, account_id, rsvp, joined_at, updated_at) VALUES ('" +
                 op_id + "', 'acct_" + rsvp + "', '" + rsvp + "', 't', 't')");
}

TEST(OpsOperations, CreateTrimsDefaultsAndJournalsOneUpsert) {
  Fixture f;
  auto store = f.open();
  // The kind is only blanks. It is trimmed to nothing and then replaced by the default
  // "operation".
  auto made = store->create_operation(params("  Raid ", [&](auto& p) { p.kind = "  "; }), "acct_1", kNow);
  ASSERT_TRUE(made) << err(made.error());
  const Operation& op = made->value;
  EXPECT_TRUE(op.id.starts_with("op_")) << op.id;
  EXPECT_EQ(op.name, "Raid");
  EXPECT_EQ(op.kind, "operation");
  EXPECT_EQ(op.status, "draft");
  EXPECT_EQ(op.revision, 1u);
  EXPECT_EQ(op.auto_join, "prompt");
  // Without a commander in the params, the creator takes that place too.
  EXPECT_EQ(op.commander_id, "acct_1");
  EXPECT_EQ(op.created_by, "acct_1");
  EXPECT_EQ(op.created_at, kNow);
  ASSERT_EQ(made->events.size(), 1u);
  // The journal event carries the whole operation, equal to the returned one, so a reader of
  // events needs no second lookup.
  EXPECT_EQ(std::get<ops_op::UpsertOperation>(made->events[0].op).operation, op);
  EXPECT_EQ(**store->get_operation(op.id), op);
  // An unknown id reads as a success with an empty optional. The outer result is kept for storage
  // errors.
  EXPECT_FALSE(*store->get_operation("op_missing"));

  auto given = store->create_operation(
      params("B",
             [&](auto& p) {
               // Given values win over the defaults, and kind is trimmed just like the name.
               p.kind = " sweep ";
               p.commander_id = "acct_c";
               p.auto_start = "live";
               p.auto_join = "connect";
             }),
      "acct_1", kNow);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->value.kind, "sweep");
  EXPECT_EQ(given->value.commander_id, "acct_c");
  EXPECT_EQ(given->value.auto_start, "live");
  EXPECT_EQ(given->value.auto_join, "connect");
}

// A create for an origin is made once: a later call for it (from a store
// opened afresh, as after a restart) gets the first operation whatever its
// params, with no events.
TEST(OpsOperations, ACreateForAnOriginIsMadeOnce) {
  Fixture f;
  auto store = f.open();
  auto first = store->create_operation_once("ser_1@2026-03-06", params("Patrol"), "acct_1", kNow);
  ASSERT_TRUE(first) << err(first.error());
  ASSERT_TRUE(first->created);
  // The id is returned outside created as well, because a repeated call has no created part and
  // still has to say which operation it is.
  EXPECT_EQ(first->created->value.id, first->id);
  EXPECT_EQ(first->created->events.size(), 1u);

  // The first store is left open, so the answer has to come from the file and not from memory held
  // by one store.
  auto reopened = f.open();
  auto again = reopened->create_operation_once("ser_1@2026-03-06", params("Patrol, moved"), "acct_1", kNow);
  ASSERT_TRUE(again) << err(again.error());
  EXPECT_EQ(again->id, first->id);
  EXPECT_FALSE(again->created);
  // The repeat added neither an operation nor an event, although it asked for another name.
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_operations"), "1");
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), "1");

  // The origin is compared whole. The same series on another day is a new origin and makes its own
  // operation.
  auto other = reopened->create_operation_once("ser_1@2026-03-07", params("Patrol"), "acct_1", kNow);
  ASSERT_TRUE(other && other->created);
  EXPECT_NE(other->id, first->id);
  // Refused params make nothing and leave the origin free.
  auto refused = reopened->create_operation_once("ser_1@2026-03-08", params(" "), "acct_1", kNow);
  ASSERT_FALSE(refused);
  // The same origin works after the refusal, so the origin must not be recorded unless the
  // operation is made. Otherwise a single bad call would block that day for good.
  auto made = reopened->create_operation_once("ser_1@2026-03-08", params("Patrol"), "acct_1", kNow);
  ASSERT_TRUE(made && made->created);
  // One operation for each of the three days: the 6th, the 7th and the 8th.
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_operations"), "3");
}

TEST(OpsOperations, CreateAndUpdateRefuseInvalidFieldsBeforeWriting) {
  Fixture f;
  auto store = f.open();
  const std::string n120(120, 'n');
  const std::string d4000(4000, 'd');
  // Exactly 120 and 4000 characters are accepted, so the cases below, one character longer, mark
  // the true edge.
  ASSERT_TRUE(store->create_operation(params(n120, [&](auto& p) { p.description = d4000; }), "a", kNow));
  // Every case breaks one field. The list in the autoStart message begins with an empty choice, so
  // no automatic start is allowed, while autoJoin has no empty choice and is matched
  // case-sensitively.
  const std::pair<OperationCreateParams, const char*> cases[] = {
      {params("  \t"), "invalid: name is required"},
      {params(n120 + "n"), "invalid: name exceeds 120 characters"},
      {params("x", [&](auto& p) { p.description = d4000 + "d"; }), "invalid: description exceeds 4000 characters"},
      {params("x", [&](auto& p) { p.kind = std::string(121, 'k'); }), "invalid: kind exceeds 120 characters"},
      {params("x", [&](auto& p) { p.auto_start = "soon"; }), "invalid: autoStart must be one of |staging|live"},
      {params("x", [&](auto& p) { p.auto_join = "x"; }), "invalid: autoJoin must be one of off|prompt|connect"},
      {params("x", [&](auto& p) { p.auto_join = "Prompt"; }), "invalid: autoJoin must be one of off|prompt|connect"},
  };
  for (const auto& [input, want] : cases) {
    auto r = store->create_operation(input, "a", kNow);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(err(r.error()), want);
  }
  // The single event belongs to the accepted create at the top, so the refused ones journalled
  // nothing.
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), "1");

  const Operation op = create(*store);
  // An update applies the create rules to the fields it is given. An empty autoJoin is refused
  // here even though a stored empty one is read as "prompt".
  const std::pair<OperationPatch, const char*> patches[] = {
      {patch([](auto& p) { p.name = " "; }), "invalid: name is required"},
      {patch([](auto& p) { p.auto_join = ""; }), "invalid: autoJoin must be one of off|prompt|connect"},
      {patch([](auto& p) { p.auto_start = "connect"; }), "invalid: autoStart must be one of |staging|live"},
  };
  for (const auto& [patch, want] : patches) {
    auto r = store->update_operation(op.id, patch, "a", kNow);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(err(r.error()), want);
  }
  // Even a patch without fields needs an operation to apply to.
  EXPECT_EQ(err(store->update_operation("op_missing", {}, "a", kNow).error()), "not found");
}

TEST(OpsOperations, UpdateAppliesPresentFieldsAndRefusesArchived) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store, params("Raid", [&](auto& p) { p.kind = "strike"; p.description = "d"; }));
  // A present but empty kind is stored as empty. Create would have turned it into "operation", so
  // the default applies only when an operation is made.
  auto rename = patch([](auto& p) {
    p.name = " Night Raid ";
    p.kind = "";
  });
  auto updated = store->update_operation(op.id, rename, "acct_2", "2026-03-02T00:00:00Z");
  ASSERT_TRUE(updated) << err(updated.error());
  // The expected record is a copy of the old one with just the changed fields set, so a field
  // altered by accident, such as the description, would fail the comparison.
  Operation want = op;
  want.name = "Night Raid";
  want.kind = "";
  want.updated_at = "2026-03-02T00:00:00Z";
  want.revision = 2;
  EXPECT_EQ(updated->value, want);
  EXPECT_EQ(**store->get_operation(op.id), want);
  // A patch without fields is still a write: the revision goes from 2 to 3 and one event is
  // journalled.
  auto empty = store->update_operation(op.id, {}, "acct_2", kNow);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->value.revision, 3u);
  EXPECT_EQ(empty->events.size(), 1u);

  // The walk below passes through live, which is refused without a confirmed participant.
  confirm_participant(f.path, op.id);
  walk(*store, op.id, {"published", "staging", "live", "completing", "completed"});
  // Ended but not archived: still editable.
  ASSERT_TRUE(store->update_operation(op.id, patch([](auto& p) { p.description = "after"; }), "a", kNow));
  walk(*store, op.id, {"archived"});
  // The journal size and the record are both taken after archiving, to prove that the refused
  // update touched neither.
  const auto before = column(f.path, "SELECT COUNT(*) FROM ops_events");
  const Operation archived = **store->get_operation(op.id);
  auto refused = store->update_operation(op.id, patch([](auto& p) { p.name = "x"; }), "a", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(err(refused.error()), "lifecycle: operation is archived");
  EXPECT_EQ(**store->get_operation(op.id), archived);
  EXPECT_EQ(column(f.path, "SELECT COUNT(*) FROM ops_events"), before);
}

TEST(OpsOperations, CommsCategoryWritesOnlyAChange) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  auto set = store->set_comms_category(op.id, "cat_1", "a", kNow);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->value.comms_category_id, "cat_1");
  EXPECT_EQ(set->value.revision, 2u);
  EXPECT_EQ(set->events.size(), 1u);
  // Setting the category it already has writes nothing, so the revision stays at 2. A general
  // update with unchanged values would have raised it.
  auto same = store->set_comms_category(op.id, "cat_1", "a", kNow);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->value.revision, 2u);
  EXPECT_TRUE(same->events.empty());
  EXPECT_EQ(err(store->set_comms_category("nope", "c", "a", kNow).error()), "not found");
}

TEST(OpsOperations, RowReaderDefaultsAutoJoinAndUnreadableRevision) {
  Fixture f;
  auto store = f.open();
  // SQLite does not enforce column types, so the text 'three' can stand in the revision column.
  // The reader has to turn such a row into a usable record and not fail.
  exec(f.path, "INSERT INTO ops_operations (id, name, created_at, updated_at, auto_join, revision) VALUES "
               "('op_x', 7, 't', 't', '', 'three')");
  const Operation op = **store->get_operation("op_x");
  EXPECT_EQ(op.auto_join, "prompt");
  EXPECT_EQ(op.revision, 0u);
  EXPECT_EQ(op.name, "7");  // the column's text affinity stores the number as text
}

TEST(OpsStatus, TransitionTableIsExactlyTheNineByNine) {
  // The allowed moves are written out here apart from the code under test. There are 16 of them,
  // and the loops below try all 81 pairs, so a move added by mistake fails just as a missing one
  // does.
  const std::map<std::string, std::set<std::string>> allowed = {
      {"draft", {"published", "cancelled"}},
      {"published", {"draft", "staging", "cancelled"}},
      {"staging", {"live", "published", "cancelled"}},
      {"live", {"completing", "aborted"}},
      {"completing", {"live", "completed", "aborted"}},
      {"completed", {"archived"}},
      {"cancelled", {"archived"}},
      {"aborted", {"archived"}},
      {"archived", {}},
  };
  // at() throws for a status the map does not list, so a new status cannot be added without
  // deciding its moves here.
  for (auto from : kStatuses)
    for (auto to : kStatuses)
      EXPECT_EQ(transition_allowed(from, to), allowed.at(std::string(from)).contains(std::string(to)))
          << from << " -> " << to;
  // Names outside the list, including one in the wrong case or an empty one, allow no move.
  EXPECT_FALSE(transition_allowed("Draft", "published"));
  EXPECT_FALSE(transition_allowed("", "draft"));
}

TEST(OpsStatus, RefusedMovesWriteNothing) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  struct Case {
    const char* status;
    const char* want;
  };
  // The two refusals differ in kind. "live" is a real status that draft cannot reach, while "Live"
  // is no status at all.
  for (const auto& c : {Case{"live", "lifecycle: cannot go from draft to live"},
                        Case{"Live", "invalid: status must be one of draft|published|staging|live|completing|completed|"
                                     "archived|cancelled|aborted"}}) {
    auto r = store->set_operation_status_manual(op.id, c.status, "a", "2026-03-05T00:00:00Z");
    ASSERT_FALSE(r);
    EXPECT_EQ(err(r.error()), c.want);
  }
  // The time is still that of the creation, not the 5th of March passed in the refused calls.
  EXPECT_EQ(column(f.path, "SELECT status || ' ' || revision || ' ' || updated_at FROM ops_operations"),
            (std::vector<std::string>{"draft 1 " + std::string(kNow)}));
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), "1");
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_lifecycle"), "0");
  // Here both the id and the status are wrong, and the status is reported, so it is checked before
  // the operation is looked up. Only the first 28 characters are compared, which leaves out the
  // list of names.
  EXPECT_EQ(err(store->set_operation_status_manual("op_missing", "bogus", "a", kNow).error()).substr(0, 28),
            "invalid: status must be one ");
  EXPECT_EQ(err(store->set_operation_status_manual("op_missing", "live", "a", kNow).error()), "not found");

  walk(*store, op.id, {"published", "staging"});
  // An answer of "maybe" does not count as confirmed, so the operation still cannot go live.
  confirm_participant(f.path, op.id, "maybe");
  auto unconfirmed = store->set_operation_status_manual(op.id, "live", "a", kNow);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(err(unconfirmed.error()), "lifecycle: an operation needs at least one confirmed participant to go live");
  EXPECT_EQ((**store->get_operation(op.id)).status, "staging");
  // The two entries come from the walk to published and staging. The refused move to live added
  // none.
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_lifecycle"), "2");

  // A row written outside the store with an unknown status cannot move.
  exec(f.path, "UPDATE ops_operations SET status = 'paused' WHERE id = '" + op.id + "'");
  // The stored status is compared as it stands, and an unknown one has no moves, so even draft is
  // out of reach.
  EXPECT_EQ(err(store->set_operation_status_manual(op.id, "draft", "a", kNow).error()),
            "lifecycle: cannot go from paused to draft");
}

TEST(OpsStatus, AMoveWritesTheOperationALifecycleEntryAndItsEvents) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  // The reason is passed by the caller here. The manual variant used elsewhere records "manual"
  // instead, as the list at the end of this test shows.
  auto published = store->set_operation_status(op.id, "published", "acct_2", "2026-03-02T00:00:00Z", "scheduled");
  ASSERT_TRUE(published) << err(published.error());
  ASSERT_TRUE(std::holds_alternative<Changed<Operation>>(*published));
  const auto& changed = std::get<Changed<Operation>>(*published);
  EXPECT_EQ(changed.record.status, "published");
  EXPECT_EQ(changed.record.revision, 2u);
  EXPECT_EQ(changed.record.updated_at, "2026-03-02T00:00:00Z");
  EXPECT_EQ(tags(changed.events), (std::vector<std::string>{"upsertOperation", "lifecycle"}));
  // Index 1 relies on the order just checked: the operation first, the lifecycle entry last. This
  // is the first entry in the file, so its seq is 1.
  const auto& entry = std::get<ops_op::Lifecycle>(changed.events[1].op).entry;
  EXPECT_EQ(entry, (LifecycleEntry{1, op.id, "2026-03-02T00:00:00Z", "acct_2", "status", "draft", "published",
                                   "scheduled", ""}));
  EXPECT_EQ(changed.events[1].actor_id, "acct_2");

  // The status it already has: Unchanged, nothing written, nobody counted.
  auto same = store->set_operation_status_manual(op.id, "published", "a", kNow);
  // The outcome still carries the record as it stands, so a caller can answer in the same way
  // whether or not anything changed.
  ASSERT_TRUE(same);
  ASSERT_TRUE(std::holds_alternative<Unchanged<Operation>>(*same));
  EXPECT_EQ(std::get<Unchanged<Operation>>(*same).record, changed.record);
  // One event from the create and two from the publishing make three. The repeat added none.
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_events"), "3");

  confirm_participant(f.path, op.id);
  walk(*store, op.id, {"staging"});
  ASSERT_TRUE(store->set_operation_status_manual(op.id, "live", "a", "2026-03-03T00:00:00Z"));
  ASSERT_TRUE(store->set_operation_status_manual(op.id, "completing", "a", "2026-03-03T01:00:00Z"));
  ASSERT_TRUE(store->set_operation_status_manual(op.id, "live", "a", "2026-03-03T02:00:00Z"));
  // The operation went live twice, and started_at holds the later time, 02:00. Coming back from
  // completing counts as a new start.
  const Operation running = **store->get_operation(op.id);
  EXPECT_EQ(running.started_at, "2026-03-03T02:00:00Z");
  EXPECT_EQ(running.completed_at, "");
  // The teardown mark stays empty while the operation can still go on. Completing is not yet an
  // end.
  EXPECT_EQ(scalar(f.path, "SELECT comms_teardown FROM ops_operations"), "");
  EXPECT_EQ(column(f.path, "SELECT from_status || '>' || to_status || ' ' || reason FROM ops_lifecycle ORDER BY seq"),
            (std::vector<std::string>{"draft>published scheduled", "published>staging manual",
                                      "staging>live manual", "live>completing manual", "completing>live manual"}));
}

TEST(OpsStatus, EndingAnOperationSealsItsBoundRoomsInTheSameWrite) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  confirm_participant(f.path, op.id);
  walk(*store, op.id, {"published", "staging", "live", "completing"});
  // One room for each rule. cg_1 has members, cg_2 a "keep" template, cg_3 no channel, and cg_4 is
  // open to all without members. cg_5 names a template that does not exist, and a missing template
  // must not count as "keep".
  exec(f.path,
       "INSERT INTO ops_room_templates (id, operation_id, name, retention, created_at, updated_at) VALUES "
       "('rt_keep', '" + op.id + "', 'Keep', 'keep', 't0', 't0');"
       "INSERT INTO ops_comms_groups (id, operation_id, name, kind, unit_id, channel_id, member_ids, open_to_all, "
       "template_id, created_at, updated_at, revision) VALUES "
       "('cg_1', '" + op.id + "', 'Alpha', 'unit', 'u1', 'ch_1', '[\"a\",\"b\"]', 0, '', 't0', 't0', 3),"
       "('cg_2', '" + op.id + "', 'Kept', 'custom', '', 'ch_2', '[\"a\"]', 0, 'rt_keep', 't0', 't0', 1),"
       "('cg_3', '" + op.id + "', 'Unbound', 'leaders', '', '', '[\"a\"]', 0, '', 't0', 't0', 1),"
       "('cg_4', '" + op.id + "', 'All', 'fleet', '', 'ch_4', '[]', 1, '', 't0', 't0', 1),"
       "('cg_5', '" + op.id + "', 'Gone', 'custom', '', 'ch_5', '[\"c\"]', 0, 'rt_deleted', 't0', 't0', 1)");

  auto done = store->set_operation_status_manual(op.id, "completed", "acct_2", "2026-03-04T00:00:00Z");
  ASSERT_TRUE(done) << err(done.error());
  const auto& changed = std::get<Changed<Operation>>(*done);
  EXPECT_EQ(changed.record.completed_at, "2026-03-04T00:00:00Z");
  // The ids are collected and sorted before the comparison, because the order in which rooms are
  // sealed is not part of the rule.
  std::vector<std::string> sealed;
  for (const auto& e : changed.events)
    if (auto* g = std::get_if<ops_op::UpsertCommsGroup>(&e.op)) {
      sealed.push_back(g->group.id);
      EXPECT_TRUE(g->group.member_ids.empty());
      EXPECT_FALSE(g->group.open_to_all);
      EXPECT_EQ(g->group.updated_at, "2026-03-04T00:00:00Z");
    }
  std::ranges::sort(sealed);
  EXPECT_EQ(sealed, (std::vector<std::string>{"cg_1", "cg_4", "cg_5"}));
  // The order of kinds is part of it: the operation first, then its rooms, and the lifecycle entry
  // at the end.
  EXPECT_EQ(tags(changed.events), (std::vector<std::string>{"upsertOperation", "upsertCommsGroup", "upsertCommsGroup",
                                                            "upsertCommsGroup", "lifecycle"}));
  // Only the sealed rooms gain a revision, for example cg_1 from 3 to 4. The kept and the unbound
  // room are not written at all.
  EXPECT_EQ(column(f.path, "SELECT id || ' ' || member_ids || ' ' || open_to_all || ' ' || revision FROM "
                           "ops_comms_groups ORDER BY id"),
            (std::vector<std::string>{"cg_1 [] 0 4", "cg_2 [\"a\"] 0 1", "cg_3 [\"a\"] 0 1", "cg_4 [] 0 2",
                                      "cg_5 [] 0 2"}));
  EXPECT_EQ(scalar(f.path, "SELECT comms_teardown FROM ops_operations"), "retention");

  // Seal state as voice access asks it.
  auto group = [&](const char* id) {
    // Reads the room afresh from the file on a connection of its own and returns a copy, which the
    // cases below can alter without touching the stored row.
    auto db = store->open_connection();
    return **read_comms_group(*db, id);
  };
  // A sealed room stays sealed after its members are gone. The answer depends on the operation and
  // the retention, not on who is still listed.
  EXPECT_TRUE(*store->room_seal_state(group("cg_1")));
  EXPECT_FALSE(*store->room_seal_state(group("cg_2")));
  EXPECT_TRUE(*store->room_seal_state(group("cg_5")));
  // A room whose source is "kept" is never sealed by the end of its operation. Apart from that
  // field it equals cg_1, which is sealed.
  CommsGroup kept = group("cg_1");
  kept.source = "kept";
  EXPECT_FALSE(*store->room_seal_state(kept));
  // A room whose operation cannot be found counts as not sealed.
  CommsGroup orphan = group("cg_1");
  orphan.operation_id = "op_gone";
  EXPECT_FALSE(*store->room_seal_state(orphan));

  // Archiving seals nothing again and keeps the teardown mark.
  auto archived = store->set_operation_status_manual(op.id, "archived", "a", kNow);
  ASSERT_TRUE(archived);
  // No room events appear, although the operation moves from one ended status to another.
  EXPECT_EQ(tags(std::get<Changed<Operation>>(*archived).events),
            (std::vector<std::string>{"upsertOperation", "lifecycle"}));
}

TEST(OpsStatus, ASealingThatFailsIsUndoneAloneAndTheStatusChangeGoesOn) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  walk(*store, op.id, {"published"});
  // The trigger makes every update of a room fail while the operations table stays writable. This
  // separates the sealing from the status change it belongs to.
  exec(f.path,
       "INSERT INTO ops_comms_groups (id, operation_id, name, kind, channel_id, member_ids, created_at, updated_at) "
       "VALUES ('cg_1', '" + op.id + "', 'Alpha', 'unit', 'ch_1', '[\"a\"]', 't0', 't0');"
       "CREATE TRIGGER refuse_group_update BEFORE UPDATE ON ops_comms_groups BEGIN SELECT RAISE(ABORT, 'locked'); END");
  auto cancelled = store->set_operation_status_manual(op.id, "cancelled", "a", kNow);
  ASSERT_TRUE(cancelled) << err(cancelled.error());
  // The two events are those of a move without rooms. An event for a room that was not closed
  // would tell readers something false.
  EXPECT_EQ(tags(std::get<Changed<Operation>>(*cancelled).events),
            (std::vector<std::string>{"upsertOperation", "lifecycle"}));
  EXPECT_EQ(scalar(f.path, "SELECT member_ids FROM ops_comms_groups"), "[\"a\"]");
  // The mark is set although the sealing failed, which is what lets the later teardown finish the
  // work.
  EXPECT_EQ(scalar(f.path, "SELECT status || ' ' || comms_teardown FROM ops_operations"), "cancelled retention");
  ASSERT_EQ(f.lines->size(), 1u);
  // The line names the operation and carries the storage error, here the trigger's own text
  // "locked", since the caller sees only a success.
  EXPECT_EQ(f.lines->front(), "[ops] end of " + op.id +
                                  ": its sealed rooms could not be closed in data now (storage: locked); the teardown "
                                  "closes them");
}

TEST(OpsStatus, CancelAndAbortMarkTeardownWithoutCompletedAt) {
  Fixture f;
  auto store = f.open();
  const Operation a = create(*store);
  const Operation b = create(*store);
  // Only b passes through live, so only b needs a confirmed participant. a is cancelled from
  // staging.
  confirm_participant(f.path, b.id);
  walk(*store, a.id, {"published", "staging", "cancelled"});
  walk(*store, b.id, {"published", "staging", "live", "aborted"});
  // completed_at is empty for both, so it marks a true completion and not just any end. Row order
  // settles the list if both have the same creation time.
  EXPECT_EQ(column(f.path, "SELECT status || ' [' || completed_at || '] ' || comms_teardown FROM ops_operations "
                           "ORDER BY created_at, rowid"),
            (std::vector<std::string>{"cancelled [] retention", "aborted [] retention"}));
  // A cancelled operation can only be archived, and an archived one cannot move at all.
  EXPECT_EQ(err(store->set_operation_status_manual(a.id, "draft", "x", kNow).error()),
            "lifecycle: cannot go from cancelled to draft");
  walk(*store, a.id, {"archived"});
  EXPECT_EQ(err(store->set_operation_status_manual(a.id, "draft", "x", kNow).error()),
            "lifecycle: cannot go from archived to draft");
}

TEST(OpsStatus, LifecycleTailKeepsFiftyPerOperationOldestFirst) {
  Fixture f;
  auto store = f.open();
  const Operation a = create(*store);
  const Operation b = create(*store);
  // Each round writes two entries, so a gets 60 and b, in the first two rounds, gets 4. b's
  // entries take the numbers 3, 4, 7 and 8, so a's first ten are 1, 2, 5, 6 and 9 to 14, and its
  // eleventh is 15.
  for (int i = 0; i < 30; ++i) {
    walk(*store, a.id, {"published", "draft"});
    if (i < 2) walk(*store, b.id, {"published", "draft"});
  }
  auto db = store->open_connection();
  auto tail = recent_lifecycle_entries(*db);
  ASSERT_TRUE(tail) << err(tail.error());
  // 50 of a's 60 entries and all 4 of b's. The limit counts per operation, so a busy one cannot
  // push a quiet one out of the tail.
  ASSERT_EQ(tail->size(), 54u);
  EXPECT_TRUE(std::ranges::is_sorted(*tail, {}, &LifecycleEntry::seq));
  EXPECT_EQ(std::ranges::count(*tail, a.id, &LifecycleEntry::operation_id), 50);
  EXPECT_EQ(std::ranges::count(*tail, b.id, &LifecycleEntry::operation_id), 4);
  // a's oldest ten entries fell off the tail.
  EXPECT_EQ(std::ranges::find(*tail, a.id, &LifecycleEntry::operation_id)->seq, 15u);
  // Once b is archived, its entries leave the tail altogether and only a's 50 remain.
  walk(*store, b.id, {"cancelled", "archived"});
  EXPECT_EQ(recent_lifecycle_entries(*db)->size(), 50u);
}

}  // namespace
