// The snapshot's lists and the journal's window read through indexes: the
// same rows in the same order as the sorting reads they replace, on keys that
// tie, differ only in the fraction's digits, carry no fraction or no time;
// the migration indexes rows written before it; and a write made while the
// snapshot's read is held in the middle commits.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/read_hook.hpp"
#include "common/time.hpp"
#include <nlohmann/json.hpp>
#include <wire/writer.hpp>

#include "migrate/migrate.hpp"
#include "store_helpers.hpp"

namespace {

using namespace store_test;
namespace fs = std::filesystem;

// Order keys for every list: ties, fractions of one second that sort apart
// as text and as instants, no fraction, another offset, no time at all.
const std::vector<std::string> kKeys = {
    "2026-03-01T10:00:05Z",     "2026-03-01T10:00:05.1Z",     "2026-03-01T10:00:05.12Z",
    "2026-03-01T10:00:05Z",     "2026-03-01T10:00:05.100Z",   "2026-03-01T12:00:05+02:00",
    "",                         "not a time",                 "2026-03-01T10:00:04.9999999Z",
    "2026-03-01T10:00:05.12Z",  "2026-03-01T10:00:05Z",       "2026-03-01T09:59:59-00:30",
};

// The rows, inserted in an order unrelated to their keys: two live
// operations and an archived one, each with children of every list.
void seed_lists(const fs::path& path) {
  std::string sql = "BEGIN;";
  const char* statuses[] = {"live", "archived", "completed"};
  for (int o = 0; o < 3; ++o)
    sql += "INSERT INTO ops_operations (id, name, status, created_at, updated_at) VALUES ('op_" +
           std::to_string(o) + "', 'n', '" + statuses[o] + "', '" + kKeys[(o * 5) % kKeys.size()] + "', 't');";
  for (std::size_t i = 0; i < 3 * kKeys.size(); ++i) {
    const std::string op = "op_" + std::to_string((i * 7) % 3);
    const std::string key = kKeys[(i * 5 + 3) % kKeys.size()];
    const std::string n = std::to_string(i);
    const std::string pos = std::to_string(i % 2);
    sql += "INSERT INTO ops_operations (id, name, status, created_at, updated_at) VALUES ('op_x" + n +
           "', 'n', 'draft', '" + key + "', 't');";
    sql += "INSERT INTO ops_units (id, operation_id, name, position, created_at, updated_at) VALUES ('u_" + n +
           "', '" + op + "', 'n', " + pos + ", '" + key + "', 't');";
    sql += "INSERT INTO ops_participations (operation_id, account_id, joined_at, updated_at) VALUES ('" + op +
           "', 'acct_" + std::to_string(100 - i) + "', '" + key + "', 't');";
    sql += "INSERT INTO ops_orders (id, operation_id, text, status, issued_at, updated_at) VALUES ('ord_" + n +
           "', '" + op + "', 't', '" + (i % 4 == 0 ? "done" : "issued") + "', '" + key + "', 't');";
    sql += "INSERT INTO ops_comms_groups (id, operation_id, name, unit_id, created_at, updated_at) VALUES ('cg_" +
           n + "', '" + op + "', 'n', 'u_" + n + "', '" + key + "', 't');";
    sql += "INSERT INTO ops_event_assets (id, operation_id, created_at, updated_at) VALUES ('ea_" + n + "', '" + op +
           "', '" + key + "', 't');";
    sql += "INSERT INTO ops_room_templates (id, operation_id, name, position, created_at, updated_at) VALUES ('rt_" +
           n + "', '" + op + "', 'n', " + pos + ", '" + key + "', 't');";
  }
  exec(path, sql + "COMMIT;");
}

// The identities of one list as the sorting reads gave them: the same
// statements without the rowid tie, on a copy without the new indexes.
struct ListCase {
  const char* name;
  const char* sorted_read;
  std::function<std::vector<std::string>(const OpsSnapshot&)> identities;
};

template <class R, class F>
std::vector<std::string> ids_of(const std::vector<R>& rows, F id) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(id(r));
  return out;
}

const ListCase kLists[] = {
    {"operations", "SELECT id FROM ops_operations WHERE status != 'archived' ORDER BY created_at",
     [](const OpsSnapshot& s) { return ids_of(s.operations, [](const auto& r) { return r.id; }); }},
    {"units",
     "SELECT u.id FROM ops_units u JOIN ops_operations o ON o.id = u.operation_id WHERE o.status != 'archived' ORDER "
     "BY u.position, u.created_at",
     [](const OpsSnapshot& s) { return ids_of(s.units, [](const auto& r) { return r.id; }); }},
    {"participations",
     "SELECT p.operation_id || '/' || p.account_id FROM ops_participations p JOIN ops_operations o ON o.id = "
     "p.operation_id WHERE o.status != 'archived' ORDER BY p.joined_at",
     [](const OpsSnapshot& s) {
       return ids_of(s.participations, [](const auto& r) { return r.operation_id + "/" + r.account_id; });
     }},
    {"orders",
     "SELECT r.id FROM ops_orders r JOIN ops_operations o ON o.id = r.operation_id WHERE o.status != 'archived' AND "
     "r.status = 'issued' ORDER BY r.issued_at",
     [](const OpsSnapshot& s) { return ids_of(s.orders, [](const auto& r) { return r.id; }); }},
    {"comms groups",
     "SELECT g.id FROM ops_comms_groups g JOIN ops_operations o ON o.id = g.operation_id WHERE o.status != "
     "'archived' ORDER BY g.created_at",
     [](const OpsSnapshot& s) { return ids_of(s.comms_groups, [](const auto& r) { return r.id; }); }},
    {"event assets",
     "SELECT a.id FROM ops_event_assets a JOIN ops_operations o ON o.id = a.operation_id WHERE o.status != "
     "'archived' ORDER BY a.created_at",
     [](const OpsSnapshot& s) { return ids_of(s.event_assets, [](const auto& r) { return r.id; }); }},
    {"room templates",
     "SELECT t.id FROM ops_room_templates t JOIN ops_operations o ON o.id = t.operation_id WHERE o.status != "
     "'archived' ORDER BY t.position, t.created_at",
     [](const OpsSnapshot& s) { return ids_of(s.room_templates, [](const auto& r) { return r.id; }); }},
};

// A copy of the file as the sorting reads saw it: none of the new indexes.
fs::path without_new_indexes(const Fixture& f) {
  const fs::path copy = f.dir / "before.db";
  exec(f.path, "VACUUM INTO '" + copy.string() + "'");
  for (const auto& name : column(copy, "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN "
                                       "('ops_participations_joined', 'ops_operations_created', 'ops_units_position', "
                                       "'ops_orders_issued', 'ops_comms_groups_created', 'ops_event_assets_created', "
                                       "'ops_room_templates_position', 'ops_events_instant')"))
    exec(copy, "DROP INDEX " + name);
  return copy;
}

std::vector<std::string> plan_of(const fs::path& path, std::string_view text) {
  std::vector<std::string> out;
  auto db = sql::Connection::open(path);
  EXPECT_TRUE(db);
  auto st = db->prepare("EXPLAIN QUERY PLAN " + std::string(text));
  EXPECT_TRUE(st) << st.error().message;
  if (!st) return out;
  while (true) {
    auto step = st->step();
    if (!step || *step == sql::Step::done) break;
    out.push_back(st->column_text(3));
  }
  return out;
}

TEST(OpsReadOrders, SnapshotListsKeepTheOrderOfTheSortingReads) {
  Fixture f;
  auto store = f.open();
  seed_lists(f.path);
  auto snap = store->snapshot();
  ASSERT_TRUE(snap) << err(snap.error());
  const fs::path before = without_new_indexes(f);
  for (const auto& list : kLists) {
    SCOPED_TRACE(list.name);
    const auto plan = plan_of(before, list.sorted_read);
    ASSERT_TRUE(std::ranges::any_of(plan, [](const auto& d) { return d.find("TEMP B-TREE") != std::string::npos; }))
        << "the copy must sort as the old read did";
    const auto expected = column(before, list.sorted_read);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(list.identities(*snap), expected);
  }
}

TEST(OpsReadOrders, SnapshotListsAreReadInIndexOrderWithoutASort) {
  Fixture f;
  ASSERT_TRUE(f.open());
  for (const auto text : snapshot_list_statements()) {
    SCOPED_TRACE(std::string(text));
    const auto plan = plan_of(f.path, text);
    ASSERT_FALSE(plan.empty());
    for (const auto& step : plan) EXPECT_EQ(step.find("TEMP B-TREE"), std::string::npos) << step;
    // The outer loop walks an index; the operation is found by its key.
    EXPECT_NE(plan.front().find("USING INDEX"), std::string::npos) << plan.front();
  }
}

// Journal rows at instants that sort apart from their texts, with ones of
// no time: the window keeps what the scanning read kept.
TEST(OpsReadOrders, JournalWindowGivesTheRowsOfTheScanningRead) {
  Fixture f;
  auto store = f.open();
  std::string sql = "BEGIN;";
  for (std::size_t i = 0; i < 4 * kKeys.size(); ++i) {
    OpsEvent e;
    e.op = op_change("op_" + std::to_string(i % 3));
    std::string op;
    write_ops_op_json(e.op, op);
    sql += "INSERT INTO ops_events (seq, at, actor_id, op) VALUES (" + std::to_string(i + 1) + ", '" +
           kKeys[(i * 7) % kKeys.size()] + "', 'acct', '" + op + "');";
  }
  exec(f.path, sql + "COMMIT;");
  struct Window {
    const char* from;
    const char* to;
    std::uint64_t limit;
  };
  const Window windows[] = {
      {"2026-03-01T10:00:05Z", "2026-03-01T10:00:05.1Z", 100},
      {"2026-03-01T10:00:05.1Z", "2026-03-01T10:00:05.12Z", 100},
      {"2026-03-01T10:00:04.999Z", "2026-03-01T10:00:04.999Z", 100},
      {"2026-03-01T09:00:00Z", "2026-03-01T11:00:00Z", 100},
      {"2026-03-01T09:00:00Z", "2026-03-01T11:00:00Z", 5},
      {"2026-03-01T10:30:00+01:00", "2026-03-01T10:00:05Z", 100},
      {"", "2026-03-01T11:00:00Z", 100},
      {"not a time", "not a time", 100},
      {"-99999999999999999999999", "2026-03-01T10:00:05Z", 100},
  };
  for (const auto& w : windows) {
    SCOPED_TRACE(std::string(w.from) + " .. " + w.to);
    auto got = store->events_between(w.from, w.to, w.limit);
    ASSERT_TRUE(got) << err(got.error());
    // What the scanning read kept: rows whose text is a time and whose
    // millisecond lies in the window, in seq order, up to the limit.
    const auto from_ms = common::parse_time_ms(w.from);
    const auto to_ms = common::parse_time_ms(w.to);
    std::vector<std::uint64_t> expected;
    bool truncated = false;
    for (std::size_t i = 0; i < 4 * kKeys.size(); ++i) {
      const std::string& at = kKeys[(i * 7) % kKeys.size()];
      if (!common::parse_time_ticks(at)) continue;
      const auto ms = common::parse_time_ms(at);
      if (ms < from_ms || ms > to_ms) continue;
      if (expected.size() == w.limit) {
        truncated = true;
        break;
      }
      expected.push_back(i + 1);
    }
    EXPECT_EQ(seqs(got->events), expected);
    EXPECT_EQ(got->truncated, truncated);
  }
  // The window seeks in the instant index instead of reading every row.
  const std::string key = sql::time_order("at");
  const auto plan =
      plan_of(f.path, "SELECT seq FROM ops_events WHERE " + key + " >= 0 AND " + key + " <= 1 ORDER BY seq");
  ASSERT_FALSE(plan.empty());
  EXPECT_NE(plan.front().find("SEARCH ops_events USING INDEX ops_events_instant"), std::string::npos) << plan.front();
}

}  // namespace

namespace {

using namespace store_test;

// A file the release before the indexes left, with rows in it: opening it
// indexes those rows, and the reads find them through the new indexes.
TEST(OpsReadOrders, MigrationIndexesTheRowsWrittenBeforeIt) {
  Fixture f;
  // Built elsewhere and copied in: migrations run once per path in a process.
  const fs::path old_path = f.dir / "old" / "operations.db";
  fs::create_directories(old_path.parent_path());
  ASSERT_TRUE(migrate::run(old_path, ops_migrations().first(11)));
  seed_lists(old_path);
  OpsEvent e;
  e.op = op_change("op_0");
  std::string op;
  write_ops_op_json(e.op, op);
  exec(old_path, "INSERT INTO ops_events (seq, at, actor_id, op) VALUES (1, '2026-03-01T10:00:05.5Z', 'a', '" + op +
                   "'), (2, 'no time', 'a', '" + op + "'), (3, '2026-03-01T12:00:05.25+02:00', 'a', '" + op + "')");
  EXPECT_EQ(scalar(old_path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'ops_events_instant'"), "0");
  ASSERT_TRUE(fs::copy_file(old_path, f.path));

  auto store = f.open();
  ASSERT_TRUE(store);
  EXPECT_EQ(scalar(f.path, "PRAGMA integrity_check"), "ok");
  const std::string key = sql::time_order("at");
  EXPECT_EQ(column(f.path, "SELECT seq FROM ops_events INDEXED BY ops_events_instant WHERE " + key +
                               " > -9223372036854775807-1 ORDER BY " + key),
            (std::vector<std::string>{"3", "1"}));
  EXPECT_EQ(scalar(f.path, "SELECT COUNT(*) FROM ops_participations INDEXED BY ops_participations_joined WHERE "
                           "joined_at >= ''"),
            scalar(f.path, "SELECT COUNT(*) FROM ops_participations"));
  auto window = store->events_between("2026-03-01T10:00:05.25Z", "2026-03-01T10:00:05.5Z", 10);
  ASSERT_TRUE(window) << err(window.error());
  EXPECT_EQ(seqs(window->events), (std::vector<std::uint64_t>{1, 3}));

  auto snap = store->snapshot();
  ASSERT_TRUE(snap) << err(snap.error());
  const fs::path before = without_new_indexes(f);
  for (const auto& list : kLists) {
    SCOPED_TRACE(list.name);
    EXPECT_EQ(list.identities(*snap), column(before, list.sorted_read));
  }
}

// Another member's participation write while the snapshot's read holds its
// view of the file in the middle: the write commits (it would wait out its
// busy time and fail if the read held the file), and the held read still
// answers with the view it started with.
TEST(OpsReadOrders, AWriteWhileTheSnapshotReadIsHeldCommits) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store, params("Raid"));
  join(*store, op.id, "acct_a", rsvp("yes"));
  std::optional<std::expected<Written<Participation>, OpsError>> written;
  int held = 0;
  common::set_read_hook([&](std::string_view read) {
    if (read != "ops.snapshot") return;
    ++held;
    std::thread other([&] { written = store->set_participation_unkeyed(op.id, "acct_b", rsvp("maybe"), "acct_b", kNow); });
    other.join();
  });
  auto snap = store->snapshot();
  common::set_read_hook({});
  EXPECT_EQ(held, 1);
  ASSERT_TRUE(written.has_value());
  ASSERT_TRUE(*written) << err(written->error());
  ASSERT_TRUE(snap) << err(snap.error());
  ASSERT_EQ(snap->participations.size(), 1u);
  EXPECT_EQ(snap->participations[0].account_id, "acct_a");

  auto after = store->snapshot();
  ASSERT_TRUE(after) << err(after.error());
  EXPECT_EQ(after->participations.size(), 2u);
  EXPECT_GT(after->seq, snap->seq);
}

}  // namespace

namespace {

using namespace store_test;

// One operation's part read by its key is the whole snapshot's part of it:
// the operation, its units in the snapshot's order (ties, fractions), its
// last fifty lifecycle entries; nothing of an archived or unknown one.
TEST(OpsReadOrders, OperationPictureIsTheSnapshotsPartOfIt) {
  Fixture f;
  auto store = f.open();
  seed_lists(f.path);
  std::string sql = "BEGIN;";
  for (int i = 0; i < 160; ++i)
    sql += "INSERT INTO ops_lifecycle (operation_id, at) VALUES ('op_" + std::to_string(i % 3) + "', '" +
           kKeys[static_cast<std::size_t>(i) % kKeys.size()] + "');";
  exec(f.path, sql + "COMMIT;");
  auto whole = store->snapshot();
  ASSERT_TRUE(whole) << err(whole.error());
  for (const char* id : {"op_0", "op_1", "op_2", "op_x3", "op_missing"}) {
    SCOPED_TRACE(id);
    auto part = store->operation_picture(id);
    ASSERT_TRUE(part) << err(part.error());
    EXPECT_EQ(part->seq, whole->seq);
    OpsSnapshot expected;
    expected.seq = whole->seq;
    for (const auto& o : whole->operations)
      if (o.id == id) expected.operations.push_back(o);
    for (const auto& u : whole->units)
      if (u.operation_id == id) expected.units.push_back(u);
    for (const auto& l : whole->lifecycle)
      if (l.operation_id == id) expected.lifecycle.push_back(l);
    EXPECT_EQ(*part, expected);
  }
  // The fixture holds what the comparison needs to tell orders apart.
  EXPECT_EQ(std::ranges::count_if(whole->lifecycle, [](const auto& l) { return l.operation_id == "op_0"; }), 50);
  EXPECT_GT(std::ranges::count_if(whole->units, [](const auto& u) { return u.operation_id == "op_0"; }), 8);
}

}  // namespace

namespace {

using namespace store_test;

// The reply's text written straight from the records is the text of the
// value the reply was built as, byte for byte.
TEST(OpsReadOrders, SnapshotTextIsTheTextOfItsValue) {
  Fixture f;
  auto store = f.open();
  seed_lists(f.path);
  const Operation op = create(*store, params("Raid \xE2\x80\x94 \"night\"\n"));
  add_unit(*store, op.id, "A\\B");
  join(*store, op.id, "acct_m", rsvp("maybe"));
  auto snap = store->snapshot();
  ASSERT_TRUE(snap) << err(snap.error());
  ASSERT_FALSE(snap->participations.empty());
  std::string text;
  write_value_text(*snap, text);
  EXPECT_EQ(text, wire::to_text(write_value(*snap)));
}

}  // namespace

namespace {

using namespace store_test;

// A picture made from the kept one after each kind of change is the one a
// whole read makes: the same lists, the same places. Members join at texts
// that tie or differ only in the fraction's digits, so a row put back in the
// wrong place shows; members who leave and join again move in the order, some
// in the very row they left.
TEST(OpsReadOrders, PictureMadeFromTheKeptOneIsTheWholeRead) {
  Fixture f;
  auto store = f.open();
  const Operation a = create(*store, params("Alpha"));
  const Operation b = create(*store, params("Bravo"));
  const Operation c = create(*store, params("Charlie"));
  const Unit wing = add_unit(*store, a.id, "Wing");
  const char* joined[] = {"2026-03-01T10:00:05Z", "2026-03-01T10:00:05.12Z", "2026-03-01T10:00:05.1Z"};
  auto set = [&](const std::string& op, const std::string& account, ParticipationPatch patch, const char* now) {
    auto r = store->set_participation_unkeyed(op, account, patch, account, now);
    ASSERT_TRUE(r) << err(r.error());
  };
  for (int m = 0; m < 12; ++m)
    for (const auto* op : {&a, &b, &c}) {
      ParticipationPatch p = rsvp("yes");
      if (op == &a && m % 3 == 0) p.unit_id = wing.id;
      set(op->id, "acct_" + std::to_string(m), p, joined[(m + (op == &b ? 1 : 0)) % 3]);
    }
  auto kept = store->snapshot_after(nullptr);
  ASSERT_TRUE(kept) << err(kept.error());
  // The row (its rowid) of a member's participation in `picture`, -1 without one.
  auto place_of = [](const KeptSnapshot& picture, const std::string& op, const std::string& account) {
    const auto& list = picture.snapshot.participations;
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].operation_id == op && list[i].account_id == account) return picture.participation_places[i];
    return std::int64_t{-1};
  };
  auto leave = [&](const std::string& op, const std::string& account) {
    ASSERT_TRUE(store->remove_participation(op, account, account, kNow));
  };
  // The newest row is given again to the next row made: a member who joins
  // in its place comes back in the same row, only their join time moved.
  auto in_the_row_of = [&](const std::string& gone_op, const std::string& gone, const std::string& op,
                           const std::string& account) {
    const std::int64_t row = place_of(*kept, gone_op, gone);
    ASSERT_GE(row, 0);
    auto now = store->snapshot_after(nullptr);
    ASSERT_TRUE(now) << err(now.error());
    EXPECT_EQ(place_of(*now, op, account), row) << "the fixture must reuse the row";
  };

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const Change changes[] = {
      {"nothing new", [] {}},
      {"members join, at tied and fractional times",
       [&] {
         set(b.id, "acct_new1", rsvp("maybe"), joined[0]);
         set(a.id, "acct_new2", rsvp("yes"), joined[2]);
       }},
      {"a member answers again", [&] { set(a.id, "acct_4", rsvp("no"), "2026-03-01T11:00:00Z"); }},
      {"a member leaves", [&] { leave(b.id, "acct_5"); }},
      {"a member leaves and joins again later, among others",
       [&] {
         leave(a.id, "acct_2");
         set(a.id, "acct_2", rsvp("yes"), "2026-03-01T10:00:05.11Z");
       }},
      {"a member leaves and joins again at the same time, after the others of that time",
       [&] {
         leave(a.id, "acct_7");
         set(a.id, "acct_7", rsvp("yes"), joined[1]);
       }},
      {"a member joins last", [&] { set(a.id, "acct_last", rsvp("yes"), joined[2]); }},
      {"the newest member leaves and joins again earlier",
       [&] {
         leave(a.id, "acct_last");
         set(a.id, "acct_last", rsvp("maybe"), "2026-03-01T10:00:04Z");
         in_the_row_of(a.id, "acct_last", a.id, "acct_last");
       }},
      {"the newest member leaves and another joins later",
       [&] {
         leave(a.id, "acct_last");
         set(a.id, "acct_after", rsvp("yes"), "2026-03-01T10:00:05.11Z");
         in_the_row_of(a.id, "acct_last", a.id, "acct_after");
       }},
      {"the newest member leaves and another joins at the same time",
       [&] {
         leave(a.id, "acct_after");
         set(b.id, "acct_same", rsvp("no"), "2026-03-01T10:00:05.11Z");
         in_the_row_of(a.id, "acct_after", b.id, "acct_same");
       }},
      {"a unit goes and its members lose it", [&] { ASSERT_TRUE(store->delete_unit(wing.id, "acct_1", kNow)); }},
      {"an operation is archived", [&] { walk(*store, b.id, {"cancelled", "archived"}); }},
      {"an operation is removed", [&] { ASSERT_TRUE(store->delete_operation(c.id, "acct_1", kNow)); }},
      {"more changes than are taken one by one",
       [&] {
         std::vector<OpsOp> many;
         for (int i = 0; i < 2'001; ++i) many.push_back(op_change(a.id));
         set(a.id, "acct_late", rsvp("yes"), joined[1]);
         ASSERT_TRUE(store->write("acct_1", kNow, body_of(std::move(many))));
       }},
      {"a change the picture cannot read",
       [&] {
         set(a.id, "acct_9", rsvp("maybe"), kNow);
         exec(f.path, "UPDATE ops_events SET op = '{' WHERE seq = (SELECT MAX(seq) FROM ops_events)");
       }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    KeptSnapshot given = *kept;
    auto next = store->snapshot_after(&*kept);
    ASSERT_TRUE(next) << err(next.error());
    auto moved = store->snapshot_after(std::move(given));
    ASSERT_TRUE(moved) << err(moved.error());
    auto whole = store->snapshot_after(nullptr);
    ASSERT_TRUE(whole) << err(whole.error());
    EXPECT_EQ(next->snapshot, whole->snapshot);
    EXPECT_EQ(next->participation_places, whole->participation_places);
    EXPECT_EQ(moved->snapshot, whole->snapshot) << "made by moving the kept rows over";
    EXPECT_EQ(moved->participation_places, whole->participation_places);
    auto snap = store->snapshot();
    ASSERT_TRUE(snap) << err(snap.error());
    EXPECT_EQ(next->snapshot, *snap);
    kept = std::move(next);
  }
  EXPECT_FALSE(kept->snapshot.participations.empty());
}

}  // namespace
