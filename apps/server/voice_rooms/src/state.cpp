/*
 * Keeps the in-memory record of which channel credentials, and of which generation, went to which
 * account and session. record_credential enters the account first and then the session, and takes
 * the first entry back if the second throws, so the two maps stay in step. orphaned_channels
 * compares those maps. Nothing here locks; VoiceRooms calls in while holding its ledger lock.
 */
#include <algorithm>
#include <set>

#include "voice_rooms/state.hpp"

namespace voice_rooms {

// A channel without an entry counts as generation 0.
std::uint64_t State::generation_of(std::string_view channel) const {
  const auto it = generations.find(channel);
  return it == generations.end() ? 0 : it->second;
}

void State::record_session_channel(std::string_view session, std::string_view account, std::string_view channel,
                                   std::uint64_t generation) {
  // Everything that may throw happens before the first change, or is undone.
  std::string owner(account);
  auto it = session_issued.find(session);
  if (it == session_issued.end()) {
    SessionIssued fresh{std::move(owner), {}};
    fresh.channels.emplace(std::string(channel), generation);
    session_issued.emplace(std::string(session), std::move(fresh));
    return;
  }
  auto& channels = it->second.channels;
  if (auto ch = channels.find(channel); ch != channels.end()) {
    ch->second = generation;
  } else {
    channels.emplace(std::string(channel), generation);
  }
  // The owner changes last, and by a move, so a throw from the emplace above leaves the session's
  // entry as it was.
  it->second.account = std::move(owner);
}

void State::record_credential(std::string_view account, std::string_view channel, std::string_view session,
                              std::uint64_t generation) {
  auto acc = issued.find(account);
  const bool new_account = acc == issued.end();
  std::optional<std::uint64_t> previous;  // the entry the account had for the channel
  if (new_account) {
    ChannelGenerations channels;
    channels.emplace(std::string(channel), generation);
    acc = issued.emplace(std::string(account), std::move(channels)).first;
  } else if (auto ch = acc->second.find(channel); ch != acc->second.end()) {
    previous = ch->second;
    ch->second = generation;
  } else {
    acc->second.emplace(std::string(channel), generation);
  }
  // Without a session the credential stands under the account alone, and orphaned_channels lists
  // the channel unless some session of that account holds it.
  if (session.empty()) return;
  try {
    record_session_channel(session, account, channel, generation);
  } catch (...) {
    // Exactly the change made above is undone: an account whose entry for c1 just went from 2 to 3
    // gets the 2 back.
    if (new_account) {
      issued.erase(acc);
    } else if (previous) {
      acc->second.find(channel)->second = *previous;
    } else {
      acc->second.erase(acc->second.find(channel));
    }
    throw;
  }
}

std::vector<std::string> State::orphaned_channels(std::string_view account) const {
  std::vector<std::string> out;
  const auto acc = issued.find(account);
  if (acc == issued.end()) return out;
  // The views point into session_issued, which does not change during this call.
  std::set<std::string_view> held;
  for (const auto& [session, entry] : session_issued) {
    if (entry.account != account) continue;
    for (const auto& [channel, generation] : entry.channels) held.insert(channel);
  }
  for (const auto& [channel, generation] : acc->second)
    if (!held.contains(channel)) out.push_back(channel);
  std::sort(out.begin(), out.end());
  return out;
}

bool State::is_pending(std::string_view room) const {
  return std::any_of(pending.begin(), pending.end(), [&](const PendingRevocation& p) { return p.room == room; });
}

}  // namespace voice_rooms
