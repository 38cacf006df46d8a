// The whole current operations picture in one read.
//
// The journal head and every list come from one deferred read transaction on
// one connection, so every change the lists show is at or below seq. Child
// lists (mission members, order receipts, crews, transfer lines, lifecycle
// tails) are one grouped statement each rather than one per parent. Each
// list is read in the order of an index (the rowid breaks ties, as the sort of
// a full scan did), so its cost is that of its rows.

#include <functional>

#include "common/read_hook.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"

namespace operations {

namespace {

constexpr std::string_view kLiveOperations = "SELECT id FROM ops_operations WHERE status != 'archived'";

// The lists of live operations' rows, each in the order of an index.
constexpr std::string_view kOperationsList =
    "SELECT * FROM ops_operations WHERE status != 'archived' ORDER BY created_at, rowid";
constexpr std::string_view kUnitsList =
    "SELECT u.* FROM ops_units u JOIN ops_operations o ON o.id = u.operation_id WHERE o.status != 'archived' "
    "ORDER BY u.position, u.created_at, u.rowid";
constexpr std::string_view kParticipationsList =
    "SELECT p.* FROM ops_participations p JOIN ops_operations o ON o.id = p.operation_id WHERE o.status != "
    "'archived' ORDER BY p.joined_at, p.rowid";
constexpr std::string_view kOrdersList =
    "SELECT r.* FROM ops_orders r JOIN ops_operations o ON o.id = r.operation_id WHERE o.status != 'archived' AND "
    "r.status = 'issued' ORDER BY r.issued_at, r.rowid";
constexpr std::string_view kCommsGroupsList =
    "SELECT g.* FROM ops_comms_groups g JOIN ops_operations o ON o.id = g.operation_id WHERE o.status != "
    "'archived' ORDER BY g.created_at, g.rowid";
constexpr std::string_view kEventAssetsList =
    "SELECT a.* FROM ops_event_assets a JOIN ops_operations o ON o.id = a.operation_id WHERE o.status != "
    "'archived' ORDER BY a.created_at, a.rowid";
constexpr std::string_view kRoomTemplatesList =
    "SELECT t.* FROM ops_room_templates t JOIN ops_operations o ON o.id = t.operation_id WHERE o.status != "
    "'archived' ORDER BY t.position, t.created_at, t.rowid";

template <class T>
std::expected<void, OpsError> into(std::vector<T>& field, std::expected<std::vector<T>, OpsError> rows) {
  if (!rows) return std::unexpected(rows.error());
  field = std::move(*rows);
  return {};
}

template <class Parent, class Child>
std::expected<void, OpsError> attach(std::vector<Parent>& parents, std::expected<ChildLists<Child>, OpsError> lists,
                                     std::vector<Child> Parent::*member) {
  if (!lists) return std::unexpected(lists.error());
  for (auto& p : parents)
    if (auto it = lists->find(p.id); it != lists->end()) p.*member = std::move(it->second);
  return {};
}

std::expected<OpsSnapshot, OpsError> read_snapshot(sql::Connection& db) {
  OpsSnapshot s;
  auto head = query_integer_value(db, "SELECT COALESCE(MAX(seq), 0) FROM ops_events");
  if (!head) return std::unexpected(head.error());
  s.seq = head->value_or(0) < 0 ? 0 : static_cast<std::uint64_t>(head->value_or(0));

  // Each list in turn; the first that fails ends the read.
  const std::function<std::expected<void, OpsError>()> steps[] = {
      [&] { return into(s.operations, query_operation_rows(db, kOperationsList)); },
      [&] { return into(s.units, query_unit_rows(db, kUnitsList)); },
      [&]() -> std::expected<void, OpsError> {
        common::read_hook("ops.snapshot");
        return {};
      },
      [&] { return into(s.participations, query_participation_rows(db, kParticipationsList)); },
      [&] {
        return into(s.missions,
                    query_mission_rows(
                        db, "SELECT * FROM ops_missions WHERE status IN ('available', 'active') ORDER BY created_at"));
      },
      [&] {
        return attach(
            s.missions,
            read_mission_members_of(db, "SELECT id FROM ops_missions WHERE status IN ('available', 'active')"),
            &Mission::members);
      },
      [&] { return into(s.asset_definitions, query_asset_definition_rows(db)); },
      [&] { return into(s.orders, query_order_rows(db, kOrdersList)); },
      [&] {
        return attach(s.orders,
                      read_order_receipts_of(db,
                                             "SELECT r.id FROM ops_orders r JOIN ops_operations o ON o.id = "
                                             "r.operation_id WHERE o.status != 'archived' AND r.status = 'issued'"),
                      &Order::receipts);
      },
      [&] { return into(s.requests, query_open_request_rows(db)); },
      [&] { return into(s.comms_groups, query_comms_group_rows(db, kCommsGroupsList)); },
      [&] { return into(s.qualifications, query_qualification_rows(db)); },
      [&] { return into(s.member_qualifications, query_member_qualification_rows(db)); },
      [&] { return into(s.event_assets, query_event_asset_rows(db, kEventAssetsList)); },
      [&] {
        return attach(s.event_assets,
                      read_crew_stations_of(db,
                                            "SELECT a.id FROM ops_event_assets a JOIN ops_operations o ON o.id = "
                                            "a.operation_id WHERE o.status != 'archived'"),
                      &EventAsset::crew);
      },
  };
  for (const auto& step : steps)
    if (auto done = step(); !done) return std::unexpected(done.error());

  auto logistics = read_logistics_lists(db);
  if (!logistics) return std::unexpected(logistics.error());
  s.locations = std::move(logistics->locations);
  s.items = std::move(logistics->items);
  s.positions = std::move(logistics->positions);
  s.log_requests = std::move(logistics->log_requests);
  s.reservations = std::move(logistics->reservations);
  s.transfers = std::move(logistics->transfers);
  s.requirements = std::move(logistics->requirements);

  auto templates = into(s.room_templates, query_room_template_rows(db, kRoomTemplatesList));
  if (!templates) return std::unexpected(templates.error());
  auto lifecycle = into(s.lifecycle, recent_lifecycle_entries(db));
  if (!lifecycle) return std::unexpected(lifecycle.error());
  return s;
}

}  // namespace

std::vector<std::string_view> snapshot_list_statements() {
  return {kOperationsList, kUnitsList, kParticipationsList, kOrdersList, kCommsGroupsList, kEventAssetsList,
          kRoomTemplatesList};
}

std::expected<std::vector<LifecycleEntry>, OpsError> recent_lifecycle_entries(sql::Connection& db) {
  // The ranking reads only the (operation_id, seq) index; whole rows are
  // fetched for the kept entries alone.
  return query_lifecycle_rows(
      db,
      "SELECT l.* FROM ops_lifecycle l JOIN (SELECT seq AS kept FROM (SELECT seq, ROW_NUMBER() OVER (PARTITION BY "
      "operation_id ORDER BY seq DESC) AS tail_rank FROM ops_lifecycle WHERE operation_id IN (" +
          std::string(kLiveOperations) + ")) WHERE tail_rank <= ?1) t ON l.seq = t.kept ORDER BY l.seq",
      {kLifecycleTail});
}

std::expected<OpsSnapshot, OpsError> OpsStore::snapshot() const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  if (auto begun = db->exec("BEGIN DEFERRED"); !begun) return std::unexpected(OpsError::storage(begun.error()));
  auto snap = read_snapshot(*db);
  // A read transaction: nothing to keep, so it ends the same way either way.
  (void)db->exec("ROLLBACK");
  return snap;
}

}  // namespace operations
