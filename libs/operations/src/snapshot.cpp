// The whole current operations picture in one read.
//
// The journal head and every list come from one deferred read transaction on
// one connection, so every change the lists show is at or below seq. Child
// lists (mission members, order receipts, crews, transfer lines, lifecycle
// tails) are one grouped statement each rather than one per parent. Each
// list is read in the order of an index (the rowid breaks ties, as the sort of
// a full scan did), so its cost is that of its rows.

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "common/read_hook.hpp"
#include "operations/json.hpp"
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
// The participations with their places (rowids): all of them in the list's
// order, those of one operation, one by its key.
constexpr std::string_view kPlacedParticipationsList =
    "SELECT p.rowid AS place, p.* FROM ops_participations p JOIN ops_operations o ON o.id = p.operation_id WHERE "
    "o.status != 'archived' ORDER BY p.joined_at, p.rowid";
constexpr std::string_view kPlacedParticipationsOf =
    "SELECT p.rowid AS place, p.* FROM ops_participations p JOIN ops_operations o ON o.id = p.operation_id WHERE "
    "p.operation_id = ?1 AND o.status != 'archived'";
constexpr std::string_view kPlacedParticipation =
    "SELECT p.rowid AS place, p.* FROM ops_participations p JOIN ops_operations o ON o.id = p.operation_id WHERE "
    "p.operation_id = ?1 AND p.account_id = ?2 AND o.status != 'archived'";
// Beyond this many changes a whole read is cheaper than their rows one by one.
constexpr std::uint64_t kPatchedChangesMax = 2'000;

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

// Everything but, when `participations` is false, the participations;
// `read` names it to the read hook.
std::expected<OpsSnapshot, OpsError> read_snapshot(sql::Connection& db, std::string_view read,
                                                   bool participations = true) {
  OpsSnapshot s;
  auto head = query_integer_value(db, "SELECT COALESCE(MAX(seq), 0) FROM ops_events");
  if (!head) return std::unexpected(head.error());
  s.seq = head->value_or(0) < 0 ? 0 : static_cast<std::uint64_t>(head->value_or(0));

  // Each list in turn; the first that fails ends the read.
  const std::function<std::expected<void, OpsError>()> steps[] = {
      [&] { return into(s.operations, query_operation_rows(db, kOperationsList)); },
      [&] { return into(s.units, query_unit_rows(db, kUnitsList)); },
      [&]() -> std::expected<void, OpsError> {
        common::read_hook(read);
        return {};
      },
      [&]() -> std::expected<void, OpsError> {
        if (!participations) return {};
        return into(s.participations, query_participation_rows(db, kParticipationsList));
      },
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

using Placed = std::pair<std::int64_t, Participation>;

Placed read_placed_participation_row(const Row& r) { return {r.integer("place"), read_participation_row(r)}; }

// The list's order: the join time text, then the rowid.
bool placed_before(const std::string& joined_a, std::int64_t place_a, const std::string& joined_b,
                   std::int64_t place_b) {
  if (const int c = joined_a.compare(joined_b); c != 0) return c < 0;
  return place_a < place_b;
}

// What the changes after `from` up to `to` touched of the participations:
// single rows by key, and operations whose every row is read again (made,
// moved in status, removed). None when a whole read is the better way (too
// many changes, or one that cannot be read).
struct Touched {
  std::set<std::pair<std::string, std::string>> rows;
  std::set<std::string, std::less<>> row_operations;  // the operations of `rows`
  std::set<std::string, std::less<>> operations;

  bool holds(const Participation& p) const {
    if (operations.contains(p.operation_id)) return true;
    return row_operations.contains(p.operation_id) && rows.contains(std::pair(p.operation_id, p.account_id));
  }
  void add_row(const std::string& operation_id, const std::string& account_id) {
    rows.emplace(operation_id, account_id);
    row_operations.insert(operation_id);
  }
};

std::expected<std::optional<Touched>, OpsError> touched_between(sql::Connection& db, std::uint64_t from,
                                                                 std::uint64_t to) {
  if (to < from || to - from > kPatchedChangesMax) return std::optional<Touched>{};
  auto st = prepare_bound(db, "SELECT op FROM ops_events WHERE seq > ?1 AND seq <= ?2 ORDER BY seq",
                          {static_cast<std::int64_t>(from), static_cast<std::int64_t>(to)});
  if (!st) return std::unexpected(st.error());
  Touched t;
  for (;;) {
    auto step = st->step();
    if (!step) return std::unexpected(OpsError::storage(std::move(step.error())));
    if (*step == sql::Step::done) return std::optional<Touched>(std::move(t));
    auto op = read_ops_op_json(st->column_text(0));
    if (!op) return std::optional<Touched>{};
    if (const auto* p = std::get_if<ops_op::UpsertParticipation>(&*op)) {
      t.add_row(p->participation.operation_id, p->participation.account_id);
    } else if (const auto* r = std::get_if<ops_op::RemoveParticipation>(&*op)) {
      t.add_row(r->operation_id, r->account_id);
    } else if (const auto* o = std::get_if<ops_op::UpsertOperation>(&*op)) {
      t.operations.insert(o->operation.id);
    } else if (const auto* gone = std::get_if<ops_op::RemoveOperation>(&*op)) {
      t.operations.insert(gone->id);
    }
  }
}

// The kept list without the touched rows, merged in order with those rows as
// they are now. From `take` (the kept one, when nobody else reads it) the
// rows are moved over, not copied.
std::expected<void, OpsError> patch_participations(sql::Connection& db, const KeptSnapshot& kept,
                                                   KeptSnapshot* take, const Touched& t, KeptSnapshot& out) {
  std::vector<Placed> fresh;
  for (const auto& id : t.operations) {
    auto rows = query_rows<Placed>(db, kPlacedParticipationsOf, {id}, read_placed_participation_row);
    if (!rows) return std::unexpected(rows.error());
    std::move(rows->begin(), rows->end(), std::back_inserter(fresh));
  }
  for (const auto& [op, account] : t.rows) {
    if (t.operations.contains(op)) continue;
    auto row = query_row<Placed>(db, kPlacedParticipation, {op, account}, read_placed_participation_row);
    if (!row) return std::unexpected(row.error());
    if (*row) fresh.push_back(std::move(**row));
  }
  std::sort(fresh.begin(), fresh.end(), [](const Placed& a, const Placed& b) {
    return placed_before(a.second.joined_at, a.first, b.second.joined_at, b.first);
  });
  const auto& before = kept.snapshot.participations;
  auto& list = out.snapshot.participations;
  auto& places = out.participation_places;
  if (take) {
    // Every touched row still in its place (the usual write: an answer, a
    // state, a unit changed): the kept list is taken whole and those rows
    // are overwritten, no other row moved.
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < before.size() && at.size() <= fresh.size(); ++i)
      if (t.holds(before[i])) at.push_back(i);
    bool in_place = at.size() == fresh.size();
    for (std::size_t k = 0; in_place && k < at.size(); ++k)
      in_place = kept.participation_places[at[k]] == fresh[k].first &&
                 before[at[k]].joined_at == fresh[k].second.joined_at;
    if (in_place) {
      list = std::move(take->snapshot.participations);
      places = std::move(take->participation_places);
      for (std::size_t k = 0; k < at.size(); ++k) list[at[k]] = std::move(fresh[k].second);
      return {};
    }
  }
  list.clear();
  places.clear();
  list.reserve(before.size() + fresh.size());
  places.reserve(before.size() + fresh.size());
  auto next = fresh.begin();
  auto take_fresh_before = [&](const std::string& joined, std::int64_t place) {
    for (; next != fresh.end() && placed_before(next->second.joined_at, next->first, joined, place); ++next) {
      places.push_back(next->first);
      list.push_back(std::move(next->second));
    }
  };
  for (std::size_t i = 0; i < before.size(); ++i) {
    const Participation& p = before[i];
    if (t.holds(p)) continue;
    take_fresh_before(p.joined_at, kept.participation_places[i]);
    places.push_back(kept.participation_places[i]);
    if (take)
      list.push_back(std::move(take->snapshot.participations[i]));
    else
      list.push_back(p);
  }
  for (; next != fresh.end(); ++next) {
    places.push_back(next->first);
    list.push_back(std::move(next->second));
  }
  return {};
}

}  // namespace

std::vector<std::string_view> snapshot_list_statements() {
  return {kOperationsList, kUnitsList,       kParticipationsList, kOrdersList, kCommsGroupsList,
          kEventAssetsList, kRoomTemplatesList, kPlacedParticipationsList};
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
  const sql::LongRead long_read(*db);
  if (auto begun = db->exec("BEGIN DEFERRED"); !begun) return std::unexpected(OpsError::storage(begun.error()));
  auto snap = read_snapshot(*db, "ops.snapshot");
  // A read transaction: nothing to keep, so it ends the same way either way.
  (void)db->exec("ROLLBACK");
  return snap;
}

std::expected<KeptSnapshot, OpsError> OpsStore::snapshot_after(const KeptSnapshot* kept) const {
  return picture_after(kept, nullptr);
}

std::expected<KeptSnapshot, OpsError> OpsStore::snapshot_after(KeptSnapshot&& kept) const {
  return picture_after(&kept, &kept);
}

std::expected<KeptSnapshot, OpsError> OpsStore::picture_after(const KeptSnapshot* kept, KeptSnapshot* take) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  const sql::LongRead long_read(*db);
  if (auto begun = db->exec("BEGIN DEFERRED"); !begun) return std::unexpected(OpsError::storage(begun.error()));
  auto read = [&]() -> std::expected<KeptSnapshot, OpsError> {
    KeptSnapshot out;
    // Named apart from the listing: the kept picture is read for many other requests.
    auto lists = read_snapshot(*db, "ops.picture", false);
    if (!lists) return std::unexpected(lists.error());
    out.snapshot = std::move(*lists);
    const bool comparable =
        kept != nullptr && kept->participation_places.size() == kept->snapshot.participations.size();
    if (comparable) {
      auto touched = touched_between(*db, kept->snapshot.seq, out.snapshot.seq);
      if (!touched) return std::unexpected(touched.error());
      if (*touched) {
        if (auto patched = patch_participations(*db, *kept, take, **touched, out); !patched)
          return std::unexpected(patched.error());
        return out;
      }
    }
    auto rows = query_rows<Placed>(*db, kPlacedParticipationsList, {}, read_placed_participation_row);
    if (!rows) return std::unexpected(rows.error());
    out.snapshot.participations.reserve(rows->size());
    out.participation_places.reserve(rows->size());
    for (auto& [place, p] : *rows) {
      out.participation_places.push_back(place);
      out.snapshot.participations.push_back(std::move(p));
    }
    return out;
  };
  auto made = read();
  (void)db->exec("ROLLBACK");
  return made;
}

std::expected<OpsSnapshot, OpsError> OpsStore::operation_picture(std::string_view operation_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  if (auto begun = db->exec("BEGIN DEFERRED"); !begun) return std::unexpected(OpsError::storage(begun.error()));
  auto read = [&]() -> std::expected<OpsSnapshot, OpsError> {
    OpsSnapshot s;
    auto head = query_integer_value(*db, "SELECT COALESCE(MAX(seq), 0) FROM ops_events");
    if (!head) return std::unexpected(head.error());
    s.seq = head->value_or(0) < 0 ? 0 : static_cast<std::uint64_t>(head->value_or(0));
    const std::string id(operation_id);
    auto op = query_operation_rows(*db, "SELECT * FROM ops_operations WHERE id = ?1 AND status != 'archived'", {id});
    if (!op) return std::unexpected(op.error());
    if (op->empty()) return s;
    s.operations = std::move(*op);
    if (auto units = into(s.units, query_unit_rows(*db,
                                                   "SELECT * FROM ops_units WHERE operation_id = ?1 ORDER BY "
                                                   "position, created_at, rowid",
                                                   {id}));
        !units)
      return std::unexpected(units.error());
    if (auto tail = into(s.lifecycle, query_lifecycle_rows(*db,
                                                          "SELECT * FROM (SELECT * FROM ops_lifecycle WHERE "
                                                          "operation_id = ?1 ORDER BY seq DESC LIMIT ?2) ORDER BY seq",
                                                          {id, kLifecycleTail}));
        !tail)
      return std::unexpected(tail.error());
    return s;
  };
  auto picture = read();
  (void)db->exec("ROLLBACK");
  return picture;
}

}  // namespace operations
