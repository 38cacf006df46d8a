// Operations that start on their own at their time, and deleting operations.

#include <gtest/gtest.h>

#include <map>

#include "store_helpers.hpp"

namespace {

using namespace store_test;

// Runs the store's timed start and its deletion paths against a database file that each test opens
// through Fixture. A test creates operations with the shared helpers, walks them through their
// statuses, calls the method under test, then checks both the returned events and the rows left
// behind. The sweep takes its idea of now as text, so due times are placed around the constant
// below. Raw SQL on the same file adds dependent rows, and in one case interferes in the middle of
// a sweep. Refusals are compared as whole texts, so rewording an error breaks these tests.
constexpr const char* kSweepNow = "2026-03-01T10:00:00Z";

// The returned Operation is the one from before the walk, so its status and revision are out of
// date once it is published. Callers use its id and name and read the status again from the store.
Operation scheduled(OpsStore& store, std::string name, std::string at, std::string auto_start, bool publish = true) {
  const Operation op = create(store, params(std::move(name), [&](auto& p) {
                                p.scheduled_at = at;
                                p.auto_start = auto_start;
                              }));
  if (publish) walk(store, op.id, {"published"});
  return op;
}

// A failed read and an operation that does not exist both give "gone", so that word alone does not
// prove a deletion.
std::string status_of(OpsStore& store, const std::string& id) {
  auto op = store.get_operation(id);
  return op && *op ? (*op)->status : "gone";
}

// The operations differ in due time, auto start, confirmation or status. Their names must stay
// distinct, because the results are collected in a map keyed by name.
TEST(OpsScheduledStart, StartsDueOperationsAsTheirAutoStartSays) {
  Fixture f;
  auto store = f.open();
  const Operation staging = scheduled(*store, "S", "2026-03-01T09:59:59Z", "staging");
  const Operation live = scheduled(*store, "L", "2026-03-01T09:00:00Z", "live");
  // Going live needs a confirmed participant. L has one and B does not, which is the only
  // difference between the two that matters here.
  confirm_yes(*store, live.id);
  const Operation blocked = scheduled(*store, "B", "2026-03-01T09:00:00Z", "live");
  // A due time equal to the sweep's time counts as due, while one millisecond later, on the next
  // line, does not.
  const Operation exactly = scheduled(*store, "E", kSweepNow, "staging");
  const Operation later = scheduled(*store, "Later", "2026-03-01T10:00:00.001Z", "staging");
  // A bare number is accepted as a time: "1000" lies in the past and starts. "0" and text that
  // cannot be read leave the operation published.
  const Operation millis = scheduled(*store, "M", "1000", "staging");
  const Operation zero = scheduled(*store, "Z", "0", "staging");
  const Operation unreadable = scheduled(*store, "U", "soon", "staging");
  const Operation never = scheduled(*store, "N", "2026-03-01T09:00:00Z", "");
  const Operation draft = scheduled(*store, "D", "2026-03-01T09:00:00Z", "live", false);
  const Operation running = scheduled(*store, "R", "2026-03-01T09:00:00Z", "");
  confirm_yes(*store, running.id);
  walk(*store, running.id, {"staging", "live"});
  // The auto start is set only after the operation was walked to live by hand. It then has a past
  // due time and a wish to go live, and the sweep must still pass over it because it is no longer
  // waiting to start.
  OperationPatch go_live;
  go_live.auto_start = "live";
  ASSERT_TRUE(store->update_operation(running.id, go_live, "acct_1", kNow));

  const ScheduledSweep sweep = store->start_scheduled_operations(kSweepNow);
  ASSERT_FALSE(sweep.error) << err(*sweep.error);
  std::map<std::string, std::vector<std::string>> events;
  for (const auto& s : sweep.started) events[s.operation.name] = tags(s.events);
  const std::vector<std::string> to_staging{"upsertOperation", "lifecycle"};
  // L passes through staging on its way to live, and each step gives one upsertOperation and one
  // lifecycle event. B gives the same four tags, but its second pair records the refused step to
  // live.
  const std::vector<std::string> two_moves{"upsertOperation", "lifecycle", "upsertOperation", "lifecycle"};
  // Comparing the whole map also catches an operation that should not have been started, not just
  // one that is absent.
  EXPECT_EQ(events, (std::map<std::string, std::vector<std::string>>{
                        {"S", to_staging}, {"L", two_moves}, {"B", two_moves}, {"E", to_staging}, {"M", to_staging}}));
  // An empty actor marks a change the store made by itself; no member's id may appear on it.
  for (const auto& s : sweep.started)
    for (const auto& e : s.events) EXPECT_EQ(e.actor_id, "");

  EXPECT_EQ(status_of(*store, live.id), "live");
  // The start time is that of the sweep, 10:00:00, not the scheduled 09:00:00.
  EXPECT_EQ(store->get_operation(live.id).value()->started_at, kSweepNow);
  const Operation b = *store->get_operation(blocked.id).value();
  EXPECT_EQ(b.status, "staging");
  // The blocked operation keeps the step it could make, and its auto start drops from live to
  // staging, so a later sweep does not try to take it live again.
  EXPECT_EQ(b.auto_start, "staging");
  auto log = store->lifecycle_history(blocked.id).value();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().reason, "scheduled_blocked");
  // The entry describes the move that was attempted, from staging to live, although the stored
  // status stays at staging.
  EXPECT_EQ(log.back().from_status, "staging");
  EXPECT_EQ(log.back().to_status, "live");
  EXPECT_EQ(log.back().detail, "an operation needs at least one confirmed participant to go live");
  for (const auto& untouched : {later, zero, unreadable, never})
    EXPECT_EQ(status_of(*store, untouched.id), "published") << untouched.name;
  EXPECT_EQ(status_of(*store, draft.id), "draft");
  EXPECT_EQ(status_of(*store, running.id), "live");

  // Later sweeps leave what is settled alone.
  const ScheduledSweep next = store->start_scheduled_operations("2026-03-01T10:00:00.0005Z");
  // Half a millisecond past the first sweep is still before "Later", due at .001, so nothing new
  // is due. A blocked operation that was retried would show up here.
  ASSERT_FALSE(next.error);
  EXPECT_TRUE(next.started.empty());
}

// Committed work is never lost: a member's change between the selection and
// the change skips that operation, and a failure returns what came before it.
TEST(OpsScheduledStart, SkipsOperationsChangedSinceTheSelectionAndKeepsWhatWasCommitted) {
  Fixture f;
  OpsStoreOptions o = f.options();
  std::string deleted_id, failing_id;
  // The hook runs once the due operations are chosen and before they are changed. It captures the
  // two id strings by reference because the operations can only be created after the store is
  // open; the ids are filled in further down, before the sweep.
  o.after_scheduled_selection = [&] {
    exec(f.path, "DELETE FROM ops_operations WHERE id = '" + deleted_id + "'");
    // The trigger fires for one id only, so the other updates pass. RAISE(ABORT) makes SQLite undo
    // the statement and return an error, which the sweep reports as a Storage error.
    exec(f.path, "CREATE TRIGGER fail_third BEFORE UPDATE ON ops_operations WHEN OLD.id = '" + failing_id +
                     "' BEGIN SELECT RAISE(ABORT, 'disk on fire'); END");
  };
  auto store = f.open(o);
  // All three share a due time, and the expectations need B to be handled before C. If C came
  // first, the sweep would stop with nothing started.
  const Operation a = scheduled(*store, "A", "2026-03-01T09:00:00Z", "staging");
  const Operation b = scheduled(*store, "B", "2026-03-01T09:00:00Z", "staging");
  const Operation c = scheduled(*store, "C", "2026-03-01T09:00:00Z", "staging");
  deleted_id = a.id;
  failing_id = c.id;

  const ScheduledSweep sweep = store->start_scheduled_operations(kSweepNow);
  ASSERT_TRUE(sweep.error);
  EXPECT_EQ(sweep.error->kind, OpsError::Kind::Storage);
  // A is skipped without an error, B is committed and returned, and C ends the sweep. The error
  // and the finished work come back together, so a caller must look at both.
  ASSERT_EQ(sweep.started.size(), 1u);
  EXPECT_EQ(sweep.started[0].operation.id, b.id);
  EXPECT_EQ(tags(sweep.started[0].events), (std::vector<std::string>{"upsertOperation", "lifecycle"}));
  EXPECT_EQ(status_of(*store, b.id), "staging");
  // The failed change left no trace: C still has the status it had before the sweep.
  EXPECT_EQ(status_of(*store, c.id), "published");
}

TEST(OpsDeletion, RefusesRunningOperationsAndBoundRooms) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  confirm_yes(*store, op.id);
  walk(*store, op.id, {"published", "staging", "live"});
  auto live = store->delete_operation(op.id, "acct_1", kNow);
  ASSERT_FALSE(live);
  EXPECT_EQ(err(live.error()),
            "lifecycle: only draft, cancelled, aborted, completed or archived operations can be deleted");

  // A voice group with a channel id counts as a bound room. It is added while the operation is
  // live, to be still there when the operation ends.
  CommsGroup bound = derived_voice_group(op.id, "Net", "custom", "", {"acct_a"}, false);
  bound.channel_id = "chn_net";
  ASSERT_TRUE(store->derive_comms_groups(op.id, {bound}, {}, "acct_1", kNow));
  // Completed is one of the statuses that may be deleted, so the refusal that follows can come
  // only from the bound room.
  walk(*store, op.id, {"completing", "completed"});
  auto held = store->delete_operation(op.id, "acct_1", kNow);
  ASSERT_FALSE(held);
  EXPECT_EQ(err(held.error()),
            "lifecycle: the operation still has 1 comms room(s) bound; tear its comms down first "
            "(ops.operation.delete does)");
  EXPECT_EQ(err(store->delete_operation("op_missing", "acct_1", kNow).error()), "not found");
  // Uninstalling an unknown id succeeds with no events, where deleting it reports "not found". An
  // uninstall can therefore be repeated.
  EXPECT_TRUE(store->uninstall_operation("op_missing", {}, "acct_1", kNow).value().empty());
}

TEST(OpsDeletion, DeletesDependantsInOneWriteAndKeepsMissionsTemplatesAndRequirements) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  // The second operation gets rows of the same kinds, to show that the deletion stays within one
  // operation.
  const Operation other = create(*store, params("Other"));
  add_unit(*store, op.id, "A");
  add_unit(*store, op.id, "B");
  for (const char* who : {"acct_1", "acct_2", "acct_3"}) join(*store, op.id, who, rsvp("yes"));
  join(*store, other.id, "acct_1", rsvp("yes"));
  add_template(*store, room(op.id, "Staff", "all", "published"));
  // Rows ending in x belong to the deleted operation and rows ending in y to the other one.
  // Receipts and crew stations carry no operation id, so they can be tied to an operation only
  // through their order or asset.
  for (const auto& [id, owner] : {std::pair{"x", op.id}, {"y", other.id}}) {
    exec(f.path, "INSERT INTO ops_orders (id, operation_id, text, issued_by, issued_at, updated_at) VALUES ('ord_" +
                     std::string(id) + "', '" + owner + "', 't', 'a', 't', 't')");
    exec(f.path, "INSERT INTO ops_order_receipts (order_id, account_id, state, updated_at) VALUES ('ord_" +
                     std::string(id) + "', 'acct_1', 'pending', 't')");
    exec(f.path,
         "INSERT INTO ops_event_assets (id, operation_id, label, committed_by, created_at, updated_at) "
         "VALUES ('ea_" +
             std::string(id) + "', '" + owner + "', 'l', 'a', 't', 't')");
    exec(f.path, "INSERT INTO ops_crew_stations (event_asset_id, station, account_id) VALUES ('ea_" + std::string(id) +
                     "', 'pilot', 'acct_1')");
  }
  exec(f.path,
       "INSERT INTO ops_requests (id, operation_id, kind, requester_id, created_at, updated_at) VALUES "
       "('req_x', '" +
           op.id + "', 'medical', 'a', 't', 't')");
  // This group is given no channel, so it does not hold up the deletion as a bound room would.
  exec(f.path,
       "INSERT INTO ops_comms_groups (id, operation_id, name, kind, created_at, updated_at) VALUES "
       "('cg_x', '" +
           op.id + "', 'Loose', 'custom', 't', 't')");
  exec(f.path,
       "INSERT INTO ops_missions (id, operation_id, title, created_by, created_at, updated_at) VALUES "
       "('msn_x', '" +
           op.id + "', 'm', 'a', 't', 't')");
  exec(f.path,
       "INSERT INTO log_requirements (id, operation_id, label, created_at, updated_at) VALUES "
       "('lreq_x', '" +
           op.id + "', 'fuel', 't', 't')");

  auto deleted = store->delete_operation(op.id, "acct_1", kNow);
  ASSERT_TRUE(deleted) << err(deleted.error());
  // One removeOperation event stands for all the dependent rows; they get no events of their own.
  EXPECT_EQ(tags(*deleted), std::vector<std::string>{"removeOperation"});
  for (const char* table :
       {"ops_units", "ops_participations", "ops_orders", "ops_requests", "ops_comms_groups", "ops_event_assets"})
    EXPECT_EQ(scalar(f.path, std::string("SELECT COUNT(*) FROM ") + table + " WHERE operation_id = '" + op.id + "'"),
              "0")
        << table;
  EXPECT_EQ(column(f.path, "SELECT order_id FROM ops_order_receipts"), std::vector<std::string>{"ord_y"});
  EXPECT_EQ(column(f.path, "SELECT event_asset_id FROM ops_crew_stations"), std::vector<std::string>{"ea_y"});
  // The mission row survives, but it no longer points to the deleted operation.
  EXPECT_EQ(scalar(f.path, "SELECT operation_id FROM ops_missions WHERE id = 'msn_x'"), "");
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_room_templates"), "1");
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM log_requirements"), "1");
  // Of the four participations, the three on the deleted operation are gone and the one on the
  // other operation stays.
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_participations"), "1");
}

TEST(OpsDeletion, UninstallAndRemovalCheckNameTheFirstDifference) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  const Unit unit = add_unit(*store, op.id, "A");
  const std::string kept_template = add_template(*store, room(op.id, "Staff", "all", "published")).id;
  const std::string gone_template = "rt_gone";
  // Each check needs the operation as it is now, so it is read again every time instead of reusing
  // the value from creation.
  auto fresh = [&] { return *store->get_operation(op.id).value(); };
  UninstallPlan plan;
  plan.revision = static_cast<std::int64_t>(fresh().revision);
  plan.unit_ids = {unit.id};
  plan.room_template_ids = {kept_template, gone_template};

  // An empty optional inside a successful result means there is no objection. The template id that
  // does not exist is not counted as a difference.
  EXPECT_EQ(store->check_pack_operation_removable(fresh(), plan).value(), std::nullopt);
  const Unit added = add_unit(*store, op.id, "Extra");
  EXPECT_EQ(store->check_pack_operation_removable(fresh(), plan).value(), "a unit was added (" + added.id + ")");
  // Taking the new unit into the plan settles that difference, so the next check gets as far as
  // the participations.
  plan.unit_ids.push_back(added.id);
  join(*store, op.id, "acct_m", rsvp("maybe"));
  EXPECT_EQ(store->check_pack_operation_removable(fresh(), plan).value(), "it has 1 participation(s)");
  // The uninstall makes the same check itself and puts the reason into its conflict text, so
  // calling the check beforehand is not required.
  auto refused = store->uninstall_operation(op.id, plan, "acct_1", kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(err(refused.error()),
            "conflict: operation 'Raid' changed since the uninstall was planned (it has 1 "
            "participation(s)); it is kept - retry the uninstall to preserve it");
  ASSERT_TRUE(store->remove_participation(op.id, "acct_m", "acct_1", kNow));

  // The plan still carries the revision taken at the start. Its acceptance shows that adding a
  // unit, or a member joining and leaving, does not count as an edit of the operation.
  auto removed = store->uninstall_operation(op.id, plan, "acct_1", kNow);
  ASSERT_TRUE(removed) << err(removed.error());
  // Unlike a plain deletion, an uninstall also removes the room templates named in the plan. Two
  // were named, but the one that does not exist gives no event.
  EXPECT_EQ(tags(*removed), (std::vector<std::string>{"removeRoomTemplate", "removeOperation"}));
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_units"), "0");

  const Operation published = create(*store, params("Pub"));
  UninstallPlan pub_plan;
  pub_plan.revision = static_cast<std::int64_t>(published.revision);
  // The status ends where it began, at draft, but the revision has moved on, so a check of the
  // status alone would miss this edit.
  walk(*store, published.id, {"published", "draft"});
  EXPECT_EQ(store->check_pack_operation_removable(*store->get_operation(published.id).value(), pub_plan).value(),
            "it was edited since the install");
  // The revision still differs too, yet the status is what gets reported: it is checked first.
  walk(*store, published.id, {"cancelled"});
  EXPECT_EQ(store->check_pack_operation_removable(*store->get_operation(published.id).value(), pub_plan).value(),
            "it is cancelled");
}

}  // namespace
