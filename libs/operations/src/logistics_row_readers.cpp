// Row readers of the logistics records: ledger entries, requests, locations,
// inventory positions, transfers, requirements, reservations and items.

#include "operations/rows.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "common/text.hpp"
#include "operations/json.hpp"


namespace operations {

// Columns are looked up by name, so a query may order them freely but has to deliver them under
// exactly these names. The same holds for the other readers below.
LedgerEntry read_ledger_entry_row(const Row& r) {
  LedgerEntry e;
  const std::int64_t seq = r.integer("seq");
  // The column is signed and the field unsigned, so a negative value becomes 0. A plain cast would
  // turn -1 into 18446744073709551615, which would sort after every real entry.
  e.seq = seq < 0 ? 0 : static_cast<std::uint64_t>(seq);
  e.at = r.text("at");
  e.actor_id = r.text("actor_id");
  e.action = r.text("action");
  e.item_id = r.text("item_id");
  e.position_id = r.text("position_id");
  e.location_id = r.text("location_id");
  e.quantity_before = r.real("quantity_before");
  e.quantity_after = r.real("quantity_after");
  e.reserved_before = r.real("reserved_before");
  e.reserved_after = r.real("reserved_after");
  e.ref_kind = r.text("ref_kind");
  e.ref_id = r.text("ref_id");
  e.reason = r.text("reason");
  return e;
}

// The asked quantity and approved_quantity are separate columns, and both are loaded as stored.
// The roll-up measures reservations against approved_quantity, not against quantity.
LogisticsRequest read_logistics_request_row(const Row& r) {
  LogisticsRequest q;
  q.id = r.text("id");
  q.operation_id = r.text("operation_id");
  q.requirement_id = r.text("requirement_id");
  q.kind = r.text("kind");
  q.item_id = r.text("item_id");
  q.category = r.text("category");
  q.quantity = r.real("quantity");
  q.needed_by = r.text("needed_by");
  q.destination_location_id = r.text("destination_location_id");
  q.priority = r.text("priority");
  q.notes = r.text("notes");
  q.substitutes_ok = r.flag("substitutes_ok");
  q.requester_id = r.text("requester_id");
  q.status = r.text("status");
  q.approved_quantity = r.real("approved_quantity");
  q.approver_id = r.text("approver_id");
  q.decision_note = r.text("decision_note");
  q.fulfiller_id = r.text("fulfiller_id");
  q.created_at = r.text("created_at");
  q.updated_at = r.text("updated_at");
  q.revision = r.revision("revision");
  return q;
}

// Archived locations are read like the others, with the flag set. Leaving them out is a matter for
// the query or the caller.
LogisticsLocation read_logistics_location_row(const Row& r) {
  LogisticsLocation l;
  l.id = r.text("id");
  l.name = r.text("name");
  l.kind = r.text("kind");
  l.parent_id = r.text("parent_id");
  l.notes = r.text("notes");
  l.archived = r.flag("archived");
  l.created_at = r.text("created_at");
  l.updated_at = r.text("updated_at");
  l.revision = r.revision("revision");
  return l;
}

// Only the three stored amounts are loaded. What is free is not a column but quantity - reserved -
// checked_out, as touch_position works it out, and status is taken as stored without being checked
// against the amounts.
InventoryPosition read_inventory_position_row(const Row& r) {
  InventoryPosition p;
  p.id = r.text("id");
  p.item_id = r.text("item_id");
  p.location_id = r.text("location_id");
  p.custodian_id = r.text("custodian_id");
  p.quantity = r.real("quantity");
  p.reserved = r.real("reserved");
  p.checked_out = r.real("checked_out");
  p.status = r.text("status");
  p.updated_at = r.text("updated_at");
  p.revision = r.revision("revision");
  return p;
}

// Fills the header only and leaves `lines` untouched, because they live in log_transfer_lines and
// are added by read_transfer. Passing a transfer read through this function alone to
// write_transfer would delete its stored lines.
Transfer read_transfer_row(const Row& r) {
  Transfer t;
  t.id = r.text("id");
  t.operation_id = r.text("operation_id");
  t.source_location_id = r.text("source_location_id");
  t.destination_location_id = r.text("destination_location_id");
  t.carrier_asset_id = r.text("carrier_asset_id");
  t.carrier_label = r.text("carrier_label");
  // The whole crew list sits in one column, in the text form that write_transfer produces with
  // text_list_json.
  t.crew_ids = r.text_list("crew_ids");
  t.escort_unit_id = r.text("escort_unit_id");
  t.status = r.text("status");
  t.notes = r.text("notes");
  t.eta = r.text("eta");
  t.created_by = r.text("created_by");
  t.created_at = r.text("created_at");
  t.updated_at = r.text("updated_at");
  t.revision = r.revision("revision");
  return t;
}

// Holds what is needed, not how far it has got. Progress is computed on demand by
// requirement_readiness from requests, reservations and positions.
LogisticsRequirement read_logistics_requirement_row(const Row& r) {
  LogisticsRequirement q;
  q.id = r.text("id");
  q.operation_id = r.text("operation_id");
  q.item_id = r.text("item_id");
  q.category = r.text("category");
  q.label = r.text("label");
  q.quantity = r.real("quantity");
  q.priority = r.text("priority");
  q.staging_location_id = r.text("staging_location_id");
  q.notes = r.text("notes");
  q.created_at = r.text("created_at");
  q.updated_at = r.text("updated_at");
  q.revision = r.revision("revision");
  return q;
}

// request_id may be empty for a reservation made without a request. The roll-up then does nothing,
// and requirement_readiness skips the row.
Reservation read_reservation_row(const Row& r) {
  Reservation v;
  v.id = r.text("id");
  v.request_id = r.text("request_id");
  v.position_id = r.text("position_id");
  v.item_id = r.text("item_id");
  v.quantity = r.real("quantity");
  v.destination_location_id = r.text("destination_location_id");
  v.assignee_id = r.text("assignee_id");
  v.operation_id = r.text("operation_id");
  v.status = r.text("status");
  v.expires_at = r.text("expires_at");
  v.created_at = r.text("created_at");
  v.updated_at = r.text("updated_at");
  v.revision = r.revision("revision");
  return v;
}

// low_stock is read as a real number like the other amounts, so fractional thresholds survive the
// round trip through write_item.
LogisticsItem read_logistics_item_row(const Row& r) {
  LogisticsItem i;
  i.id = r.text("id");
  i.definition_id = r.text("definition_id");
  i.name = r.text("name");
  i.category = r.text("category");
  i.tracking = r.text("tracking");
  i.unit_label = r.text("unit_label");
  i.owner_kind = r.text("owner_kind");
  i.owner_id = r.text("owner_id");
  i.availability = r.text("availability");
  i.low_stock = r.real("low_stock");
  i.notes = r.text("notes");
  i.archived = r.flag("archived");
  i.catalog_entity_id = r.text("catalog_entity_id");
  i.created_at = r.text("created_at");
  i.updated_at = r.text("updated_at");
  i.revision = r.revision("revision");
  return i;
}

}  // namespace operations
