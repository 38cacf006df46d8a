// The rule store: opening automation.db, saving rules with their revisions,
// status changes, rollbacks, pauses, deletes and the reads.

#include <limits>
#include <system_error>

#include "automation/store.hpp"
#include "common/id.hpp"
#include "common/text.hpp"
#include "internal.hpp"

namespace automation {

namespace rules_detail {

using detail::changed_rows;
using detail::storage;

// Both limits are compared with char_count.
constexpr std::size_t kMaxName = 120;
constexpr std::size_t kMaxDescription = 2000;

// The revision row of the rule as stored now, its definition text copied
// unchanged (a stored text that no longer reads stays as it was).
std::expected<void, sql::Error> copy_revision(sql::Connection& db, std::string_view id, std::string_view by,
                                              std::string_view now) {
  // The copy happens inside SQL, so the definition never passes through the reader and writer. An
  // unknown id selects nothing, writes nothing and still counts as success here; finish_save finds
  // the missing rule in its next step.
  auto written = changed_rows(db,
                              "INSERT OR REPLACE INTO au_revisions (rule_id, revision, at, by, name, status, "
                              "definition_json) SELECT id, revision, ?2, ?3, name, status, definition_json "
                              "FROM au_rules WHERE id = ?1",
                              {std::string(id), std::string(now), std::string(by)});
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

// After a write of one rule inside `tx`: its revision row, the rule as
// stored, the commit.
Result<AutomationRule> finish_save(sql::Connection& db, sql::Transaction& tx, std::string_view id,
                                   std::string_view by, std::string_view now) {
  // This must follow the UPDATE that raised the revision number, or the copy would replace the row
  // of the previous revision.
  if (auto copied = copy_revision(db, id, by, now); !copied) return std::unexpected(storage(copied.error()));
  // Read back before the commit, inside the same transaction, so the caller gets the state this
  // save produced and not that of a later writer.
  auto saved = detail::rule_on(db, id);
  if (!saved) return std::unexpected(storage(std::move(saved.error())));
  if (!*saved) return std::unexpected(AutomationError::not_found());
  // Every earlier return leaves without a commit, so the rule change and its revision row are kept
  // together or not at all.
  if (auto committed = tx.commit(); !committed) return std::unexpected(storage(std::move(committed.error())));
  return std::move(**saved);
}

}  // namespace rules_detail

std::expected<AutomationStore, migrate::MigrateError> AutomationStore::open(const std::filesystem::path& path,
                                                                            AutomationStoreOptions options) {
  // The overload with an error code keeps create_directories from throwing. A failure is not
  // reported here, because a missing directory shows up when the database file is opened in the
  // next step. A bare file name has no parent, so there is nothing to create.
  std::error_code ignored;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  // The migrations run before a store exists, so the methods of an opened store can count on the
  // tables being there.
  if (auto migrated = migrate::run(path, migrations()); !migrated) return std::unexpected(migrated.error());
  // Write-ahead, so that a long read never makes a writer's commit wait out
  // the busy time-out; set on a fresh connection, kept by the file.
  auto db = sql::Connection::open(path);
  // The function has one error type, so a failed open is wrapped as a MigrateError of kind Sqlite
  // with the message kept.
  if (!db) return std::unexpected(migrate::MigrateError{migrate::MigrateError::Kind::Sqlite, db.error().message});
  // A file that cannot switch (another process reading it in the older
  // mode) still works as before.
  (void)sql::use_write_ahead(*db);
  // The store takes the path and the options, not the connection; that one ends with this
  // function, and each method gets its own through connect().
  return AutomationStore(path, std::move(options));
}

// Each call asks for a connection of its own instead of sharing a member, so a transaction belongs
// to the one call that began it.
Result<sql::Connection> AutomationStore::connect() const {
  auto db = sql::Connection::open(path_, {.reuse = true});
  if (!db) return std::unexpected(detail::storage(std::move(db.error())));
  return std::move(*db);
}

// An empty input.id creates a rule and any other id updates the existing one; an unknown id is an
// error, never a creation. All input checks come before connect(), so rejected input does not
// touch the database.
Result<AutomationRule> AutomationStore::upsert_rule(const RuleInput& input, std::string_view owner,
                                                    std::string_view by, std::string_view now) const {
  using namespace rules_detail;
  return detail::guarded([&]() -> Result<AutomationRule> {
    // Emptiness is tested on the trimmed name, but the length on the name as given, so surrounding
    // spaces count towards the 120.
    if (common::trim_ws(input.name).empty() || operations::char_count(input.name) > kMaxName)
      return std::unexpected(AutomationError::invalid("name is required (\u2264120 chars)"));
    if (operations::char_count(input.description) > kMaxDescription)
      return std::unexpected(AutomationError::invalid("description too long"));
    // The result is a normalised copy, with the schema filled in and the quota and retries brought
    // into range. This copy is what gets stored, not input.definition.
    auto definition = validate_definition(input.definition);
    if (!definition) return std::unexpected(definition.error());
    const std::string name(common::trim_ws(input.name));
    const std::string description(common::trim_ws(input.description));

    auto db = connect();
    if (!db) return std::unexpected(db.error());
    // One transaction spans the rule row and its revision row, so a failure between the two writes
    // leaves neither.
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return std::unexpected(storage(std::move(tx.error())));

    if (input.id.empty()) {
      AutomationRule rule;
      rule.id = common::new_id("rule");
      rule.name = name;
      rule.description = description;
      // A new rule starts disabled whatever the input says; turning it on takes a separate
      // set_rule_status call, which adds revision 2.
      rule.status = "disabled";
      rule.owner_id = std::string(owner);
      rule.definition = std::move(*definition);
      rule.pack_id = input.pack_id;
      rule.created_at = std::string(now);
      rule.updated_at = std::string(now);
      rule.updated_by = std::string(by);
      rule.revision = 1;
      if (auto saved = save_rule(*db, rule); !saved) return std::unexpected(storage(saved.error()));
      // The rule and its first revision row both carry revision 1, the start of the numbering that
      // later updates continue.
      if (auto saved = save_revision(*db, rule, by, now); !saved) return std::unexpected(storage(saved.error()));
      if (auto committed = tx->commit(); !committed) return std::unexpected(storage(std::move(committed.error())));
      return rule;
    }

    // Status, pack, creation, pause reason and counters stay as stored.
    auto updated = changed_rows(*db,
                                "UPDATE au_rules SET name = ?2, description = ?3, owner_id = ?4, definition_json = ?5, "
                                "updated_at = ?6, updated_by = ?7, revision = MAX(revision, 0) + 1 WHERE id = ?1",
                                {input.id, name, description, std::string(owner),
                                 write_rule_definition_json(*definition), std::string(now), std::string(by)});
    if (!updated) return std::unexpected(storage(std::move(updated.error())));
    // An UPDATE that matches no row is not an SQL error, so the row count is the only sign of an
    // unknown id.
    if (*updated == 0) return std::unexpected(AutomationError::not_found());
    // The new number was computed by the UPDATE itself from the stored value, not from an earlier
    // read, so overlapping saves each get their own: from 4, two savers write 5 and 6.
    return finish_save(*db, *tx, input.id, by, now);
  });
}

// A status change counts as a save: it raises the revision and adds a revision row even though the
// definition is the same. The stored pause reason survives only if the new status is "paused"; any
// other status clears it.
Result<AutomationRule> AutomationStore::set_rule_status(std::string_view id, std::string_view status,
                                                        std::string_view by, std::string_view now) const {
  using namespace rules_detail;
  return detail::guarded([&]() -> Result<AutomationRule> {
    // The comparison is exact, so a different letter case or a stray space makes the status
    // unknown.
    bool known = false;
    for (auto s : kRuleStatuses) known = known || s == status;
    if (!known) {
      std::string words;
      // The separator is left out while words is still empty, which gives the form "a|b|c" without
      // a leading bar.
      for (auto s : kRuleStatuses) words += (words.empty() ? "" : "|") + std::string(s);
      return std::unexpected(AutomationError::invalid("status must be one of " + words));
    }
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return std::unexpected(storage(std::move(tx.error())));
    // Only the changed columns: the definition text stays as stored.
    auto updated = changed_rows(*db,
                                "UPDATE au_rules SET status = ?2, paused_reason = CASE WHEN ?2 = 'paused' THEN "
                                "paused_reason ELSE '' END, updated_at = ?3, updated_by = ?4, "
                                "revision = MAX(revision, 0) + 1 WHERE id = ?1",
                                {std::string(id), std::string(status), std::string(now), std::string(by)});
    if (!updated) return std::unexpected(storage(std::move(updated.error())));
    if (*updated == 0) return std::unexpected(AutomationError::not_found());
    return finish_save(*db, *tx, id, by, now);
  });
}

// Goes back by adding, not by removing. Rolling a rule at revision 5 back to 2 writes revision 6
// with the name and definition of 2, and revisions 3 to 5 stay. The description and owner are not
// part of a revision row and keep their current values. The rule ends up disabled, so it has to be
// enabled again on purpose.
Result<AutomationRule> AutomationStore::rollback_rule(std::string_view id, std::uint64_t revision,
                                                      std::string_view by, std::string_view now) const {
  using namespace rules_detail;
  return detail::guarded([&]() -> Result<AutomationRule> {
    // The column holds signed 64-bit numbers. A larger value would turn negative in the cast
    // below, and no revision can have it, so it is reported as not found.
    if (revision > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::unexpected(AutomationError::not_found());
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto tx = sql::Transaction::begin(*db);
    if (!tx) return std::unexpected(storage(std::move(tx.error())));
    // The definition is held as raw text, so it can be written back unchanged even if it no longer
    // reads.
    struct Snapshot {
      std::string name;
      std::string definition_json;
    };
    auto old = sql::first_row<Snapshot>(
        *db, "SELECT name, definition_json FROM au_revisions WHERE rule_id = ?1 AND revision = ?2",
        {std::string(id), static_cast<std::int64_t>(revision)},
        [](const sql::Row& row) { return Snapshot{row.text("name"), row.text("definition_json")}; });
    if (!old) return std::unexpected(storage(std::move(old.error())));
    // Two layers: the outer result holds an SQL error, the inner optional is empty when the rule
    // has no such revision.
    if (!*old) return std::unexpected(AutomationError::not_found());
    // The revision's name and definition text as stored, not validated again.
    auto updated = changed_rows(*db,
                                "UPDATE au_rules SET name = ?2, definition_json = ?3, status = 'disabled', "
                                "paused_reason = '', updated_at = ?4, updated_by = ?5, "
                                "revision = MAX(revision, 0) + 1 WHERE id = ?1",
                                {std::string(id), (*old)->name, (*old)->definition_json, std::string(now),
                                 std::string(by)});
    if (!updated) return std::unexpected(storage(std::move(updated.error())));
    // Revision rows outlive a deleted rule, so the snapshot can exist while the rule itself is
    // gone. The UPDATE then matches nothing, and the rule is not brought back.
    if (*updated == 0) return std::unexpected(AutomationError::not_found());
    return finish_save(*db, *tx, id, by, now);
  });
}

// Lighter than set_rule_status: it neither raises the revision nor adds a revision row, and it
// leaves updated_by alone. An unknown id changes nothing and still succeeds. A single statement is
// atomic by itself, so no transaction is opened.
Result<void> AutomationStore::pause_rule(std::string_view id, std::string_view reason, std::string_view now) const {
  return detail::guarded([&]() -> Result<void> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto updated = detail::changed_rows(
        *db, "UPDATE au_rules SET status = 'paused', paused_reason = ?2, updated_at = ?3 WHERE id = ?1",
        {std::string(id), std::string(reason), std::string(now)});
    if (!updated) return std::unexpected(detail::storage(std::move(updated.error())));
    return {};
  });
}

// Removes only the row in au_rules; revisions and executions stay. Deleting the same id a second
// time gives not_found.
Result<void> AutomationStore::delete_rule(std::string_view id) const {
  return detail::guarded([&]() -> Result<void> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto deleted = detail::changed_rows(*db, "DELETE FROM au_rules WHERE id = ?1", {std::string(id)});
    if (!deleted) return std::unexpected(detail::storage(std::move(deleted.error())));
    if (*deleted == 0) return std::unexpected(AutomationError::not_found());
    return {};
  });
}

// A missing rule is a successful, empty optional here, while the methods that save or delete a
// rule report not_found.
Result<std::optional<AutomationRule>> AutomationStore::get_rule(std::string_view id) const {
  return detail::guarded([&]() -> Result<std::optional<AutomationRule>> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto rule = detail::rule_on(*db, id);
    if (!rule) return std::unexpected(detail::storage(std::move(rule.error())));
    return std::move(*rule);
  });
}

Result<std::vector<AutomationRule>> AutomationStore::list_rules() const {
  return detail::guarded([&]() -> Result<std::vector<AutomationRule>> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    // The id breaks ties between rules of the same name, so the order is the same on every call.
    auto rules = sql::collect_rows<AutomationRule>(*db, "SELECT * FROM au_rules ORDER BY name, id", {},
                                                   [](const sql::Row& row) { return read_rule_row(row); });
    if (!rules) return std::unexpected(detail::storage(std::move(rules.error())));
    return std::move(*rules);
  });
}

// An unknown id gives an empty list, not an error, and the revisions of a deleted rule can still
// be listed.
Result<std::vector<RuleRevision>> AutomationStore::list_revisions(std::string_view rule_id) const {
  return detail::guarded([&]() -> Result<std::vector<RuleRevision>> {
    auto db = connect();
    if (!db) return std::unexpected(db.error());
    auto revisions = sql::collect_rows<RuleRevision>(
        *db,
        "SELECT rule_id, revision, at, by, name, status, definition_json FROM au_revisions WHERE rule_id = ?1 "
        "ORDER BY revision",
        {std::string(rule_id)}, [](const sql::Row& row) {
          RuleRevision r;
          r.rule_id = row.text("rule_id");
          r.revision = std::max<std::int64_t>(row.integer("revision"), 0);
          r.at = row.text("at");
          r.by = row.text("by");
          r.name = row.text("name");
          r.status = row.text("status");
          // One revision with unreadable text shows a default definition, and the others are still
          // returned.
          r.definition = stored_rule_definition(row.text("definition_json"));
          return r;
        });
    if (!revisions) return std::unexpected(detail::storage(std::move(revisions.error())));
    return std::move(*revisions);
  });
}

}  // namespace automation
