/*
 * Builds lookup tables over one set of inputs and counts an operation's requirements that lack
 * cover. The constructor sorts the snapshot's records into per-operation groups and id maps made
 * of pointers, so those records must stay in place and unchanged while the index is in use.
 * Coverage work waits until it is asked for: the positions table is filled once, and a computed
 * count is kept by operation. The free function at the end gets the count from the plain snapshot
 * without these tables.
 */
#include <algorithm>
#include <utility>

#include "operations/logistics.hpp"
#include "trelm/build.hpp"

namespace trelm {

namespace index_detail {

// group() returns a reference, so an operation without records needs an object that outlives the
// call.
const OperationGroup kNoGroup{};

// Meant for maps whose values are pointers: nullptr stands for a missing key and has to convert to
// the mapped type.
template <class Map>
auto find_or_null(const Map& map, std::string_view key) -> typename Map::mapped_type {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

// requirement_readiness is called with vectors of records, while the groups hold pointers; the
// copies keep the order of the group.
template <class Record>
std::vector<Record> copies(const std::vector<const Record*>& records) {
  std::vector<Record> out;
  out.reserve(records.size());
  for (const Record* r : records) out.push_back(*r);
  return out;
}

using PositionKey = std::pair<std::string_view, std::string_view>;  // item, location

}  // namespace index_detail

// Stock positions by item and location: a requirement's coverage only
// counts the positions of its item at its staging location.
struct TrelmIndex::Logistics {
  // The keys view texts of the snapshot's records, so those must not go away before this table
  // does. The vectors hold copies.
  std::map<index_detail::PositionKey, std::vector<operations::InventoryPosition>> positions;
};

TrelmIndex::TrelmIndex(const TrelmInputs& inputs) : inputs_(inputs) {
  const operations::OpsSnapshot& s = inputs.snapshot;
  const std::string_view viewer = inputs.viewer_id;
  // try_emplace keeps the first record when an id occurs twice. The viewer's participation below
  // uses insert_or_assign, so there the last one in the snapshot wins.
  for (const auto& op : s.operations) operations_.try_emplace(op.id, &op);
  for (const auto& p : s.participations) {
    groups_[p.operation_id].participations.push_back(&p);
    if (p.account_id == viewer) my_parts_.insert_or_assign(std::string_view(p.operation_id), &p);
  }
  for (const auto& u : s.units) {
    groups_[u.operation_id].units.push_back(&u);
    units_.try_emplace(u.id, &u);
  }
  led_ops_ = operations_led_by(s.units, viewer);
  my_calls_ = calls_with_member(inputs.calls, viewer);
  for (const auto& o : s.orders) groups_[o.operation_id].orders.push_back(&o);
  for (const auto& r : s.requests) groups_[r.operation_id].requests.push_back(&r);
  for (const auto& g : s.comms_groups) {
    groups_[g.operation_id].comms_groups.push_back(&g);
    // Without this test the groups that have no channel would share the empty key. Of two groups
    // on one channel, the first in snapshot order stays.
    if (!g.channel_id.empty()) comms_by_channel_.try_emplace(g.channel_id, &g);
  }
  for (const auto& a : s.event_assets) groups_[a.operation_id].event_assets.push_back(&a);
  for (const auto& r : s.requirements) groups_[r.operation_id].requirements.push_back(&r);
  for (const auto& r : s.log_requests) groups_[r.operation_id].log_requests.push_back(&r);
  for (const auto& r : s.reservations) groups_[r.operation_id].reservations.push_back(&r);
}

const OperationGroup& TrelmIndex::group(std::string_view operation_id) const {
  const auto it = groups_.find(operation_id);
  return it == groups_.end() ? index_detail::kNoGroup : it->second;
}

const operations::Participation* TrelmIndex::my_part(std::string_view operation_id) const {
  return index_detail::find_or_null(my_parts_, operation_id);
}

const operations::Operation* TrelmIndex::operation(std::string_view id) const {
  return index_detail::find_or_null(operations_, id);
}

const operations::Unit* TrelmIndex::unit(std::string_view id) const { return index_detail::find_or_null(units_, id); }

const operations::CommsGroup* TrelmIndex::comms_on_channel(std::string_view channel_id) const {
  return index_detail::find_or_null(comms_by_channel_, channel_id);
}

bool TrelmIndex::involved(const operations::Operation& op) const {
  return my_part(op.id) != nullptr || op.commander_id == inputs_.viewer_id || led_ops_.contains(op.id);
}

const TrelmIndex::Logistics& TrelmIndex::logistics() const {
  // The first call fills the table although the method is const; later calls return the same
  // object.
  if (!logistics_) {
    auto made = std::make_shared<Logistics>();
    for (const auto& p : inputs_.snapshot.positions) made->positions[{p.item_id, p.location_id}].push_back(p);
    logistics_ = std::move(made);
  }
  return *logistics_;
}

std::uint64_t TrelmIndex::missing_requirement_count(std::string_view operation_id) const {
  const auto group_it = groups_.find(operation_id);
  if (group_it == groups_.end() || group_it->second.requirements.empty()) return 0;
  // A group without requirements has already returned 0 above and leaves no entry here.
  if (const auto kept = missing_.find(operation_id); kept != missing_.end()) return kept->second;

  const OperationGroup& g = group_it->second;
  const auto requests = index_detail::copies(g.log_requests);
  const auto reservations = index_detail::copies(g.reservations);
  const std::vector<operations::InventoryPosition> none;
  std::uint64_t missing = 0;
  for (const operations::LogisticsRequirement* r : g.requirements) {
    const auto& positions = logistics().positions;
    const auto at = positions.find({r->item_id, r->staging_location_id});
    const auto coverage =
        operations::requirement_readiness(*r, requests, reservations, at == positions.end() ? none : at->second);
    if (coverage.state == "missing") ++missing;
  }
  // The key comes from the group and not from the argument, whose text may belong to a temporary
  // of the caller.
  missing_.emplace(group_it->first, missing);
  return missing;
}

std::uint64_t missing_requirement_count(const operations::OpsSnapshot& snapshot, std::string_view operation_id) {
  const auto requests = logistics_requests_of(snapshot.log_requests, operation_id);
  const auto reservations = reservations_of(snapshot.reservations, operation_id);
  std::uint64_t missing = 0;
  // The positions are passed whole here, where the index passes a narrowed list; both ways must
  // give the same count.
  for (const auto& r : snapshot.requirements)
    if (r.operation_id == operation_id &&
        operations::requirement_readiness(r, requests, reservations, snapshot.positions).state == "missing")
      ++missing;
  return missing;
}

}  // namespace trelm
