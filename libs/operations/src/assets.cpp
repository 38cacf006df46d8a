// Asset definitions, the members' hangar and the single reads of hangar
// entries, event assets and comms groups.

#include <cmath>

#include "common/id.hpp"
#include "common/text.hpp"
#include "store_impl.hpp"
#include "operations/rows.hpp"

namespace operations {

using detail::Ops;

namespace {

// A capacity is kept only when it is a real amount above 0; NaN and both
// infinities store 0 (an infinity would reach the journal as null).
double stored_capacity(double v) { return std::isfinite(v) && v > 0.0 ? v : 0.0; }

// Kind comes in apart from the parameters because create swaps an empty kind for "ship" before
// this check, while update passes in.kind as it is. The first failing check is the one reported.
// Crew bounds may be equal: 0 and 0 pass, 3 and 2 are refused because the maximum lies below the
// minimum.
CheckResult check_definition(const AssetDefinitionParams& in, std::string_view kind) {
  if (auto c = check_required_text(in.name, "name"); !c) return c;
  if (auto c = check_one_of(kind, kAssetKinds, "kind"); !c) return c;
  if (in.crew_min < 0 || in.crew_max < in.crew_min)
    return std::unexpected(invalid("crewMin/crewMax must be non-negative and ordered"));
  return {};
}

// Everything a create or update sets from its parameters.
void apply_definition(AssetDefinition& d, const AssetDefinitionParams& in, std::string_view kind) {
  // Id, creator, creation time and revision are left alone here; each caller sets those itself, so
  // an update keeps the values it read. The name is stored without outer white space.
  d.name = std::string(common::trim_ws(in.name));
  d.manufacturer = in.manufacturer;
  d.kind = std::string(kind);
  d.asset_class = in.asset_class;
  d.game = in.game;
  d.crew_min = in.crew_min;
  d.crew_max = in.crew_max;
  d.cargo_capacity = stored_capacity(in.cargo_capacity);
  d.fungible = in.fungible;
  d.catalog_entity_id = in.catalog_entity_id;
}

// Inserts the row, or rewrites it when the id is already stored. created_by and created_at are
// missing from the update list on purpose of the statement: a conflict leaves their first values
// in place whatever d holds. The values bind by position, so a new column needs its place in the
// column list, the placeholders, the update list and the braces at the end. The fungible flag is
// bound as 1 or 0.
std::expected<void, OpsError> write_asset_definition(sql::Connection& db, const AssetDefinition& d) {
  return exec_bound(
      db,
      "INSERT INTO ops_asset_definitions (id, name, manufacturer, kind, class, game, crew_min, crew_max, "
      "cargo_capacity, fungible, created_by, created_at, updated_at, revision, catalog_entity_id)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)\n"
      "         ON CONFLICT(id) DO UPDATE SET name = excluded.name, manufacturer = excluded.manufacturer, kind = "
      "excluded.kind, class = excluded.class, game = excluded.game, crew_min = excluded.crew_min, crew_max = "
      "excluded.crew_max, cargo_capacity = excluded.cargo_capacity, fungible = excluded.fungible, updated_at = "
      "excluded.updated_at, revision = excluded.revision, catalog_entity_id = excluded.catalog_entity_id",
      {d.id, d.name, d.manufacturer, d.kind, d.asset_class, d.game, d.crew_min, d.crew_max, d.cargo_capacity,
       std::int64_t{d.fungible ? 1 : 0}, d.created_by, d.created_at, d.updated_at,
       static_cast<std::int64_t>(d.revision), d.catalog_entity_id});
}

// The entry when it exists and belongs to the actor.
std::expected<OwnedAsset, OpsError> require_own_entry(sql::Connection& db, std::string_view id,
                                                      std::string_view actor) {
  // A failed read or a missing entry is already an error after this line, so the owner is compared
  // only on an entry that exists. The entry comes back whole, ready for the caller to change.
  auto a = detail::required(read_owned_asset(db, id));
  if (a && a->owner_id != actor) return std::unexpected(OpsError::conflict("not the owner of this asset"));
  return a;
}

// Expects visibility, availability and status to be filled in: upsert_hangar_asset puts its
// defaults in place of empty values first. The text limits come last, and the first failure ends
// the checks.
CheckResult check_hangar_fields(const HangarUpsertParams& in) {
  if (auto c = check_one_of(in.visibility, {"private", "org", "public"}, "visibility"); !c) return c;
  if (auto c = check_one_of(in.availability, {"private", "visible", "by_request", "for_operations", "always"},
                            "availability");
      !c)
    return c;
  if (auto c = check_one_of(in.status, {"ready", "damaged", "destroyed", "claiming", "loaned", "unknown"}, "status");
      !c)
    return c;
  // The table holds pointers to the strings, so a loadout or notes text is not copied just to be
  // measured. They point into the parameter `in`, which outlives the loop.
  const std::tuple<const std::string*, std::size_t, std::string_view> lengths[] = {
      {&in.nickname, 120, "nickname"}, {&in.serial, 120, "serial"}, {&in.loadout, 4000, "loadout"},
      {&in.notes, 4000, "notes"}};
  for (const auto& [value, limit, field] : lengths)
    if (auto c = check_max_chars(*value, limit, field); !c) return c;
  return {};
}

// Hangar listings in creation order, by the instant (not the text) of created_at.
#define QV_CREATION_ORDER QV_TIME_KEY("a.created_at") ", a.id"

}  // namespace

// --- single reads ----------------------------------------------------------------

std::expected<std::optional<AssetDefinition>, OpsError> read_asset_definition(sql::Connection& db,
                                                                              std::string_view id) {
  return query_asset_definition_row(db, id);
}

// The row query does not supply the crew, which is read separately by read_crew_stations and put
// into EventAsset::crew. Code that queries event asset rows directly has to load the crew itself,
// as remove_hangar_asset does.
std::expected<std::optional<EventAsset>, OpsError> read_event_asset(sql::Connection& db, std::string_view id) {
  return with_child_list(query_event_asset_row(db, id), db, id, read_crew_stations, &EventAsset::crew);
}

std::expected<std::optional<OwnedAsset>, OpsError> read_owned_asset(sql::Connection& db, std::string_view id) {
  return query_owned_asset_row(db, id);
}

// An empty unit id means no unit was chosen and passes without a read. A unit that does not exist
// and a unit of another operation give the same "invalid" answer, while a failed read keeps its
// own error.
CheckResult check_unit_of_operation(sql::Connection& db, std::string_view unit_id, std::string_view operation_id) {
  if (unit_id.empty()) return {};
  auto unit = read_unit(db, unit_id);
  if (!unit) return std::unexpected(unit.error());
  // The order of the two tests matters: the unit is dereferenced only after it is known to be
  // there.
  if (!*unit || (*unit)->operation_id != operation_id)
    return std::unexpected(invalid("unit must belong to the operation"));
  return {};
}

std::expected<std::optional<CommsGroup>, OpsError> OpsStore::get_comms_group(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_comms_group(db, id); });
}

std::expected<std::optional<EventAsset>, OpsError> OpsStore::get_event_asset(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_event_asset(db, id); });
}

std::expected<std::optional<OwnedAsset>, OpsError> OpsStore::get_owned_asset(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_owned_asset(db, id); });
}

// --- asset definitions -------------------------------------------------------------

std::expected<Written<AssetDefinition>, OpsError> OpsStore::create_asset_definition(const AssetDefinitionParams& in,
                                                                                    std::string_view actor,
                                                                                    std::string_view now) {
  // An empty kind becomes "ship" here only. The view refers either to the literal or to in.kind,
  // and both last until apply_definition has copied it.
  const std::string_view kind = in.kind.empty() ? std::string_view("ship") : std::string_view(in.kind);
  if (auto c = check_definition(in, kind); !c) return std::unexpected(c.error());
  AssetDefinition d;
  d.id = common::new_id("adef");
  apply_definition(d, in, kind);
  d.created_by = std::string(actor);
  d.created_at = std::string(now);
  d.updated_at = std::string(now);
  d.revision = 1;
  // The row and its journal operation are produced in one callback, so a failed row write returns
  // an error and no operation. The operation takes a copy of d, which leaves d free to be moved
  // into the result below.
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    if (auto w = write_asset_definition(db, d); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertAssetDefinition{d}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<AssetDefinition>{std::move(d), std::move(*events)};
}

std::expected<Written<AssetDefinition>, OpsError> OpsStore::update_asset_definition(std::string_view id,
                                                                                    const AssetDefinitionParams& in,
                                                                                    std::string_view actor,
                                                                                    std::string_view now) {
  // Unlike create, no default kind is filled in, so the caller has to send the kind again with
  // every update. The same holds for the other parameters: apply_definition overwrites them all,
  // including with empty values.
  if (auto c = check_definition(in, in.kind); !c) return std::unexpected(c.error());
  // Declared outside the callback so that the definition read and changed in there is still at
  // hand for the result.
  AssetDefinition d;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    // Reading inside the write callback, on the same connection, bases the new revision on the row
    // about to be overwritten: a stored revision of 4 is written back as 5. A missing definition
    // ends here with an error, so the upsert further down does not create one.
    auto read = detail::required(read_asset_definition(db, id));
    if (!read) return std::unexpected(read.error());
    d = std::move(*read);
    apply_definition(d, in, in.kind);
    d.updated_at = std::string(now);
    d.revision += 1;
    if (auto w = write_asset_definition(db, d); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertAssetDefinition{d}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<AssetDefinition>{std::move(d), std::move(*events)};
}

std::expected<std::vector<OpsEvent>, OpsError> OpsStore::delete_asset_definition(std::string_view id,
                                                                                 std::string_view actor,
                                                                                 std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    // The row itself is not needed, only the proof that it exists; without this test, deleting an
    // unknown id would change no row and still journal a removal.
    if (auto read = detail::required(read_asset_definition(db, id)); !read) return std::unexpected(read.error());
    // Hangar entries refer to a definition by id, so one single entry is enough to block the
    // delete. The count runs in the same callback as the delete.
    auto used = query_integer_value(db, "SELECT COUNT(*) FROM ops_owned_assets WHERE definition_id = ?1",
                                    {std::string(id)});
    if (!used) return std::unexpected(used.error());
    if (used->value_or(0) > 0) return std::unexpected(OpsError::conflict("definition is referenced by hangar entries"));
    if (auto r = exec_bound(db, "DELETE FROM ops_asset_definitions WHERE id = ?1", {std::string(id)}); !r)
      return std::unexpected(r.error());
    return std::vector<OpsOp>{ops_op::RemoveAssetDefinition{std::string(id)}};
  });
}

// --- the hangar --------------------------------------------------------------------

std::expected<OwnedAsset, OpsError> OpsStore::upsert_hangar_asset(std::string_view actor,
                                                                  const HangarUpsertParams& given,
                                                                  std::string_view now) {
  // A copy is needed because `given` is const and empty choices are replaced before the check. The
  // defaults apply to updates too: sending an empty status for a damaged ship stores "ready", not
  // the earlier value.
  HangarUpsertParams in = given;
  if (in.visibility.empty()) in.visibility = "org";
  if (in.availability.empty()) in.availability = "visible";
  if (in.status.empty()) in.status = "ready";
  if (auto c = check_hangar_fields(in); !c) return std::unexpected(c.error());

  // No journal entry exists for hangar entries, so no writer lock either:
  // SQLite's own write lock orders this against the journalled writes.
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  // The definition test, the ownership test, the write and the read back share this transaction,
  // and the change lasts only once the commit at the end succeeds.
  auto tx = sql::Transaction::begin(*db);
  if (!tx) return std::unexpected(OpsError::storage(std::move(tx.error())));

  // Checked for updates as well as new entries, since an update may point the entry at another
  // definition. A failed read and a missing definition are told apart: the first passes on its own
  // error, the second is invalid input.
  auto def = read_asset_definition(*db, in.definition_id);
  if (!def) return std::unexpected(def.error());
  if (!*def) return std::unexpected(invalid("no such asset definition"));

  OwnedAsset a;
  // An empty id asks for a new entry, owned by the actor. A given id must name an entry the actor
  // already owns; an unknown id is refused and does not create an entry under that id.
  if (in.id.empty()) {
    a.id = common::new_id("hangar");
    a.owner_id = std::string(actor);
    a.created_at = std::string(now);
  } else {
    // Starting from the stored entry keeps its owner, creation time and revision, which the
    // assignments below do not replace.
    auto read = require_own_entry(*db, in.id, actor);
    if (!read) return std::unexpected(read.error());
    a = std::move(*read);
  }
  a.definition_id = in.definition_id;
  a.nickname = in.nickname;
  a.serial = in.serial;
  a.visibility = in.visibility;
  a.availability = in.availability;
  a.status = in.status;
  a.loadout = in.loadout;
  a.notes = in.notes;
  a.updated_at = std::string(now);
  // Serves both paths: an existing entry goes up from its stored revision, a new one from the
  // default that OwnedAsset starts with.
  a.revision += 1;
  if (auto w = write_owned_asset(*db, a); !w) return std::unexpected(w.error());
  // The caller gets the entry as the store reads it, not the struct assembled above. The read uses
  // the same connection before the commit, so it sees this write, and a failure here still returns
  // without committing.
  auto stored = read_owned_asset(*db, a.id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(OpsError::storage_text("hangar entry vanished after its write"));
  if (auto c = tx->commit(); !c) return std::unexpected(OpsError::storage(std::move(c.error())));
  return std::move(**stored);
}

std::expected<std::vector<OpsEvent>, OpsError> OpsStore::remove_hangar_asset(std::string_view actor,
                                                                             std::string_view id,
                                                                             std::string_view now) {
  // Withdraws the entry from the events it is still pledged to, then deletes it. Only the event
  // asset changes are returned as operations, so removing an entry without committed or active
  // event assets yields an empty list.
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    if (auto read = require_own_entry(db, id, actor); !read) return std::unexpected(read.error());
    // Event assets in any status other than these two are not touched by the loop.
    auto live = query_event_asset_rows(
        db, "SELECT * FROM ops_event_assets WHERE owned_asset_id = ?1 AND status IN ('committed', 'active')",
        {std::string(id)});
    if (!live) return std::unexpected(live.error());
    std::vector<OpsOp> ops;
    for (auto& e : *live) {
      // The row query leaves the crew out, yet the operation pushed below carries the whole event
      // asset. Without this read it would be journalled with no crew.
      auto crew = read_crew_stations(db, e.id);
      if (!crew) return std::unexpected(crew.error());
      e.crew = std::move(*crew);
      e.status = "withdrawn";
      // The link is cleared before the delete, so the withdrawn event asset does not point at an
      // entry that is gone.
      e.owned_asset_id.clear();
      e.updated_at = std::string(now);
      e.revision += 1;
      if (auto w = write_event_asset(db, e); !w) return std::unexpected(w.error());
      // e is moved from here, so this has to stay the last use of it in the loop.
      ops.push_back(ops_op::UpsertEventAsset{std::move(e)});
    }
    if (auto r = exec_bound(db, "DELETE FROM ops_owned_assets WHERE id = ?1", {std::string(id)}); !r)
      return std::unexpected(r.error());
    return ops;
  });
}

std::expected<std::vector<OwnedAsset>, OpsError> OpsStore::list_hangar(std::string_view owner_id,
                                                                       std::string_view viewer_id) const {
  // Adjacent string literals are joined by the compiler, which is why the order is a macro and not
  // a constant. It relies on the alias `a` for the hangar table; the id settles entries created at
  // the same instant.
  constexpr std::string_view kWhere = " WHERE a.owner_id = ?1 ORDER BY " QV_CREATION_ORDER;
  auto assets = with_connection(
      [&](sql::Connection& db) { return query_hangar_rows(db, kWhere, {std::string(owner_id)}); });
  if (!assets) return std::unexpected(assets.error());
  // The owner sees everything. For any other viewer, an empty viewer id included, the private
  // entries are dropped after the query; "org" and "public" entries are treated alike here.
  if (viewer_id != owner_id) std::erase_if(*assets, [](const OwnedAsset& a) { return a.visibility == "private"; });
  return std::move(*assets);
}

std::expected<std::vector<OwnedAsset>, OpsError> OpsStore::list_contributable_assets() const {
  // Both conditions must hold: an "org" entry marked "for_operations" is listed, an "org" entry
  // marked "by_request" is not, nor is a private entry marked "always". The rows come grouped by
  // owner, in creation order within each.
  constexpr std::string_view kWhere =
      " WHERE a.visibility != 'private' AND a.availability IN ('for_operations', 'always') ORDER BY a.owner_id, "
      QV_CREATION_ORDER;
  return with_connection([&](sql::Connection& db) { return query_hangar_rows(db, kWhere); });
}

}  // namespace operations
