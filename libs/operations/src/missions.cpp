// The mission board: missions with their teams, status, progress, expiry
// and the history page.

#include <algorithm>

#include "common/id.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "logistics_impl.hpp"
#include "operations/rows.hpp"

namespace operations {

using detail::Ops;

namespace {

// Replaces a whole row on a repeat, joined_at included. It is used where the account is not yet in
// the mission's member list: on creation and when an outsider is made leader.
constexpr std::string_view kMemberUpsertLeader =
    "INSERT OR REPLACE INTO ops_mission_members (mission_id, account_id, role, joined_at) VALUES (?1, ?2, 'leader', ?3)";

// Counts bytes, not characters, so text outside ASCII reaches the limit sooner. An absent value
// passes.
CheckResult check_max_bytes(std::optional<std::string_view> v, std::size_t limit, std::string_view field) {
  if (v && v->size() > limit) return std::unexpected(invalid(std::string(field) + " exceeds " +
                                                             std::to_string(limit) + " bytes"));
  return {};
}

// Turns an absent mission into not_found, so the write bodies can work with a plain Mission
// instead of an optional.
std::expected<Mission, OpsError> require_mission(sql::Connection& db, std::string_view id) {
  auto m = read_mission(db, id);
  if (!m) return std::unexpected(m.error());
  if (!*m) return std::unexpected(OpsError::not_found());
  return std::move(**m);
}

// An empty id passes, since a mission may stand alone. An unknown one is reported as invalid
// input, not as not_found, because it is a field of the request that is wrong and not the mission
// addressed.
std::expected<void, OpsError> check_operation_named(sql::Connection& db, std::string_view operation_id) {
  if (operation_id.empty()) return {};
  auto op = read_operation(db, operation_id);
  if (!op) return std::unexpected(op.error());
  if (!*op) return std::unexpected(invalid("no such operation"));
  return {};
}

OpsError team_full() { return OpsError::conflict("mission team is full"); }

// Stamps and writes the mission row; the change to journal.
Ops rewrite(sql::Connection& db, Mission& m, std::string_view now) {
  // m is stamped in place before the copy for the journal is made, so row, journal entry and the
  // caller's record share one revision. Member rows are written by the callers, before they call
  // this.
  m.updated_at = std::string(now);
  m.revision += 1;
  if (auto w = write_mission(db, m); !w) return std::unexpected(w.error());
  return std::vector<OpsOp>{ops_op::UpsertMission{m}};
}

}  // namespace

// Joins the mission row with its separately stored members, so callers can check the team against
// m.members without another query.
std::expected<std::optional<Mission>, OpsError> read_mission(sql::Connection& db, std::string_view id) {
  return with_child_list(query_mission_row(db, id), db, id, read_mission_members, &Mission::members);
}

// An available mission has to become active before it can be completed or failed, and an active
// one can be put back on the board. Completed, failed, expired and cancelled are final. Staying in
// the same status is also false here, so callers must deal with that case first.
bool mission_transition_allowed(std::string_view from, std::string_view to) {
  using detail::word_in;
  if (from == "available") return word_in(to, {"active", "expired", "cancelled"});
  if (from == "active") return word_in(to, {"completed", "failed", "cancelled", "available"});
  return false;
}

// Shared by create and update: an absent field is not checked, which lets an update send only what
// changes. The first failing field ends the check.
CheckResult check_mission_fields(OptText title, OptText description, OptText risk, OptText image,
                                 std::optional<std::int64_t> team_slots) {
  if (title)
    if (auto c = check_required_text(*title, "title"); !c) return c;
  if (description)
    if (auto c = check_max_chars(*description, 4000, "description"); !c) return c;
  // An empty risk is let through because both create_mission and update_mission store it as
  // unknown.
  if (risk && !risk->empty())
    if (auto c = check_one_of(*risk, {"low", "medium", "high", "extreme", "unknown"}, "risk"); !c) return c;
  // An empty image is allowed and means none. Otherwise only the prefix and the size are checked,
  // not whether the data decodes. The limit is on the whole URL in bytes, so base64 data leaves
  // room for a picture of less than 48 KiB.
  if (image && !image->empty()) {
    if (!image->starts_with("data:image/")) return std::unexpected(invalid("image must be a data:image/* URL"));
    if (auto c = check_max_bytes(image, 65536, "image"); !c) return c;
  }
  // Arrives signed: a negative count is refused like one above the range.
  if (team_slots && (*team_slots < 0 || *team_slots > kMissionTeamMax))
    return std::unexpected(invalid("teamSlots must be 0..500"));
  return {};
}

// Length limits for the short fields: the first four are counted in characters, the channel id and
// the two times in bytes. The format of the times is not checked. Fields are tested in table
// order, so with several too long the error names the first.
CheckResult check_mission_lengths(OptText kind, OptText system, OptText location, OptText reward,
                                  OptText comms_channel_id, OptText starts_at, OptText expires_at) {
  const std::pair<OptText, std::string_view> chars[] = {
      {kind, "kind"}, {system, "system"}, {location, "location"}, {reward, "reward"}};
  for (const auto& [v, field] : chars)
    if (v)
      if (auto c = check_max_chars(*v, 120, field); !c) return c;
  const std::pair<OptText, std::string_view> bytes[] = {
      {comms_channel_id, "commsChannelId"}, {starts_at, "startsAt"}, {expires_at, "expiresAt"}};
  for (const auto& [v, field] : bytes)
    if (auto c = check_max_bytes(v, 64, field); !c) return c;
  return {};
}

// Validates the fields, then writes the mission row and its leader's member row in one body. The
// team therefore starts with one member, who also takes up one of the slots.
std::expected<Written<Mission>, OpsError> OpsStore::create_mission(const MissionCreateParams& in,
                                                                   std::string_view actor, std::string_view now) {
  if (auto c = check_mission_fields(in.title, in.description, in.risk, in.image, in.team_slots); !c)
    return std::unexpected(c.error());
  if (auto c = check_mission_lengths(in.kind, in.system, in.location, in.reward, in.comms_channel_id, in.starts_at,
                                     in.expires_at);
      !c)
    return std::unexpected(c.error());
  Mission m;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    if (auto c = check_operation_named(db, in.operation_id); !c) return std::unexpected(c.error());
    // Whoever creates the mission leads it unless someone else is named.
    const std::string leader = in.leader_id.empty() ? std::string(actor) : in.leader_id;
    // The values are matched to the members of Mission by position. Many neighbours are strings,
    // so two in the wrong order would still compile; a member added or moved in Mission has to be
    // followed here. A new mission starts as available at revision 1.
    m = Mission{common::new_id("msn"),
                in.operation_id,
                std::string(common::trim_ws(in.title)),
                in.kind,
                in.description,
                in.system,
                in.location,
                in.risk.empty() ? std::string("unknown") : in.risk,
                in.reward,
                "available",
                0,
                leader,
                in.team_slots,
                {MissionMember{leader, "leader", std::string(now)}},
                in.starts_at,
                in.expires_at,
                "",
                "",
                in.image,
                in.comms_channel_id,
                std::string(actor),
                std::string(now),
                std::string(now),
                1};
    if (auto w = write_mission(db, m); !w) return std::unexpected(w.error());
    // Stores the leader already listed in m.members, with the same joined_at, so a later read
    // returns the same team as this call.
    if (auto r = exec_bound(db, kMemberUpsertLeader, {m.id, leader, std::string(now)}); !r)
      return std::unexpected(r.error());
    return std::vector<OpsOp>{ops_op::UpsertMission{m}};
  });
  if (!events) return std::unexpected(events.error());
  return Written<Mission>{std::move(m), std::move(*events)};
}

// Applies the fields that are present and leaves the others as stored. There is no status check,
// so closed missions can be edited as well; the status itself changes only through
// set_mission_status.
std::expected<Written<Mission>, OpsError> OpsStore::update_mission(std::string_view id, const MissionUpdateParams& in,
                                                                   std::string_view actor, std::string_view now) {
  // Makes views of the optional strings without copying them. They point into in, which outlives
  // the checks.
  auto opt = [](const std::optional<std::string>& v) -> OptText { return v ? OptText(*v) : std::nullopt; };
  if (auto c = check_mission_fields(opt(in.title), opt(in.description), opt(in.risk), opt(in.image), in.team_slots);
      !c)
    return std::unexpected(c.error());
  if (auto c = check_mission_lengths(opt(in.kind), opt(in.system), opt(in.location), opt(in.reward),
                                     opt(in.comms_channel_id), opt(in.starts_at), opt(in.expires_at));
      !c)
    return std::unexpected(c.error());
  Mission m;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto read = require_mission(db, id);
    if (!read) return std::unexpected(read.error());
    m = std::move(*read);
    // A present but empty id detaches the mission from its operation; check_operation_named lets
    // it pass.
    if (in.operation_id) {
      if (auto c = check_operation_named(db, *in.operation_id); !c) return std::unexpected(c.error());
      m.operation_id = *in.operation_id;
    }
    if (in.title) m.title = std::string(common::trim_ws(*in.title));
    // Pairs a source with its target through pointers, so one loop covers the texts that need no
    // special handling. A present empty string clears the field.
    const std::pair<const std::optional<std::string>*, std::string*> texts[] = {
        {&in.kind, &m.kind},           {&in.description, &m.description},
        {&in.system, &m.system},       {&in.location, &m.location},
        {&in.reward, &m.reward},       {&in.starts_at, &m.starts_at},
        {&in.expires_at, &m.expires_at}, {&in.image, &m.image},
        {&in.comms_channel_id, &m.comms_channel_id}};
    for (const auto& [from, to] : texts)
      if (*from) *to = **from;
    if (in.risk) m.risk = in.risk->empty() ? std::string("unknown") : *in.risk;
    // An empty leader id is ignored, so an update can replace the leader but not remove one.
    if (in.leader_id && !in.leader_id->empty()) {
      // A member who is already on the team becomes leader through leader_id alone; the role
      // stored for them stays as it was.
      const bool member = std::ranges::any_of(m.members, [&](const auto& x) { return x.account_id == *in.leader_id; });
      if (!member) {
        // Only the overall maximum applies here. A new leader may therefore exceed team_slots,
        // which join_mission does enforce.
        if (std::ssize(m.members) >= kMissionTeamMax) return std::unexpected(team_full());
        // The list in memory and the table are changed together, because m is both returned and
        // journaled.
        m.members.push_back(MissionMember{*in.leader_id, "leader", std::string(now)});
        if (auto r = exec_bound(db, kMemberUpsertLeader, {m.id, *in.leader_id, std::string(now)}); !r)
          return std::unexpected(r.error());
      }
      m.leader_id = *in.leader_id;
    }
    // Lowering the slots removes nobody. With 5 members and the slots set to 3, the team stays at
    // 5 and new joins are refused until it has shrunk below 3.
    if (in.team_slots) m.team_slots = *in.team_slots;
    return rewrite(db, m, now);
  });
  if (!events) return std::unexpected(events.error());
  return Written<Mission>{std::move(m), std::move(*events)};
}

std::expected<std::vector<OpsEvent>, OpsError> OpsStore::delete_mission(std::string_view id, std::string_view actor,
                                                                        std::string_view now) {
  return write(actor, now, [&](sql::Connection& db) -> Ops {
    // Looked up first because deleting a row that does not exist is no error in SQL; without this
    // an unknown id would be journaled as removed.
    if (auto read = require_mission(db, id); !read) return std::unexpected(read.error());
    // Members go before the mission, so no step leaves member rows behind that refer to a deleted
    // mission.
    for (std::string_view text :
         {"DELETE FROM ops_mission_members WHERE mission_id = ?1", "DELETE FROM ops_missions WHERE id = ?1"})
      if (auto r = exec_bound(db, text, {std::string(id)}); !r) return std::unexpected(r.error());
    return std::vector<OpsOp>{ops_op::RemoveMission{std::string(id)}};
  });
}

// Adds an account to an open mission, or changes the role of one who is already on it. Both cases
// end in the same upsert and the same rewrite.
std::expected<Written<Mission>, OpsError> OpsStore::join_mission(std::string_view id, std::string_view account_id,
                                                                 std::string_view role, std::string_view actor,
                                                                 std::string_view now) {
  if (auto c = check_max_chars(role, 120, "role"); !c) return std::unexpected(c.error());
  Mission m;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto read = require_mission(db, id);
    if (!read) return std::unexpected(read.error());
    m = std::move(*read);
    if (m.status != "available" && m.status != "active")
      return std::unexpected(OpsError::lifecycle("mission is not open"));
    auto it = std::ranges::find_if(m.members, [&](const auto& x) { return x.account_id == account_id; });
    if (it != m.members.end()) {
      // The same role again changes nothing, so the revision stays and nothing is journaled; the
      // caller still gets the current mission.
      if (it->role == role) return std::vector<OpsOp>{};
      it->role = std::string(role);
    } else {
      // Zero slots means no limit of the mission's own, only the overall maximum. With 4 slots and
      // 4 members a fifth is refused. A change of role does not come through here, so it works on
      // a full team too.
      const auto size = std::ssize(m.members);
      if ((m.team_slots > 0 && size >= m.team_slots) || size >= kMissionTeamMax)
        return std::unexpected(team_full());
      m.members.push_back(MissionMember{std::string(account_id), std::string(role), std::string(now)});
    }
    // On a repeat only the role is updated, so the original joined_at survives, unlike with the
    // leader statement above.
    if (auto r = exec_bound(db,
                             "INSERT INTO ops_mission_members (mission_id, account_id, role, joined_at) VALUES (?1, ?2, "
                             "?3, ?4) ON CONFLICT(mission_id, account_id) DO UPDATE SET role = excluded.role",
                             {m.id, std::string(account_id), std::string(role), std::string(now)});
        !r)
      return std::unexpected(r.error());
    return rewrite(db, m, now);
  });
  if (!events) return std::unexpected(events.error());
  return Written<Mission>{std::move(m), std::move(*events)};
}

// Takes an account off the team, whatever the mission's status. An account that is not a member is
// no error: the mission comes back unchanged and nothing is journaled.
std::expected<Written<Mission>, OpsError> OpsStore::leave_mission(std::string_view id, std::string_view account_id,
                                                                  std::string_view actor, std::string_view now) {
  Mission m;
  auto events = write(actor, now, [&](sql::Connection& db) -> Ops {
    auto read = require_mission(db, id);
    if (!read) return std::unexpected(read.error());
    m = std::move(*read);
    auto it = std::ranges::find_if(m.members, [&](const auto& x) { return x.account_id == account_id; });
    if (it == m.members.end()) return std::vector<OpsOp>{};
    const bool leader = m.leader_id == account_id;
    // A leader may go only as the last member, so a team with people in it is not left without
    // one. Leadership is handed over through update_mission first.
    if (leader && m.members.size() > 1)
      return std::unexpected(OpsError::conflict("transfer leadership before leaving"));
    if (auto r = exec_bound(db, "DELETE FROM ops_mission_members WHERE mission_id = ?1 AND account_id = ?2",
                             {m.id, std::string(account_id)});
        !r)
      return std::unexpected(r.error());
    m.members.erase(it);
    // Reached for a leader only when the team is now empty; the mission then has no leader until
    // an update names one.
    if (leader) m.leader_id.clear();
    return rewrite(db, m, now);
  });
  if (!events) return std::unexpected(events.error());
  return Written<Mission>{std::move(m), std::move(*events)};
}


// The common path for keyed and unkeyed status changes; ctx may be null. The body decides whether
// anything changes and leaves that in changed, which the result function reads afterwards.
std::expected<KeyedStatus<Mission>, OpsError> OpsStore::set_mission_status(const IdempotencyContext* ctx,
                                                                           std::string_view id,
                                                                           std::string_view status,
                                                                           std::string_view actor,
                                                                           std::string_view now) {
  if (auto c = check_one_of(status, kMissionStatuses, "status"); !c) return std::unexpected(c.error());
  Mission m;
  bool changed = false;
  WriteBody body = [&](sql::Connection& db) -> Ops {
    // Reset inside the body so that a run does not inherit the flag from an earlier one.
    changed = false;
    auto read = detail::found_at_revision(read_mission(db, id), ctx);
    if (!read) return std::unexpected(read.error());
    m = std::move(*read);
    // Must come before the transition check, which says no to an equal status and would turn a
    // harmless repeat into an error.
    if (m.status == status) return std::vector<OpsOp>{};
    if (!mission_transition_allowed(m.status, status))
      return std::unexpected(OpsError::lifecycle("cannot go from " + m.status + " to " + std::string(status)));
    // Activation stamps its time and clears the end time. Going back to available leaves both
    // times as they are, and the next activation overwrites the first. The other statuses end the
    // mission and stamp completed_at; progress jumps to 100 only on completion, so a mission that
    // failed at 40 still shows 40.
    if (status == "active") {
      m.activated_at = std::string(now);
      m.completed_at.clear();
    } else if (status != "available") {
      m.completed_at = std::string(now);
      if (status == "completed") m.progress = 100;
    }
    m.status = std::string(status);
    changed = true;
    return rewrite(db, m, now);
  };
  // Captures changed by reference, so it must be called after the body has run. The record alone
  // goes into the reply; the events are left empty here.
  auto result = [&](const Mission& record) {
    return changed ? mission_status_result(Changed<Mission>{record, {}})
                   : mission_status_result(Unchanged<Mission>{record});
  };
  return detail::run_keyed<Mission>(*this, ctx, actor, now, std::move(body), m, result);
}

std::expected<KeyedStatus<Mission>, OpsError> OpsStore::set_mission_progress(const IdempotencyContext* ctx,
                                                                             std::string_view id,
                                                                             std::int64_t progress,
                                                                             std::string_view actor,
                                                                             std::string_view now) {
  // Arrives signed: a negative value is refused like one above 100.
  if (progress < 0 || progress > 100) return std::unexpected(invalid("progress must be 0..100"));
  Mission m;
  WriteBody body = [&](sql::Connection& db) -> Ops {
    auto read = detail::found_at_revision(read_mission(db, id), ctx);
    if (!read) return std::unexpected(read.error());
    m = std::move(*read);
    // Comes before the equality test, so sending the stored value again is accepted on an active
    // mission but refused on any other.
    if (m.status != "active")
      return std::unexpected(OpsError::lifecycle("progress can only change on an active mission"));
    // No change, so no new revision and nothing to journal.
    if (m.progress == progress) return std::vector<OpsOp>{};
    m.progress = progress;
    return rewrite(db, m, now);
  };
  return detail::run_keyed<Mission>(*this, ctx, actor, now, std::move(body), m, mission_json);
}

std::expected<WriteOutcome<StatusOutcome<Mission>>, OpsError> OpsStore::set_mission_status_keyed(
    const IdempotencyContext& ctx, std::string_view id, std::string_view status, std::string_view actor,
    std::string_view now) {
  return detail::status_outcome_result<Mission>(set_mission_status(&ctx, id, status, actor, now),
                                                mission_status_result);
}

std::expected<WriteOutcome<Mission>, OpsError> OpsStore::set_mission_progress_keyed(const IdempotencyContext& ctx,
                                                                                    std::string_view id,
                                                                                    std::int64_t progress,
                                                                                    std::string_view actor,
                                                                                    std::string_view now) {
  return detail::record_outcome_result<Mission>(set_mission_progress(&ctx, id, progress, actor, now), mission_json);
}

// Status change without an idempotency key and without a revision check, as the null context
// shows. With no key there is no earlier reply to replay, so a Replayed result is reported as a
// conflict instead of being passed on.
std::expected<StatusOutcome<Mission>, OpsError> OpsStore::set_mission_status_unkeyed(std::string_view id,
                                                                                     std::string_view status,
                                                                                     std::string_view actor,
                                                                                     std::string_view now) {
  auto r = set_mission_status(nullptr, id, status, actor, now);
  if (!r) return std::unexpected(r.error());
  if (std::holds_alternative<Replayed>(*r))
    return std::unexpected(OpsError::conflict("replayed without an idempotency context"));
  if (auto* c = std::get_if<Changed<Mission>>(&*r)) return StatusOutcome<Mission>(std::move(*c));
  return StatusOutcome<Mission>(std::get<Unchanged<Mission>>(std::move(*r)));
}

// Moves available missions whose time has run out to expired and returns the events of those that
// changed. Meant to be called repeatedly: what fails in one pass is still listed in the next.
std::expected<std::vector<OpsEvent>, OpsError> OpsStore::expire_missions(std::string_view now) {
  const common::i128 tick = common::parse_time_ms(now);
  // The list is read before the writes begin, so a mission may change in between.
  // set_mission_status reads it again, and a mission activated meanwhile is refused because active
  // may not become expired.
  auto listed = with_connection([](sql::Connection& db) {
    return query_mission_rows(db, "SELECT * FROM ops_missions WHERE status = 'available' AND expires_at != ''");
  });
  if (!listed) return std::unexpected(listed.error());
  std::vector<OpsEvent> out;
  for (const auto& m : *listed) {
    const common::i128 at = common::parse_time_ms(m.expires_at);
    // A time that comes out below 1 is not taken as a deadline, so such a mission stays on the
    // board. A deadline equal to now has passed.
    if (at < 1 || at > tick) continue;
    // Each mission gets its own write, so one failure does not undo the others. The actor is empty
    // because no account asked for the change.
    auto r = set_mission_status_unkeyed(m.id, "expired", "", now);
    if (!r) continue;  // deleted, activated or closed meanwhile, or a storage failure: next tick
    if (auto* c = std::get_if<Changed<Mission>>(&*r))
      std::ranges::move(c->events, std::back_inserter(out));
  }
  return out;
}

std::expected<std::optional<Mission>, OpsError> OpsStore::get_mission(std::string_view id) const {
  return with_connection([&](sql::Connection& db) { return read_mission(db, id); });
}

std::expected<std::vector<Operation>, OpsError> OpsStore::operations_of_board(std::string_view board_id) const {
  // An empty id would otherwise match operations stored with an empty board id.
  if (board_id.empty()) return std::vector<Operation>{};
  return with_connection([&](sql::Connection& db) {
    return query_operation_rows(
        db, "SELECT * FROM ops_operations WHERE tactical_board_id = ?1 AND status != 'archived' ORDER BY created_at",
        {std::string(board_id)});
  });
}

// Pages through closed missions, newest change first. The cursor is the updated_at and id of the
// last mission on the previous page, so rows added on top in the meantime do not shift the pages
// as an offset would.
std::expected<MissionPage, OpsError> OpsStore::mission_history(std::string_view before, std::int64_t limit) const {
  const std::int64_t n = std::clamp<std::int64_t>(limit, 1, 200);
  // The cursor's time sorts by the same key as the rows.
  static const std::string kCursorKey = "(SELECT " QV_UPDATED_AT_KEY " FROM (SELECT ?1 AS updated_at))";
  static const std::string kFirst =
      "SELECT * FROM ops_missions WHERE status NOT IN ('available', 'active') ORDER BY " QV_UPDATED_AT_KEY
      " DESC, id DESC LIMIT ?1";
  // Takes rows that sort strictly after the cursor. The id breaks ties: after time T and id m5
  // come the rows at T with an id below m5, then the older ones. Without it, missions sharing T
  // across a page break would be lost or repeated. The order must stay the same as in the first
  // query.
  static const std::string kAfter = "SELECT * FROM ops_missions WHERE status NOT IN ('available', 'active') AND (" QV_UPDATED_AT_KEY
                                    " < " + kCursorKey + " OR (" QV_UPDATED_AT_KEY " = " + kCursorKey +
                                    " AND id < ?2)) ORDER BY " QV_UPDATED_AT_KEY " DESC, id DESC LIMIT ?3";
  return with_connection([&](sql::Connection& db) -> std::expected<MissionPage, OpsError> {
    auto rows = [&] {
      if (before.empty()) return query_mission_rows(db, kFirst, {n});
      // Splits at the first bar. With no bar the whole text is the time and the id is empty; no id
      // sorts below an empty one, so only strictly older rows follow.
      const auto bar = before.find('|');
      const std::string time(before.substr(0, bar));
      const std::string id(bar == std::string_view::npos ? std::string_view() : before.substr(bar + 1));
      return query_mission_rows(db, kAfter, {time, id, n});
    }();
    if (!rows) return std::unexpected(rows.error());
    // The row query does not bring the members, so they are read mission by mission, at most 200
    // times per page.
    for (auto& m : *rows) {
      auto members = read_mission_members(db, m.id);
      if (!members) return std::unexpected(members.error());
      m.members = std::move(*members);
    }
    MissionPage page;
    // A short page proves the end. A full one does not: with exactly 50 missions and a limit of 50
    // the first page still gives a cursor, and the next comes back empty and exhausted.
    if (std::ssize(*rows) < n) {
      page.exhausted = true;
    } else {
      // Has to be built before the rows are moved into the page below. The last row exists because
      // the limit is at least 1 and the page is full.
      page.next_before = rows->back().updated_at + "|" + rows->back().id;
    }
    page.missions = std::move(*rows);
    return page;
  });
}

}  // namespace operations
