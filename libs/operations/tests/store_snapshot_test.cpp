// The whole operations picture in one read.

#include <gtest/gtest.h>

#include <algorithm>

#include "helpers.hpp"
#include "store_helpers.hpp"

namespace {

using namespace store_test;

// Compares the store's single combined read with what was written and with separate reads of the
// same file. Rows come from store calls or from raw SQL where exact ids and times matter, and then
// one snapshot call is checked for content, order and limits. Archived operations drop out except
// for their open missions, and the lifecycle log is cut to the newest fifty entries of each
// operation. Several checks compare whole lists, so a change of order fails them as much as a lost
// row.
TEST(OpsSnapshot, AnEmptyDatabaseGivesEmptyListsAndSeqZero) {
  Fixture f;
  auto store = f.open();
  auto snap = store->snapshot();
  ASSERT_TRUE(snap) << err(snap.error());
  EXPECT_EQ(*snap, OpsSnapshot{});
  const std::string text = helpers::text_of(*snap);
  const auto keys = helpers::keys_of(text);
  // The number of keys and the first and last of them fix the shape of the text form. A new list
  // in the snapshot has to be matched here.
  ASSERT_EQ(keys.size(), 21u);
  EXPECT_EQ(keys.front(), "seq");
  EXPECT_EQ(keys.back(), "lifecycle");
  // The expected beginning is exactly 25 characters, 9 for the seq part and 16 for the empty
  // operations list, so the cut falls right after the second comma.
  EXPECT_EQ(text.substr(0, 25), R"({"seq":0,"operations":[],)");
}

TEST(OpsSnapshot, AnArchivedOperationLeavesOnlyItsOpenMissions) {
  Fixture f;
  auto store = f.open();
  const Operation gone = create(*store, params("Gone"));
  const Operation kept = create(*store, params("Kept"));
  // Both operations get the same set of rows, so any difference in the snapshot comes from the
  // archiving alone.
  for (const auto& op : {gone, kept}) {
    add_unit(*store, op.id, "A");
    join(*store, op.id, "acct_m", rsvp("maybe"));
    add_template(*store, room(op.id, "Staff", "all", "published"));
    CommsGroup g = derived_voice_group(op.id, "Net", "custom", "", {}, false);
    ASSERT_TRUE(store->derive_comms_groups(op.id, {g}, {}, "acct_1", kNow));
    exec(f.path, "INSERT INTO ops_orders (id, operation_id, text, status, issued_at, updated_at) VALUES ('ord_" +
                     op.name + "', '" + op.id + "', 't', 'issued', 't', 't')");
    exec(f.path, "INSERT INTO ops_missions (id, operation_id, title, status, created_at, updated_at) VALUES ('msn_" +
                     op.name + "', '" + op.id + "', 'm', 'available', 't', 't')");
  }
  // A draft reaches archived by way of cancelled.
  walk(*store, gone.id, {"cancelled", "archived"});

  auto snap = store->snapshot();
  ASSERT_TRUE(snap) << err(snap.error());
  // Gives the operation id of each record in list order and keeps repeats, so a doubled row would
  // fail the comparisons too.
  auto ops_of = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.operation_id);
    return out;
  };
  const std::vector<std::string> only_kept{kept.id};
  ASSERT_EQ(snap->operations.size(), 1u);
  EXPECT_EQ(snap->operations[0].id, kept.id);
  EXPECT_EQ(ops_of(snap->units), only_kept);
  EXPECT_EQ(ops_of(snap->participations), only_kept);
  EXPECT_EQ(ops_of(snap->orders), only_kept);
  EXPECT_EQ(ops_of(snap->comms_groups), only_kept);
  EXPECT_EQ(ops_of(snap->room_templates), only_kept);
  for (const auto& e : snap->lifecycle) EXPECT_EQ(e.operation_id, kept.id);
  // The mission of the archived operation was still available, so it stays in the list although
  // its operation does not.
  EXPECT_EQ(ops_of(snap->missions), (std::vector<std::string>{gone.id, kept.id}));
  // The snapshot's seq is the journal head, here after several writes and not just the zero of an
  // empty database.
  EXPECT_EQ(snap->seq, store->journal_head().value());
}

TEST(OpsSnapshot, SixtyLifecycleEntriesGiveTheLastFifty) {
  Fixture f;
  auto store = f.open();
  const Operation op = create(*store);
  const Operation other = create(*store, params("Other"));
  // The reasons run from r0 to r59. Keeping the newest 50 drops r0 to r9 and leaves r10 to r59.
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(store->record_lifecycle(op.id, "acct_1", kNow, "comms", "r" + std::to_string(i), ""));
  ASSERT_TRUE(store->record_lifecycle(other.id, "acct_1", kNow, "comms", "other", ""));
  auto snap = store->snapshot();
  ASSERT_TRUE(snap);
  // 50 entries of the first operation and 1 of the other: the limit applies to each operation, not
  // to the whole list.
  ASSERT_EQ(snap->lifecycle.size(), 51u);
  EXPECT_EQ(snap->lifecycle.front().reason, "r10");
  EXPECT_EQ(snap->lifecycle[49].reason, "r59");
  EXPECT_EQ(snap->lifecycle.back().reason, "other");
  // The entries of all operations are merged into one ascending seq order, although each operation
  // is cut separately.
  EXPECT_TRUE(std::ranges::is_sorted(snap->lifecycle, {}, &LifecycleEntry::seq));
}

// The grouped child reads return what one read per parent returns, in the
// same order, when every time text is the same.
TEST(OpsSnapshot, GroupedReadsMatchThePerParentReads) {
  Fixture f;
  auto store = f.open();
  std::vector<std::string> op_ids;
  for (int o = 0; o < 3; ++o) {
    const Operation op = create(*store, params("Op" + std::to_string(o)));
    op_ids.push_back(op.id);
    // 55 entries are more than the 50 that are kept, so the cut takes effect for every one of the
    // three operations.
    for (int i = 0; i < 55; ++i)
      ASSERT_TRUE(store->record_lifecycle(op.id, "acct_1", kNow, "comms", "r" + std::to_string(i), ""));
  }
  // Interleaved rows, same time texts everywhere.
  for (int i = 0; i < 4; ++i) {
    const std::string n = std::to_string(i);
    // Four rows over three operations: rows 0 and 3 go to the first, row 1 to the second and row 2
    // to the third.
    const std::string& op = op_ids[static_cast<std::size_t>(i) % op_ids.size()];
    exec(f.path, "INSERT INTO ops_missions (id, operation_id, title, status, created_at, updated_at) VALUES ('msn_" +
                     n + "', '" + op + "', 'm', 'active', 't', 't')");
    exec(f.path, "INSERT INTO ops_orders (id, operation_id, text, status, issued_at, updated_at) VALUES ('ord_" + n +
                     "', '" + op + "', 't', 'issued', 't', 't')");
    exec(f.path, "INSERT INTO ops_event_assets (id, operation_id, created_at, updated_at) VALUES ('ea_" + n + "', '" +
                     op + "', 't', 't')");
    exec(f.path,
         "INSERT INTO log_transfers (id, status, created_at, updated_at) VALUES ('tr_" + n + "', 'planned', 't', 't')");
  }
  for (int k = 0; k < 12; ++k) {
    // The steps of 7 and 5 mix the order of insertion: the parents run 0, 3, 2, 1 and the accounts
    // 0, 5, 4, 3, 2, 1. The pair repeats only after 12 rounds, so no member or receipt is inserted
    // twice, and each parent gets three children.
    const std::string parent = std::to_string((k * 7) % 4);
    const std::string who = "acct_" + std::to_string((k * 5) % 6);
    exec(f.path, "INSERT INTO ops_mission_members (mission_id, account_id, role, joined_at) VALUES ('msn_" + parent +
                     "', '" + who + "', 'r', 't')");
    exec(f.path, "INSERT INTO ops_order_receipts (order_id, account_id, state, updated_at) VALUES ('ord_" + parent +
                     "', '" + who + "', 'pending', 't')");
    exec(f.path, "INSERT INTO ops_crew_stations (event_asset_id, station, account_id) VALUES ('ea_" + parent +
                     "', 'st" + std::to_string(k) + "', '" + who + "')");
    exec(f.path,
         "INSERT INTO log_transfer_lines (transfer_id, reservation_id, item_id, quantity, delivered_quantity) VALUES "
         "('tr_" +
             parent + "', 'res" + std::to_string(k) + "', 'item', " + std::to_string(k) + ", 0)");
  }

  auto snap = store->snapshot();
  ASSERT_TRUE(snap) << err(snap.error());
  // The single reads go through a separate connection to the same file, so they see only what the
  // store has committed.
  auto db = sql::Connection::open(f.path);
  ASSERT_TRUE(db);
  ASSERT_EQ(snap->missions.size(), 4u);
  for (const auto& m : snap->missions) EXPECT_EQ(m.members, read_mission_members(*db, m.id).value()) << m.id;
  ASSERT_EQ(snap->orders.size(), 4u);
  for (const auto& o : snap->orders) EXPECT_EQ(o.receipts, read_order_receipts(*db, o.id).value()) << o.id;
  ASSERT_EQ(snap->event_assets.size(), 4u);
  for (const auto& a : snap->event_assets) EXPECT_EQ(a.crew, read_crew_stations(*db, a.id).value()) << a.id;
  ASSERT_EQ(snap->transfers.size(), 4u);
  for (const auto& t : snap->transfers) EXPECT_EQ(t.lines, read_transfer_lines(*db, t.id).value()) << t.id;
  std::size_t children = 0;
  for (const auto& m : snap->missions) children += m.members.size();
  // Guards against an empty success: if both ways of reading returned no members, the comparisons
  // above would still pass.
  EXPECT_EQ(children, 12u);

  // The lifecycle tail, read one operation at a time.
  std::vector<LifecycleEntry> tail;
  const auto live_ids = query_id_list(*db, "SELECT id FROM ops_operations WHERE status != 'archived'").value();
  // Each query returns the newest 50 first. Appending them backwards restores ascending order
  // within the operation, and the sort below then merges the operations by seq.
  for (const auto& id : live_ids) {
    auto rows = query_lifecycle_rows(*db,
                                     "SELECT * FROM ops_lifecycle WHERE operation_id = ?1 ORDER BY seq DESC "
                                     "LIMIT 50",
                                     {id})
                    .value();
    tail.insert(tail.end(), rows.rbegin(), rows.rend());
  }
  std::ranges::stable_sort(tail, {}, &LifecycleEntry::seq);
  EXPECT_EQ(snap->lifecycle, tail);
  EXPECT_EQ(snap->lifecycle.size(), 150u);
}

}  // namespace
