/*
 * Builds a what-if copy of an operations snapshot and leaves the input as it was. Assignments are
 * applied first, then crew stations, then rsvp answers, so an rsvp entry can also reach a member
 * whom an assignment has just added. Participations are looked up and added through one Roster,
 * which must see each addition to stay in step with the copy.
 */
#include "preflight/scenario.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

namespace preflight {

namespace scenario_detail {

// The position of each member's first participation in the operation, kept
// up to date as the scenario adds participations, so that a long scenario
// does not rescan the list for every entry.
class Roster {
 public:
  Roster(const operations::OpsSnapshot& snapshot, std::string_view operation_id) {
    for (std::size_t i = 0; i < snapshot.participations.size(); ++i) {
      const auto& p = snapshot.participations[i];
      if (p.operation_id == operation_id) positions_.try_emplace(p.account_id, i);
    }
  }
  // The map holds positions, not pointers, because push_back may move the participations. The
  // pointer returned here is therefore good only until the next add, and the snapshot must be the
  // one the roster was built from.
  operations::Participation* find(operations::OpsSnapshot& snapshot, const std::string& account_id) const {
    const auto it = positions_.find(account_id);
    return it == positions_.end() ? nullptr : &snapshot.participations[it->second];
  }
  void add(operations::OpsSnapshot& snapshot, operations::Participation p) {
    // The size before the push is the position the new entry will get: with 4 participations it is
    // 4. The id is also read here before p is moved from.
    positions_.try_emplace(p.account_id, snapshot.participations.size());
    snapshot.participations.push_back(std::move(p));
  }

 private:
  std::unordered_map<std::string, std::size_t> positions_;
};

// A member the scenario places in the operation: answered yes, active, and
// with no resources reported.
operations::Participation assumed_participation(std::string_view operation_id, const ScenarioAssignment& a,
                                                std::string_view now) {
  operations::Participation p;
  p.operation_id = std::string(operation_id);
  p.account_id = a.account_id;
  p.unit_id = a.unit_id;
  p.role = a.role;
  p.rsvp = "yes";
  p.operational_state = "active";
  p.state_source = "derived";
  p.joined_at = std::string(now);
  p.updated_at = std::string(now);
  p.fuel_pct = -1;
  p.ammo_pct = -1;
  p.hull_pct = -1;
  p.revision = 0;
  return p;
}

}  // namespace scenario_detail

operations::OpsSnapshot apply_scenario(const operations::OpsSnapshot& snapshot, std::string_view operation_id,
                                       const PreflightScenario& scenario, std::string_view now) {
  operations::OpsSnapshot out = snapshot;
  scenario_detail::Roster roster(out, operation_id);

  for (const auto& a : scenario.assign) {
    // A member already in the operation keeps the rsvp and state on record; only unit and role
    // change. If a member is assigned twice, the later entry wins.
    if (auto* p = roster.find(out, a.account_id)) {
      p->unit_id = a.unit_id;
      p->role = a.role;
    } else if (!a.account_id.empty()) {
      roster.add(out, scenario_detail::assumed_participation(operation_id, a, now));
    }
  }

  // The keys view the id strings inside out.event_assets. That vector must not grow or shrink
  // while the map is in use; the loop below changes only the crew lists within it.
  std::unordered_map<std::string_view, std::size_t> assets;  // the operation's, first of each id
  for (std::size_t i = 0; i < out.event_assets.size(); ++i) {
    if (out.event_assets[i].operation_id == operation_id) assets.try_emplace(out.event_assets[i].id, i);
  }
  for (const auto& s : scenario.stations) {
    const auto found = assets.find(s.event_asset_id);
    // A station entry for an asset outside this operation is dropped.
    if (found == assets.end()) continue;
    auto* asset = &out.event_assets[found->second];
    // Station names are compared exactly here. The first seat of that name gets the new occupant,
    // and a name not found becomes a new seat.
    const auto seat = std::find_if(asset->crew.begin(), asset->crew.end(),
                                   [&](const operations::CrewStation& c) { return c.station == s.station; });
    if (seat != asset->crew.end()) {
      seat->account_id = s.account_id;
    } else {
      asset->crew.push_back(operations::CrewStation{s.station, s.account_id});
    }
  }

  for (const auto& r : scenario.rsvp) {
    // This can replace the "yes" given to an assumed participation. An answer for someone with no
    // participation in the operation is ignored.
    if (auto* p = roster.find(out, r.account_id)) p->rsvp = r.rsvp;
  }
  return out;
}

}  // namespace preflight
