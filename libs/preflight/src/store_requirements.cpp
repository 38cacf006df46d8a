// Qualification requirements of operations: the reads, the set (new or
// replacing a stored one) and the removal.

#include <algorithm>
#include <limits>

#include "common/id.hpp"
#include "preflight/store.hpp"
#include "store_rows.hpp"

#include <wire/schema.hpp>

namespace preflight {

namespace requirement_detail {

using namespace store_rows;

// The scope column has no CHECK constraint in the schema, so the comparison with this list in
// upsert_requirement is what refuses any other word, before a connection is opened.
constexpr std::string_view kScopes[] = {"leader", "member", "station"};

// Writes the row as a whole: OR REPLACE drops a stored row with the same id and inserts this one,
// so nothing of the old row survives unless the caller copied it into r first. The eleven values
// are bound by position and must stay in the order of the column list.
Result<void> write_requirement(sql::Connection& db, const PreflightRequirement& r) {
  auto written =
      run_write(db,
                "INSERT OR REPLACE INTO pfl_requirements (id, operation_id, unit_id, scope, station, qualification_id, "
                "min_count, created_by, created_at, updated_at, revision) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)",
                {r.id, r.operation_id, r.unit_id, r.scope, r.station, r.qualification_id, r.min_count, r.created_by,
                 r.created_at, r.updated_at, static_cast<std::int64_t>(r.revision)});
  if (!written) return std::unexpected(written.error());
  return {};
}

// The next revision after a stored one, kept within the column's range.
std::uint64_t next_revision(std::uint64_t stored) {
  // The column is a signed 64-bit integer. A stored 4 gives 5, but 9223372036854775807 stays as it
  // is: one more would turn negative in write_requirement's cast, and requirement_row would read
  // it back as 0.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return stored >= kMax ? kMax : stored + 1;
}

}  // namespace requirement_detail

// An operation without requirements, or an unknown one, gives an empty list and not an error. The
// rows come in order of creation, ties by id.
Result<std::vector<PreflightRequirement>> PreflightStore::list_requirements(std::string_view operation_id) const {
  using namespace store_rows;
  return guarded([&]() -> Result<std::vector<PreflightRequirement>> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    return query_requirements(*db, RequirementsBy::operation, operation_id);
  });
}

Result<std::vector<PreflightRequirement>> PreflightStore::requirements_of_operations(
    std::span<const std::string> operation_ids) const {
  using namespace store_rows;
  return guarded([&]() -> Result<std::vector<PreflightRequirement>> {
    // No ids means no rows, so the answer is given before a connection is opened.
    if (operation_ids.empty()) return std::vector<PreflightRequirement>{};
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    // The ids are bound as one JSON text such as ["op_1","op_2"], which the query unpacks again,
    // so the statement stays the same for any number of ids. An id given twice does not repeat its
    // rows, because IN tests membership.
    return query_requirements(*db, RequirementsBy::operations,
                              wire::write_text(std::vector<std::string>(operation_ids.begin(), operation_ids.end())));
  });
}

Result<std::optional<PreflightRequirement>> PreflightStore::requirement(std::string_view id) const {
  using namespace store_rows;
  return guarded([&]() -> Result<std::optional<PreflightRequirement>> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto rows = query_requirements(*db, RequirementsBy::id, id);
    if (!rows) return std::unexpected(rows.error());
    // The id is the primary key, so there is one row or none. A missing requirement is a
    // successful empty optional here, whereas the set and the removal answer not_found.
    if (rows->empty()) return std::nullopt;
    return std::optional<PreflightRequirement>(std::move(rows->front()));
  });
}

Result<std::vector<PreflightRequirement>> PreflightStore::requirements_for_qualification(
    std::string_view qualification_id) const {
  using namespace store_rows;
  return guarded([&]() -> Result<std::vector<PreflightRequirement>> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    return query_requirements(*db, RequirementsBy::qualification, qualification_id);
  });
}

// The id decides what happens: an empty one creates a requirement with a new id, any other must
// already be stored under the same operation and is replaced. Scope and the two required ids are
// checked before the database is touched.
Result<PreflightRequirement> PreflightStore::upsert_requirement(PreflightRequirement requirement, std::string_view by,
                                                                std::string_view at) {
  using namespace store_rows;
  using namespace requirement_detail;
  if (auto scope = operations::check_one_of(requirement.scope, kScopes, "scope"); !scope)
    return std::unexpected(scope.error());
  if (requirement.operation_id.empty() || requirement.qualification_id.empty())
    return std::unexpected(OpsError::invalid("operationId and qualificationId are required"));
  // A negative count is raised to 0 instead of being refused: -3 is stored as 0, 2 stays 2.
  requirement.min_count = std::max<std::int64_t>(requirement.min_count, 0);

  return guarded([&]() -> Result<PreflightRequirement> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    // Creation fields, revision and update time are set here whatever the caller sent. A single
    // insert under a fresh id depends on no earlier read, so this path opens no transaction.
    if (requirement.id.empty()) {
      requirement.id = common::new_id("pfr");
      requirement.created_by = std::string(by);
      requirement.created_at = std::string(at);
      requirement.revision = 1;
      requirement.updated_at = std::string(at);
      if (auto written = write_requirement(*db, requirement); !written) return std::unexpected(written.error());
      // The lambda holds requirement by reference, so a plain return would copy it; the move hands
      // over its strings.
      return std::move(requirement);
    }
    // The stored revision is read and raised under the write lock, so two
    // sets at the same time each get their own revision.
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return std::unexpected(storage(std::move(tx.error())));
    // Looking among the operation's own rows, not by id alone, makes an id that belongs to another
    // operation not_found. Otherwise the replacing write would move that requirement over to this
    // operation.
    auto stored = query_requirements(*db, RequirementsBy::operation, requirement.operation_id);
    if (!stored) return std::unexpected(stored.error());
    auto found = std::ranges::find(*stored, requirement.id, &PreflightRequirement::id);
    if (found == stored->end()) return std::unexpected(OpsError::not_found());
    // The replacing write covers all columns, so the creator and creation time have to be carried
    // over from the stored row; the caller's values for them are ignored.
    requirement.created_by = found->created_by;
    requirement.created_at = found->created_at;
    requirement.revision = next_revision(found->revision);
    requirement.updated_at = std::string(at);
    if (auto written = write_requirement(*db, requirement); !written) return std::unexpected(written.error());
    // The requirement is returned after the commit has succeeded, so a caller does not get a
    // revision that was not stored.
    if (auto committed = tx->commit(); !committed) return std::unexpected(storage(std::move(committed.error())));
    return std::move(requirement);
  });
}

Result<void> PreflightStore::remove_requirement(std::string_view operation_id, std::string_view requirement_id) {
  using namespace store_rows;
  return guarded([&]() -> Result<void> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    // Both ids must match, so a requirement cannot be removed through another operation's id.
    auto removed = run_write(*db, "DELETE FROM pfl_requirements WHERE id = ?1 AND operation_id = ?2",
                             {std::string(requirement_id), std::string(operation_id)});
    if (!removed) return std::unexpected(removed.error());
    // No row changed means that the id is unknown or belongs to another operation; the caller gets
    // the same answer for both.
    if (*removed == 0) return std::unexpected(OpsError::not_found());
    return {};
  });
}

}  // namespace preflight
