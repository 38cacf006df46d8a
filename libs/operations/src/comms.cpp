// An operation's comms rooms: the plan by phase, bringing the stored groups
// in line with it, members of a room, kept rooms, the room lookup by channel,
// room templates and the lifecycle log of comms outcomes.

#include <algorithm>
#include <span>

#include <wire/writer.hpp>

#include "common/id.hpp"
#include "common/sqlite_row.hpp"
#include "common/text.hpp"
#include "operations/json.hpp"
#include "operations/rows.hpp"
#include "operations/store.hpp"

namespace operations {

namespace {

using Ops = std::expected<std::vector<OpsOp>, OpsError>;

// Sorting comes first because unique drops only neighbouring repeats: b, a, b becomes a, b. The
// fixed order also lets member lists be compared with == to tell whether anything changed.
void sort_unique(std::vector<std::string>& ids) {
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
}

CheckResult check_group_kind(std::string_view kind) {
  return check_one_of(kind, {"unit", "leaders", "logistics", "fleet", "operations", "custom"}, "kind");
}

// -1: no phase (nothing is planned).
int phase_of(std::string_view status) {
  // The numbers rise with time, so the planner can compare them with <. The function reads both an
  // operation's status and a template's appears_at. "completing" shares 2 with "live", so the live
  // rooms stay in the plan while an operation winds up.
  if (status == "published") return 0;
  if (status == "staging") return 1;
  if (status == "live" || status == "completing") return 2;
  return -1;
}

// These two lists decide whose leaders join the logistics and fleet rooms. A unit kind in neither
// list, such as "command", adds nobody to those rooms.
constexpr std::string_view kLogisticsKinds[] = {"repair", "mining", "medical", "salvage", "logistics", "construction"};
constexpr std::string_view kFleetKinds[] = {"wing", "recon", "patrol", "squadron", "fireteam", "transport"};

bool kind_in(std::string_view kind, std::span<const std::string_view> kinds) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

// The search goes on behind the inserted text, so an operation name that itself contains "{op}" is
// not expanded again and the loop ends. `from` must not be empty, as an empty text is found at
// every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// The kept row has no column for open_to_all, so the caller must pass the full list of people who
// are to keep the room. Where the row would break a uniqueness constraint, OR IGNORE skips it
// without an error and the earlier row stays.
std::expected<void, OpsError> insert_kept_room(sql::Connection& db, const CommsGroup& g,
                                               const std::vector<std::string>& members, std::string_view kept_at) {
  return exec_bound(
      db,
      "INSERT OR IGNORE INTO ops_kept_rooms(channel_id, operation_id, name, channel_kind, member_ids, "
      "kept_at) VALUES(?1,?2,?3,?4,?5,?6)",
      {g.channel_id, g.operation_id, g.name, g.channel_kind, text_list_json(members), std::string(kept_at)});
}

}  // namespace

// The name, members and channel are left out of the key, so a room that is renamed or gains
// members still matches its stored group and keeps its id. The template id keeps rooms of
// different templates apart when the rest is equal.
CommsGroupKey comms_group_key(const CommsGroup& g) { return {g.kind, g.unit_id, g.channel_kind, g.template_id}; }

// Id, times, revision and channel are not set here; derive_comms_groups gives a group its id,
// times and revision. The members may still hold repeats, which the planner removes at its end.
CommsGroup derived_voice_group(std::string_view operation_id, std::string_view name, std::string_view kind,
                               std::string_view unit_id, std::vector<std::string> member_ids, bool open_to_all) {
  CommsGroup g;
  g.operation_id = std::string(operation_id);
  g.name = std::string(name);
  g.kind = std::string(kind);
  g.unit_id = std::string(unit_id);
  g.member_ids = std::move(member_ids);
  g.open_to_all = open_to_all;
  g.channel_kind = "voice";
  g.source = "derived";
  return g;
}

// --- reads -----------------------------------------------------------------------

std::expected<std::vector<CommsGroup>, OpsError> OpsStore::list_comms_groups(std::string_view operation_id) const {
  return with_connection([&](sql::Connection& db) {
    return query_comms_group_rows(db, "SELECT * FROM ops_comms_groups WHERE operation_id = ?1 ORDER BY created_at",
                                  {std::string(operation_id)});
  });
}

// Works out which rooms the operation should have now, without writing anything. The result is
// meant as input for derive_comms_groups, which compares it with the stored groups. An unknown
// operation or a status without a phase gives an empty plan, not an error.
std::expected<std::vector<CommsGroup>, OpsError> OpsStore::plan_comms_groups(std::string_view operation_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  auto read = read_operation(*db, operation_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::vector<CommsGroup>{};
  const Operation& op = **read;
  const Params id{op.id};
  auto units = read_operation_units(*db, op.id);
  if (!units) return std::unexpected(units.error());
  auto parts = query_participation_rows(*db, "SELECT * FROM ops_participations WHERE operation_id = ?1", id);
  if (!parts) return std::unexpected(parts.error());
  // The order by position carries over to the plan, as the template rooms are appended in this
  // order behind the derived ones.
  auto templates = query_room_template_rows(
      *db, "SELECT * FROM ops_room_templates WHERE operation_id = ?1 ORDER BY position, created_at", id);
  if (!templates) return std::unexpected(templates.error());

  const int phase = phase_of(op.status);
  if (phase < 0) return std::vector<CommsGroup>{};

  // A leader who is also a participant of the unit turns up twice in this list; the sort_unique
  // pass at the end of the plan removes the repeat. A unit without a leader adds no empty id.
  auto members_of = [&](const Unit& u) {
    std::vector<std::string> out;
    for (const auto& p : *parts)
      if (p.unit_id == u.id) out.push_back(p.account_id);
    if (!u.leader_id.empty()) out.push_back(u.leader_id);
    return out;
  };
  std::vector<std::string> leaders, logistics, fleet;
  // The commander belongs to all three lists, whatever units exist. Because of this, `leaders` is
  // already not empty in any operation that has a commander.
  for (auto* list : {&leaders, &logistics, &fleet})
    if (!op.commander_id.empty()) list->push_back(op.commander_id);
  for (const auto& u : *units)
    if (!u.leader_id.empty()) leaders.push_back(u.leader_id);
  // In a command unit every participant counts as a leader, not only the one who leads it.
  for (const auto& u : *units)
    if (u.kind == "command")
      for (const auto& p : *parts)
        if (p.unit_id == u.id) leaders.push_back(p.account_id);
  // The flags are kept apart from the lists, since a list can hold just the commander without any
  // such unit, and a unit without a leader still calls for its room.
  bool any_logistics = false, any_fleet = false;
  for (const auto& u : *units) {
    if (kind_in(u.kind, kLogisticsKinds)) {
      any_logistics = true;
      if (!u.leader_id.empty()) logistics.push_back(u.leader_id);
    }
    if (kind_in(u.kind, kFleetKinds)) {
      any_fleet = true;
      if (!u.leader_id.empty()) fleet.push_back(u.leader_id);
    }
  }

  std::vector<CommsGroup> plan;
  // The derived rooms exist only while the operation is live or completing. Before that, the plan
  // consists of template rooms alone.
  if (phase == 2) {
    for (const auto& u : *units)
      plan.push_back(derived_voice_group(op.id, u.name + " Net", "unit", u.id, members_of(u), false));
    // Two units without leaders or commander still get a Leaders room, with an empty member list.
    // A single unit gets one only if there is somebody to put in it.
    if (units->size() > 1 || !leaders.empty())
      plan.push_back(derived_voice_group(op.id, "Leaders", "leaders", "", leaders, false));
    if (any_logistics)
      plan.push_back(derived_voice_group(op.id, "Logistics Command", "logistics", "", logistics, false));
    if (any_fleet) plan.push_back(derived_voice_group(op.id, "Fleet Command", "fleet", "", fleet, false));
    // Needs no member list because the room is open to all.
    plan.push_back(derived_voice_group(op.id, "Operations", "operations", "", {}, true));
  }

  for (const auto& t : *templates) {
    const int appears = phase_of(t.appears_at);
    // A template stays in the plan from its phase onwards: one for "published" (0) still applies
    // in staging (1), while one for "live" (2) is left out there because 1 < 2. An appears_at
    // value without a phase never yields a room.
    if (appears < 0 || phase < appears) continue;
    const std::string base(common::trim_ws(replace_all(t.name, "{op}", op.name)));
    // Adds one room to the plan with everything the membership cases have in common. It captures
    // the current template by reference and is used only within this pass of the loop.
    auto group = [&](std::string name, std::string unit_id, std::vector<std::string> members, bool open) {
      CommsGroup g;
      g.operation_id = op.id;
      g.name = std::move(name);
      g.kind = t.kind;
      g.unit_id = std::move(unit_id);
      g.member_ids = std::move(members);
      g.open_to_all = open;
      g.channel_kind = t.channel_kind;
      g.source = "template";
      // Part of the group key, and also how delete_room_template later finds the rooms that came
      // from this template.
      g.template_id = t.id;
      g.auto_join = t.auto_join;
      plan.push_back(std::move(g));
    };
    // Without a unit id the template makes one room for each unit, otherwise only for the unit
    // named. If that unit is not among the operation's units, no room is made.
    if (t.membership == "unit") {
      for (const auto& u : *units) {
        if (!t.unit_id.empty() && u.id != t.unit_id) continue;
        // The unit's name goes in front to tell the rooms apart: the template "{op} Text" in
        // operation Dawn gives "Alpha Dawn Text" for unit Alpha. Tied to one unit, the template
        // gives plain "Dawn Text".
        if (t.unit_id.empty())
          group(std::string(common::trim_ws(u.name + " " + base)), u.id, members_of(u), false);
        else
          group(base, u.id, members_of(u), false);
      }
    } else if (t.membership == "fleet") {
      group(base, "", fleet, false);
    } else if (t.membership == "logistics") {
      group(base, "", logistics, false);
    } else if (t.membership == "leaders") {
      group(base, "", leaders, false);
    } else if (t.membership == "custom") {
      group(base, "", t.member_ids, false);
    } else {
      // Of the values validate_room_template accepts, only "all" gets here.
      group(base, "", {}, true);
    }
  }
  for (auto& g : plan) sort_unique(g.member_ids);
  return plan;
}

// --- derive and replace ----------------------------------------------------------

std::expected<CommsSyncResult, OpsError> OpsStore::derive_comms_groups(std::string_view operation_id,
                                                                       std::vector<CommsGroup> planned,
                                                                       const std::vector<std::string>& keep_ids,
                                                                       std::string_view actor, std::string_view now) {
  // Checked before the write begins, so one bad group refuses the whole plan and leaves the stored
  // groups as they were.
  for (const auto& g : planned) {
    for (auto check : {check_required_text(g.name, "name"), check_group_kind(g.kind),
                       check_one_of(g.channel_kind, {"voice", "text"}, "channelKind")})
      if (!check) return std::unexpected(check.error());
  }
  CommsSyncResult result;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    // Starts the counts and the list afresh inside the callback, so nothing from an earlier run of
    // it could add up.
    result = CommsSyncResult{};
    auto op = require_operation(db, operation_id);
    if (!op) return std::unexpected(op.error());
    auto stored = query_comms_group_rows(db, "SELECT * FROM ops_comms_groups WHERE operation_id = ?1", {op->id});
    if (!stored) return std::unexpected(stored.error());
    // Marks each stored group that has been dealt with, either kept by request or matched by a
    // planned one. What is still unmarked after the plan has been worked through is deleted.
    std::vector<bool> settled(stored->size(), false);
    for (std::size_t i = 0; i < stored->size(); ++i) {
      // Groups listed in keep_ids are settled before any matching. They are neither changed nor
      // removed, and count as unchanged even when the plan does not mention them.
      if (std::ranges::find(keep_ids, (*stored)[i].id) == keep_ids.end()) continue;
      settled[i] = true;
      result.groups.push_back((*stored)[i]);
      ++result.unchanged;
    }
    std::vector<OpsOp> ops;
    for (auto& g : planned) {
      g.operation_id = op->id;
      // The comparison of members below is by position, so the planned list has to be brought into
      // the stored order first.
      sort_unique(g.member_ids);
      const CommsGroupKey key = comms_group_key(g);
      // An index equal to the size stands for "no match". The search takes the first unsettled
      // group with the same key, so planned groups that share a key use up stored ones in turn:
      // two planned against one stored give one update and one creation.
      std::size_t match = stored->size();
      for (std::size_t i = 0; i < stored->size(); ++i)
        if (!settled[i] && comms_group_key((*stored)[i]) == key) {
          match = i;
          break;
        }
      if (match < stored->size()) {
        settled[match] = true;
        const CommsGroup& old = (*stored)[match];
        // An equal group is neither written nor journalled, so running the same plan twice adds no
        // further upserts for it. The channel is compared too, so a planned group has to carry the
        // channel it is meant to keep; an empty one counts as a change.
        if (old.name == g.name && old.channel_id == g.channel_id && old.member_ids == g.member_ids &&
            old.open_to_all == g.open_to_all && old.auto_join == g.auto_join && old.source == g.source) {
          result.groups.push_back(old);
          ++result.unchanged;
          continue;
        }
        // The id and creation time carry over, so references to the room by id hold across the
        // update, and the revision goes up by one, from 3 to 4 for instance.
        g.id = old.id;
        g.created_at = old.created_at;
        g.revision = old.revision + 1;
        ++result.updated;
      } else {
        g.id = common::new_id("cg");
        g.created_at = std::string(now);
        g.revision = 1;
        ++result.created;
      }
      g.updated_at = std::string(now);
      if (auto w = write_comms_group(db, g); !w) return std::unexpected(w.error());
      // The operation and the result both take copies, as g is used for each of them.
      ops.push_back(ops_op::UpsertCommsGroup{g});
      result.groups.push_back(g);
    }
    for (std::size_t i = 0; i < stored->size(); ++i) {
      // Whatever neither keep_ids nor the plan has claimed goes. An empty plan with no keep_ids
      // therefore deletes every stored group of the operation.
      if (settled[i]) continue;
      if (auto d = exec_bound(db, "DELETE FROM ops_comms_groups WHERE id = ?1", {(*stored)[i].id}); !d)
        return std::unexpected(d.error());
      ops.push_back(ops_op::RemoveCommsGroup{(*stored)[i].id});
      ++result.removed;
    }
    // Sealing comes after the writes and deletes above, so it works on the groups as they now
    // stand, including those just created.
    if (operation_over(op->status)) {
      auto sealed = seal_operation_rooms(db, op->id, now);
      if (!sealed) return std::unexpected(sealed.error());
      for (auto& s : *sealed) {
        // The result already holds these groups as they were before sealing, so they are replaced
        // by id to show the caller the final state. The journal gets the sealed version behind the
        // earlier upsert; the order matters because the later one must win. The counts stay as
        // they were.
        for (auto& g : result.groups)
          if (g.id == s.id) g = s;
        ops.push_back(ops_op::UpsertCommsGroup{std::move(s)});
      }
    }
    return ops;
  });
  if (!events) return std::unexpected(events.error());
  // Set last because the events are known only when the write has succeeded.
  result.events = std::move(*events);
  return result;
}

// Swaps the whole set without matching: every stored group is deleted and every given one written
// anew. Creation times and revisions start over, even for a group that comes back unchanged. Use
// derive_comms_groups where these should carry on.
std::expected<Written<std::vector<CommsGroup>>, OpsError> OpsStore::replace_comms_groups(std::string_view operation_id,
                                                                                         std::vector<CommsGroup> groups,
                                                                                         std::string_view actor,
                                                                                         std::string_view now) {
  for (const auto& g : groups)
    for (auto check : {check_required_text(g.name, "name"), check_group_kind(g.kind)})
      if (!check) return std::unexpected(check.error());
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto op = require_operation(db, operation_id);
    if (!op) return std::unexpected(op.error());
    auto stored = query_comms_group_rows(db, "SELECT * FROM ops_comms_groups WHERE operation_id = ?1", {op->id});
    if (!stored) return std::unexpected(stored.error());
    if (auto d = exec_bound(db, "DELETE FROM ops_comms_groups WHERE operation_id = ?1", {op->id}); !d)
      return std::unexpected(d.error());
    std::vector<OpsOp> ops;
    // The removals go before the upserts, because a given group may reuse a stored id. In the
    // other order, applying the operations in turn would end by removing the group just written.
    for (const auto& s : *stored) ops.push_back(ops_op::RemoveCommsGroup{s.id});
    for (auto& g : groups) {
      // An id the caller supplies is kept; only a missing one is made up.
      if (g.id.empty()) g.id = common::new_id("cg");
      g.operation_id = op->id;
      g.created_at = std::string(now);
      g.updated_at = std::string(now);
      g.revision = 1;
      sort_unique(g.member_ids);
      if (auto w = write_comms_group(db, g); !w) return std::unexpected(w.error());
      ops.push_back(ops_op::UpsertCommsGroup{g});
    }
    return ops;
  });
  if (!events) return std::unexpected(events.error());
  return Written<std::vector<CommsGroup>>{std::move(groups), std::move(*events)};
}

// --- members, kept rooms, lookups --------------------------------------------------

std::expected<Written<CommsGroup>, OpsError> OpsStore::set_comms_members(std::string_view group_id,
                                                                         std::vector<std::string> member_ids,
                                                                         std::optional<bool> open_to_all,
                                                                         std::string_view actor, std::string_view now) {
  // Receives the stored group in the callback, so the result is filled even when nothing had to
  // change.
  CommsGroup group;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto read = read_comms_group(db, group_id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(OpsError::not_found());
    group = std::move(**read);
    // Tested before the comparison below, so a sealed room refuses even a list that equals its
    // present one.
    auto sealed = is_room_sealed(db, group);
    if (!sealed) return std::unexpected(sealed.error());
    if (*sealed)
      return std::unexpected(
          OpsError::lifecycle("this room is sealed: its operation has ended, so its membership is closed"));
    // Stored lists written by this file are sorted and free of repeats, so the new one is brought
    // into the same form before comparing. Sending the same people in another order then changes
    // nothing: no write, no new revision and no event. A missing open_to_all leaves that flag as
    // it is.
    sort_unique(member_ids);
    if (member_ids == group.member_ids && (!open_to_all || *open_to_all == group.open_to_all))
      return std::vector<OpsOp>{};
    group.member_ids = std::move(member_ids);
    if (open_to_all) group.open_to_all = *open_to_all;
    group.updated_at = std::string(now);
    group.revision += 1;
    if (auto w = write_comms_group(db, group); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertCommsGroup{group}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<CommsGroup>{std::move(group), std::move(*events)};
}

// Stores the list as given, apart from order and repeats. Participants of a room open to all are
// not added here, so the caller has to include them, as delete_room_template does for its own
// rooms.
std::expected<void, OpsError> OpsStore::keep_room(const CommsGroup& group, std::vector<std::string> member_ids,
                                                  std::string_view kept_at) const {
  sort_unique(member_ids);
  return with_connection([&](sql::Connection& db) { return insert_kept_room(db, group, member_ids, kept_at); });
}

std::expected<bool, OpsError> OpsStore::is_kept_room(std::string_view channel_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  auto found =
      query_integer_value(*db, "SELECT 1 FROM ops_kept_rooms WHERE channel_id = ?1", {std::string(channel_id)});
  if (!found) return std::unexpected(found.error());
  // The query selects the constant 1, so a value at all means that a row exists; the value itself
  // is of no interest.
  return found->has_value();
}

// Looks among the operations' present groups first and then among the kept rooms, so a group wins
// if the channel is in both. No match in either gives an empty optional, not an error.
std::expected<std::optional<CommsGroup>, OpsError> OpsStore::find_room_by_channel(std::string_view channel_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  const Params id{std::string(channel_id)};
  auto group =
      query_row<CommsGroup>(*db, "SELECT * FROM ops_comms_groups WHERE channel_id = ?1", id, read_comms_group_row);
  // Returns at once in two cases, an error or a group that was found. Only a clean "not there"
  // goes on to the kept rooms.
  if (!group || *group) return group;
  return query_row<CommsGroup>(*db, "SELECT * FROM ops_kept_rooms WHERE channel_id = ?1", id, read_kept_room_row);
}

std::expected<bool, OpsError> OpsStore::comms_teardown_state(std::string_view operation_id) const {
  auto db = open_connection();
  if (!db) return std::unexpected(db.error());
  auto mark =
      query_row<std::string>(*db, "SELECT comms_teardown FROM ops_operations WHERE id = ?1",
                             {std::string(operation_id)}, [](const Row& r) { return r.text("comms_teardown"); });
  if (!mark) return std::unexpected(mark.error());
  // An unknown operation and any other mark both give false; only the exact text "retention" gives
  // true.
  return *mark && **mark == "retention";
}

// Does the sealing that derive_comms_groups does at its end, but without a plan. An operation that
// is missing or not over yields no operations and no error, so the call can be made without
// checking first.
std::expected<std::vector<OpsEvent>, OpsError> OpsStore::purge_ended_operation_rooms(std::string_view operation_id,
                                                                                     std::string_view actor,
                                                                                     std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    auto op = read_operation(db, operation_id);
    if (!op) return std::unexpected(op.error());
    std::vector<OpsOp> ops;
    if (!*op || !operation_over((*op)->status)) return ops;
    auto cleared = seal_operation_rooms(db, (*op)->id, now);
    if (!cleared) return std::unexpected(cleared.error());
    for (auto& g : *cleared) ops.push_back(ops_op::UpsertCommsGroup{std::move(g)});
    return ops;
  });
}

// --- the lifecycle log -----------------------------------------------------------

std::expected<Written<LifecycleEntry>, OpsError> OpsStore::record_lifecycle(std::string_view operation_id,
                                                                            std::string_view actor,
                                                                            std::string_view now, std::string_view kind,
                                                                            std::string_view reason,
                                                                            std::string_view detail) {
  LifecycleEntry entry;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto op = require_operation(db, operation_id);
    if (!op) return std::unexpected(op.error());
    auto written = insert_lifecycle_entry(db, operation_id, now, actor, kind, "", "", reason, detail);
    if (!written) return std::unexpected(written.error());
    // Copied before the entry is moved into the operation on the next line; the other way round
    // the result would be empty.
    entry = *written;
    return std::vector<OpsOp>{ops_op::Lifecycle{std::move(*written)}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<LifecycleEntry>{std::move(entry), std::move(*events)};
}

namespace {

// Shared by lifecycle_history and lifecycle_text, so both give the entries in the same order.
constexpr std::string_view kLifecycleSql = "SELECT * FROM ops_lifecycle WHERE operation_id = ?1 ORDER BY seq";
// What one entry's text is likely to take at most: keys, marks, ids, a time
// and a short reason.
constexpr std::size_t kLifecycleTextRoom = 384;

}  // namespace

std::expected<std::vector<LifecycleEntry>, OpsError> OpsStore::lifecycle_history(std::string_view operation_id) const {
  return with_connection(
      [&](sql::Connection& db) { return query_lifecycle_rows(db, kLifecycleSql, {std::string(operation_id)}); });
}

// Builds the history as JSON text straight from the rows, without first collecting a vector of
// entries as lifecycle_history does. An operation without entries gives "[]".
std::expected<std::vector<std::uint8_t>, OpsError> OpsStore::lifecycle_text(std::string_view operation_id) const {
  return with_connection([&](sql::Connection& db) -> std::expected<std::vector<std::uint8_t>, OpsError> {
    const sql::LongRead long_read(db);
    const Params by_operation{std::string(operation_id)};
    // The count only sizes the buffer, and the loop below writes whatever rows the read returns.
    // Ten rows ask for 10 * 384 + 64 = 3904 bytes, the 64 leaving room for the brackets and little
    // else.
    const std::size_t rows =
        sql::count_hint(db, "SELECT count(*) AS n FROM ops_lifecycle WHERE operation_id = ?1", by_operation);
    wire::PiecedText text(rows * kLifecycleTextRoom + 64);
    std::string& out = text.piece();
    out += '[';
    bool first = true;
    auto read = operations::each_row(db, kLifecycleSql, by_operation, [&](const Row& row) {
      // exchange returns the old value, so the first row finds true and gets no comma, and every
      // later row finds false and puts one in front of itself. No comma is left over at the end.
      if (!std::exchange(first, false)) out += ',';
      write_value_text(read_lifecycle_row(row), out);
      text.wrote();
    });
    if (!read) return std::unexpected(std::move(read.error()));
    out += ']';
    return text.take();
  });
}

// --- room templates --------------------------------------------------------------

CheckResult validate_room_template(const RoomTemplateInput& in) {
  // All checks in the list are run before the loop starts, and the first failure in this order is
  // the one returned. The accepted appears_at values are those that phase_of maps to 0, 1 and 2,
  // so a template that passes has a phase.
  for (auto check :
       {check_required_text(in.name, "name"), check_group_kind(in.kind),
        check_one_of(in.channel_kind, {"voice", "text"}, "channelKind"),
        check_one_of(in.membership, {"unit", "leaders", "logistics", "fleet", "all", "custom"}, "membership"),
        check_one_of(in.appears_at, {"published", "staging", "live"}, "appearsAt"),
        check_one_of(in.retention, {"delete", "keep"}, "retention")})
    if (!check) return check;
  // An empty autoJoin is allowed and stored as it is; only a value that was given has to be one of
  // the three.
  if (!in.auto_join.empty())
    if (auto c = check_one_of(in.auto_join, {"off", "prompt", "connect"}, "autoJoin"); !c) return c;
  if (auto c = check_max_chars(in.notes, 4000, "notes"); !c) return c;
  if (auto c = check_max_chars(in.unit_id, 120, "unitId"); !c) return c;
  // Counts the ids as sent, before apply_template_input removes repeats, so 501 copies of one id
  // are refused.
  if (in.member_ids.size() > 500) return std::unexpected(invalid("too many members"));
  return {};
}

namespace {

// Sets what create and update share. The template's id, operation, creation time and revision are
// not touched, so the operation_id in an update's input has no effect and a template stays with
// its operation.
void apply_template_input(RoomTemplate& t, const RoomTemplateInput& in) {
  t.name = std::string(common::trim_ws(in.name));
  t.kind = in.kind;
  t.channel_kind = in.channel_kind;
  t.membership = in.membership;
  t.unit_id = in.unit_id;
  t.member_ids = in.member_ids;
  sort_unique(t.member_ids);
  t.appears_at = in.appears_at;
  t.retention = in.retention;
  t.auto_join = in.auto_join;
  t.position = in.position;
  t.notes = in.notes;
}

}  // namespace

std::expected<Written<RoomTemplate>, OpsError> OpsStore::create_room_template(const RoomTemplateInput& in,
                                                                              std::string_view actor,
                                                                              std::string_view now) {
  if (auto c = validate_room_template(in); !c) return std::unexpected(c.error());
  RoomTemplate t;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto op = require_operation(db, in.operation_id);
    if (!op) return std::unexpected(op.error());
    // Checked inside the write callback, against the status read on the same connection as the
    // insert.
    if (operation_over(op->status)) return std::unexpected(OpsError::lifecycle("operation is finished"));
    t = RoomTemplate{};
    t.id = common::new_id("rt");
    t.operation_id = op->id;
    apply_template_input(t, in);
    t.created_at = std::string(now);
    t.updated_at = std::string(now);
    t.revision = 1;
    if (auto w = write_room_template(db, t); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertRoomTemplate{t}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<RoomTemplate>{std::move(t), std::move(*events)};
}

std::expected<Written<RoomTemplate>, OpsError> OpsStore::update_room_template(std::string_view id,
                                                                              const RoomTemplateInput& in,
                                                                              std::string_view actor,
                                                                              std::string_view now) {
  if (auto c = validate_room_template(in); !c) return std::unexpected(c.error());
  RoomTemplate t;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    // Taking the stored template first keeps the fields that the input does not cover. Rooms
    // already made from the template are not changed here; the new values reach them when a plan
    // is next made and derived.
    auto read = query_room_template_row(db, id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(OpsError::not_found());
    t = std::move(**read);
    apply_template_input(t, in);
    t.updated_at = std::string(now);
    t.revision += 1;
    if (auto w = write_room_template(db, t); !w) return std::unexpected(w.error());
    return std::vector<OpsOp>{ops_op::UpsertRoomTemplate{t}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<RoomTemplate>{std::move(t), std::move(*events)};
}

// Deletes the template and, if its retention is "keep", moves its rooms with a channel to the kept
// rooms first. The channels moved are returned in kept_channels. With "delete", the groups are
// left to the next derive, whose plan no longer holds them.
std::expected<RoomTemplateRemoval, OpsError> OpsStore::delete_room_template(std::string_view id, std::string_view actor,
                                                                            std::string_view now) {
  RoomTemplateRemoval removal;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    removal.kept_channels.clear();
    auto row =
        query_text_pair(db, "SELECT retention, operation_id FROM ops_room_templates WHERE id = ?1", {std::string(id)});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(OpsError::not_found());
    const auto& [retention, operation_id] = **row;
    std::vector<OpsOp> ops;
    if (retention == "keep") {
      // Groups without a channel have no room to keep and are passed over. They are not deleted
      // here either.
      auto groups = query_comms_group_rows(
          db, "SELECT * FROM ops_comms_groups WHERE template_id = ?1 AND channel_id != ''", {std::string(id)});
      if (!groups) return std::unexpected(groups.error());
      auto participants = participant_account_ids(db, operation_id);
      if (!participants) return std::unexpected(participants.error());
      for (const auto& g : *groups) {
        std::vector<std::string> members = g.member_ids;
        // A kept room has no open flag, so a room open to all takes a fixed list at this moment.
        // With g.member_ids a, b and participants b, c, the kept list becomes a, b, c.
        if (g.open_to_all) members.insert(members.end(), participants->begin(), participants->end());
        sort_unique(members);
        // The kept row is written before the group goes, all in one callback, and an error in
        // either step ends the whole removal.
        if (auto k = insert_kept_room(db, g, members, now); !k) return std::unexpected(k.error());
        if (auto d = exec_bound(db, "DELETE FROM ops_comms_groups WHERE id = ?1", {g.id}); !d)
          return std::unexpected(d.error());
        ops.push_back(ops_op::RemoveCommsGroup{g.id});
        removal.kept_channels.push_back(g.channel_id);
      }
    }
    if (auto d = exec_bound(db, "DELETE FROM ops_room_templates WHERE id = ?1", {std::string(id)}); !d)
      return std::unexpected(d.error());
    // Comes after the group removals, so the journal drops the rooms before the template they came
    // from.
    ops.push_back(ops_op::RemoveRoomTemplate{std::string(id)});
    return ops;
  });
  if (!events) return std::unexpected(events.error());
  removal.events = std::move(*events);
  return removal;
}

std::expected<std::optional<RoomTemplate>, OpsError> OpsStore::get_room_template(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return query_room_template_row(db, id); });
}

std::expected<std::vector<RoomTemplate>, OpsError> OpsStore::list_room_templates(std::string_view operation_id) const {
  return with_connection([&](sql::Connection& db) {
    return query_room_template_rows(
        db, "SELECT * FROM ops_room_templates WHERE operation_id = ?1 ORDER BY position, created_at",
        {std::string(operation_id)});
  });
}

}  // namespace operations
