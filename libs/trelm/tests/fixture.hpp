/*
 * Builds the operations records and the `TrelmInputs` that the tests feed to the code under test.
 * Each builder takes the fields a test varies as arguments, moves them into a default-constructed
 * or aggregate record and fixes a few others, such as names and update times, so expected values
 * can be written out literally. The records are tied together only by id strings: a unit, order or
 * transfer names its operation by the same text given to `op`. A test puts records in a vector or
 * a snapshot, runs the code under test, and compares what comes back, often through `ids`.
 */
#pragma once
// Small hand-made operations snapshots for the home overview tests: every
// record starts with the fields the overview reads and nothing else.

#include <string>
#include <utility>
#include <vector>

#include "operations/ops_op.hpp"
#include "trelm/build.hpp"

namespace trelm_test {

// The clock of the tests: `inputs` passes it as `generated_at`, and the JSON test expects this
// exact text in its output, so changing it means changing those literals too.
inline constexpr const char* kNow = "2026-03-01T10:00:00Z";
inline constexpr const char* kViewer = "acc_me";

inline operations::Operation op(std::string id, std::string status, std::string scheduled_at = "",
                                std::string commander = "") {
  operations::Operation o;
  // The label is built while `id` still holds its text; after the move on the next line the
  // parameter's content is unspecified. The other builders that derive a label keep the same
  // order.
  o.name = "Op " + id;
  o.id = std::move(id);
  o.status = std::move(status);
  o.scheduled_at = std::move(scheduled_at);
  o.commander_id = std::move(commander);
  o.updated_at = "2026-02-20T08:00:00Z";
  return o;
}

// With one argument this is the viewer's own "yes" to the operation; pass an account to get
// somebody else's answer.
inline operations::Participation part(std::string operation, std::string account = kViewer, std::string rsvp = "yes") {
  operations::Participation p;
  p.operation_id = std::move(operation);
  p.account_id = std::move(account);
  p.rsvp = std::move(rsvp);
  p.updated_at = "2026-02-22T08:00:00Z";
  return p;
}

inline operations::Unit unit(std::string id, std::string operation, std::string leader = "") {
  operations::Unit u;
  u.name = "Unit " + id;
  u.id = std::move(id);
  u.operation_id = std::move(operation);
  u.leader_id = std::move(leader);
  return u;
}

inline operations::Order order(std::string id, std::string operation, std::string priority, std::string issued_at,
                               std::vector<operations::OrderReceipt> receipts, std::string status = "issued") {
  operations::Order o;
  o.text = "Do " + id;
  o.id = std::move(id);
  o.operation_id = std::move(operation);
  o.priority = std::move(priority);
  o.issued_at = std::move(issued_at);
  // Copied from the field, not from the parameter, which has already been moved from. An order
  // therefore counts as last updated at the moment it was issued.
  o.updated_at = o.issued_at;
  o.receipts = std::move(receipts);
  o.status = std::move(status);
  return o;
}

inline operations::OrderReceipt receipt(std::string account, std::string state) {
  // Positional aggregate initialisation: account and state come first, and the last two texts stay
  // empty.
  return operations::OrderReceipt{std::move(account), std::move(state), "", ""};
}

inline operations::CommsGroup comms(std::string id, std::string operation, std::string channel,
                                    std::vector<std::string> members = {}, bool open_to_all = false) {
  operations::CommsGroup g;
  g.name = "Net " + id;
  g.kind = "net";
  g.id = std::move(id);
  g.operation_id = std::move(operation);
  g.channel_id = std::move(channel);
  g.member_ids = std::move(members);
  g.open_to_all = open_to_all;
  return g;
}

// A requirement of 10 of item "fuel" staged at "depot".
inline operations::LogisticsRequirement requirement(std::string id, std::string operation) {
  operations::LogisticsRequirement r;
  r.id = std::move(id);
  r.operation_id = std::move(operation);
  r.item_id = "fuel";
  r.staging_location_id = "depot";
  r.quantity = 10;
  return r;
}

inline operations::InventoryPosition position(std::string id, std::string item, std::string location, double quantity) {
  operations::InventoryPosition p;
  p.id = std::move(id);
  p.item_id = std::move(item);
  p.location_id = std::move(location);
  p.quantity = quantity;
  return p;
}

inline operations::Transfer transfer(std::string id, std::string operation, std::string status,
                                     std::vector<std::string> crew) {
  operations::Transfer t;
  t.carrier_label = "Hull " + id;
  t.id = std::move(id);
  t.operation_id = std::move(operation);
  t.status = std::move(status);
  t.crew_ids = std::move(crew);
  t.updated_at = "2026-02-25T08:00:00Z";
  return t;
}

inline operations::TacticalRequest help(std::string id, std::string operation, std::string status,
                                       std::string handler = "", std::string priority = "") {
  operations::TacticalRequest r;
  r.id = std::move(id);
  r.operation_id = std::move(operation);
  r.status = std::move(status);
  r.handler_id = std::move(handler);
  r.priority = std::move(priority);
  return r;
}

inline operations::LogisticsRequest log_request(std::string id, std::string status, std::string operation = "",
                                                std::string requirement = "") {
  operations::LogisticsRequest r;
  r.id = std::move(id);
  r.status = std::move(status);
  r.operation_id = std::move(operation);
  r.requirement_id = std::move(requirement);
  return r;
}

inline operations::Reservation reservation(std::string id, std::string request, std::string operation,
                                           double quantity) {
  operations::Reservation r;
  r.id = std::move(id);
  r.request_id = std::move(request);
  r.operation_id = std::move(operation);
  r.quantity = quantity;
  r.status = "reserved";
  return r;
}

// Voice starts as configured, so a test of the unconfigured case has to clear the flag on the
// returned object.
inline trelm::TrelmInputs inputs(const operations::OpsSnapshot& snapshot) {
  trelm::TrelmInputs in(snapshot);
  in.generated_at = kNow;
  in.viewer_id = kViewer;
  in.voice_configured = true;
  return in;
}

// Reads `r.id` directly, so it takes a range of records and not one of pointers; tests that get
// pointers back collect the ids in a loop.
template <class Records>
std::vector<std::string> ids(const Records& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

}  // namespace trelm_test
