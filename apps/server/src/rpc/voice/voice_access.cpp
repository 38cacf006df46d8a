/*
 * Withdraws voice access that has already been granted, when a session ends, an account is lost or
 * channel access changes. The entry points differ in how they find affected channels, but all of
 * them end in request_media_eviction, which gives the channel a new room in the ledger, has the
 * old room deleted and tells clients to move. Withdrawal works on a whole channel: one lost
 * account moves its room for everybody, and those still entitled must obtain a new token. Failed
 * lookups are kept apart from negative answers and reported as unverified or unreadable.
 */
#include "rpc/seams/voice_access.hpp"

#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "common/time.hpp"
#include "live/frames.hpp"
#include "messaging/store.hpp"
#include "operations/store.hpp"
#include "rpc/seams/channel_checks.hpp"
#include "rpc/seams/comms_access.hpp"
#include "voice/voice_reaper.hpp"
#include "voice_rooms/voice_rooms.hpp"

namespace voice_access {

using json = nlohmann::json;

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

// One write per line, so lines of concurrent callers do not interleave.
void log_line(std::string line) {
  line += '\n';
  std::cerr << line;
}

// True for an empty list: nothing migrated means nothing failed to be written.
bool all_persisted(const std::vector<VoiceMigration>& outcomes) {
  for (const auto& m : outcomes)
    if (!m.persisted) return false;
  return true;
}

// Starts the thread that deletes the old room at the media server; the
// migration does not wait for it.
bool start_eviction(const server::AppState& state, const std::string& room) {
  if (!state.voice) return false;
  try {
    // The detached thread can outlive the request, so it captures its own copies of the settings
    // handle, room name and audit handle, and no reference to state.
    std::thread evict([settings = state.voice, room, audit = state.audit] {
      voice_reaper::evict_room_and_audit(*settings, room, audit.get());
    });
    evict.detach();
    // True says only that the thread was started, not that the room is gone; the thread audits its
    // own result.
    return true;
  } catch (...) {
    // std::thread throws when the system cannot start another thread. Swallowing that lets the
    // migration finish its audit entry and broadcast with evictionRequested false.
    return false;
  }
}

}  // namespace

std::vector<std::string> migrated_channel_ids(const std::vector<VoiceMigration>& outcomes) {
  std::vector<std::string> ids;
  ids.reserve(outcomes.size());
  for (const auto& m : outcomes) ids.push_back(m.channel_id);
  return ids;
}

// Moves one channel to a new room. The ledger is switched before the old room is deleted and
// before clients hear of it, so that a client reacting to the frame does not find the old room
// still current. A failed ledger write is logged and returned as persisted=false but does not stop
// the eviction.
VoiceMigration request_media_eviction(const server::AppState& state, std::string_view channel_id,
                                      std::string_view now, std::string_view reason) {
  const auto m = state.voice_rooms->migrate_channel(channel_id, now);
  log_line("[voice-migrate] channel=" + std::string(channel_id) + ' ' + m.old_room + " -> " + m.new_room + " (" +
           std::string(reason) + ") persisted=" + flag(m.written));
  // The last member starts as false and is set by the line below, once it is known whether the
  // deletion thread started.
  VoiceMigration out{std::string(channel_id), m.old_room, m.new_room, m.written, false};
  out.eviction_requested = start_eviction(state, m.old_room);
  if (state.audit)
    state.audit->append("voice.migrate", {{"channelId", out.channel_id},
                                          {"evictionRequested", out.eviction_requested},
                                          {"newRoom", out.new_room},
                                          {"oldRoom", out.old_room},
                                          {"persisted", out.persisted},
                                          {"reason", std::string(reason)}});
  if (state.hub) state.hub->broadcast(hub::voice_migrate_frame(out.channel_id));
  if (state.hub_changed) state.hub_changed->signal();
  return out;
}

// Migrates the channels that the ledger attributes to this session. A session without voice
// channels gives an empty result and no audit entry, so callers need not check beforehand.
std::vector<VoiceMigration> end_voice_session(const server::AppState& state, std::string_view account_id,
                                              std::string_view session_id, std::string_view now,
                                              std::string_view reason) {
  std::vector<VoiceMigration> out;
  for (const std::string& channel : state.voice_rooms->channels_for_ended_session(account_id, session_id))
    out.push_back(request_media_eviction(state, channel, now, reason));
  if (!out.empty() && state.audit)
    state.audit->append("voice.session.ended", {{"accountId", std::string(account_id)},
                                                {"migrated", migrated_channel_ids(out)},
                                                {"persisted", all_persisted(out)},
                                                {"reason", std::string(reason)}});
  return out;
}

// Catches sessions that ended without their voice being withdrawn, in two passes: first
// credentials tied to a known session, then orphaned ones for which only the account is known. A
// failed lookup is counted and skipped, leaving that credential in place for a later sweep.
SweepReport sweep_voice_sessions(const server::AppState& state, std::string_view now) {
  SweepReport report;
  for (const auto& [session, account] : state.voice_rooms->session_accounts()) {
    const auto live = state.auth->session_state(account, session);
    // Three outcomes: no value means the lookup failed, false means the session has ended and true
    // means it is live. Only a definite false leads to a withdrawal.
    if (!live) {
      ++report.failed_lookups;
      continue;
    }
    if (*live) continue;
    auto ended = end_voice_session(state, account, session, now, "voice session ended (sweep)");
    report.outcomes.insert(report.outcomes.end(), ended.begin(), ended.end());
  }
  for (const std::string& account : state.voice_rooms->accounts_with_orphans()) {
    const auto sessions = state.auth->list_live_sessions(account);
    if (!sessions) {
      ++report.failed_lookups;
      continue;
    }
    // An orphaned credential cannot be matched to a session, so one live session of the account is
    // enough to spare it. It is withdrawn only when the list was read and is empty.
    if (!sessions->empty()) continue;
    for (const std::string& channel : state.voice_rooms->orphaned_channels(account))
      report.outcomes.push_back(
          request_media_eviction(state, channel, now, "unattributed voice credential, no live session (sweep)"));
  }
  // Reported on each sweep, also with 0, so the ledger receives the present count and not just the
  // bad ones.
  state.voice_rooms->set_unverified("sessions", report.failed_lookups, now);
  return report;
}

namespace {

// An empty id list matches nothing; only the scope that is neither a channel list nor an account
// list matches all pairs.
bool in_scope(const RecheckScope& scope, const std::string& account, const std::string& channel) {
  if (const auto* c = std::get_if<RecheckChannels>(&scope))
    return std::ranges::find(c->channel_ids, channel) != c->channel_ids.end();
  if (const auto* a = std::get_if<RecheckAccounts>(&scope))
    return std::ranges::find(a->account_ids, account) != a->account_ids.end();
  return true;
}

enum class AccountStatus { Fine, Lost, Uncertain };

// Missing and disabled accounts both count as Lost. A failed lookup is Uncertain, which leaves the
// decision to the recheck mode.
AccountStatus account_status(const server::AppState& state, const std::string& account) {
  const auto found = state.auth->account_by_id(account);
  if (!found) return AccountStatus::Uncertain;
  if (!*found || (*found)->disabled) return AccountStatus::Lost;
  return AccountStatus::Fine;
}

}  // namespace

// Judges issued credentials again and migrates channels where one no longer holds. A definite loss
// revokes in all modes; the mode decides only what doubt does. Lenient keeps the channel, Strict
// revokes, and Standard revokes on doubt about a comms channel but keeps an ordinary one.
RecheckReport recheck_voice_credentials(const server::AppState& state, const RecheckScope& scope,
                                        std::string_view now, std::string_view reason, RecheckMode mode) {
  RecheckReport report;
  // Grouping by channel means a channel is migrated at most once per recheck, however many of its
  // accounts have lost access.
  std::map<std::string, std::vector<std::string>> by_channel;
  for (const auto& [account, channel] : state.voice_rooms->issued_pairs())
    if (in_scope(scope, account, channel)) by_channel[channel].push_back(account);

  std::optional<std::set<std::string>> known;  // none: the channel list is unreadable
  if (!by_channel.empty()) {
    auto channels = messaging::list_channels(ws::chat_store_path(state.data_dir));
    if (channels) {
      known.emplace();
      for (const auto& c : *channels)
        if (c.kind == "voice") known->insert(c.id);
    } else {
      const auto& e = channels.error();
      log_line("[voice-access] recheck (" + std::string(reason) + "): channels unreadable (" +
               (e.detail.empty() ? e.message : e.detail) + "); " + std::to_string(by_channel.size()) +
               " channel(s) judged on their comms membership alone");
    }
  }

  std::unordered_map<std::string, AccountStatus> statuses;  // one look-up per account and recheck
  for (const auto& [channel, accounts] : by_channel) {
    report.examined += accounts.size();
    const bool unreadable = !known;
    // A channel counts as gone only if the list was read. With an unreadable list this stays
    // false, otherwise a storage failure would look like the deletion of all channels.
    const bool gone = known && !known->contains(channel);
    bool revoke = false;
    bool uncertain = false;

    // Again three outcomes: an error, a comms room, or no room for this channel. A server without
    // comms takes the last path, so its channels are judged on account status alone.
    auto room = state.comms ? state.comms->find_room_by_channel(channel)
                            : server::CommsLookup<std::optional<server::CommsRoom>>(std::nullopt);
    if (!room) {
      log_line("[voice-access] recheck: comms membership lookup failed for " + channel + ": " + room.error());
      uncertain = true;
      // Membership is unknown here, so accounts are not examined; Lenient revokes only if the
      // channel itself is gone.
      revoke = gone || mode != RecheckMode::Lenient;
    } else if (*room) {
      for (const std::string& account : accounts) {
        const AccountStatus status = account_status(state, account);
        if (status == AccountStatus::Uncertain) {
          uncertain = true;
          continue;
        }
        if (status == AccountStatus::Lost) {
          revoke = true;
          continue;
        }
        // Runs only for accounts known to be fine. Results other than Denied and Unavailable leave
        // both flags as they are.
        switch (may_hold_comms_voice(state, *state.comms, account, **room, true)) {
          case CommsAccess::Denied: revoke = true; break;
          case CommsAccess::Unavailable: uncertain = true; break;
          default: break;
        }
      }
      // With one account fine and one lookup failed, Standard revokes here, because it may not
      // leave a comms net open on doubt. The same doubt about a channel without a comms room is
      // kept by the rule in the branch below.
      revoke = revoke || gone || (uncertain && mode != RecheckMode::Lenient);
    } else {
      bool lost = false;
      for (const std::string& account : accounts) {
        auto it = statuses.find(account);
        if (it == statuses.end()) it = statuses.emplace(account, account_status(state, account)).first;
        if (it->second == AccountStatus::Lost) lost = true;
        if (it->second == AccountStatus::Uncertain) uncertain = true;
      }
      revoke = lost || gone || (uncertain && mode == RecheckMode::Strict);
    }
    // Applies the unreadable channel list after the account checks: Strict treats it as reason
    // enough, the other modes keep the channel and list it as unreadable.
    if (unreadable && !revoke) revoke = mode == RecheckMode::Strict;
    // A channel can appear both here and among the outcomes, for example when doubt itself caused
    // the revocation.
    if (unreadable || uncertain) report.unreadable.push_back(channel);
    if (revoke) report.outcomes.push_back(request_media_eviction(state, channel, now, reason));
  }

  // Only a full recheck may set this count. A scoped one has seen part of the credentials, and its
  // 0 would hide doubts about the rest.
  if (std::holds_alternative<RecheckAll>(scope))
    state.voice_rooms->set_unverified("membership", report.unreadable.size(), now);
  if (!report.outcomes.empty() || !report.unreadable.empty())
    if (state.audit)
      state.audit->append("voice.access.recheck", {{"examined", report.examined},
                                                   {"migrated", migrated_channel_ids(report.outcomes)},
                                                   {"persisted", all_persisted(report.outcomes)},
                                                   {"reason", std::string(reason)},
                                                   {"unreadable", report.unreadable}});
  return report;
}

bool all_persisted(const RecheckReport& report) {
  for (const auto& outcome : report.outcomes)
    if (!outcome.persisted) return false;
  return true;
}

// Narrows the recheck to the channels of one operation's comms groups. If they cannot be listed
// the scope widens to all credentials, since skipping would leave withdrawn access standing. An
// operation without groups gives an empty scope, which examines nothing.
RecheckReport recheck_operation_voice_access(const server::AppState& state, std::string_view operation_id,
                                             std::string_view now, std::string_view reason) {
  auto groups = state.ops->list_comms_groups(operation_id);
  if (!groups) {
    std::cerr << "[voice-access] comms nets of " << operation_id << " could not be listed: " << groups.error().text()
              << "; rechecking every credential\n";
    return recheck_voice_credentials(state, RecheckAll{}, now, reason, RecheckMode::Standard);
  }
  RecheckChannels channels;
  for (const auto& group : *groups) channels.channel_ids.push_back(group.channel_id);
  return recheck_voice_credentials(state, channels, now, reason, RecheckMode::Standard);
}

}  // namespace voice_access

namespace ws {

void end_voice_of_gone_sessions(const server::AppState& state, std::string_view account_id,
                                std::span<const std::string> session_ids, std::string_view current_session_id,
                                std::string_view reason) {
  const std::string now = common::now_rfc3339();
  for (const std::string& session : session_ids) {
    if (session == current_session_id) continue;
    const auto live = state.auth->session_state(account_id, session);
    // Unlike the sweep, a failed lookup does not spare the session here: the caller names these
    // sessions as gone, so only a confirmed live one is skipped.
    if (live && *live) continue;
    voice_access::end_voice_session(state, account_id, session, now, reason);
  }
}

}  // namespace ws
