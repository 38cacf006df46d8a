// The migrations of operations.db. Each of the first nine is one batch; the
// tenth empties the sealed rooms of operations that ended before sealing
// existed; the later ones add indexes.

#include "common/time.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"

namespace operations {

namespace {

using Db = common::sqlite::Connection;
using Step = std::expected<void, common::sqlite::Error>;

// Builds the tables the later steps extend. No foreign key is declared: units, orders, receipts
// and the like point at their parents by plain text ids, so deleting an operation leaves its child
// rows behind unless the writing code removes them too. Optional ids and times default to ''
// rather than NULL, so a test for "not set" compares with the empty string.
Step baseline(Db& db) {
  // IF NOT EXISTS leaves a table that is already there as it is, even when its columns differ, so
  // a new column needs an ALTER in a later step, not an edit here. ops_participations has a
  // two-column key, one row per account in an operation, yet must keep its implicit rowid: the
  // snapshot selects it as the row's place and breaks ties of joined_at with it. Declaring the
  // table WITHOUT ROWID would make those statements fail. A fresh operation is 'draft', which the
  // snapshot lists, since it leaves out only 'archived'.
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS ops_operations (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'operation',
  description TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'draft',
  scheduled_at TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL DEFAULT '',
  completed_at TEXT NOT NULL DEFAULT '',
  tactical_board_id TEXT NOT NULL DEFAULT '',
  commander_id TEXT NOT NULL DEFAULT '',
  comms_category_id TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS ops_operations_status ON ops_operations (status);
CREATE TABLE IF NOT EXISTS ops_units (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'squadron',
  parent_id TEXT NOT NULL DEFAULT '',
  leader_id TEXT NOT NULL DEFAULT '',
  support_radius REAL NOT NULL DEFAULT 0,
  notes TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS ops_units_operation ON ops_units (operation_id);
CREATE TABLE IF NOT EXISTS ops_participations (
  operation_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  unit_id TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT '',
  callsign TEXT NOT NULL DEFAULT '',
  rsvp TEXT NOT NULL DEFAULT 'yes',
  checked_in_at TEXT NOT NULL DEFAULT '',
  operational_state TEXT NOT NULL DEFAULT 'offline',
  state_changed_at TEXT NOT NULL DEFAULT '',
  state_source TEXT NOT NULL DEFAULT 'player',
  state_note TEXT NOT NULL DEFAULT '',
  current_asset_id TEXT NOT NULL DEFAULT '',
  current_asset_label TEXT NOT NULL DEFAULT '',
  crew_station TEXT NOT NULL DEFAULT '',
  fuel_pct INTEGER NOT NULL DEFAULT -1,
  ammo_pct INTEGER NOT NULL DEFAULT -1,
  hull_pct INTEGER NOT NULL DEFAULT -1,
  resources_updated_at TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  location_updated_at TEXT NOT NULL DEFAULT '',
  joined_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  PRIMARY KEY (operation_id, account_id)
);
CREATE TABLE IF NOT EXISTS ops_missions (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  system TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  risk TEXT NOT NULL DEFAULT 'unknown',
  reward TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'available',
  progress INTEGER NOT NULL DEFAULT 0,
  leader_id TEXT NOT NULL DEFAULT '',
  team_slots INTEGER NOT NULL DEFAULT 0,
  starts_at TEXT NOT NULL DEFAULT '',
  expires_at TEXT NOT NULL DEFAULT '',
  activated_at TEXT NOT NULL DEFAULT '',
  completed_at TEXT NOT NULL DEFAULT '',
  image TEXT NOT NULL DEFAULT '',
  comms_channel_id TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS ops_missions_status ON ops_missions (status, updated_at);
CREATE TABLE IF NOT EXISTS ops_mission_members (
  mission_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT '',
  joined_at TEXT NOT NULL,
  PRIMARY KEY (mission_id, account_id)
);
CREATE TABLE IF NOT EXISTS ops_asset_definitions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  manufacturer TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'ship',
  class TEXT NOT NULL DEFAULT '',
  game TEXT NOT NULL DEFAULT '',
  crew_min INTEGER NOT NULL DEFAULT 1,
  crew_max INTEGER NOT NULL DEFAULT 1,
  cargo_capacity REAL NOT NULL DEFAULT 0,
  fungible INTEGER NOT NULL DEFAULT 0,
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS ops_owned_assets (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL,
  definition_id TEXT NOT NULL,
  nickname TEXT NOT NULL DEFAULT '',
  serial TEXT NOT NULL DEFAULT '',
  visibility TEXT NOT NULL DEFAULT 'org',
  availability TEXT NOT NULL DEFAULT 'visible',
  status TEXT NOT NULL DEFAULT 'ready',
  loadout TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS ops_owned_assets_owner ON ops_owned_assets (owner_id);
CREATE TABLE IF NOT EXISTS ops_qualifications (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS ops_member_qualifications (
  account_id TEXT NOT NULL,
  qualification_id TEXT NOT NULL,
  granted_by TEXT NOT NULL DEFAULT '',
  granted_at TEXT NOT NULL,
  expires_at TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (account_id, qualification_id)
);
CREATE TABLE IF NOT EXISTS ops_event_assets (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  owned_asset_id TEXT NOT NULL DEFAULT '',
  definition_id TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  unit_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'committed',
  loadout TEXT NOT NULL DEFAULT '',
  committed_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS ops_event_assets_operation ON ops_event_assets (operation_id);
CREATE TABLE IF NOT EXISTS ops_crew_stations (
  event_asset_id TEXT NOT NULL,
  station TEXT NOT NULL,
  account_id TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (event_asset_id, station)
);
CREATE TABLE IF NOT EXISTS ops_events (
  seq INTEGER PRIMARY KEY,
  at TEXT NOT NULL,
  actor_id TEXT NOT NULL DEFAULT '',
  op TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS ops_orders (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  text TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'custom',
  unit_id TEXT NOT NULL DEFAULT '',
  priority TEXT NOT NULL DEFAULT 'normal',
  target_ref TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'issued',
  issued_by TEXT NOT NULL DEFAULT '',
  issued_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS ops_orders_operation ON ops_orders (operation_id, status);
CREATE TABLE IF NOT EXISTS ops_order_receipts (
  order_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  note TEXT NOT NULL DEFAULT '',
  updated_at TEXT NOT NULL,
  PRIMARY KEY (order_id, account_id)
);
CREATE TABLE IF NOT EXISTS ops_requests (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  requester_id TEXT NOT NULL,
  unit_id TEXT NOT NULL DEFAULT '',
  location TEXT NOT NULL DEFAULT '',
  priority TEXT NOT NULL DEFAULT 'normal',
  note TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'open',
  source TEXT NOT NULL DEFAULT 'app',
  handler_id TEXT NOT NULL DEFAULT '',
  expires_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS ops_requests_operation ON ops_requests (operation_id, status);
CREATE TABLE IF NOT EXISTS ops_comms_groups (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'unit',
  unit_id TEXT NOT NULL DEFAULT '',
  channel_id TEXT NOT NULL DEFAULT '',
  member_ids TEXT NOT NULL DEFAULT '[]',
  open_to_all INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS ops_comms_groups_operation ON ops_comms_groups (operation_id);
)sql");
}

// Keyed by account alone, so a profile is shared by all the operations an account joins, while the
// callsign in ops_participations belongs to one operation.
Step profiles(Db& db) {
  // updated_at has no default, so an insert must supply it; every other column but the key can be
  // left out and reads as '' or, for visibility, 'org'. Unlike most of the baseline's tables this
  // one has no revision column to compare or raise on a write.
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS ops_profiles (
  account_id TEXT PRIMARY KEY,
  callsign TEXT NOT NULL DEFAULT '',
  preferred_role TEXT NOT NULL DEFAULT '',
  handle TEXT NOT NULL DEFAULT '',
  bio TEXT NOT NULL DEFAULT '',
  visibility TEXT NOT NULL DEFAULT 'org',
  updated_at TEXT NOT NULL
);
)sql");
}

// Adds the stock tables to the same database, so one transaction can cover them and the
// operations; the snapshot relies on that to read both at one journal head. Requests, reservations
// and transfers may have an empty operation_id and so stand apart from any operation, but a
// requirement must be given one.
Step logistics(Db& db) {
  // Amounts are REAL, so fractions are allowed, and no CHECK ties quantity, reserved and
  // checked_out together: the code that writes a position has to keep them consistent. A transfer
  // line is keyed by transfer and reservation, so a reservation appears once per transfer, and its
  // delivered part is counted apart: 10 sent with 6 delivered leaves 4. The ledger's AUTOINCREMENT
  // keeps a seq from being used again even after rows are deleted. Each entry holds both sides of
  // a change, so 10 before and 7 after shows a draw of 3 without reading earlier entries.
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS log_locations (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'org_storage',
  parent_id TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS log_items (
  id TEXT PRIMARY KEY,
  definition_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  category TEXT NOT NULL DEFAULT '',
  tracking TEXT NOT NULL DEFAULT 'fungible',
  unit_label TEXT NOT NULL DEFAULT 'units',
  owner_kind TEXT NOT NULL DEFAULT 'org',
  owner_id TEXT NOT NULL DEFAULT '',
  availability TEXT NOT NULL DEFAULT 'always',
  low_stock REAL NOT NULL DEFAULT 0,
  notes TEXT NOT NULL DEFAULT '',
  archived INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS log_items_owner ON log_items (owner_kind, owner_id);
CREATE TABLE IF NOT EXISTS log_positions (
  id TEXT PRIMARY KEY,
  item_id TEXT NOT NULL,
  location_id TEXT NOT NULL,
  custodian_id TEXT NOT NULL DEFAULT '',
  quantity REAL NOT NULL DEFAULT 0,
  reserved REAL NOT NULL DEFAULT 0,
  checked_out REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'available',
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS log_positions_item ON log_positions (item_id);
CREATE INDEX IF NOT EXISTS log_positions_location ON log_positions (location_id);
CREATE TABLE IF NOT EXISTS log_requests (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL DEFAULT '',
  requirement_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'item',
  item_id TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT '',
  quantity REAL NOT NULL DEFAULT 0,
  needed_by TEXT NOT NULL DEFAULT '',
  destination_location_id TEXT NOT NULL DEFAULT '',
  priority TEXT NOT NULL DEFAULT 'normal',
  notes TEXT NOT NULL DEFAULT '',
  substitutes_ok INTEGER NOT NULL DEFAULT 0,
  requester_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'submitted',
  approved_quantity REAL NOT NULL DEFAULT 0,
  approver_id TEXT NOT NULL DEFAULT '',
  decision_note TEXT NOT NULL DEFAULT '',
  fulfiller_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS log_requests_status ON log_requests (status);
CREATE INDEX IF NOT EXISTS log_requests_operation ON log_requests (operation_id);
CREATE TABLE IF NOT EXISTS log_reservations (
  id TEXT PRIMARY KEY,
  request_id TEXT NOT NULL DEFAULT '',
  position_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  quantity REAL NOT NULL,
  destination_location_id TEXT NOT NULL DEFAULT '',
  assignee_id TEXT NOT NULL DEFAULT '',
  operation_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'reserved',
  expires_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS log_reservations_request ON log_reservations (request_id);
CREATE INDEX IF NOT EXISTS log_reservations_position ON log_reservations (position_id);
CREATE TABLE IF NOT EXISTS log_transfers (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL DEFAULT '',
  source_location_id TEXT NOT NULL DEFAULT '',
  destination_location_id TEXT NOT NULL DEFAULT '',
  carrier_asset_id TEXT NOT NULL DEFAULT '',
  carrier_label TEXT NOT NULL DEFAULT '',
  crew_ids TEXT NOT NULL DEFAULT '[]',
  escort_unit_id TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'draft',
  notes TEXT NOT NULL DEFAULT '',
  eta TEXT NOT NULL DEFAULT '',
  created_by TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS log_transfers_status ON log_transfers (status);
CREATE TABLE IF NOT EXISTS log_transfer_lines (
  transfer_id TEXT NOT NULL,
  reservation_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  quantity REAL NOT NULL,
  delivered_quantity REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (transfer_id, reservation_id)
);
CREATE TABLE IF NOT EXISTS log_requirements (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  item_id TEXT NOT NULL DEFAULT '',
  category TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  quantity REAL NOT NULL DEFAULT 0,
  priority TEXT NOT NULL DEFAULT 'normal',
  staging_location_id TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS log_requirements_operation ON log_requirements (operation_id);
CREATE TABLE IF NOT EXISTS log_ledger (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  actor_id TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  item_id TEXT NOT NULL DEFAULT '',
  position_id TEXT NOT NULL DEFAULT '',
  location_id TEXT NOT NULL DEFAULT '',
  quantity_before REAL NOT NULL DEFAULT 0,
  quantity_after REAL NOT NULL DEFAULT 0,
  reserved_before REAL NOT NULL DEFAULT 0,
  reserved_after REAL NOT NULL DEFAULT 0,
  ref_kind TEXT NOT NULL DEFAULT 'none',
  ref_id TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT ''
);
)sql");
}

// Alters two baseline tables, so it must come after step 1. SQLite has no IF NOT EXISTS for ADD
// COLUMN: a second run stops at the first ALTER with a duplicate column error, and the step
// therefore has to be applied exactly once.
Step rooms(Db& db) {
  // The columns come before the unique index because the index names channel_kind, source's
  // neighbour template_id and older columns. Existing groups all receive 'voice' and '', so the
  // index can be built only if no two of them share operation, kind and unit. Afterwards a unit
  // may have one voice and one text room, but a second voice room with the same template_id is
  // refused. The empty defaults matter here: '' equals '', while NULLs would count as distinct and
  // let duplicates in. The index on (operation_id, seq) lets the lifecycle tail be ranked without
  // reading whole rows.
  return db.exec(R"sql(
ALTER TABLE ops_operations ADD COLUMN auto_start TEXT NOT NULL DEFAULT '';
ALTER TABLE ops_operations ADD COLUMN auto_join TEXT NOT NULL DEFAULT 'prompt';
ALTER TABLE ops_comms_groups ADD COLUMN channel_kind TEXT NOT NULL DEFAULT 'voice';
ALTER TABLE ops_comms_groups ADD COLUMN source TEXT NOT NULL DEFAULT 'derived';
ALTER TABLE ops_comms_groups ADD COLUMN template_id TEXT NOT NULL DEFAULT '';
ALTER TABLE ops_comms_groups ADD COLUMN auto_join TEXT NOT NULL DEFAULT '';
CREATE UNIQUE INDEX IF NOT EXISTS ops_comms_groups_key
  ON ops_comms_groups (operation_id, kind, unit_id, channel_kind, template_id);
CREATE TABLE IF NOT EXISTS ops_room_templates (
  id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'custom',
  channel_kind TEXT NOT NULL DEFAULT 'voice',
  membership TEXT NOT NULL DEFAULT 'all',
  unit_id TEXT NOT NULL DEFAULT '',
  member_ids TEXT NOT NULL DEFAULT '[]',
  appears_at TEXT NOT NULL DEFAULT 'live',
  retention TEXT NOT NULL DEFAULT 'delete',
  auto_join TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0,
  notes TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX IF NOT EXISTS ops_room_templates_operation ON ops_room_templates (operation_id);
CREATE TABLE IF NOT EXISTS ops_lifecycle (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT NOT NULL,
  at TEXT NOT NULL,
  actor_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'status',
  from_status TEXT NOT NULL DEFAULT '',
  to_status TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  detail TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS ops_lifecycle_operation ON ops_lifecycle (operation_id, seq);
)sql");
}

// Depends on two earlier steps: ops_asset_definitions comes from step 1 and log_items from step 3,
// so it cannot move ahead of the logistics step.
Step catalog_links(Db& db) {
  // Rows that exist already read as '', that is, with no link. Neither column gets an index here,
  // so a search by catalog_entity_id would scan the table.
  return db.exec(R"sql(
ALTER TABLE ops_asset_definitions ADD COLUMN catalog_entity_id TEXT NOT NULL DEFAULT '';
ALTER TABLE log_items ADD COLUMN catalog_entity_id TEXT NOT NULL DEFAULT '';
)sql");
}

// Keeps a result under an account and a key together, so two accounts can use the same key without
// meeting each other's row, while a second insert of one account's key is refused by the primary
// key.
Step idempotency(Db& db) {
  // WITHOUT ROWID stores the row inside the primary key's own tree, so finding a result by account
  // and key takes one search instead of two. In return the table has no rowid, and a statement
  // that orders by or selects one fails. The time is held twice: created_at as text, and
  // created_unix as a number whose index can find the rows older than a cutoff by range.
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS ops_idempotency (
  account_id TEXT NOT NULL,
  idempotency_key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  method TEXT NOT NULL,
  result_json TEXT NOT NULL,
  ops_seq INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  created_unix INTEGER NOT NULL,
  PRIMARY KEY (account_id, idempotency_key)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS ops_idempotency_created ON ops_idempotency (created_unix);
)sql");
}

// Extends the table of step 2, so it has to follow it. The eight columns are all text with '' as
// default, and a profile written before this step reads as having none of them set.
Step profile_presentation(Db& db) {
  // SQLite refuses to add a NOT NULL column without a non-null default, so each default is needed
  // even if every later insert supplies a value. Adding the columns changes the stored schema and
  // does not rewrite the rows.
  return db.exec(R"sql(
ALTER TABLE ops_profiles ADD COLUMN avatar_image TEXT NOT NULL DEFAULT '';
ALTER TABLE ops_profiles ADD COLUMN banner_image TEXT NOT NULL DEFAULT '';
ALTER TABLE ops_profiles ADD COLUMN accent_color TEXT NOT NULL DEFAULT '';
ALTER TABLE ops_profiles ADD COLUMN voice_line TEXT NOT NULL DEFAULT '';
ALTER TABLE ops_profiles ADD COLUMN voice_line_name TEXT NOT NULL DEFAULT '';
ALTER TABLE ops_profiles ADD COLUMN declared_fleet TEXT NOT NULL DEFAULT '';
ALTER TABLE ops_profiles ADD COLUMN preferred_asset_id TEXT NOT NULL DEFAULT '';
ALTER TABLE ops_profiles ADD COLUMN preferred_loadout TEXT NOT NULL DEFAULT '';
)sql");
}

// A table of its own, not a flag on ops_comms_groups: each row carries the room's name, kind and
// members itself, so it can still be read once the group's row is gone.
Step kept_rooms(Db& db) {
  // The channel is the key, so a channel can be kept once, and keeping it again has to update the
  // row or fail. channel_kind defaults to 'text' here but to 'voice' in ops_comms_groups, so code
  // that copies a group should pass the kind and not lean on the default. member_ids starts as
  // '[]', which parses as an empty JSON list where '' would not parse.
  return db.exec(R"sql(
CREATE TABLE IF NOT EXISTS ops_kept_rooms (
  channel_id TEXT PRIMARY KEY,
  operation_id TEXT NOT NULL,
  name TEXT NOT NULL,
  channel_kind TEXT NOT NULL DEFAULT 'text',
  member_ids TEXT NOT NULL DEFAULT '[]',
  kept_at TEXT NOT NULL
);
)sql");
}

// Every operation already stored gets '', ended ones included, so readers must accept the empty
// value at any status.
Step comms_teardown(Db& db) {
  // The snapshot selects whole rows from ops_operations, so the new column reaches its reader with
  // no change to those statements.
  return db.exec("ALTER TABLE ops_operations ADD COLUMN comms_teardown TEXT NOT NULL DEFAULT '';");
}

// The one step that changes rows and not the schema. It calls a function of the store instead of
// holding its own SQL, so a database upgraded later runs that function as it stands then. The
// function must therefore work on the schema of steps 1 to 9: if it came to use a column added by
// a later step, a new database would fail here.
Step seal_membership(Db& db) {
  // The time is read once and handed over, so the call can use a single instant for all the rooms
  // it closes.
  auto closed = close_sealed_rooms(db, common::now_rfc3339());
  // A Step can carry only an SQLite error, so that part is taken out of the store's wider error
  // and the rest of it is dropped.
  if (!closed) return std::unexpected(closed.error().sqlite);
  return {};
}

// Every chat write asks whether its channel is an operation's room.
Step comms_by_channel(Db& db) {
  // Not unique on purpose of the data: channel_id defaults to '', and several groups without a
  // channel would collide. The unique key from step 4 begins with operation_id, so it cannot serve
  // a search by channel alone.
  return db.exec("CREATE INDEX IF NOT EXISTS ops_comms_groups_channel ON ops_comms_groups (channel_id);");
}

// The snapshot reads its lists in an order these indexes hold (the tie left
// to the rowid, as the sort of a full scan left it), and the journal's reads
// by time window seek in the instant key rather than parse every row.
Step read_orders(Db& db) {
  // SQLite uses an index on an expression only when a query contains the same expression, so the
  // window reads must build theirs with the same function. If its result were changed, databases
  // that have this index would keep the old expression and those reads would no longer seek in it.
  const std::string events_by_instant = common::sqlite::time_order("at");
  // SQLite ends each index entry with the rowid, so ORDER BY joined_at, rowid needs no sort: two
  // rows with the same joined_at and rowids 4 and 9 come out in that order. The text columns keep
  // the default byte-wise collation, which placed_before in the snapshot matches with a string
  // compare; another collation would upset its merge of fresh rows into a kept list. The last
  // index is joined on as a std::string because its expression is known only at run time.
  return db.exec(R"sql(
CREATE INDEX IF NOT EXISTS ops_participations_joined ON ops_participations (joined_at);
CREATE INDEX IF NOT EXISTS ops_operations_created ON ops_operations (created_at);
CREATE INDEX IF NOT EXISTS ops_units_position ON ops_units (position, created_at);
CREATE INDEX IF NOT EXISTS ops_orders_issued ON ops_orders (issued_at);
CREATE INDEX IF NOT EXISTS ops_comms_groups_created ON ops_comms_groups (created_at);
CREATE INDEX IF NOT EXISTS ops_event_assets_created ON ops_event_assets (created_at);
CREATE INDEX IF NOT EXISTS ops_room_templates_position ON ops_room_templates (position, created_at);
)sql" + std::string("CREATE INDEX IF NOT EXISTS ops_events_instant ON ops_events (") + events_by_instant + ");");
}

// The order carries the dependencies: 4 alters tables of 1, 5 those of 1 and 3, 7 that of 2, and
// 12 indexes ops_room_templates from 4. A new step goes at the end with the next number; changing
// the text of an earlier one would not reshape tables that exist.
constexpr migrate::Migration kMigrations[] = {
    {1, "ops-baseline", baseline},
    {2, "ops-profiles", profiles},
    {3, "ops-logistics", logistics},
    {4, "ops-rooms", rooms},
    {5, "ops-catalog-links", catalog_links},
    {6, "ops-idempotency", idempotency},
    {7, "ops-profile-presentation", profile_presentation},
    {8, "ops-kept-rooms", kept_rooms},
    {9, "ops-comms-teardown", comms_teardown},
    {10, "ops-seal-membership", seal_membership},
    {11, "ops-comms-by-channel", comms_by_channel},
    {12, "ops-read-orders", read_orders},
};

}  // namespace

// The span views the constant array and copies nothing; the array has static storage, so the view
// stays valid for the whole run. The steps sit in an unnamed namespace, which makes this the way
// to reach them from other sources, and the length follows the array when a step is added.
std::span<const migrate::Migration> ops_migrations() { return kMigrations; }

}  // namespace operations
