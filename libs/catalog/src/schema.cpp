// The catalogue's schema: the baseline and the two later steps that add
// columns, tolerating columns that are already there.

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "catalog/store.hpp"

namespace catalog {

namespace {

using StepResult = std::expected<void, sql::Error>;

// Every statement has IF NOT EXISTS, so running the script on a filled database keeps its tables
// and rows. For the same reason, a column added to a table here would not reach databases that
// already have that table; it needs a step of its own, as the price columns and sync warnings
// have. The unique index on open conflicts is partial: a field may have many settled conflicts for
// a patch but one open one. In cat_fts, the entity id and kind are stored but not searchable, and
// the table holds its own copy of the names, so writers have to keep it in step with cat_entities.
constexpr char kBaseline[] =
    "CREATE TABLE IF NOT EXISTS cat_game_patches (code TEXT PRIMARY KEY, channel TEXT NOT NULL DEFAULT '', "
    "released_at TEXT NOT NULL DEFAULT '', is_default INTEGER NOT NULL DEFAULT 0, "
    "promoted_snapshot_id TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS cat_providers (id TEXT PRIMARY KEY, label TEXT NOT NULL, state TEXT NOT NULL, "
    "kinds_json TEXT NOT NULL DEFAULT '[]', attribution TEXT NOT NULL DEFAULT '', terms_note TEXT NOT NULL DEFAULT '', "
    "enabled_at TEXT NOT NULL DEFAULT '', last_sync_at TEXT NOT NULL DEFAULT '', last_error TEXT NOT NULL DEFAULT '', "
    "precedence INTEGER NOT NULL DEFAULT 10, config_json TEXT NOT NULL DEFAULT '{}');\n"
    "CREATE TABLE IF NOT EXISTS cat_provider_capabilities (provider_id TEXT NOT NULL, kind TEXT NOT NULL, "
    "state TEXT NOT NULL, note TEXT NOT NULL DEFAULT '', PRIMARY KEY (provider_id, kind));\n"
    "CREATE TABLE IF NOT EXISTS cat_sync_runs (id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, "
    "patch TEXT NOT NULL DEFAULT '', state TEXT NOT NULL, started_at TEXT NOT NULL, "
    "finished_at TEXT NOT NULL DEFAULT '', requests INTEGER NOT NULL DEFAULT 0, records INTEGER NOT NULL DEFAULT 0, "
    "snapshot_id TEXT NOT NULL DEFAULT '', error TEXT NOT NULL DEFAULT '', started_by TEXT NOT NULL DEFAULT '', "
    "dry_run INTEGER NOT NULL DEFAULT 0, log_json TEXT NOT NULL DEFAULT '[]');\n"
    "CREATE TABLE IF NOT EXISTS cat_provider_records (id TEXT PRIMARY KEY, provider_id TEXT NOT NULL, "
    "kind TEXT NOT NULL, external_id TEXT NOT NULL, patch TEXT NOT NULL, hash TEXT NOT NULL, payload TEXT NOT NULL, "
    "observed_at TEXT NOT NULL DEFAULT '', bytes INTEGER NOT NULL DEFAULT 0, sync_run_id TEXT NOT NULL DEFAULT '');\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS cat_provider_records_key ON cat_provider_records "
    "(provider_id, kind, external_id, patch, hash);\n"
    "CREATE INDEX IF NOT EXISTS cat_provider_records_ext ON cat_provider_records (provider_id, kind, external_id);\n"
    "CREATE TABLE IF NOT EXISTS cat_entities (id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, "
    "slug TEXT NOT NULL DEFAULT '', class_name TEXT NOT NULL DEFAULT '', manufacturer TEXT NOT NULL DEFAULT '', "
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, revision INTEGER NOT NULL DEFAULT 1);\n"
    "CREATE INDEX IF NOT EXISTS cat_entities_kind_name ON cat_entities (kind, name);\n"
    "CREATE INDEX IF NOT EXISTS cat_entities_class ON cat_entities (class_name);\n"
    "CREATE INDEX IF NOT EXISTS cat_entities_slug ON cat_entities (kind, slug);\n"
    "CREATE TABLE IF NOT EXISTS cat_entity_versions (id TEXT PRIMARY KEY, entity_id TEXT NOT NULL, "
    "snapshot_id TEXT NOT NULL, patch TEXT NOT NULL, fields_json TEXT NOT NULL, hash TEXT NOT NULL, "
    "cig_text INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS cat_entity_versions_entity ON cat_entity_versions (entity_id, patch);\n"
    "CREATE TABLE IF NOT EXISTS cat_snapshot_versions (snapshot_id TEXT NOT NULL, entity_id TEXT NOT NULL, "
    "version_id TEXT NOT NULL, PRIMARY KEY (snapshot_id, entity_id));\n"
    "CREATE INDEX IF NOT EXISTS cat_snapshot_versions_version ON cat_snapshot_versions (version_id);\n"
    "CREATE TABLE IF NOT EXISTS cat_aliases (provider_id TEXT NOT NULL, key_kind TEXT NOT NULL, key TEXT NOT NULL, "
    "entity_id TEXT NOT NULL, confidence TEXT NOT NULL DEFAULT 'exact', created_at TEXT NOT NULL, "
    "PRIMARY KEY (provider_id, key_kind, key));\n"
    "CREATE INDEX IF NOT EXISTS cat_aliases_entity ON cat_aliases (entity_id);\n"
    "CREATE INDEX IF NOT EXISTS cat_aliases_key ON cat_aliases (key_kind, key);\n"
    "CREATE TABLE IF NOT EXISTS cat_relationships (id TEXT PRIMARY KEY, from_entity TEXT NOT NULL, "
    "to_entity TEXT NOT NULL, kind TEXT NOT NULL, snapshot_id TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);\n"
    "CREATE INDEX IF NOT EXISTS cat_relationships_from ON cat_relationships (from_entity, kind);\n"
    "CREATE TABLE IF NOT EXISTS cat_field_provenance (version_id TEXT NOT NULL, field TEXT NOT NULL, "
    "provider_id TEXT NOT NULL, record_id TEXT NOT NULL DEFAULT '', observed_at TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (version_id, field));\n"
    "CREATE TABLE IF NOT EXISTS cat_price_observations (id TEXT PRIMARY KEY, entity_id TEXT NOT NULL, "
    "terminal_entity_id TEXT NOT NULL DEFAULT '', provider_id TEXT NOT NULL, record_id TEXT NOT NULL DEFAULT '', "
    "patch TEXT NOT NULL, kind TEXT NOT NULL, price REAL NOT NULL, unit TEXT NOT NULL DEFAULT '', "
    "observed_at TEXT NOT NULL DEFAULT '');\n"
    "CREATE INDEX IF NOT EXISTS cat_price_observations_entity ON cat_price_observations (entity_id, patch);\n"
    "CREATE TABLE IF NOT EXISTS cat_conflicts (id TEXT PRIMARY KEY, entity_id TEXT NOT NULL, patch TEXT NOT NULL, "
    "field TEXT NOT NULL, values_json TEXT NOT NULL, current_provider_id TEXT NOT NULL DEFAULT '', "
    "state TEXT NOT NULL, resolution TEXT NOT NULL DEFAULT '', resolved_by TEXT NOT NULL DEFAULT '', "
    "resolved_at TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS cat_conflicts_open ON cat_conflicts (entity_id, patch, field) "
    "WHERE state = 'open';\n"
    "CREATE INDEX IF NOT EXISTS cat_conflicts_state ON cat_conflicts (state, patch);\n"
    "CREATE TABLE IF NOT EXISTS cat_local_overrides (entity_id TEXT NOT NULL, patch TEXT NOT NULL, "
    "field TEXT NOT NULL, value_json TEXT NOT NULL, set_by TEXT NOT NULL, set_at TEXT NOT NULL, "
    "note TEXT NOT NULL DEFAULT '', PRIMARY KEY (entity_id, patch, field));\n"
    "CREATE TABLE IF NOT EXISTS cat_snapshots (id TEXT PRIMARY KEY, patch TEXT NOT NULL, state TEXT NOT NULL, "
    "source TEXT NOT NULL DEFAULT '', provider_id TEXT NOT NULL DEFAULT '', base_snapshot_id TEXT NOT NULL DEFAULT '', "
    "entity_count INTEGER NOT NULL DEFAULT 0, changed_count INTEGER NOT NULL DEFAULT 0, "
    "conflict_count INTEGER NOT NULL DEFAULT 0, integrity TEXT NOT NULL DEFAULT '', note TEXT NOT NULL DEFAULT '', "
    "created_by TEXT NOT NULL, created_at TEXT NOT NULL, promoted_at TEXT NOT NULL DEFAULT '', "
    "promoted_by TEXT NOT NULL DEFAULT '');\n"
    "CREATE INDEX IF NOT EXISTS cat_snapshots_patch ON cat_snapshots (patch, state);\n"
    "CREATE TABLE IF NOT EXISTS cat_coverage (snapshot_id TEXT NOT NULL, kind TEXT NOT NULL, "
    "provider_id TEXT NOT NULL, state TEXT NOT NULL, count INTEGER NOT NULL DEFAULT 0, note TEXT NOT NULL DEFAULT '', "
    "PRIMARY KEY (snapshot_id, kind, provider_id));\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS cat_fts USING fts5(entity_id UNINDEXED, kind UNINDEXED, name, slug, "
    "class_name, manufacturer, aliases, tokenize = 'unicode61 remove_diacritics 2');\n";

// One statement per column, because SQLite adds a single column per ALTER and each may already be
// there on its own. SQLite accepts a NOT NULL column on a filled table only with a non-null
// default, which the rows already stored then take. Quantity and status have no default and stay
// NULL in those rows, which the price query reads as absent.
constexpr std::array<std::string_view, 5> kPriceColumns{
    "ALTER TABLE cat_price_observations ADD COLUMN snapshot_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE cat_price_observations ADD COLUMN quantity REAL",
    "ALTER TABLE cat_price_observations ADD COLUMN status INTEGER",
    "ALTER TABLE cat_price_observations ADD COLUMN meta_json TEXT NOT NULL DEFAULT '{}'",
    "ALTER TABLE cat_price_observations ADD COLUMN sync_run_id TEXT NOT NULL DEFAULT ''"};

// Kept apart from the columns because both indexes name snapshot_id, which the baseline table
// lacks. Each leads with the snapshot, which a price query always fixes, followed by one of the
// two ids it may filter on.
constexpr char kPriceIndexes[] =
    "CREATE INDEX IF NOT EXISTS cat_price_observations_snapshot ON cat_price_observations (snapshot_id, entity_id);"
    "CREATE INDEX IF NOT EXISTS cat_price_observations_terminal ON cat_price_observations "
    "(snapshot_id, terminal_entity_id);";

// An ALTER that may meet its column already there.
StepResult add_column(sql::Connection& db, std::string_view statement, std::string_view tolerated) {
  // SQLite has no IF NOT EXISTS for ADD COLUMN, so the statement is simply tried.
  auto done = db.exec(statement);
  // Only an error whose message contains the tolerated text counts as success. A missing table or
  // a locked database still fails the step. The match is on SQLite's own wording, "duplicate
  // column name: quantity" for example, so the text passed in has to be a part of that wording.
  if (!done && done.error().message.find(tolerated) != std::string::npos) return {};
  return done;
}

// Runs the whole script in one call, as its statements are separated by semicolons.
StepResult baseline(sql::Connection& db) { return db.exec(kBaseline); }

StepResult price_observations(sql::Connection& db) {
  // Stops at the first error other than an existing column. If the first two columns are already
  // there, their errors are passed over and the loop goes on to add the other three, so the step
  // can be repeated after a partial run.
  for (const auto statement : kPriceColumns)
    if (auto done = add_column(db, statement, "duplicate column"); !done) return done;
  // Has to come after the loop, since creating an index on a column that does not exist fails.
  return db.exec(kPriceIndexes);
}

StepResult sync_run_warnings(sql::Connection& db) {
  // Runs recorded before this step take the default and read as having an empty list of warnings,
  // so readers need no case for NULL.
  return add_column(db, "ALTER TABLE cat_sync_runs ADD COLUMN warnings_json TEXT NOT NULL DEFAULT '[]'",
                    "duplicate column name");
}

// A snapshot's links are read by snapshot and entity (the carry-over of each
// import, the relationship listing); without these every such read scans the
// links of all snapshots ever built.
StepResult relationship_indexes(sql::Connection& db) {
  // The two indexes serve the two halves of the query in CatalogStore::relationships: one finds
  // links by snapshot and source, the other by snapshot and target. The baseline index leads with
  // from_entity and has no snapshot column, so it cannot narrow a search to one snapshot and does
  // not help the incoming half at all.
  return db.exec(
      "CREATE INDEX IF NOT EXISTS cat_relationships_snapshot_from ON cat_relationships (snapshot_id, from_entity);"
      "CREATE INDEX IF NOT EXISTS cat_relationships_snapshot_to ON cat_relationships (snapshot_id, to_entity);");
}

// The raw records grow with every sync: their newest-first pages, of all
// providers, of one, or of one provider's kind, seek in the order itself
// instead of sorting every record kept. CREATE INDEX fills them for the
// records already there.
StepResult provider_record_time_indexes(sql::Connection& db) {
  // SQLite uses an index on an expression only when the query spells the same expression, so the
  // page queries have to build their order from sql::time_order as well. Were the two to differ,
  // the pages would still be right but would be sorted from all the matching records. The id, as
  // primary key, settles ties and makes the order complete, so a record has one fixed place among
  // the pages.
  const std::string order = sql::time_order("observed_at") + ", observed_at, id";
  // The columns a page filters on by equality come first, and what follows them is then already in
  // time order. All three are needed: in the index that starts with provider and kind, the records
  // of one provider are ordered by time only within each kind, so a page over all its kinds would
  // have to be sorted.
  return db.exec("CREATE INDEX IF NOT EXISTS cat_provider_records_observed ON cat_provider_records (" + order +
                 ");"
                 "CREATE INDEX IF NOT EXISTS cat_provider_records_provider_observed ON cat_provider_records "
                 "(provider_id, " +
                 order +
                 ");"
                 "CREATE INDEX IF NOT EXISTS cat_provider_records_kind_observed ON cat_provider_records "
                 "(provider_id, kind, " +
                 order + ");");
}

// The conflict pages, newest first, of every patch and state, of one patch,
// one state or both, in the same way.
StepResult conflict_time_indexes(sql::Connection& db) {
  // The directions are written out because they are mixed: times descend while ids ascend. SQLite
  // can walk an index backwards, but that flips every column, so an index without DESC would
  // return equal times with their ids in the wrong order.
  const std::string order = sql::time_order("created_at") + " DESC, created_at DESC, id";
  std::string text;
  // Each prefix brings its own trailing comma, so the empty one leaves the list valid: "patch, "
  // gives an index on patch followed by the time order, and "" gives the time order alone. The
  // four entries match the four possible filters of a page.
  for (const auto& [name, prefix] :
       {std::pair{"cat_conflicts_created", ""}, std::pair{"cat_conflicts_patch_created", "patch, "},
        std::pair{"cat_conflicts_state_created", "state, "},
        std::pair{"cat_conflicts_patch_state_created", "patch, state, "}})
    text += std::string("CREATE INDEX IF NOT EXISTS ") + name + " ON cat_conflicts (" + prefix + order + ");";
  // Each statement ends with a semicolon, so all four run in this one call.
  return db.exec(text);
}

// The numbers rise with the position. Steps 2 to 6 alter or index tables that step 1 creates, so
// the baseline has to run first. A database that has passed a step may not run it again, so a
// schema change belongs in a new entry at the end. The array size is part of the type and has to
// grow with it: too small does not compile, too large leaves an empty entry with no function to
// call.
constexpr std::array<migrate::Migration, 6> kMigrations{{
    {1, "catalog-baseline", &baseline},
    {2, "catalog-price-observations-v6m1", &price_observations},
    {3, "catalog-sync-run-warnings", &sync_run_warnings},
    {4, "catalog-relationship-snapshot-indexes", &relationship_indexes},
    {5, "catalog-provider-record-time-indexes", &provider_record_time_indexes},
    {6, "catalog-conflict-time-indexes", &conflict_time_indexes},
}};

// The kind columns in the schema are plain text without a check, so SQLite accepts values outside
// this list; keeping to it is up to the code that writes entities. Prices and relationships have
// kind columns of their own with other meanings, such as buy and sell for prices, and those values
// do not belong here. A new kind also needs the array size raised.
constexpr std::array<std::string_view, 14> kKinds{"ship",     "vehicle",        "component", "commodity", "armor",
                                                  "weapon",   "item",           "location",  "starmap_object",
                                                  "mission",  "manufacturer",   "faction",   "shop",
                                                  "terminal"};

}  // namespace

// Both spans refer to constant arrays that live as long as the program, so callers may keep them
// without copying and have nothing to free.
std::span<const migrate::Migration> migrations() { return kMigrations; }
std::span<const std::string_view> entity_kinds() { return kKinds; }

}  // namespace catalog
