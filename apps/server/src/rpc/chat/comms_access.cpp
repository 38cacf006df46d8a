#include "rpc/seams/comms_access.hpp"

#include <iostream>

#include "app_state.hpp"
#include "auth/permission.hpp"
#include "rpc/seams/comms_directory.hpp"
#include "rpc/seams/voice_access.hpp"

namespace voice_access {

namespace {

CommsAccess from_permission(const server::AppState& state, std::string_view account_id, CommsAccess otherwise) {
  auto holds = state.auth->try_has_permission(account_id, auth::Permission::manageOperations);
  if (!holds) return CommsAccess::Unavailable;
  return *holds ? CommsAccess::Allowed : otherwise;
}

}  // namespace

CommsAccess may_hold_comms_voice(const server::AppState& state, const server::CommsDirectory& comms,
                                 std::string_view account_id, const server::CommsRoom& room, bool for_voice) {
  auto sealed = comms.room_sealed(room);
  if (!sealed) {
    std::cerr << "[voice-access] seal of " << room.channel_id << " could not be read: " << sealed.error()
              << " (refusing, fail closed)\n";
    return CommsAccess::Unavailable;
  }
  if (*sealed) {
    if (for_voice) return CommsAccess::Denied;
    return from_permission(state, account_id, CommsAccess::Denied);
  }
  for (const std::string& member : room.member_ids)
    if (member == account_id) return CommsAccess::Allowed;

  CommsAccess fallback = CommsAccess::Denied;
  auto commander = comms.operation_commander(room.operation_id);
  if (!commander) {
    fallback = CommsAccess::Unavailable;
  } else if (*commander) {
    if (**commander == account_id) return CommsAccess::Allowed;
    if (room.open_to_all) {
      auto takes_part = comms.has_participation(room.operation_id, account_id);
      if (!takes_part) fallback = CommsAccess::Unavailable;
      else if (*takes_part) return CommsAccess::Allowed;
    }
  }
  return from_permission(state, account_id, fallback);
}

CommsAccess authorize_voice_channel(const server::AppState& state, std::string_view account_id,
                                    std::string_view channel_id, bool for_voice) {
  if (!state.comms) return CommsAccess::NotGoverned;
  auto room = state.comms->find_room_by_channel(channel_id);
  if (!room) {
    std::cerr << "[voice-access] comms membership lookup failed for " << channel_id << ": " << room.error()
              << " (refusing, fail closed)\n";
    return CommsAccess::Unavailable;
  }
  if (!*room) return CommsAccess::NotGoverned;
  return may_hold_comms_voice(state, *state.comms, account_id, **room, for_voice);
}

std::optional<std::set<std::string>> comms_event_audience(const server::AppState& state,
                                                          std::string_view channel_id) {
  if (!state.comms) return std::nullopt;
  const server::CommsDirectory& comms = *state.comms;
  auto room = comms.find_room_by_channel(channel_id);
  if (!room) {
    std::cerr << "[voice-access] comms membership lookup failed for " << channel_id << ": " << room.error()
              << " (event delivered to nobody, fail closed)\n";
    return std::set<std::string>{};
  }
  if (!*room) return std::nullopt;
  const server::CommsRoom& r = **room;
  const std::vector<std::string> online = state.hub->online_user_ids();

  auto managers_among = [&](const std::vector<std::string>& users, std::set<std::string>& into) {
    for (const std::string& u : users)
      if (auto holds = state.auth->try_has_permission(u, auth::Permission::manageOperations); holds && *holds)
        into.insert(u);
  };

  std::set<std::string> audience;
  auto sealed = comms.room_sealed(r);
  if (!sealed) {
    std::cerr << "[voice-access] seal of " << r.channel_id << " could not be read: " << sealed.error()
              << " (event delivered to nobody, fail closed)\n";
    return audience;
  }
  if (*sealed) {
    managers_among(online, audience);
    return audience;
  }
  std::optional<std::string> commander;
  if (auto c = comms.operation_commander(r.operation_id); c) commander = *c;
  std::set<std::string> participants;
  if (commander && r.open_to_all)
    if (auto p = comms.participants(r.operation_id); p) participants.insert(p->begin(), p->end());
  const std::set<std::string> members(r.member_ids.begin(), r.member_ids.end());

  std::vector<std::string> candidates;
  for (const std::string& u : online) {
    if (members.contains(u) || (commander && *commander == u) || participants.contains(u))
      audience.insert(u);
    else
      candidates.push_back(u);
  }
  managers_among(candidates, audience);
  return audience;
}

}  // namespace voice_access
