// Overrides of findings: listed in the order they were first set, at most one
// active per operation and finding, revoked ones kept as history.

#include "common/text.hpp"
#include "preflight/store.hpp"
#include "store_rows.hpp"

namespace preflight {

namespace override_detail {

using namespace store_rows;

// Column i goes into fields[i], so this array and the SELECT in list_overrides must change
// together. One unreadable column fails the row.
std::expected<PreflightOverride, sql::Error> override_row(const sql::Statement& st) {
  PreflightOverride o;
  std::string* fields[] = {&o.operation_id, &o.finding_id, &o.reason, &o.by, &o.at, &o.revoked_by, &o.revoked_at};
  for (int i = 0; i < 7; ++i) {
    auto v = sql::text_at(st, i);
    if (!v) return std::unexpected(std::move(v.error()));
    *fields[i] = std::move(*v);
  }
  return o;
}

}  // namespace override_detail

// Reads every override of the operation and drops the revoked ones afterwards unless they are
// asked for, so both forms keep the same order.
Result<std::vector<PreflightOverride>> PreflightStore::list_overrides(std::string_view operation_id,
                                                                      bool include_revoked) const {
  using namespace store_rows;
  return guarded([&]() -> Result<std::vector<PreflightOverride>> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto rows = sql::collect_checked_rows<PreflightOverride>(
        *db,
        "SELECT operation_id, finding_id, reason, by, at, revoked_by, revoked_at FROM pfl_overrides "
        "WHERE operation_id = ?1 ORDER BY seq",
        {std::string(operation_id)}, &override_detail::override_row);
    if (!rows) return std::unexpected(storage(std::move(rows.error())));
    // active() is the test used here, while the SQL statements in set_override and revoke_override
    // test for an empty revoked_at; the two must keep the same meaning.
    if (!include_revoked) std::erase_if(*rows, [](const PreflightOverride& o) { return !o.active(); });
    return std::move(*rows);
  });
}

// Changes the active override of a finding or creates one if there is none. The arguments are
// checked before the database is touched, and the reason is stored trimmed.
Result<PreflightOverride> PreflightStore::set_override(std::string_view operation_id, std::string_view finding_id,
                                                       std::string_view reason, std::string_view by,
                                                       std::string_view at) {
  using namespace store_rows;
  const std::string_view trimmed = common::trim_ws(reason);
  // Testing the trimmed text means a reason of nothing but spaces is refused as well.
  if (trimmed.empty()) return std::unexpected(OpsError::invalid("an override needs a reason"));
  if (finding_id.empty()) return std::unexpected(OpsError::invalid("findingId is required"));

  PreflightOverride out;
  out.operation_id = std::string(operation_id);
  out.finding_id = std::string(finding_id);
  out.reason = std::string(trimmed);
  out.by = std::string(by);
  out.at = std::string(at);
  return guarded([&]() -> Result<PreflightOverride> {
    // The update and the insert that follows when it changed nothing are one
    // transaction: two sets at the same time would otherwise both find no
    // active row and leave two.
    return write_grouped(*this, [&](sql::Connection& db) -> Result<PreflightOverride> {
      // Both statements below share this list, so ?1 to ?5 must mean the same in each: operation,
      // finding, reason, by, at.
      const sql::Params params{out.operation_id, out.finding_id, out.reason, out.by, out.at};
      // An empty revoked_at marks the active row. Updating it in place leaves its seq alone, so a
      // changed override keeps its position in the list, and revoked rows are not touched.
      auto updated = run_write(db,
                               "UPDATE pfl_overrides SET reason = ?3, by = ?4, at = ?5 "
                               "WHERE operation_id = ?1 AND finding_id = ?2 AND revoked_at = ''",
                               params);
      if (!updated) return std::unexpected(updated.error());
      // run_write's count tells whether an active row was there. After a set and a revoke, for
      // example, the next set finds 0 and inserts a second row beside the revoked one.
      if (*updated == 0) {
        auto inserted = run_write(
            db, "INSERT INTO pfl_overrides (operation_id, finding_id, reason, by, at) VALUES (?1,?2,?3,?4,?5)", params);
        if (!inserted) return std::unexpected(inserted.error());
      }
      return out;
    });
  });
}

// Marks the active override as revoked instead of deleting it, so it stays available to
// list_overrides. The time given must not be empty, because an empty revoked_at is what makes a
// row active.
Result<void> PreflightStore::revoke_override(std::string_view operation_id, std::string_view finding_id,
                                             std::string_view by, std::string_view at) {
  using namespace store_rows;
  return guarded([&]() -> Result<void> {
    return write_grouped(*this, [&](sql::Connection& db) -> Result<void> {
      auto revoked = run_write(db,
                               "UPDATE pfl_overrides SET revoked_by = ?3, revoked_at = ?4 "
                               "WHERE operation_id = ?1 AND finding_id = ?2 AND revoked_at = ''",
                               {std::string(operation_id), std::string(finding_id), std::string(by), std::string(at)});
      if (!revoked) return std::unexpected(revoked.error());
      // Nothing was active for this finding: it was never overridden, or it has been revoked
      // already. Revoking twice therefore gives not_found the second time and leaves the first
      // revoker and time in place.
      if (*revoked == 0) return std::unexpected(OpsError::not_found());
      return {};
    });
  });
}

}  // namespace preflight
