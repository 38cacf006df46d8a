// Conflicts between providers and local overrides of entity fields.

#include <algorithm>

#include "catalog/store.hpp"
#include "internal.hpp"

namespace catalog {

using detail::Result;
using detail::Row;
using detail::Statements;

namespace {

// The column order is a contract with read_conflict_row, which reads by position from 0 to 12: a
// column added or moved here has to move there too. The inner join leaves out a conflict whose
// entity row is gone.
constexpr std::string_view kConflictColumns =
    "SELECT c.id, c.entity_id, e.name, e.kind, c.patch, c.field, c.values_json, c.current_provider_id, c.state, "
    "c.resolution, c.resolved_by, c.resolved_at, c.created_at FROM cat_conflicts c JOIN cat_entities e ON e.id = "
    "c.entity_id";

CatalogConflict read_conflict_row(Row& r) {
  CatalogConflict c;
  c.id = r.text(0);
  c.entityId = r.text(1);
  c.entityName = r.text(2);
  c.kind = r.text(3);
  c.patch = r.text(4);
  c.field = r.text(5);
  // Stored values that do not parse leave the list empty instead of failing the read. Such a
  // conflict can still be listed and closed with "keep", but resolve_conflict then finds no party
  // to choose.
  if (auto values = read_conflict_values_json(r.text(6))) c.values = std::move(*values);
  c.currentProviderId = r.text(7);
  c.state = r.text(8);
  c.resolution = r.text(9);
  c.resolvedBy = r.text(10);
  c.resolvedAt = r.text(11);
  c.createdAt = r.text(12);
  return c;
}

// Works on whichever Statements it is given: resolve_conflict calls it once inside its transaction
// and once on a new connection afterwards.
Result<CatalogConflict> conflict_on(Statements& st, std::string_view id) {
  auto rows = st.collect<CatalogConflict>(read_conflict_row, std::string(kConflictColumns) + " WHERE c.id = ?1", id);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(CatalogError::not_found());
  return std::move(rows->front());
}

// Overrides are kept as JSON text because export_snapshot parses value_json again; that way a
// number stays a number and a string stays a string.
std::string value_text(const nlohmann::json& value) {
  std::string out;
  append_canonical_json(out, value);
  return out;
}

// Shared by resolve_conflict and set_local_override, so both bind the same seven values in this
// order. OR REPLACE lets a later choice displace a row with the same unique key instead of failing
// on it.
constexpr std::string_view kPutOverride =
    "INSERT OR REPLACE INTO cat_local_overrides (entity_id, patch, field, value_json, set_by, set_at, note) VALUES "
    "(?1,?2,?3,?4,?5,?6,?7)";

}  // namespace

// Picks one of four fixed texts, each built once on first use; the returned reference stays valid
// because the strings are static. The parameter numbers do not shift between them: ?1 is the
// patch, ?2 the state and ?3 the limit. As ?3 occurs in each text, SQLite has slots for all three,
// and list_conflicts can bind them every time even where a filter is left out.
const std::string& detail::conflicts_page_sql(bool by_patch, bool by_state) {
  static const auto text_for = [](std::string_view where) {
    return std::string(kConflictColumns) + std::string(where) + " ORDER BY " + sql::time_order("c.created_at") +
           " DESC, c.created_at DESC, c.id LIMIT ?3";
  };
  static const std::string every = text_for("");
  static const std::string of_patch = text_for(" WHERE c.patch = ?1");
  static const std::string of_state = text_for(" WHERE c.state = ?2");
  static const std::string of_both = text_for(" WHERE c.patch = ?1 AND c.state = ?2");
  return by_patch ? (by_state ? of_both : of_patch) : (by_state ? of_state : every);
}

std::expected<std::vector<CatalogConflict>, CatalogError> CatalogStore::list_conflicts(std::string_view patch,
                                                                                       std::string_view state,
                                                                                       std::uint64_t limit) const {
  // A limit of 0 becomes 1 and 5000 becomes 1000, so the page is never empty by request nor
  // unbounded, and the cast to a signed integer cannot overflow.
  const auto bounded = static_cast<std::int64_t>(std::clamp<std::uint64_t>(limit, 1, 1000));
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  // Newest first by the time itself: the stored texts drop trailing zeros of
  // the fraction and do not sort chronologically as text.
  const std::string& text = detail::conflicts_page_sql(!patch.empty(), !state.empty());
  return st.collect<CatalogConflict>(read_conflict_row, text, patch, state, bounded);
}

std::expected<CatalogConflict, CatalogError> CatalogStore::resolve_conflict(std::string_view id,
                                                                            std::string_view choice,
                                                                            std::string_view by,
                                                                            std::string_view at) const {
  // The state check, the override and the closing of the conflict share one transaction, so a
  // conflict is not marked resolved without its override, and a second call finds it closed.
  auto done = detail::in_transaction<bool>(*this, [&](Statements& st) -> Result<bool> {
    auto c = conflict_on(st, id);
    if (!c) return std::unexpected(c.error());
    if (c->state != "open") return std::unexpected(CatalogError::conflict("conflict already closed"));
    // Tested before the parties are searched. It writes no override: the value the snapshot
    // already has simply stands.
    if (choice == "keep") {
      if (auto r = st.run("UPDATE cat_conflicts SET state = 'dismissed', resolution = 'keep', resolved_by = ?2, "
                          "resolved_at = ?3 WHERE id = ?1",
                          id, by, at);
          !r)
        return std::unexpected(r.error());
      return true;
    }
    // The choice has to be the provider id of one of the stored values. With values from "a" and
    // "b", choosing "b" makes b's value the override.
    const auto party = std::ranges::find(c->values, choice, &ConflictValue::providerId);
    if (party == c->values.end())
      return std::unexpected(CatalogError::invalid(std::string(choice) + " is not a party to this conflict"));
    const std::string note = "conflict " + c->id + ": chose " + std::string(choice);
    if (auto r = st.run(kPutOverride, c->entityId, c->patch, c->field, value_text(party->value), by, at, note); !r)
      return std::unexpected(r.error());
    if (auto r = st.run("UPDATE cat_conflicts SET state = 'resolved', resolution = ?2, resolved_by = ?3, "
                        "resolved_at = ?4 WHERE id = ?1",
                        id, choice, by, at);
        !r)
      return std::unexpected(r.error());
    return true;
  });
  if (!done) return std::unexpected(done.error());
  // Read back after the commit, so the caller gets the row as stored. An error from here on does
  // not undo the resolution.
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  return conflict_on(st, id);
}

std::expected<void, CatalogError> CatalogStore::set_local_override(std::string_view entity_id,
                                                                   std::string_view patch, std::string_view field,
                                                                   const nlohmann::json& value, std::string_view by,
                                                                   std::string_view at,
                                                                   std::string_view note) const {
  if (field.empty() || field.size() > 64) return std::unexpected(CatalogError::invalid("field name required"));
  auto db = connect();
  if (!db) return std::unexpected(db.error());
  Statements st(*db);
  auto found = st.text("SELECT id FROM cat_entities WHERE id = ?1", entity_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(CatalogError::not_found());
  // JSON null means "remove the override", so null itself cannot be stored as one. Removing an
  // override that does not exist also succeeds.
  if (value.is_null())
    return st.run("DELETE FROM cat_local_overrides WHERE entity_id = ?1 AND patch = ?2 AND field = ?3", entity_id,
                  patch, field);
  return st.run(kPutOverride, entity_id, patch, field, value_text(value), by, at, note);
}

}  // namespace catalog
