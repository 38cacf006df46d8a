// Event assets: hangar entries and definitions committed to an operation,
// their crew stations and the participations seated in them.

#include <algorithm>

#include "common/id.hpp"
#include "store_impl.hpp"
#include "operations/rows.hpp"

namespace operations {

using detail::Ops;

namespace {

CheckResult check_crew(const std::vector<CrewStation>& crew) {
  for (const auto& c : crew)
    if (auto r = check_required_text(c.station, "station"); !r) return r;
  return {};
}

// The crew as its table keeps it: a station named twice holds the later
// account and stands where that later entry was inserted.
std::vector<CrewStation> stored_crew(const std::vector<CrewStation>& crew) {
  std::vector<CrewStation> out;
  for (const auto& c : crew) {
    std::erase_if(out, [&](const CrewStation& kept) { return kept.station == c.station; });
    out.push_back(c);
  }
  return out;
}

std::string label_of(std::string_view definition_name, std::string_view nickname) {
  if (nickname.empty()) return std::string(definition_name);
  return std::string(definition_name) + " \xC2\xB7 " + std::string(nickname);
}

// Stamps and writes a participation whose seat changed; its change.
std::expected<OpsOp, OpsError> rewrite_participation(sql::Connection& db, Participation& p, std::string_view now) {
  p.updated_at = std::string(now);
  p.revision += 1;
  if (auto w = write_participation(db, p); !w) return std::unexpected(w.error());
  return ops_op::UpsertParticipation{p};
}

// Empties the seat of a participation (the label stays as it was).
std::expected<OpsOp, OpsError> unseat(sql::Connection& db, Participation& p, std::string_view now) {
  p.current_asset_id.clear();
  p.crew_station.clear();
  return rewrite_participation(db, p, now);
}

// The changes of the participations of a crew replaced by `crew`: seatings
// in list order, then the previous members who left.
std::expected<std::vector<OpsOp>, OpsError> reseat(sql::Connection& db, const EventAsset& asset,
                                                   const std::vector<CrewStation>& previous, std::string_view now) {
  std::vector<OpsOp> ops;
  for (const auto& seat : asset.crew) {
    if (seat.account_id.empty()) continue;
    auto p = read_participation(db, asset.operation_id, seat.account_id);
    if (!p) return std::unexpected(p.error());
    if (!*p || ((*p)->current_asset_id == asset.id && (*p)->crew_station == seat.station)) continue;
    (*p)->current_asset_id = asset.id;
    (*p)->current_asset_label = asset.label;
    (*p)->crew_station = seat.station;
    auto op = rewrite_participation(db, **p, now);
    if (!op) return std::unexpected(op.error());
    ops.push_back(std::move(*op));
  }
  for (const auto& left : previous) {
    if (left.account_id.empty()) continue;
    if (std::ranges::any_of(asset.crew, [&](const CrewStation& c) { return c.account_id == left.account_id; }))
      continue;
    auto p = read_participation(db, asset.operation_id, left.account_id);
    if (!p) return std::unexpected(p.error());
    if (!*p || (*p)->current_asset_id != asset.id) continue;
    auto op = unseat(db, **p, now);
    if (!op) return std::unexpected(op.error());
    ops.push_back(std::move(*op));
  }
  return ops;
}

}  // namespace

std::expected<Written<EventAsset>, OpsError> OpsStore::commit_event_asset(const EventAssetCommitParams& in,
                                                                          std::string_view actor,
                                                                          std::string_view now) {
  if (auto c = check_max_chars(in.loadout, 4000, "loadout"); !c) return std::unexpected(c.error());
  if (auto c = check_crew(in.crew); !c) return std::unexpected(c.error());
  EventAsset e;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto op = require_operation(db, in.operation_id);
    if (!op) return std::unexpected(op.error());
    if (detail::word_in(op->status, {"completed", "archived", "cancelled", "aborted"}))
      return std::unexpected(OpsError::lifecycle("operation is closed"));
    if (auto c = check_unit_of_operation(db, in.unit_id, op->id); !c) return std::unexpected(c.error());
    std::string definition_id;
    std::string label;
    if (!in.owned_asset_id.empty()) {
      auto entry = read_owned_asset(db, in.owned_asset_id);
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) return std::unexpected(invalid("no such hangar asset"));
      const OwnedAsset& a = **entry;
      if (a.owner_id != actor && !detail::word_in(a.availability, {"always", "for_operations"}))
        return std::unexpected(OpsError::conflict("the owner has not made this asset available for operations"));
      auto live = count_active_commitments(db, op->id, a.id);
      if (!live) return std::unexpected(live.error());
      if (*live > 0) return std::unexpected(OpsError::conflict("asset is already committed to this operation"));
      definition_id = a.definition_id;
      label = label_of(a.definition_name, a.nickname);
    } else {
      auto def = read_asset_definition(db, in.definition_id);
      if (!def) return std::unexpected(def.error());
      if (!*def) return std::unexpected(invalid("no such asset definition"));
      definition_id = (*def)->id;
      label = (*def)->name;
    }
    e = EventAsset{common::new_id("easset"), op->id,      in.owned_asset_id,  std::move(definition_id),
                   std::move(label),         in.unit_id,  "committed",        in.loadout,
                   stored_crew(in.crew),     std::string(actor), std::string(now), std::string(now),
                   1};
    if (auto w = write_event_asset(db, e); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertEventAsset{e}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<EventAsset>{std::move(e), std::move(*events)};
}

std::expected<Written<EventAsset>, OpsError> OpsStore::update_event_asset(const EventAssetUpdateParams& in,
                                                                          std::string_view actor,
                                                                          std::string_view now) {
  if (in.status)
    if (auto c = check_one_of(*in.status, kEventAssetStatuses, "status"); !c) return std::unexpected(c.error());
  if (in.loadout)
    if (auto c = check_max_chars(*in.loadout, 4000, "loadout"); !c) return std::unexpected(c.error());
  if (in.crew)
    if (auto c = check_crew(*in.crew); !c) return std::unexpected(c.error());
  EventAsset e;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto read = detail::required(read_event_asset(db, in.id));
    if (!read) return std::unexpected(read.error());
    e = std::move(*read);
    if (in.unit_id) {
      if (auto c = check_unit_of_operation(db, *in.unit_id, e.operation_id); !c) return std::unexpected(c.error());
      e.unit_id = *in.unit_id;
    }
    if (in.status) e.status = *in.status;
    if (in.loadout) e.loadout = *in.loadout;
    std::vector<OpsOp> ops;
    if (in.crew) {
      const std::vector<CrewStation> previous = std::move(e.crew);
      e.crew = stored_crew(*in.crew);
      auto seats = reseat(db, e, previous, now);
      if (!seats) return std::unexpected(seats.error());
      ops = std::move(*seats);
    }
    e.updated_at = std::string(now);
    e.revision += 1;
    if (auto w = write_event_asset(db, e); !w) return std::unexpected(w.error());
    ops.push_back(ops_op::UpsertEventAsset{e});
    return ops;
  });
  if (!events) return std::unexpected(events.error());
  return Written<EventAsset>{std::move(e), std::move(*events)};
}

std::expected<std::vector<OpsEvent>, OpsError> OpsStore::remove_event_asset(std::string_view id,
                                                                            std::string_view actor,
                                                                            std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    if (auto read = detail::required(read_event_asset(db, id)); !read) return std::unexpected(read.error());
    auto seated = query_participation_rows(db, "SELECT * FROM ops_participations WHERE current_asset_id = ?1",
                                           {std::string(id)});
    if (!seated) return std::unexpected(seated.error());
    std::vector<OpsOp> ops;
    for (auto& p : *seated) {
      auto op = unseat(db, p, now);
      if (!op) return std::unexpected(op.error());
      ops.push_back(std::move(*op));
    }
    for (std::string_view text :
         {"DELETE FROM ops_crew_stations WHERE event_asset_id = ?1", "DELETE FROM ops_event_assets WHERE id = ?1"})
      if (auto r = exec_bound(db, text, {std::string(id)}); !r) return std::unexpected(r.error());
    ops.push_back(ops_op::RemoveEventAsset{std::string(id)});
    return ops;
  });
}

}  // namespace operations
