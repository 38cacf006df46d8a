// The row layer: readers that never fail, upserts that keep creation-only
// columns, the typed queries, aggregates, the hangar rule and the results of
// the keyed status writes.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wire/writer.hpp>

#include "store_helpers.hpp"

namespace {

using namespace store_test;

// Members are built in this order and destroyed in reverse: the store needs the fixture, and the
// connection comes from the store and closes first. Tests seed rows through the fixture's path and
// read them through db.
struct Rows : ::testing::Test {
  Fixture f;
  std::shared_ptr<OpsStore> store = f.open();
  sql::Connection db = std::move(*store->open_connection());

  // Runs fn between BEGIN and COMMIT on db. An ASSERT that fails inside fn leaves only fn, so the
  // COMMIT still runs and the test goes on with the failure recorded.
  template <class F>
  void in_transaction(F&& fn) {
    // IMMEDIATE takes the write lock at the start, not at the first write. If it fails, fn is not
    // run.
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
    fn();
    ASSERT_TRUE(db.exec("COMMIT"));
  }
};

TEST_F(Rows, ReadersSubstituteEmptyValuesForUnreadableColumns) {
  // Raw SQL gets values into the columns that the typed writers would not produce. SQLite's column
  // affinity converts some of them on insert, while the blob is stored as it is.
  exec(f.path,
       "INSERT INTO ops_missions (id, title, progress, team_slots, revision, created_at, updated_at) VALUES "
       "('m1', 7, '50', 2.5, -3, 't', 't'), ('m2', 'T', 40, 6, 4, 't', CAST('x' AS BLOB));"
       "INSERT INTO ops_asset_definitions (id, name, cargo_capacity, fungible, revision, created_at, updated_at) "
       "VALUES ('d1', 'Def', 12, 2, 0, 't', 't')");
  auto missions = query_mission_rows(db, "SELECT * FROM ops_missions ORDER BY id");
  ASSERT_TRUE(missions);
  ASSERT_EQ(missions->size(), 2u);
  const Mission& m1 = (*missions)[0];
  EXPECT_EQ(m1.title, "7");  // TEXT affinity made it text
  EXPECT_EQ(m1.progress, 50);  // INTEGER affinity made it an integer
  EXPECT_EQ(m1.team_slots, 0);  // 2.5 stays REAL: not an integer
  // The stored -3 does not fit an unsigned revision; it reads as 0 and does not wrap to a huge
  // number.
  EXPECT_EQ(m1.revision, 0u);
  EXPECT_EQ((*missions)[1].revision, 4u);
  EXPECT_EQ((*missions)[1].updated_at, "");  // a blob is no text
  // The outer dereference takes the value out of the expected result, the inner one the row out of
  // the optional.
  auto def = **query_asset_definition_row(db, "d1");
  // The flag was stored as 2, so truth does not require exactly 1.
  EXPECT_TRUE(def.fungible);
  EXPECT_EQ(def.cargo_capacity, 12.0);
  EXPECT_EQ(def.revision, 0u);
  // Columns are found by name whatever their case or position; missing ones are empty.
  auto partial = query_rows<Mission>(db, "SELECT 'x' AS TITLE, 'm9' AS Id", {}, read_mission_row);
  ASSERT_TRUE(partial);
  // The query names the columns TITLE and Id, in reverse order, and has no status column at all.
  EXPECT_EQ((*partial)[0].title, "x");
  EXPECT_EQ((*partial)[0].id, "m9");
  EXPECT_EQ((*partial)[0].status, "");
}

TEST_F(Rows, TextListsParseOnlyAnArrayOfStrings) {
  // The whole text must be one JSON array of strings. One number among them, or text after the
  // bracket, empties the entire list, so ["a", 1] does not yield "a"; surrounding spaces are
  // allowed.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},         {"null", {}},           {"{}", {}}, {"[\"a\", 1]", {}}, {"[\"a\"] x", {}},
      {"  [\"a\",\"b\"]  ", {"a", "b"}}, {"[]", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_text_list(text), want) << text;
  EXPECT_EQ(text_list_json({"a\"b", "c\\", "\xC3\xA9"}), "[\"a\\\"b\",\"c\\\\\",\"\xC3\xA9\"]");
  // The member id contains a quote, so the round trip below works only if writing escapes it and
  // reading undoes that.
  RoomTemplate t{"rt_1", "op_1", "Room", "custom", "voice", "custom", "", {"a\"b"}, "live", "delete", "", 2, "",
                 "t0", "t0", 1};
  in_transaction([&] { ASSERT_TRUE(write_room_template(db, t)); });
  EXPECT_EQ(scalar(f.path, "SELECT member_ids FROM ops_room_templates"), "[\"a\\\"b\"]");
  EXPECT_EQ(**query_room_template_row(db, "rt_1"), t);
}

// Every record is written twice under the same id with altered fields in between; what reads back
// shows which columns the second write may touch.
TEST_F(Rows, UpsertsKeepCreationOnlyColumns) {
  Mission m;
  m.id = "m1";
  m.operation_id = "op_1";
  m.title = "T";
  m.created_by = "alice";
  m.created_at = "t0";
  m.updated_at = "t0";
  m.revision = 1;
  Order o{"o1", "op_1", "Hold", "custom", "", "normal", "", "issued", "alice", "t0", "t0",
          {{"A", "pending", "", "t0"}, {"B", "pending", "", "t0"}}, 1};
  OwnedAsset a{"a1", "alice", "d1", "", "Nick", "", "org", "always", "ready", "", "", "t0", "t0", 1};
  EventAsset e{"e1", "op_1", "", "d1", "L", "", "committed", "", {}, "alice", "t0", "t0", 1};
  RoomTemplate t{"rt_1", "op_1", "Room", "custom", "voice", "all", "", {}, "live", "delete", "", 0, "", "t0", "t0", 1};
  // Captures by reference, so the second call writes the records as changed in between.
  auto write_all = [&] {
    in_transaction([&] {
      ASSERT_TRUE(write_mission(db, m));
      ASSERT_TRUE(write_order(db, o));
      ASSERT_TRUE(write_owned_asset(db, a));
      ASSERT_TRUE(write_event_asset(db, e));
      ASSERT_TRUE(write_room_template(db, t));
    });
  };
  write_all();
  m.created_by = "bob", m.created_at = "t1", m.operation_id = "op_2", m.revision = 2;
  // Only B is in the second list. A's receipt must survive, because receipts are merged by account
  // and not replaced as a set.
  o.operation_id = "op_2", o.issued_by = "bob", o.issued_at = "t1", o.receipts = {{"B", "delivered", "ok", "t1"}};
  a.owner_id = "bob", a.created_at = "t1";
  // Station S1 appears twice. The later entry wins, so "z" is kept, and it reads back after S2.
  e.operation_id = "op_2", e.committed_by = "bob", e.crew = {{"S1", "x"}, {"S2", "y"}, {"S1", "z"}};
  t.operation_id = "op_2", t.created_at = "t1";
  write_all();
  const Mission m2 = **query_mission_row(db, "m1");
  // A mission may move to another operation; only its creator and creation time are fixed. Orders,
  // event assets and room templates below keep op_1.
  EXPECT_EQ(m2.created_by + " " + m2.created_at + " " + m2.operation_id, "alice t0 op_2");
  const Order o2 = **query_order_row(db, "o1");
  EXPECT_EQ(o2.operation_id + " " + o2.issued_by + " " + o2.issued_at, "op_1 alice t0");
  EXPECT_EQ(*read_order_receipts(db, "o1"),
            (std::vector<OrderReceipt>{{"A", "pending", "", "t0"}, {"B", "delivered", "ok", "t1"}}));
  const OwnedAsset a2 = **query_owned_asset_row(db, "a1");
  // No definition d1 is stored in this test, so the name looked up for the asset is empty.
  EXPECT_EQ(a2.owner_id + " " + a2.created_at + " [" + a2.definition_name + "]", "alice t0 []");
  const EventAsset e2 = **query_event_asset_row(db, "e1");
  EXPECT_EQ(e2.operation_id + " " + e2.committed_by, "op_1 alice");
  EXPECT_EQ(*read_crew_stations(db, "e1"), (std::vector<CrewStation>{{"S2", "y"}, {"S1", "z"}}));
  EXPECT_EQ((**query_room_template_row(db, "rt_1")).operation_id, "op_1");
  // An empty crew removes the stored stations; it does not mean "leave them as they are".
  // Receipts, by contrast, outlive their absence from the list.
  e.crew = {};
  in_transaction([&] { ASSERT_TRUE(write_event_asset(db, e)); });
  EXPECT_TRUE(read_crew_stations(db, "e1")->empty());
}

TEST_F(Rows, QueriesCheckTheirParameterCountAndOneRowQueriesTakeTheFirst) {
  // Two values for one placeholder is reported as a storage error; the surplus value is not
  // ignored.
  auto two_for_one = query_operation_rows(db, "SELECT * FROM ops_operations WHERE id = ?1", {"a", "b"});
  ASSERT_FALSE(two_for_one);
  EXPECT_EQ(two_for_one.error().kind, OpsError::Kind::Storage);
  EXPECT_FALSE(query_operation_rows(db, "SELECT * FROM ops_operations WHERE id = ?1 AND name = ?2", {"a"}));
  // ?1 is used twice but is one parameter, so a single value is the right count.
  EXPECT_TRUE(query_reservation_rows(db,
                                     "SELECT * FROM log_reservations WHERE operation_id = ?1 OR request_id IN "
                                     "(SELECT id FROM log_requests WHERE operation_id = ?1)",
                                     {"op_1"}));
  // Text holding more than one statement is refused; the second is not silently dropped.
  EXPECT_FALSE(query_operation_rows(db, "SELECT 1; SELECT 2"));
  exec(f.path, "INSERT INTO ops_orders (id, operation_id, text, issued_at, updated_at) VALUES "
               "('o1', 'op', 'first', 't', 't'), ('o2', 'op', 'second', 't', 't'), ('o3', 'op', 'third', 't', 't')");
  // Three rows match. The ORDER BY decides which one is first, so callers that care must sort.
  auto first = query_row<Order>(db, "SELECT * FROM ops_orders ORDER BY id", {}, read_order_row);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->text, "first");
  // A missing row is a successful result holding an empty optional, not an error.
  EXPECT_FALSE(*query_order_row(db, "o9"));
  // One-value queries are strict: NULL is no text.
  EXPECT_FALSE(query_text_value(db, "SELECT NULL"));
  // An integer is accepted where a real is wanted: 3 becomes 3.0.
  EXPECT_EQ(**query_real_value(db, "SELECT 3"), 3.0);
  // No row at all gives an empty optional, whereas the NULL row above is an error.
  EXPECT_FALSE(*query_integer_value(db, "SELECT 1 WHERE 0"));
  exec(f.path, "INSERT INTO ops_order_receipts (order_id, account_id, state, updated_at) VALUES ('o1', 'A', 5, 't')");
  EXPECT_EQ(*read_order_receipts(db, "o1"), (std::vector<OrderReceipt>{{"A", "5", "", "t"}}));
  // A blob in state fails the whole read. Receipts are strict here, unlike the row readers, which
  // would put an empty string in its place.
  exec(f.path, "UPDATE ops_order_receipts SET state = X'00'");
  EXPECT_FALSE(read_order_receipts(db, "o1"));
}

TEST_F(Rows, AggregatesAndTheHangarRule) {
  exec(f.path,
       "INSERT INTO log_positions (id, item_id, location_id, custodian_id, quantity, updated_at) VALUES "
       "('p1', 'i1', 'l1', '', 5, 't'), ('p2', 'i1', 'l2', '', 2.5, 't'), ('p3', 'i1', 'l1', 'c', 1, 't');"
       "INSERT INTO log_reservations (id, request_id, position_id, item_id, quantity, status, created_at, updated_at) "
       "VALUES ('r1', 'q1', 'p1', 'i1', 2, 'reserved', 't', 't'), ('r2', 'q1', 'p1', 'i1', 4, 'released', 't', 't');"
       "INSERT INTO ops_event_assets (id, operation_id, owned_asset_id, status, created_at, updated_at) VALUES "
       "('e1', 'op', 'a1', 'committed', 't', 't'), ('e2', 'op', 'a1', 'withdrawn', 't', 't');"
       "INSERT INTO ops_asset_definitions (id, name, created_at, updated_at) VALUES ('d1', 'Cutlass', 't', 't');"
       "INSERT INTO ops_owned_assets (id, owner_id, definition_id, visibility, created_at, updated_at) VALUES "
       "('a1', 'alice', 'd1', 'private', 't1', 't'), ('a2', 'alice', 'gone', 'Private', 't2', 't'), "
       "('a3', 'alice', 'd1', '', 't3', 't'), ('a4', 'bob', 'd1', 'org', 't4', 't');"
       "INSERT INTO ops_participations (operation_id, account_id, joined_at, updated_at) VALUES "
       "('op', 'x', 't', 't'), ('op', 'y', 't', 't')");
  // The position at l1 without a custodian is left out, which drops p1's 5. p3 is also at l1 but
  // has custodian c, so it counts: 2.5 + 1 = 3.5.
  EXPECT_EQ(*stock_held_elsewhere(db, "i1", "l1", ""), 3.5);
  // An item without positions sums to 0, not to an error over a NULL sum.
  EXPECT_EQ(*stock_held_elsewhere(db, "i9", "l1", ""), 0.0);
  // r2 is released, so its 4 no longer counts and only r1's 2 remains.
  EXPECT_EQ(*reserved_for_request(db, "q1"), 2.0);
  EXPECT_EQ(*reserved_for_request(db, "q9"), 0.0);
  // Both rows commit asset a1, but the withdrawn one is not active.
  EXPECT_EQ(*count_active_commitments(db, "op", "a1"), 1);
  EXPECT_EQ(*participant_account_ids(db, "op"), (std::vector<std::string>{"x", "y"}));

  // Puts membership, order and the definition name into one string, so a single comparison covers
  // all three.
  auto ids = [](const std::vector<OwnedAsset>& list) {
    std::string out;
    for (const auto& a : list) out += a.id + "(" + a.definition_name + ") ";
    return out;
  };
  // The owner sees private assets too. a2 points to a definition that does not exist and is still
  // listed, with an empty name.
  EXPECT_EQ(ids(*store->list_hangar("alice", "alice")), "a1(Cutlass) a2() a3(Cutlass) ");
  // Another viewer loses only a1. The match on "private" is exact, so "Private" and the empty
  // visibility stay visible.
  EXPECT_EQ(ids(*store->list_hangar("alice", "bob")), "a2() a3(Cutlass) ");
  // A plain SELECT has no definition name column, so the field is empty even though d1 is stored
  // as Cutlass.
  auto bare = query_rows<OwnedAsset>(db, "SELECT * FROM ops_owned_assets WHERE id = 'a4'", {}, read_owned_asset_row);
  EXPECT_EQ((*bare)[0].definition_name, "");
  EXPECT_EQ((*bare)[0].owner_id, "bob");
}

TEST_F(Rows, LogisticsListsLeaveOutFinishedRecordsAndCarryTransferLines) {
  // Each kind of record gets one or two rows to keep and one to leave out. B is inserted before A,
  // and r2 before r1, so that the order of the results can be told apart from insertion or id
  // order.
  exec(f.path,
       "INSERT INTO ops_operations (id, name, status, created_at, updated_at) VALUES ('op_a', 'A', 'live', 't', 't'), "
       "('op_z', 'Z', 'archived', 't', 't');"
       "INSERT INTO log_locations (id, name, archived, created_at, updated_at) VALUES ('l2', 'B', 0, 't', 't'), "
       "('l1', 'A', 0, 't', 't'), ('l3', 'C', 1, 't', 't');"
       "INSERT INTO log_requests (id, requester_id, status, created_at, updated_at) VALUES "
       "('q1', 'a', 'submitted', 't1', 't'), ('q2', 'a', 'denied', 't2', 't');"
       "INSERT INTO log_transfers (id, status, crew_ids, created_at, updated_at) VALUES "
       "('t1', 'in_transit', '[\"c1\"]', 't1', 't'), ('t2', 'completed', '[]', 't2', 't');"
       "INSERT INTO log_transfer_lines (transfer_id, reservation_id, item_id, quantity, delivered_quantity) VALUES "
       "('t1', 'r2', 'i1', 3, 1.5), ('t1', 'r1', 'i1', 2, 0);"
       "INSERT INTO log_requirements (id, operation_id, created_at, updated_at) VALUES ('rq1', 'op_a', 't', 't'), "
       "('rq2', 'op_z', 't', 't')");
  auto lists = read_logistics_lists(db);
  ASSERT_TRUE(lists) << err(lists.error());
  // The archived l3 is left out, and A comes first although B was inserted first.
  ASSERT_EQ(lists->locations.size(), 2u);
  EXPECT_EQ(lists->locations[0].name, "A");
  ASSERT_EQ(lists->log_requests.size(), 1u);
  ASSERT_EQ(lists->transfers.size(), 1u);
  EXPECT_EQ(lists->transfers[0].crew_ids, (std::vector<std::string>{"c1"}));
  // The lines keep the order they were inserted in, r2 before r1, and are not sorted by
  // reservation id.
  EXPECT_EQ(lists->transfers[0].lines,
            (std::vector<TransferLine>{{"r2", "i1", 3.0, 1.5}, {"r1", "i1", 2.0, 0.0}}));
  // rq2 is dropped because of its operation: op_z is archived.
  ASSERT_EQ(lists->requirements.size(), 1u);
  EXPECT_EQ(lists->requirements[0].id, "rq1");
}

TEST_F(Rows, StatusResultsAreValuesWithSortedKeys) {
  Mission m;
  m.id = "m1";
  m.status = "active";
  const std::string changed = wire::to_text(mission_status_result(Changed<Mission>{m, {}}));
  // Sorted keys put "changed" before "mission" and "activatedAt" first within the mission, so
  // checking the start of the text is enough to pin the order.
  EXPECT_TRUE(changed.starts_with("{\"changed\":true,\"mission\":{\"activatedAt\":")) << changed;
  EXPECT_TRUE(wire::to_text(mission_status_result(Unchanged<Mission>{m})).starts_with("{\"changed\":false,"));
  Order o;
  o.id = "o1";
  // An order's result carries no changed flag, so both outcomes give the same value: the order
  // itself at the top level, not nested as a mission is.
  EXPECT_EQ(order_status_result(Unchanged<Order>{o}), order_status_result(Changed<Order>{o, {}}));
  EXPECT_EQ(order_status_result(Unchanged<Order>{o})["id"], "o1");
  EXPECT_EQ(item_or_category_required().text(), "invalid: itemId or category is required");
  EXPECT_EQ(item_category_or_label_required().text(), "invalid: itemId, category or label is required");
}

}  // namespace
