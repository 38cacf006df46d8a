// debrief.db: its schema, the store handle and the commit rule.

#include "debrief/store.hpp"

#include <array>
#include <string_view>
#include <system_error>
#include <utility>

namespace debrief {

namespace debrief_store {

// The open-actions read filters on kind, status and link kind across every
// operation: its own index keeps it from scanning the table.
constexpr std::string_view kBaseline = R"sql(
CREATE TABLE IF NOT EXISTS dbf_annotations (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  at_seq INTEGER NOT NULL DEFAULT 0,
  at TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  author_id TEXT NOT NULL,
  visibility TEXT NOT NULL DEFAULT 'org',
  status TEXT NOT NULL DEFAULT '',
  assignee_id TEXT NOT NULL DEFAULT '',
  due_at TEXT NOT NULL DEFAULT '',
  link_kind TEXT NOT NULL DEFAULT '',
  link_id TEXT NOT NULL DEFAULT '',
  media_url TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  deleted_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS dbf_annotations_op ON dbf_annotations(operation_id);
CREATE INDEX IF NOT EXISTS dbf_annotations_open ON dbf_annotations(kind, status, link_kind);
CREATE TABLE IF NOT EXISTS dbf_annotation_history (
  annotation_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  at TEXT NOT NULL,
  by TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (annotation_id, revision)
);
CREATE TABLE IF NOT EXISTS dbf_exports (
  operation_id TEXT NOT NULL,
  audience TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  generated_at TEXT NOT NULL,
  generated_by TEXT NOT NULL,
  PRIMARY KEY (operation_id, audience, content_hash)
);
)sql";

// The array size is part of the type, so a further migration needs the count raised along with its
// entry.
constexpr std::array<migrate::Migration, 1> kMigrations{{{1, "debrief-baseline", &apply_baseline}}};

}  // namespace debrief_store

// Each statement says IF NOT EXISTS, so a second run leaves existing tables as they are. For the
// same reason, a column added to the baseline text won't reach a database that already has the
// table.
std::expected<void, common::sqlite::Error> apply_baseline(common::sqlite::Connection& db) {
  return db.exec(debrief_store::kBaseline);
}

// The span points into a constexpr array with static storage, so it stays valid after the call.
std::span<const migrate::Migration> migrations() { return debrief_store::kMigrations; }

// Order matters: the directory must exist before SQLite can create the file in it, and the handle
// is built only once the migrations succeed. On failure the caller gets the migration error and no
// store.
std::expected<std::shared_ptr<DebriefStore>, migrate::MigrateError> DebriefStore::open(
    const std::filesystem::path& path) {
  std::error_code ignored;  // a real problem shows in the migration
  // A bare file name such as "debrief.db" has no parent path, so there is no directory to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ignored);
  if (auto migrated = migrate::run(path, migrations()); !migrated) return std::unexpected(migrated.error());
  return std::make_shared<DebriefStore>(path);
}

// Opens by path on each call with reuse requested, and wraps an SQLite failure as a storage
// OpsError for callers that work with Result.
Result<common::sqlite::Connection> DebriefStore::connect() const {
  auto db = common::sqlite::Connection::open(path_, {.reuse = true});
  if (!db) return std::unexpected(operations::OpsError::storage(std::move(db.error())));
  return std::move(*db);
}

// SQLite can leave a transaction open when a commit fails, for example on a busy database, hence
// the rollback. The caller still receives the commit's own error.
std::expected<void, common::sqlite::Error> finish_transaction(common::sqlite::Transaction& tx) {
  auto committed = tx.commit();
  if (!committed) tx.rollback();
  return committed;
}

common::TrelmLabel with_arg(common::TrelmLabel label, std::string name, std::string value) {
  return std::move(label).with_arg(std::move(name), std::move(value));
}

}  // namespace debrief
