// Succession plans: who holds a role, who stands in, what a successor needs.

#include "common/id.hpp"
#include "common/text.hpp"
#include "internal.hpp"

namespace training {

namespace succession_rows {

using namespace detail;

// Stores succession plans in trn_succession, one row for each plan, with the backup and
// qualification ids kept as text in two JSON columns. A write checks its parameters before it
// connects and then goes through write_plan; reads go through plan_from, which the update, the
// listing and read_succession_row share. A create or a removal is a single statement. An update
// reads the old revision and writes the next one inside one transaction, and replaces everything
// else from the parameters.
constexpr std::size_t kMaxRole = 120;
constexpr std::size_t kMaxCriteria = 4000;
constexpr std::size_t kMaxBackups = 10;

// Replaces the whole row when the id is already stored, so the caller must hand over a complete
// plan: a field left empty in p is stored empty. Values are bound by position and must follow the
// order of the column list.
Result<void> write_plan(sql::Connection& db, const SuccessionPlan& p) {
  auto written = changed_rows(db,
                              "INSERT OR REPLACE INTO trn_succession (id, role, primary_id, backups_json, criteria, "
                              "qualifications_json, updated_by, updated_at, revision) "
                              "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)",
                              {p.id, p.role, p.primary_id, id_list_text(p.backup_ids), p.criteria,
                               id_list_text(p.qualification_ids), p.updated_by, p.updated_at, as_int(p.revision)});
  if (!written) return fail(std::move(written.error()));
  return {};
}

}  // namespace succession_rows

namespace detail {

// Columns are looked up by name, so the order that SELECT * gives them in does not matter. The
// first column that fails to read ends the conversion with its error, and no half-filled plan gets
// out.
std::expected<SuccessionPlan, sql::Error> plan_from(const sql::Statement& st) {
  const NamedColumns row(st);
  SuccessionPlan p;
  if (auto texts = read_texts(row, p,
                              {{"id", &SuccessionPlan::id},
                               {"role", &SuccessionPlan::role},
                               {"primary_id", &SuccessionPlan::primary_id},
                               {"criteria", &SuccessionPlan::criteria},
                               {"updated_by", &SuccessionPlan::updated_by},
                               {"updated_at", &SuccessionPlan::updated_at}});
      !texts)
    return std::unexpected(std::move(texts.error()));
  auto backups = row.text("backups_json");
  if (!backups) return std::unexpected(std::move(backups.error()));
  auto qualifications = row.text("qualifications_json");
  if (!qualifications) return std::unexpected(std::move(qualifications.error()));
  auto revision = row.integer("revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  p.backup_ids = read_id_list(*backups);
  p.qualification_ids = read_id_list(*qualifications);
  // A cast alone would wrap a negative number, -1 becoming 18446744073709551615. It is read as 0
  // here, and the next update then writes 1.
  p.revision = *revision < 0 ? 0 : static_cast<std::uint64_t>(*revision);
  return p;
}

}  // namespace detail

Result<SuccessionPlan> read_succession_row(const common::sqlite::Statement& row) {
  auto plan = detail::plan_from(row);
  if (!plan) return detail::fail(std::move(plan.error()));
  return std::move(*plan);
}

Result<SuccessionPlan> set_succession_plan(const TrainingStore& store, const SuccessionParams& params,
                                           std::string_view actor, std::string_view now) {
  using namespace succession_rows;
  return guarded([&]() -> Result<SuccessionPlan> {
    const std::string_view role = common::trim_ws(params.role);
    // Emptiness is judged on the trimmed role, length on the text as sent. A role of 119
    // characters with a space on each side counts as 121 and is refused.
    if (role.empty() || operations::char_count(params.role) > kMaxRole)
      return std::unexpected(TrainingError::invalid("role is required (≤120 chars)"));
    if (operations::char_count(params.criteria) > kMaxCriteria || params.backup_ids.size() > kMaxBackups)
      return std::unexpected(TrainingError::invalid("criteria too long or too many backups (≤10)"));
    // Built from the parameters alone, so on an update a list or text the caller leaves empty
    // clears the stored one.
    SuccessionPlan plan;
    plan.role = std::string(role);
    plan.primary_id = params.primary_id;
    plan.backup_ids = params.backup_ids;
    plan.criteria = std::string(common::trim_ws(params.criteria));
    plan.qualification_ids = params.qualification_ids;
    plan.updated_by = std::string(actor);
    plan.updated_at = std::string(now);
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // An empty id means create. There is no earlier revision to read, so one statement without an
    // explicit transaction is enough.
    if (params.id.empty()) {
      plan.id = common::new_id("suc");
      plan.revision = 1;
      if (auto written = write_plan(*db, plan); !written) return std::unexpected(std::move(written.error()));
      return plan;
    }
    // Only this plan's row is read, in the write's transaction: another
    // plan's row that does not read does not stand in the way.
    auto tx = sql::Transaction::begin(*db);
    // The read and the write below must stay between begin and commit. Two updates that both read
    // revision 4 outside it would both write 5, and one of them would be lost.
    if (!tx) return fail(std::move(tx.error()));
    auto stored = first_checked<SuccessionPlan>(*db, "SELECT * FROM trn_succession WHERE id = ?1", {params.id},
                                                &plan_from);
    if (!stored) return fail(std::move(stored.error()));
    // The outer result carries an SQLite error; the optional inside it is empty when no row has
    // the id. An unknown id therefore never creates a plan.
    if (!*stored) return std::unexpected(TrainingError::not_found());
    plan.id = (*stored)->id;
    plan.revision = (*stored)->revision + 1;
    if (auto written = write_plan(*db, plan); !written) return std::unexpected(std::move(written.error()));
    if (auto committed = tx->commit(); !committed) return fail(std::move(committed.error()));
    return plan;
  });
}

Result<std::vector<SuccessionPlan>> list_succession_plans(const TrainingStore& store) {
  using namespace detail;
  return guarded([&]() -> Result<std::vector<SuccessionPlan>> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    // Role is the only sort key, so plans with the same role have no promised order among
    // themselves.
    auto plans = sql::collect_checked_rows<SuccessionPlan>(*db, "SELECT * FROM trn_succession ORDER BY role", {},
                                                           &plan_from);
    if (!plans) return fail(std::move(plans.error()));
    return std::move(*plans);
  });
}

Result<void> remove_succession_plan(const TrainingStore& store, std::string_view id) {
  using namespace detail;
  return guarded([&]() -> Result<void> {
    auto db = connect(store);
    if (!db) return std::unexpected(std::move(db.error()));
    auto removed = changed_rows(*db, "DELETE FROM trn_succession WHERE id = ?1", {std::string(id)});
    if (!removed) return fail(std::move(removed.error()));
    // DELETE succeeds even when nothing matches. Only the row count tells an unknown id, or a
    // second removal, from a real one.
    if (*removed == 0) return std::unexpected(TrainingError::not_found());
    return {};
  });
}

}  // namespace training
