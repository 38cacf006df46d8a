// Row readers of the operations records: operations, comms groups and kept
// rooms, lifecycle entries, missions, requests, assets, orders, room
// templates, units, participations and qualifications. Columns by name; a
// reader never fails.

#include "operations/rows.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "common/text.hpp"
#include "operations/json.hpp"


namespace operations {

// Copies each column by its name, so the order of columns in the SELECT does not matter. The time
// columns stay text here; nothing is parsed or checked on the way in.
Operation read_operation_row(const Row& r) {
  Operation o;
  o.id = r.text("id");
  o.name = r.text("name");
  o.kind = r.text("kind");
  o.description = r.text("description");
  o.status = r.text("status");
  o.scheduled_at = r.text("scheduled_at");
  o.started_at = r.text("started_at");
  o.completed_at = r.text("completed_at");
  o.tactical_board_id = r.text("tactical_board_id");
  o.commander_id = r.text("commander_id");
  o.comms_category_id = r.text("comms_category_id");
  o.auto_start = r.text("auto_start");
  o.auto_join = r.text("auto_join");
  // An empty auto_join is replaced as it is read, so callers see the default instead. A record
  // that is read and then passed to write_operation stores that default in the row for good.
  if (o.auto_join.empty()) o.auto_join = default_auto_join();
  o.created_by = r.text("created_by");
  o.created_at = r.text("created_at");
  o.updated_at = r.text("updated_at");
  // Revisions have their own reader because the field is unsigned; the writers in rows.cpp cast it
  // back to a signed integer to bind it.
  o.revision = r.revision("revision");
  return o;
}

// Reads a stored group, the counterpart of write_comms_group. Groups built from kept rooms come
// from read_kept_room_row instead.
CommsGroup read_comms_group_row(const Row& r) {
  CommsGroup g;
  g.id = r.text("id");
  g.operation_id = r.text("operation_id");
  g.name = r.text("name");
  g.kind = r.text("kind");
  g.unit_id = r.text("unit_id");
  g.channel_id = r.text("channel_id");
  // The column holds a JSON array as text. Text that is not an array of strings gives an empty
  // list, not an error, see parse_text_list.
  g.member_ids = r.text_list("member_ids");
  g.open_to_all = r.flag("open_to_all");
  g.channel_kind = r.text("channel_kind");
  // An empty channel_kind or source takes its default, so code that compares these words need not
  // handle the empty case.
  if (g.channel_kind.empty()) g.channel_kind = default_comms_channel_kind();
  g.source = r.text("source");
  if (g.source.empty()) g.source = default_comms_source();
  g.template_id = r.text("template_id");
  // Unlike in read_operation_row, an empty auto_join is kept as it is here, so an unset group can
  // still be told from one with its own setting.
  g.auto_join = r.text("auto_join");
  g.created_at = r.text("created_at");
  g.updated_at = r.text("updated_at");
  g.revision = r.revision("revision");
  return g;
}

LifecycleEntry read_lifecycle_row(const Row& r) {
  LifecycleEntry e;
  // The sequence number goes through the same reader as the revisions, although it numbers entries
  // and not versions of a record.
  e.seq = r.revision("seq");
  e.operation_id = r.text("operation_id");
  e.at = r.text("at");
  e.actor_id = r.text("actor_id");
  e.kind = r.text("kind");
  e.from_status = r.text("from_status");
  e.to_status = r.text("to_status");
  e.reason = r.text("reason");
  e.detail = r.text("detail");
  return e;
}

// Fills the mission's own columns only. Its members live in ops_mission_members and are read with
// read_mission_members or read_mission_members_of.
Mission read_mission_row(const Row& r) {
  Mission m;
  m.id = r.text("id");
  m.operation_id = r.text("operation_id");
  m.title = r.text("title");
  m.kind = r.text("kind");
  m.description = r.text("description");
  m.system = r.text("system");
  m.location = r.text("location");
  m.risk = r.text("risk");
  m.reward = r.text("reward");
  m.status = r.text("status");
  m.progress = r.integer("progress");
  m.leader_id = r.text("leader_id");
  m.team_slots = r.integer("team_slots");
  m.starts_at = r.text("starts_at");
  m.expires_at = r.text("expires_at");
  m.activated_at = r.text("activated_at");
  m.completed_at = r.text("completed_at");
  m.image = r.text("image");
  m.comms_channel_id = r.text("comms_channel_id");
  m.created_by = r.text("created_by");
  m.created_at = r.text("created_at");
  m.updated_at = r.text("updated_at");
  m.revision = r.revision("revision");
  return m;
}

TacticalRequest read_tactical_request_row(const Row& r) {
  TacticalRequest t;
  t.id = r.text("id");
  t.operation_id = r.text("operation_id");
  t.kind = r.text("kind");
  t.requester_id = r.text("requester_id");
  t.unit_id = r.text("unit_id");
  t.location = r.text("location");
  t.priority = r.text("priority");
  t.note = r.text("note");
  t.status = r.text("status");
  t.source = r.text("source");
  t.handler_id = r.text("handler_id");
  t.expires_at = r.text("expires_at");
  t.created_at = r.text("created_at");
  t.updated_at = r.text("updated_at");
  t.revision = r.revision("revision");
  return t;
}

AssetDefinition read_asset_definition_row(const Row& r) {
  AssetDefinition d;
  d.id = r.text("id");
  d.name = r.text("name");
  d.manufacturer = r.text("manufacturer");
  d.kind = r.text("kind");
  // The column is called class, which is a reserved word in C++, so the field has a longer name.
  d.asset_class = r.text("class");
  d.game = r.text("game");
  d.crew_min = r.integer("crew_min");
  d.crew_max = r.integer("crew_max");
  d.cargo_capacity = r.real("cargo_capacity");
  d.fungible = r.flag("fungible");
  d.catalog_entity_id = r.text("catalog_entity_id");
  d.created_by = r.text("created_by");
  d.created_at = r.text("created_at");
  d.updated_at = r.text("updated_at");
  d.revision = r.revision("revision");
  return d;
}

// Does not fill crew, which has a table of its own. Load it with read_crew_stations before passing
// the record to write_event_asset, as that call replaces the stored stations with whatever the
// list holds; an empty list removes them all.
EventAsset read_event_asset_row(const Row& r) {
  EventAsset a;
  a.id = r.text("id");
  a.operation_id = r.text("operation_id");
  a.owned_asset_id = r.text("owned_asset_id");
  a.definition_id = r.text("definition_id");
  a.label = r.text("label");
  a.unit_id = r.text("unit_id");
  a.status = r.text("status");
  a.loadout = r.text("loadout");
  a.committed_by = r.text("committed_by");
  a.created_at = r.text("created_at");
  a.updated_at = r.text("updated_at");
  a.revision = r.revision("revision");
  return a;
}

// Leaves receipts empty. That is harmless for write_order, which adds or updates the receipts it
// is given and leaves the others in the table.
Order read_order_row(const Row& r) {
  Order o;
  o.id = r.text("id");
  o.operation_id = r.text("operation_id");
  o.text = r.text("text");
  o.kind = r.text("kind");
  o.unit_id = r.text("unit_id");
  o.priority = r.text("priority");
  o.target_ref = r.text("target_ref");
  o.status = r.text("status");
  o.issued_by = r.text("issued_by");
  o.issued_at = r.text("issued_at");
  o.updated_at = r.text("updated_at");
  o.revision = r.revision("revision");
  return o;
}

OwnedAsset read_owned_asset_row(const Row& r) {
  OwnedAsset a;
  a.id = r.text("id");
  a.owner_id = r.text("owner_id");
  a.definition_id = r.text("definition_id");
  // write_owned_asset has no such column: the name comes from the query that joins it in, and a
  // change to this field is not stored.
  a.definition_name = r.text("definition_name");
  a.nickname = r.text("nickname");
  a.serial = r.text("serial");
  a.visibility = r.text("visibility");
  a.availability = r.text("availability");
  a.status = r.text("status");
  a.loadout = r.text("loadout");
  a.notes = r.text("notes");
  a.created_at = r.text("created_at");
  a.updated_at = r.text("updated_at");
  a.revision = r.revision("revision");
  return a;
}

// Unlike read_comms_group_row this sets no defaults, so an empty channel_kind or auto_join reaches
// the caller as empty.
RoomTemplate read_room_template_row(const Row& r) {
  RoomTemplate t;
  t.id = r.text("id");
  t.operation_id = r.text("operation_id");
  t.name = r.text("name");
  t.kind = r.text("kind");
  t.channel_kind = r.text("channel_kind");
  t.membership = r.text("membership");
  t.unit_id = r.text("unit_id");
  t.member_ids = r.text_list("member_ids");
  t.appears_at = r.text("appears_at");
  t.retention = r.text("retention");
  t.auto_join = r.text("auto_join");
  t.position = r.integer("position");
  t.notes = r.text("notes");
  t.created_at = r.text("created_at");
  t.updated_at = r.text("updated_at");
  t.revision = r.revision("revision");
  return t;
}

Unit read_unit_row(const Row& r) {
  Unit u;
  u.id = r.text("id");
  u.operation_id = r.text("operation_id");
  u.name = r.text("name");
  u.kind = r.text("kind");
  u.parent_id = r.text("parent_id");
  u.leader_id = r.text("leader_id");
  u.support_radius = r.real("support_radius");
  u.notes = r.text("notes");
  u.position = r.integer("position");
  u.created_at = r.text("created_at");
  u.updated_at = r.text("updated_at");
  u.revision = r.revision("revision");
  return u;
}

// A participation has no id of its own. The pair of operation_id and account_id identifies it, and
// write_participation resolves conflicts on the same pair.
Participation read_participation_row(const Row& r) {
  Participation p;
  p.operation_id = r.text("operation_id");
  p.account_id = r.text("account_id");
  p.unit_id = r.text("unit_id");
  p.role = r.text("role");
  p.callsign = r.text("callsign");
  p.rsvp = r.text("rsvp");
  p.checked_in_at = r.text("checked_in_at");
  p.operational_state = r.text("operational_state");
  p.state_changed_at = r.text("state_changed_at");
  p.state_source = r.text("state_source");
  p.state_note = r.text("state_note");
  p.current_asset_id = r.text("current_asset_id");
  p.current_asset_label = r.text("current_asset_label");
  p.crew_station = r.text("crew_station");
  p.fuel_pct = r.integer("fuel_pct");
  p.ammo_pct = r.integer("ammo_pct");
  p.hull_pct = r.integer("hull_pct");
  p.resources_updated_at = r.text("resources_updated_at");
  p.location = r.text("location");
  p.location_updated_at = r.text("location_updated_at");
  p.joined_at = r.text("joined_at");
  p.updated_at = r.text("updated_at");
  p.revision = r.revision("revision");
  return p;
}

Qualification read_qualification_row(const Row& r) {
  Qualification q;
  q.id = r.text("id");
  q.name = r.text("name");
  q.category = r.text("category");
  q.description = r.text("description");
  q.created_at = r.text("created_at");
  q.updated_at = r.text("updated_at");
  q.revision = r.revision("revision");
  return q;
}

// A grant is identified by account and qualification together, and it carries no revision, unlike
// the other records with an update time.
MemberQualification read_member_qualification_row(const Row& r) {
  MemberQualification m;
  m.account_id = r.text("account_id");
  m.qualification_id = r.text("qualification_id");
  m.granted_by = r.text("granted_by");
  m.granted_at = r.text("granted_at");
  m.expires_at = r.text("expires_at");
  m.notes = r.text("notes");
  return m;
}

// Builds a comms group from a kept room, so that both can be handled as one type. Fields without a
// counterpart, such as unit_id, template_id and auto_join, stay as a new CommsGroup has them.
CommsGroup read_kept_room_row(const Row& r) {
  CommsGroup g;
  g.channel_id = r.text("channel_id");
  // The id is derived from the channel, so channel_id must be read first. A channel "c7" gives the
  // id "kept-c7", the same on each read, and the prefix sets it apart from a plain channel id.
  g.id = "kept-" + g.channel_id;
  g.operation_id = r.text("operation_id");
  g.name = r.text("name");
  g.channel_kind = r.text("channel_kind");
  g.member_ids = r.text_list("member_ids");
  // The fixed word in kind and source lets callers recognise a kept room among ordinary groups.
  g.kind = "kept";
  g.source = "kept";
  g.open_to_all = false;
  g.created_at = r.text("kept_at");
  // A kept room has one time, kept_at, which serves as both creation and update time.
  g.updated_at = g.created_at;
  // There is no revision to read here, so each kept room reports 1.
  g.revision = 1;
  return g;
}

}  // namespace operations
