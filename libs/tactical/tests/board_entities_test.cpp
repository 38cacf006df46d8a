// Board entity operations: removals with their cascades, the zone edit,
// alerts and orders, and the undo steps they record.

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tactical/operations.hpp"
#include "tactical/store.hpp"

namespace {

using namespace tactical;

constexpr std::string_view kNow = "2026-05-06T07:08:09Z";
constexpr std::string_view kLater = "2026-05-06T07:09:00Z";

std::string type_of(const TacticalOp& op) {
  return std::visit(
      [](const auto& o) -> std::string {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::RemoveEntity>) return "removeEntity:" + o.id;
        else if constexpr (std::is_same_v<T, op::UpsertObjective>) return "upsertObjective";
        else if constexpr (std::is_same_v<T, op::ObjectiveAssignmentChanged>) return "objectiveAssignmentChanged";
        else if constexpr (std::is_same_v<T, op::UpsertIncident>) return "upsertIncident";
        else if constexpr (std::is_same_v<T, op::IncidentAssignmentChanged>) return "incidentAssignmentChanged";
        else if constexpr (std::is_same_v<T, op::UpsertUnit>) return "upsertUnit";
        else if constexpr (std::is_same_v<T, op::UpsertRoute>) return "upsertRoute";
        else if constexpr (std::is_same_v<T, op::UpsertConnection>) return "upsertConnection";
        else if constexpr (std::is_same_v<T, op::UpsertWing>) return "upsertWing";
        else if constexpr (std::is_same_v<T, op::UpsertZone>) return "upsertZone";
        else if constexpr (std::is_same_v<T, op::UpsertOrder>) return "upsertOrder";
        else if constexpr (std::is_same_v<T, op::UpsertAlert>) return "upsertAlert";
        else return "other";
      },
      op);
}

std::optional<std::string> actor_of(const TacticalOp& op) {
  return std::visit(
      [](const auto& o) -> std::optional<std::string> {
        if constexpr (requires { o.actorId; }) return std::optional<std::string>(o.actorId);
        else return std::nullopt;
      },
      op);
}

struct TacticalEntities : ::testing::Test {
  support::TempDir dir;
  std::shared_ptr<TacticalStore> store = TacticalStore::open(dir / "tactical.db").value();
  std::string board = create_board(*store, "B", "alice", kNow).value().id;
  sql::Connection db = sql::Connection::open(dir / "tactical.db").value();

  void exec(const std::string& text) {
    auto r = db.exec(text);
    ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << text;
  }
  std::string unit(std::string_view callsign) {
    return std::get<op::UpsertUnit>(create_unit(*store, board, "alice", callsign, 1, 2, kNow).value()->op).unit.id;
  }
  std::string wing(std::string_view name) {
    return std::get<op::UpsertWing>(create_wing(*store, board, "alice", name, "blue", kNow).value()->op).wing.id;
  }
  // Rows whose methods live elsewhere go in as plain rows.
  void route(const std::string& id, const std::string& unit_id) {
    exec("INSERT INTO tactical_routes (id, board_id, unit_id, kind, status, waypoints, priority, color, style, "
         "visibility, created_by, created_at, updated_at, revision) VALUES ('" +
         id + "', '" + board + "', '" + unit_id + "', 'ingress', 'planning', '[]', 3, 'red', '', 'all', 'alice', '" +
         std::string(kNow) + "', '" + std::string(kNow) + "', 1)");
  }
  void objective(const std::string& id, const std::string& unit_id, const std::string& wing_id) {
    exec("INSERT INTO tactical_objectives (id, board_id, label, status, priority, created_at, updated_at, revision, "
         "started_at, completed_at, failed_at, assigned_unit_id, assigned_wing_id) VALUES ('" +
         id + "', '" + board + "', 'o', 'active', 1, '" + std::string(kNow) + "', '" + std::string(kNow) +
         "', 1, '', '', '', '" + unit_id + "', '" + wing_id + "')");
  }
  void incident(const std::string& id, const std::string& unit_id, const std::string& wing_id,
                const std::string& zone_id) {
    exec("INSERT INTO tactical_incidents (id, board_id, kind, label, severity, count, status, assigned_unit_id, "
         "assigned_wing_id, zone_id, notes, reported_at, resolved_at, updated_at, revision) VALUES ('" +
         id + "', '" + board + "', 'k', 'l', 'minor', 1, 'reported', '" + unit_id + "', '" + wing_id + "', '" +
         zone_id + "', '', '" + std::string(kNow) + "', '', '" + std::string(kNow) + "', 1)");
  }
  void connection(const std::string& id, const std::string& from, const std::string& to) {
    exec("INSERT INTO tactical_connections (id, board_id, from_id, to_id, kind, created_at, updated_at, revision) "
         "VALUES ('" +
         id + "', '" + board + "', '" + from + "', '" + to + "', 'link', '" + std::string(kNow) + "', '" +
         std::string(kNow) + "', 1)");
  }
  std::uint64_t head() { return store->head_seq(board).value(); }

  static std::vector<std::string> types(const std::vector<EventPtr>& events) {
    std::vector<std::string> out;
    for (const EventPtr& e : events) out.push_back(type_of(e->op));
    return out;
  }
  static std::vector<std::string> types(const UndoStep& step) {
    std::vector<std::string> out;
    for (const TacticalOp& o : step) out.push_back(type_of(o));
    return out;
  }
};

TEST_F(TacticalEntities, RemovingAUnitTakesItsRoutesLinksMembershipsAndAssignmentsInOneStep) {
  const std::string u = unit("viper"), other = unit("cobra"), w = wing("alpha");
  // Listed twice: both entries go in one rewrite that keeps the wing's revision.
  exec("UPDATE tactical_wings SET member_ids = '[\"" + u + "\",\"" + other + "\",\"" + u + "\"]'");
  route("route-1", u);
  route("route-2", u);
  route("route-3", other);
  connection("conn-1", u, other);
  connection("conn-2", other, "unit-elsewhere");
  objective("obj-1", u, w);
  incident("inc-1", u, "", "");
  incident("inc-2", other, "", "");
  const std::uint64_t n = head();

  auto removed = remove_entity(*store, board, "bob", u, kLater);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(types(*removed), (std::vector<std::string>{"removeEntity:route-1", "removeEntity:route-2",
                                                       "upsertObjective", "objectiveAssignmentChanged",
                                                       "upsertIncident", "incidentAssignmentChanged",
                                                       "removeEntity:" + u}));
  for (std::size_t i = 0; i < removed->size(); ++i) {
    EXPECT_EQ((*removed)[i]->seq, n + 1 + i);
    EXPECT_EQ(actor_of((*removed)[i]->op), i + 1 == removed->size() ? "bob" : "") << i;
  }
  const auto& changed = std::get<op::ObjectiveAssignmentChanged>((*removed)[3]->op);
  EXPECT_EQ(std::tuple(changed.fromUnitId, changed.fromWingId), std::tuple(u, std::string()));
  const auto& cleared = std::get<op::UpsertObjective>((*removed)[2]->op).objective;
  EXPECT_EQ(std::tuple(cleared.assignedUnitId, cleared.assignedWingId, cleared.revision, cleared.updatedAt),
            std::tuple(std::string(), std::string(), 2u, std::string(kLater)));

  const TacticalWing after = TacticalStore::load_wing(db, board, w).value().value();
  EXPECT_EQ(after.memberIds, std::vector<std::string>{other});
  EXPECT_EQ(after.revision, 1u);
  const auto connections = TacticalStore::list_connections(db, board).value();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].id, "conn-2");
  EXPECT_EQ(TacticalStore::list_routes(db, board).value().size(), 1u);
  EXPECT_EQ(TacticalStore::load_incident(db, board, "inc-2").value()->assignedUnitId, other);

  const UndoStep step = store->undo_steps(board).back();
  EXPECT_EQ(types(step), (std::vector<std::string>{"upsertUnit", "upsertRoute", "upsertRoute", "upsertConnection",
                                                   "upsertWing", "upsertObjective", "upsertIncident"}));
  for (const TacticalOp& o : step) EXPECT_EQ(actor_of(o), std::nullopt);
  EXPECT_EQ(std::get<op::UpsertWing>(step[4]).wing.memberIds, (std::vector<std::string>{u, other, u}));
  EXPECT_EQ(std::get<op::UpsertObjective>(step[5]).objective.assignedWingId, w);
  // The link comes back through its write-back, one revision up.
  auto back = TacticalStore::upsert_connection(db, std::get<op::UpsertConnection>(step[3]).connection, kLater);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->revision, 2u);
  EXPECT_EQ(TacticalStore::list_connections(db, board).value().size(), 2u);
}

TEST_F(TacticalEntities, RemovalsOfWhatIsNotThereChangeNothing) {
  const std::string u = unit("viper"), w = wing("alpha");
  auto alert = create_alert(*store, board, "alice", "threat", "SAM", kNow).value();
  const std::string alert_id = std::get<op::UpsertAlert>(alert->op).alert.id;
  ASSERT_TRUE(remove_alert(*store, board, "alice", alert_id, kNow).has_value());
  const std::uint64_t n = head();
  const std::size_t steps = store->undo_steps(board).size();
  struct Case {
    const char* what;
    std::function<TacticalError()> call;
  };
  const Case cases[] = {
      {"a wing id given as a unit", [&] { return remove_entity(*store, board, "a", w, kNow).error(); }},
      {"a unit of another board", [&] { return remove_entity(*store, "board-other", "a", u, kNow).error(); }},
      {"a unit id given as a wing", [&] { return remove_wing(*store, board, "a", u, kNow).error(); }},
      {"an unknown zone", [&] { return remove_zone(*store, board, "a", "zone-x", kNow).error(); }},
      {"an alert removed twice", [&] { return remove_alert(*store, board, "a", alert_id, kNow).error(); }},
      {"an unknown order", [&] { return remove_order(*store, board, "a", "ord-x", kNow).error(); }},
      {"an unknown route", [&] { return remove_route(*store, board, "a", "route-x", kNow).error(); }},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call().kind, TacticalError::Kind::not_found) << c.what;
  EXPECT_EQ(head(), n);
  EXPECT_EQ(store->undo_steps(board).size(), steps);
  EXPECT_TRUE(TacticalStore::load_unit(db, board, u).value().has_value());
  EXPECT_TRUE(TacticalStore::load_wing(db, board, w).value().has_value());
}

TEST_F(TacticalEntities, RemovingAWingOrAZoneClearsTheReferencesToIt) {
  const std::string u = unit("viper"), w = wing("alpha");
  TacticalZone box;
  box.shape = "rect";
  box.width = 10;
  box.height = 10;
  const std::string z = std::get<op::UpsertZone>(create_zone(*store, board, "alice", box, kNow).value()->op).zone.id;
  objective("obj-1", u, w);
  incident("inc-1", "", w, z);
  route("route-1", "");
  exec("UPDATE tactical_routes SET wing_id = '" + w + "'");

  auto wing_gone = remove_wing(*store, board, "bob", w, kLater);
  ASSERT_TRUE(wing_gone.has_value());
  EXPECT_EQ(types(*wing_gone),
            (std::vector<std::string>{"upsertObjective", "objectiveAssignmentChanged", "upsertIncident",
                                      "incidentAssignmentChanged", "removeEntity:" + w}));
  const auto& changed = std::get<op::ObjectiveAssignmentChanged>((*wing_gone)[1]->op);
  EXPECT_EQ(std::tuple(changed.fromUnitId, changed.fromWingId), std::tuple(std::string(), w));
  // The unit assignment goes with the wing's.
  EXPECT_EQ(TacticalStore::load_objective(db, board, "obj-1").value()->assignedUnitId, "");
  EXPECT_EQ(TacticalStore::list_routes(db, board).value()[0].wingId, std::optional<std::string>(w));
  EXPECT_EQ(types(store->undo_steps(board).back()),
            (std::vector<std::string>{"upsertWing", "upsertObjective", "upsertIncident"}));

  auto zone_gone = remove_zone(*store, board, "bob", z, kLater);
  ASSERT_TRUE(zone_gone.has_value());
  EXPECT_EQ(types(*zone_gone), (std::vector<std::string>{"upsertIncident", "removeEntity:" + z}));
  const IncidentItem inc = TacticalStore::load_incident(db, board, "inc-1").value().value();
  EXPECT_EQ(std::tuple(inc.zoneId, inc.revision), std::tuple(std::string(), 3u));
  EXPECT_EQ(types(store->undo_steps(board).back()), (std::vector<std::string>{"upsertZone", "upsertIncident"}));
}

TEST_F(TacticalEntities, AZoneEditRefusesAStaleRevisionAndRefitsFreeformBounds) {
  TacticalZone poly;
  poly.shape = "polygon";
  poly.sides = 5;
  poly.radius = 10;
  const TacticalZone made = std::get<op::UpsertZone>(create_zone(*store, board, "alice", poly, kNow).value()->op).zone;

  TacticalZone edit = made;
  edit.label = "first";
  edit.points = {1, 2, 3, 4};  // dropped: not freeform
  auto first = update_zone(*store, board, "bob", edit, 1, kLater);
  ASSERT_TRUE(first.has_value());
  const TacticalZone after = std::get<op::UpsertZone>((*first)->op).zone;
  EXPECT_EQ(std::tuple(after.revision, after.label, after.points.size(), after.createdAt, after.updatedAt),
            std::tuple(2u, std::string("first"), 0u, made.createdAt, std::string(kLater)));
  EXPECT_EQ(store->undo_steps(board).back(), (UndoStep{op::UpsertZone{made, std::nullopt}}));

  const std::uint64_t n = head();
  auto stale = update_zone(*store, board, "carol", edit, 1, kLater);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, TacticalError::Kind::stale);
  EXPECT_EQ(stale.error().current_revision, 2u);
  EXPECT_EQ(head(), n);

  TacticalZone freeform = made;
  freeform.shape = "freeform";
  freeform.x = 500;
  freeform.points = {10, 20, 30, 5, 15, 40};
  auto refit = update_zone(*store, board, "bob", freeform, std::nullopt, kLater);
  ASSERT_TRUE(refit.has_value());
  const TacticalZone fitted = TacticalStore::load_zone(db, board, made.id).value().value();
  EXPECT_EQ(std::tuple(fitted.x, fitted.y, fitted.width, fitted.height, fitted.revision),
            std::tuple(10.0, 5.0, 20.0, 35.0, 3u));
  EXPECT_EQ(std::get<op::UpsertZone>((*refit)->op).zone, fitted);

  TacticalZone bad = made;
  bad.shape = "freeform";
  bad.points = {1, 2};
  EXPECT_EQ(update_zone(*store, board, "bob", bad, std::nullopt, kLater).error().kind,
            TacticalError::Kind::not_found);
  TacticalZone elsewhere = made;
  EXPECT_EQ(update_zone(*store, "board-other", "bob", elsewhere, std::nullopt, kLater).error().kind,
            TacticalError::Kind::not_found);
}

TEST_F(TacticalEntities, AlertsAndOrders) {
  auto alert = create_alert(*store, board, "alice", "threat", "", kNow);
  ASSERT_TRUE(alert.has_value());
  const TacticalAlert a = std::get<op::UpsertAlert>((*alert)->op).alert;
  EXPECT_EQ(std::tuple(a.status, a.id.size(), a.revision), std::tuple(std::string("active"), 42u, 1u));
  EXPECT_EQ(store->undo_steps(board).back(), (UndoStep{op::RemoveEntity{a.id, std::nullopt}}));

  auto order = create_order(*store, board, "alice", "hold", kNow);
  ASSERT_TRUE(order.has_value());
  const TacticalOrder o = std::get<op::UpsertOrder>((*order)->op).order;
  EXPECT_EQ(std::tuple(o.status, o.id.size()), std::tuple(std::string("issued"), 40u));
  auto updated = update_order(*store, board, "bob", o.id, "advance", "done", kLater);
  ASSERT_TRUE(updated.has_value());
  const TacticalOrder u = std::get<op::UpsertOrder>((*updated)->op).order;
  EXPECT_EQ(std::tuple(u.text, u.status, u.revision, u.createdAt), std::tuple(std::string("advance"),
                                                                              std::string("done"), 2u, o.createdAt));
  EXPECT_EQ(store->undo_steps(board).back(), (UndoStep{op::UpsertOrder{o, std::nullopt}}));
  EXPECT_EQ(update_order(*store, board, "bob", "ord-x", "t", "s", kLater).error().kind,
            TacticalError::Kind::not_found);
  EXPECT_EQ(create_order(*store, "board-x", "bob", "t", kLater).error().kind, TacticalError::Kind::not_found);

  // Removal and its write-back: the order returns one revision above.
  ASSERT_TRUE(remove_order(*store, board, "bob", o.id, kLater).has_value());
  const UndoStep step = store->undo_steps(board).back();
  ASSERT_EQ(step.size(), 1u);
  auto back = TacticalStore::upsert_order(db, std::get<op::UpsertOrder>(step[0]).order, kLater);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->revision, 3u);
  EXPECT_EQ(TacticalStore::list_orders(db, board).value(), std::vector<TacticalOrder>{*back});
}

}  // namespace
