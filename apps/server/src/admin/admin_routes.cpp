// The admin plane's handlers. Each runs whole on the blocking pool: store
// calls, file work, hub calls (which lock themselves) and the audit append.

#include <algorithm>
#include <charconv>
#include <set>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "admin/audit_log.hpp"
#include "admin/backup.hpp"
#include "admin/data_folder.hpp"
#include "admin/restore.hpp"
#include "migrate/migrate.hpp"
#include "admin/server_identity.hpp"
#include "admin/admin_bodies.hpp"
#include "admin/admin_channels.hpp"
#include "admin/admin_plane.hpp"
#include "auth/permission.hpp"
#include "common/time.hpp"
#include "rpc/seams/position_hooks.hpp"
#include "rpc/session/session_calls.hpp"
#include "rpc/seams/voice_access.hpp"
#include "voice_rooms/voice_rooms.hpp"
#include "common/text.hpp"
#include "wire/http_body.hpp"
#include "wire/writer.hpp"

namespace admin {

namespace {

using nlohmann::json;

// Implements the admin routes for members, roles, invites, registration, identity, voice, backup
// and audit. build_admin_router puts the state and the gate into one const Routes object, which
// the closures share; its methods read or change the services and build JSON replies. Role changes
// follow an order: the store write, then the audit line, then the signal and the rechecks that
// withdraw rights already handed out. A stored role change is not rolled back when the voice
// recheck fails; the reply becomes a 500 that says revocation is incomplete. Channel, template and
// provider routes join the same router through their own functions.
constexpr std::string_view kVersion = "0.3.1";
// The built-in role ids that delete_role refuses by name.
constexpr std::string_view kMemberRole = "role_member";
constexpr std::string_view kOwnerRole = "role_owner";

AdminReply reply_value(unsigned status, const json& value) { return json_reply(status, wire::to_text(value)); }
AdminReply no_content() { return {204, {}, {}}; }

// The error side is a complete reply, so a handler returns it as it is, before it has touched any
// service.
template <class R>
std::expected<R, AdminReply> read_body(const AdminCall& call) {
  auto body = wire::read_json_body<R>(call.content_type, call.body);
  if (!body) return std::unexpected(plain_reply(body.error().status, std::move(body.error().body)));
  return std::move(*body);
}

// The first four characters of an invite code and an ellipsis: audit lines
// never hold a whole code.
std::string short_code(std::string_view code) {
  std::size_t end = 0;
  for (int chars = 0; chars < 4 && end < code.size(); ++chars) {
    // One pass steps over one character: its first byte here, then the UTF-8 continuation bytes,
    // which have the top bits 10. For "é" (C3 A9) end goes from 0 to 1 and then to 2, so the cut
    // never splits a character. "abcdef" becomes "abcd" and the ellipsis.
    ++end;
    while (end < code.size() && (static_cast<unsigned char>(code[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(code.substr(0, end)) + "\xE2\x80\xA6";
}

// The one shape of a role in replies, shared by the list, create and update handlers.
json role_value(const auth::Role& r) {
  return {{"color", r.color},       {"id", r.id},         {"name", r.name},
          {"permissions", r.permissions}, {"position", r.position}, {"protected", r.is_protected}};
}

// Holds the whole code, so it is meant for replies; audit lines take short_code instead. A missing
// expiry or use limit is written as null, not left out.
json invite_value(const auth::Invite& i) {
  return {{"code", i.code},
          {"createdAt", i.created_at},
          {"expiresMs", i.expires_ms ? json(*i.expires_ms) : json(nullptr)},
          {"label", i.label},
          {"maxUses", i.max_uses ? json(*i.max_uses) : json(nullptr)},
          {"revoked", i.revoked},
          {"uses", i.uses}};
}

// Takes the roles by value, so the ids can be moved out without touching the caller's list.
std::vector<std::string> role_ids(std::vector<auth::Role> roles) {
  std::vector<std::string> ids;
  ids.reserve(roles.size());
  for (auto& r : roles) ids.push_back(std::move(r.id));
  return ids;
}

// The "limit" member of the audit query: none when absent, an error text when
// it is not an unsigned decimal integer. Other keys are ignored.
std::expected<std::optional<std::uint64_t>, std::string> audit_limit(std::string_view target) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  // Stays empty when the query has other keys but no "limit", which gives the same result as no
  // query at all.
  std::optional<std::uint64_t> limit;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Cuts off the pair just taken, and empties the view after the last one, which ends the loop.
    // "a=1&limit=20" yields "a=1" first, is skipped, then yields "limit=20".
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = pair.find('=');
    // Without "=", eq is npos and the whole pair is the key, so a bare "limit" gets here with an
    // empty value and is refused below. Keys and values are compared as sent, without
    // percent-decoding.
    if (pair.substr(0, eq) != "limit") continue;
    const std::string_view value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    if (value.empty()) return std::unexpected(std::string("limit: cannot parse integer from empty string"));
    std::uint64_t n = 0;
    // from_chars takes no leading blank or plus sign, and a minus is no digit for an unsigned
    // type, so "+5" and "-5" both fail.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("limit: number too large to fit in target type"));
    // Digits followed by something else parse without an error code: "20x" gives n = 20 with end
    // at the "x", so end has to be compared too.
    if (ec != std::errc{} || end != value.data() + value.size())
      return std::unexpected(std::string("limit: invalid digit found in string"));
    // The loop goes on, so the last of several "limit" members wins: "limit=5&limit=9" gives 9. An
    // invalid one fails the query wherever it stands.
    limit = n;
  }
  return limit;
}

// Shared by all handler calls on the pool, which may overlap. The methods are const and the object
// holds no data of its own that changes; whatever changes lies in the services behind the state
// and the gate. build_admin_router fills it by position, so the order of the two fields matters.
struct Routes {
  server::AppState state;
  std::shared_ptr<server::AuthGate> gate;

  // Called once the change it announces is in place, so that the woken reader sees it.
  void changed() const {
    if (state.hub_changed) state.hub_changed->signal();
  }

  // ---- voice revocation ----

  static json migration_value(const voice_access::VoiceMigration& m) {
    return {{"channelId", m.channel_id},
            {"evictionRequested", m.eviction_requested},
            {"newRoom", m.new_room},
            {"oldRoom", m.old_room},
            {"persisted", m.persisted}};
  }

  // Members who lost a right lose voice access at once. The role change itself
  // stays whatever happens here; a 500 says revocation is incomplete.
  std::expected<voice_access::RecheckReport, AdminReply> recheck_voice_after_role_change(
      const voice_access::RecheckScope& scope, std::string_view reason) const {
    // Declared outside the try so the checks below can read it. Callers run this after the store
    // write and the audit line, so an error from here never means that the role change was undone.
    voice_access::RecheckReport report;
    try {
      report = voice_access::recheck_voice_credentials(state, scope, common::now_rfc3339(), reason,
                                                       voice_access::RecheckMode::Standard);
    } catch (...) {
      return std::unexpected(
          error_response(500, "role changed, but the voice access recheck failed; revocation incomplete"));
    }
    // One migration that did not reach the disk is enough for a 500. The reply then lists all
    // outcomes, the persisted ones too, so the host sees which channels are affected.
    if (std::ranges::any_of(report.outcomes, [](const auto& m) { return !m.persisted; })) {
      json migrations = json::array();
      for (const auto& m : report.outcomes) migrations.push_back(migration_value(m));
      return std::unexpected(reply_value(
          500, {{"error", "role changed, but the voice room migration could not be persisted; revocation incomplete"},
                {"voiceRecheck",
                 {{"examined", report.examined}, {"migrations", std::move(migrations)}, {"unreadable", report.unreadable}}}}));
    }
    return report;
  }

  // ---- overview and voice ----

  AdminReply overview(const AdminCall&) const {
    // The total and the list come from one call, with at most 20 events asked for; total may
    // therefore exceed the number of entries shown.
    const auto [total, recent] = gate->events().recent(20);
    json events = json::array();
    for (const auto& e : recent) events.push_back({{"atMs", e.at_ms}, {"ip", e.ip}, {"kind", e.kind}});
    const auto max_users = gate->max_users();
    return reply_value(200, {{"accountCount", state.auth->account_count()},
                             {"connectedClients", state.hub->connection_count()},
                             {"failedJoins", {{"recent", std::move(events)}, {"total", total}}},
                             {"identity", write_server_identity_value(state.identity->current())},
                             {"maxUsers", max_users ? json(*max_users) : json(nullptr)},
                             {"onlineUserIds", state.hub->online_user_ids()},
                             {"registrationMode", gate::policy_name(gate->registration_policy())},
                             {"version", kVersion},
                             {"voiceConfigured", state.voice != nullptr}});
  }

  AdminReply voice(const AdminCall&) const {
    // Without voice settings the reply has this one key; clients must test "configured" before
    // reading the others.
    if (!state.voice) return reply_value(200, {{"configured", false}});
    // The media server's keys and the TURN secret never leave the server.
    const voice::VoiceSettings& v = *state.voice;
    // TURN counts as configured only with both an address and a secret. Addresses alone are still
    // listed under "turnUrls", while "turnConfigured" is false.
    return reply_value(200, {{"configured", true},
                             {"stunUrls", v.stun_urls},
                             {"turnConfigured", !v.turn_urls.empty() && v.turn_secret.has_value()},
                             {"turnUrls", v.turn_urls},
                             {"url", v.url}});
  }

  // The three reads take the ledger's locks one after the other.
  AdminReply voice_enforcement(const AdminCall&) const {
    const voice_rooms::VoiceRooms& ledger = *state.voice_rooms;
    // Since the locks are not held together, the ledger can change between the reads, and the
    // reply is a close picture rather than one exact instant.
    const auto pending = ledger.pending_revocations();
    const bool unwritten = ledger.ahead_of_disk();
    const auto unverified = ledger.unverified_sources();
    json items = json::array();
    for (const auto& p : pending)
      items.push_back({{"attempts", p.attempts},
                       {"channelId", p.channel_id},
                       {"lastError", p.last_error ? json(*p.last_error) : json(nullptr)},
                       {"room", p.room},
                       {"since", p.since}});
    json sources = json::array();
    for (const auto& u : unverified) sources.push_back({{"count", u.count}, {"since", u.since}, {"source", u.source}});
    // Three answers: null when some source is unverified, for then an empty pending list proves
    // nothing; otherwise true if nothing is pending and nothing waits to be written, else false.
    // Two pending items and no unverified source give false; one unverified source gives null
    // whatever is pending.
    const json complete = !unverified.empty() ? json(nullptr) : json(pending.empty() && !unwritten);
    return reply_value(200, {{"authority", {{"unverifiable", std::move(sources)}, {"verifiable", unverified.empty()}}},
                             {"enforcementComplete", complete},
                             {"pending", std::move(items)},
                             {"pendingTeardowns", pending.size()},
                             {"persisted", !unwritten}});
  }

  // ---- members ----

  AdminReply members(const AdminCall&) const {
    const auto online_ids = state.hub->online_user_ids();
    // A set, so that each member's lookup does not walk the whole online list.
    const std::unordered_set<std::string> online(online_ids.begin(), online_ids.end());
    json list = json::array();
    // The list is a temporary that lives for the length of the loop, so the role ids can be moved
    // out of it.
    for (auto& [a, roles] : state.auth->list_members()) {
      list.push_back({{"createdAt", a.created_at},
                      {"disabled", a.disabled},
                      {"id", a.id},
                      {"online", online.contains(a.id)},
                      {"roleIds", std::move(roles)},
                      {"username", a.username}});
    }
    return reply_value(200, {{"members", std::move(list)}});
  }

  AdminReply kick(const AdminCall& call) const {
    const std::string& id = call.params.at(0);
    // Stays empty both when the store reports a failure and when it throws; the two are answered
    // alike below.
    std::optional<std::int64_t> sessions;
    try {
      // Sessions go before sockets: the other way round, a client could reconnect on a session
      // that is still valid.
      if (auto n = state.auth->revoke_all_sessions(id)) sessions = *n;
    } catch (...) {
    }
    // The sockets close whatever the store did.
    const auto connections = state.hub->disconnect_user(id);
    changed();
    // The failed kick is not audited, but the reply still tells how many sockets were closed.
    // Trying again is possible, as both steps can be repeated.
    if (!sessions)
      return reply_value(500, {{"connections", connections},
                               {"error",
                                "kick incomplete: the sessions could not be revoked (the account store failed); "
                                "their sockets were closed; retry"}});
    state.audit->append("member.kick", {{"accountId", id}, {"connections", connections}, {"sessions", *sessions}});
    return reply_value(200, {{"connections", connections}, {"sessions", *sessions}});
  }

  AdminReply set_disabled(const AdminCall& call) const {
    auto body = read_body<DisabledBody>(call);
    if (!body) return std::move(body.error());
    const std::string& id = call.params.at(0);
    const bool disabled = body->disabled;
    try {
      // The account is changed first, and a failure returns before any socket, call or voice room
      // is touched.
      if (auto r = state.auth->set_disabled(id, disabled); !r) {
        if (r.error() == auth::AuthErrorCode::unknownAccount) return error_response(404, "unknown account");
        return error_response(500, disabled ? "ban not applied: the account store failed and nothing was changed; retry"
                                            : "unban not applied: the account store failed and nothing was changed; retry");
      }
      std::size_t connections = 0;
      std::vector<voice_access::VoiceMigration> migrations;
      // Enabling an account skips this block, so connections stays 0 and migrations empty, while
      // the persist, the audit line and the reply below run for both directions.
      if (disabled) {
        connections = state.hub->disconnect_user(id);
        // One timestamp for the whole ban, so the evictions of all channels carry the same time.
        const std::string now = common::now_rfc3339();
        // Joins the channels whose calls the member just left with those where voice access was
        // issued to them. If the member left A and B and holds access for B and C, the set is A,
        // B, C and each is evicted once.
        std::set<std::string> channels;
        const auto left = state.calls->remove_user_everywhere(id);
        ws::announce_calls_left(state, left);
        for (const auto& call : left) channels.insert(call.channelId);
        for (auto& c : state.voice_rooms->channels_issued_to(id)) channels.insert(std::move(c));
        for (const auto& c : channels)
          migrations.push_back(voice_access::request_media_eviction(state, c, now, "member banned"));
      }
      json persist_failed = json::array();
      json migration_values = json::array();
      for (const auto& m : migrations) {
        // persist_failed picks out the channels whose migration did not reach the disk;
        // migration_values lists them all.
        if (!m.persisted) persist_failed.push_back(m.channel_id);
        migration_values.push_back(migration_value(m));
      }
      // Writes the ledger once more after the evictions; its answer counts for the result together
      // with the single migrations.
      const bool flushed = state.voice_rooms->persist();
      changed();
      // Both conditions are needed: each migration was persisted, and the final write went
      // through.
      const bool complete = persist_failed.empty() && flushed;
      json detail = {{"accountId", id},
                     {"connections", connections},
                     {"disabled", disabled},
                     {"flushed", flushed},
                     {"persistFailed", persist_failed},
                     {"revocationComplete", complete},
                     {"voiceChannelsMigrated", voice_access::migrated_channel_ids(migrations)},
                     {"voiceMigrations", std::move(migration_values)}};
      // Must come before the erase below: the log line needs the account id, while the caller
      // already named it in the path. The two fields added afterwards belong to the reply alone.
      state.audit->append("member.disabled", detail);
      detail.erase("accountId");
      // An eviction has merely been requested by now, so the most this can say is "pending".
      detail["mediaPlaneEviction"] = migrations.empty() ? "none" : "pending";
      detail["pendingTeardowns"] = state.voice_rooms->pending_revocations().size();
      // The 500 here comes with the full detail and after the account change was stored: it
      // reports an incomplete revocation, not a refused request.
      return reply_value(complete ? 200 : 500, detail);
    } catch (...) {
      // Also reached when a step after the account change throws, so this reply leaves open how
      // far the work got.
      return error_response(500, "revocation task failed");
    }
  }

  AdminReply set_member_roles(const AdminCall& call) const {
    auto body = read_body<MemberRolesBody>(call);
    if (!body) return std::move(body.error());
    const std::string& id = call.params.at(0);
    if (auto r = state.auth->set_member_roles(id, body->role_ids); !r) {
      if (r.error() == auth::AuthErrorCode::unknownAccount) return error_response(404, "unknown account");
      // The store kept the old role set: say so, and audit nothing.
      return error_response(500, "member roles not changed: the account store failed; retry");
    }
    // Read back from the store, so the audit line and the reply show the set that is in force
    // rather than the one requested.
    auto ids = role_ids(state.auth->roles_of_account(id));
    state.audit->append("member.roles", {{"accountId", id}, {"roleIds", ids}});
    changed();
    // Limited to this account; the empty list stands where the role handlers pass the managers
    // from before their change.
    catalog_rpc::recheck_position_shares(state, id, {});
    auto recheck = recheck_voice_after_role_change(voice_access::RecheckAccounts{{id}}, "member roles changed");
    // The new roles are stored and audited even when this returns an error.
    if (!recheck) return std::move(recheck.error());
    // ids is moved here, which is possible because the audit line above took a copy.
    return reply_value(200, {{"roleIds", std::move(ids)}, {"voiceChannelsMigrated", voice_access::migrated_channel_ids(recheck->outcomes)}});
  }

  // ---- roles ----

  // The online accounts that hold manageOperations now, in account id order:
  // taken before a role change so those who lose it are told too.
  std::vector<std::string> online_operation_managers() const {
    const auto online = state.hub->online_user_ids();
    const auto holders = state.auth->accounts_with_permission(online, auth::Permission::manageOperations);
    std::vector<std::string> managers;
    // Walks the online list rather than the holders, which keeps the online list's order in the
    // result.
    for (const auto& account : online)
      if (holders.contains(account)) managers.push_back(account);
    return managers;
  }

  AdminReply roles(const AdminCall&) const {
    json list = json::array();
    for (const auto& r : state.auth->list_roles()) list.push_back(role_value(r));
    return reply_value(200, {{"roles", std::move(list)}});
  }

  AdminReply capabilities(const AdminCall&) const {
    json list = json::array();
    // The token is the permission's name, the label its text for people.
    for (const auto p : auth::Permission::all()) list.push_back({{"label", p.label()}, {"token", p.name()}});
    return reply_value(200, {{"capabilities", std::move(list)}});
  }

  AdminReply create_role(const AdminCall& call) const {
    auto body = read_body<RoleBody>(call);
    if (!body) return std::move(body.error());
    // The permissions are moved out of the body, so they must not be read from it afterwards; the
    // audit line and the reply use the returned role.
    auto role = state.auth->create_role(body->name, body->color, body->position, std::move(body->permissions));
    if (!role) return error_response(400, "could not create role (name required)");
    state.audit->append("role.create", {{"id", role->id}, {"name", role->name}});
    return reply_value(200, role_value(*role));
  }

  AdminReply update_role(const AdminCall& call) const {
    auto body = read_body<RoleBody>(call);
    if (!body) return std::move(body.error());
    const std::string& id = call.params.at(0);
    // Must stay ahead of update_role. If the update takes manageOperations from the role, its
    // holders can no longer be found by that right afterwards.
    const auto managers_before = online_operation_managers();
    auto role = state.auth->update_role(id, body->name, body->color, body->position, std::move(body->permissions));
    if (!role) {
      // The service reuses its unknownAccount code for a role id it does not know.
      if (role.error() == auth::AuthErrorCode::unknownAccount) return error_response(404, "unknown role");
      return error_response(400, "could not update role");
    }
    state.audit->append("role.update", {{"id", role->id}, {"name", role->name}});
    // No single account is named, because a role can have many holders; the list taken before the
    // update adds those who may just have lost the right.
    catalog_rpc::recheck_position_shares(state, std::nullopt, managers_before);
    changed();
    // Anyone may hold the edited role, so all accounts are rechecked, unlike in set_member_roles.
    // An incomplete revocation replaces the role in the reply with a 500.
    if (auto recheck = recheck_voice_after_role_change(voice_access::RecheckAll{}, "role definition changed");
        !recheck)
      return std::move(recheck.error());
    return reply_value(200, role_value(*role));
  }

  AdminReply delete_role(const AdminCall& call) const {
    const std::string& id = call.params.at(0);
    // The service answers a protected role and a failed delete alike; the
    // built-in roles are told apart here so a store failure is never a 400.
    const auto all = state.auth->list_roles();
    // Finds the role by its id member; an unknown id gives end(), which is tested before it is
    // dereferenced.
    const auto it = std::ranges::find(all, id, &auth::Role::id);
    // The two fixed ids are tested apart from the list, so they are refused even if the list comes
    // back without them.
    if (id == kOwnerRole || id == kMemberRole || (it != all.end() && it->is_protected))
      return error_response(400, "built-in roles cannot be deleted");
    // Taken while the role still exists, for the same reason as in update_role.
    const auto managers_before = online_operation_managers();
    if (auto r = state.auth->delete_role(id); !r) {
      if (r.error() == auth::AuthErrorCode::unknownAccount) return error_response(404, "unknown role");
      return error_response(500, "role not deleted: the account store failed; retry");
    }
    state.audit->append("role.delete", {{"id", id}});
    catalog_rpc::recheck_position_shares(state, std::nullopt, managers_before);
    changed();
    // A failed recheck turns the reply into a 500 although the role is gone and the deletion
    // audited; repeating the request does not undo that.
    if (auto recheck = recheck_voice_after_role_change(voice_access::RecheckAll{}, "role deleted"); !recheck)
      return std::move(recheck.error());
    return no_content();
  }

  // ---- invites and registration ----

  AdminReply invites(const AdminCall&) const {
    json list = json::array();
    for (const auto& i : state.auth->list_invites()) list.push_back(invite_value(i));
    return reply_value(200, {{"invites", std::move(list)}});
  }

  AdminReply create_invite(const AdminCall& call) const {
    auto body = read_body<InviteBody>(call);
    if (!body) return std::move(body.error());
    auto invite = state.auth->create_invite(body->label, body->expires_ms, body->max_uses);
    if (!invite) return error_response(500, "could not create invite");
    // Built once, so the audit line can reuse the number or null already chosen for the expiry and
    // the use limit.
    auto value = invite_value(*invite);
    state.audit->append("invite.create", {{"code", short_code(invite->code)},
                                          {"expiresMs", value["expiresMs"]},
                                          {"label", invite->label},
                                          {"maxUses", value["maxUses"]}});
    // The reply carries the whole code, which the host has to hand out; the log line above has the
    // shortened one.
    return reply_value(200, value);
  }

  AdminReply revoke_invite(const AdminCall& call) const {
    const std::string& code = call.params.at(0);
    // Success is settled here; the steps below just find the reason for a failure.
    if (state.auth->revoke_invite(code)) {
      state.audit->append("invite.revoke", {{"code", short_code(code)}});
      return no_content();
    }
    // The service answers "no row" and "store failed" alike: an invite that
    // is listed, or a store that cannot be read, means the revocation failed.
    const auto listed = state.auth->list_invites();
    const bool exists = std::ranges::find(listed, code, &auth::Invite::code) != listed.end();
    // What the lookup finds does not matter, only that it succeeds. A failure means the store
    // cannot be read, and then the code's absence from the list proves nothing. The 404 thus needs
    // both a readable store and an unlisted code.
    if (exists || !state.auth->account_by_id("")) return error_response(500, "invite not revoked: the account store failed; retry");
    return error_response(404, "unknown invite");
  }

  AdminReply registration(const AdminCall&) const {
    return reply_value(200, {{"mode", gate::policy_name(gate->registration_policy())}});
  }

  AdminReply set_registration(const AdminCall& call) const {
    auto body = read_body<RegistrationBody>(call);
    if (!body) return std::move(body.error());
    gate::RegistrationPolicy policy;
    if (body->mode == "open") {
      policy = gate::Open{};
    } else if (body->mode == "closed") {
      policy = gate::Closed{};
    } else if (body->mode == "invite") {
      // A missing code and one of blanks alone both end up empty and are refused; " abc " is kept
      // as "abc". trim_ws gives a view, so the policy makes its own string before the body goes
      // away.
      const auto code = body->code ? common::trim_ws(*body->code) : std::string_view{};
      if (code.empty()) return error_response(400, "invite mode needs a non-empty code");
      policy = gate::Invite{std::string(code)};
    } else {
      return error_response(400, "mode must be open, closed, or invite");
    }
    // Reached with a valid mode only, so a bad request leaves the current policy in place.
    gate->set_registration_policy(std::move(policy));
    // Logs the mode but not the invite code.
    state.audit->append("registration.set", {{"mode", body->mode}});
    return reply_value(200, {{"mode", body->mode}});
  }

  // ---- identity, backup, audit ----

  AdminReply identity(const AdminCall&) const {
    return json_reply(200, write_server_identity_json(state.identity->current()));
  }

  AdminReply set_identity(const AdminCall& call) const {
    auto body = read_body<ServerIdentity>(call);
    if (!body) return std::move(body.error());
    // The body is moved into the call, so the audit line and the reply use the identity it
    // returns.
    auto stored = state.identity->replace(std::move(*body));
    if (!stored) return error_response(500, stored.error());
    state.audit->append("identity.set", {{"accent", stored->accent}, {"icon", stored->icon}, {"name", stored->name}});
    changed();
    return json_reply(200, write_server_identity_json(*stored));
  }

  AdminReply backup(const AdminCall&) const {
    // What this server keeps must be in the backup: its identity key, each
    // store it makes at its start, and each store it has made since.
    std::vector<std::string_view> kept{admin::server_files[0]};
    // Adds to the list holding the identity key. A store that is not made at the start counts only
    // if migrate::ran confirms it at its path, so one never created is not demanded of the backup.
    // The list holds views, so the names must stay alive until online_backup returns.
    for (const admin::StoreKind& store : admin::store_kinds())
      if (store.made_at_start || migrate::ran(state.data_dir / store.name)) kept.push_back(store.name);
    auto info = online_backup(state.data_dir, admin::system_tree_ops(), kept);
    if (!info) return error_response(500, info.error());
    // The same value goes into the log and the reply, so the two cannot differ.
    const json detail = wire::write_value(*info);
    state.audit->append("backup.online", detail);
    return reply_value(200, detail);
  }

  AdminReply audit(const AdminCall& call) const {
    auto limit = audit_limit(call.target);
    // The prefix joins the reader's text, for example "Failed to deserialize query string: limit:
    // invalid digit found in string". This is plain text, not the JSON error shape of the other
    // refusals here.
    if (!limit) return plain_reply(400, "Failed to deserialize query string: " + limit.error());
    json entries = json::array();
    // audit_read_count turns the optional limit into the number of entries to read, so an absent
    // limit is settled there and not here.
    for (auto& e : state.audit->read_recent(audit_read_count(*limit))) entries.push_back(std::move(e));
    return reply_value(200, {{"entries", std::move(entries)}});
  }
};

}  // namespace

std::shared_ptr<const AdminRouter> build_admin_router(const server::AppState& state,
                                                      std::shared_ptr<server::AuthGate> gate,
                                                      boost::asio::thread_pool& blocking) {
  // The state is copied, so the caller's object may go away; the gate is moved in and must not be
  // used here afterwards.
  auto routes = std::make_shared<const Routes>(Routes{state, std::move(gate)});
  auto router = std::make_shared<AdminRouter>(blocking);
  const auto add = [&](const char* method, const char* path, AdminReply (Routes::*fn)(const AdminCall&) const) {
    // Each closure holds a share of routes, which keeps the object alive as long as the router has
    // one of them.
    router->add(method, path, [routes, fn](const AdminCall& call) { return ((*routes).*fn)(call); });
  };
  // A handler that reads params.at(0) needs a pattern with a ":" segment, or at() throws. Patterns
  // differ in length or in a fixed segment unless they serve the same path, so their order does
  // not decide a match.
  add("GET", "/admin/overview", &Routes::overview);
  add("GET", "/admin/members", &Routes::members);
  add("POST", "/admin/members/:id/kick", &Routes::kick);
  add("POST", "/admin/members/:id/disabled", &Routes::set_disabled);
  add("PUT", "/admin/members/:id/roles", &Routes::set_member_roles);
  add("GET", "/admin/invites", &Routes::invites);
  add("POST", "/admin/invites", &Routes::create_invite);
  add("DELETE", "/admin/invites/:code", &Routes::revoke_invite);
  add("GET", "/admin/registration", &Routes::registration);
  add("PUT", "/admin/registration", &Routes::set_registration);
  add("GET", "/admin/identity", &Routes::identity);
  add("PUT", "/admin/identity", &Routes::set_identity);
  add("GET", "/admin/voice/enforcement", &Routes::voice_enforcement);
  add("POST", "/admin/backup", &Routes::backup);
  add("GET", "/admin/voice", &Routes::voice);
  add("GET", "/admin/audit", &Routes::audit);
  add("GET", "/admin/roles", &Routes::roles);
  add("POST", "/admin/roles", &Routes::create_role);
  add("PUT", "/admin/roles/:id", &Routes::update_role);
  add("DELETE", "/admin/roles/:id", &Routes::delete_role);
  add("GET", "/admin/capabilities", &Routes::capabilities);
  // The channel and provider functions each bind their own copy of the state, apart from the one
  // in routes.
  add_channel_routes(*router, state);
  add_template_routes(*router, state);
  add_provider_routes(*router, state);
  // Returned as a pointer to const: no route can be added through it, so the handler pointers that
  // match gives out stay valid while requests are served.
  return router;
}

}  // namespace admin
