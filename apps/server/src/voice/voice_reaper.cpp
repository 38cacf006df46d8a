/*
 * Each pass compares the media server's list of live rooms with the ledger: a pending room missing
 * from the list is confirmed as torn down, and a listed room the ledger calls stale is queued and
 * deleted. What a pass must remember for the next one sits in the ReaperState: the failure count,
 * the last seen migration count, the end of the fast window and the delay to sleep. The reaper
 * thread owns that state and runs its passes one after another, so it has no lock. Evicting a
 * single room is a separate path that touches neither the ledger nor the state.
 */
#include "voice/voice_reaper.hpp"

#include <iostream>
#include <set>
#include <thread>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "admin/audit_log.hpp"
#include "common/time.hpp"
#include "voice/room_service.hpp"
#include "voice/voice.hpp"
#include "wire/parse.hpp"
#include "voice_rooms/voice_rooms.hpp"

namespace voice_reaper {

using json = nlohmann::json;

namespace {

// Measured on the steady clock, so a change of the system time cannot distort the duration.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

// The audit log is optional: with a null pointer the entry is dropped, so callers need no check of
// their own.
void audit_append(admin::AuditLog* audit, std::string_view action, json detail) {
  if (audit) audit->append(action, std::move(detail));
}

// Linux takes at most 15 characters here and refuses a longer name; the result is not looked at,
// so such a thread would just keep its old name.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// One write per line, so lines of concurrent threads do not interleave.
void log_line(std::string line) {
  line += '\n';
  std::cerr << line;
}

// Every live room of the media server, or none when it could not be listed.
std::optional<std::vector<voice_roomservice::RoomEntry>> list_live_rooms(const voice::VoiceSettings& settings) {
  const auto reply = voice_roomservice::call(settings, "ListRooms", "", "{}", true);
  // No list and an empty list must stay apart: an empty one confirms the pending teardowns, while
  // nullopt makes the pass count a failure.
  if (!reply.ok) return std::nullopt;
  const auto value = wire::parse_json(reply.body);
  if (!value) return std::nullopt;
  std::vector<voice_roomservice::RoomEntry> rooms;
  if (value->is_object()) {
    const auto it = value->find("rooms");
    if (it != value->end() && it->is_array())
      for (const auto& element : *it)
        if (auto entry = voice_roomservice::read_room_entry(element)) rooms.push_back(std::move(*entry));
  }
  return rooms;
}

}  // namespace

void run_reaper(ReaperState& state, voice_rooms::VoiceRooms& ledger, const voice::VoiceSettings& settings,
                admin::AuditLog* audit) {
  run_reaper(state, ledger, settings, audit, [] { return std::chrono::steady_clock::now(); });
}

void run_reaper(ReaperState& state, voice_rooms::VoiceRooms& ledger, const voice::VoiceSettings& settings,
                admin::AuditLog* audit, const MonotonicClock& clock) {
  // A changed migration count opens the fast window: seen at second 100, it allows 400 ms polls
  // until second 120.
  if (const auto seen = ledger.migrations(); seen != state.seen_migrations) {
    state.seen_migrations = seen;
    state.fast_until = clock() + kFastWindow;
  }
  if (!ledger.tracks_rooms()) {
    state.delay = kNormalPoll;
    return;
  }
  ledger.persist();
  // Taken before the rooms are listed, so a room confirmed below was already pending when the
  // listing was made.
  const auto pending = ledger.pending_revocations();
  const std::string now = common::now_rfc3339();

  const auto listing = list_live_rooms(settings);
  if (listing) {
    if (state.consecutive_failures > 0) {
      log_line("[voice-reaper] media plane reachable again after " + std::to_string(state.consecutive_failures) +
               " failed poll(s)");
      audit_append(audit, "voice.reap.recovered", {{"failedPolls", state.consecutive_failures}});
      // Reset after the two reports above, which still need the old count.
      state.consecutive_failures = 0;
    }
    std::set<std::string> live;
    for (const auto& r : *listing) live.insert(r.name);
    for (const auto& p : pending) {
      if (live.contains(p.room)) continue;
      if (ledger.confirm_teardown(p.room)) {
        log_line("[voice-reaper] confirmed torn down: " + p.room);
        audit_append(audit, "voice.reap.confirmed", {{"channelId", p.channel_id}, {"room", p.room}});
      }
    }
    // A room deleted here is confirmed by a later pass whose listing no
    // longer shows it.
    for (const auto& r : *listing) {
      if (!ledger.is_stale_room(r.name)) continue;
      // Queued before the call, so the ledger holds the teardown before an attempt is recorded on
      // it.
      ledger.queue_teardown(r.name, now);
      const auto start = std::chrono::steady_clock::now();
      const bool ok = voice_roomservice::delete_room(settings, r.name);
      ledger.record_teardown_attempt(r.name, ok ? std::nullopt : std::optional<std::string>("DeleteRoom failed"));
      const auto ms = elapsed_ms(start);
      log_line("[voice-reaper] stale room " + r.name + " live (participants=" + std::to_string(r.num_participants) +
               "); DeleteRoom ok=" + (ok ? "true" : "false") + " in " + std::to_string(ms) + "ms");
      audit_append(audit, "voice.reap",
                   {{"deleteMs", ms}, {"ok", ok}, {"participants", r.num_participants}, {"room", r.name}});
    }
  } else {
    const std::uint32_t n = ++state.consecutive_failures;
    const std::string note = "media plane unreachable (poll #" + std::to_string(n) + ")";
    for (const auto& p : pending) ledger.record_teardown_attempt(p.room, note);
    log_line("[voice-reaper] WARN ListRooms failed (" + std::to_string(n) + " consecutive): " +
             std::to_string(pending.size()) +
             " pending teardown(s) NOT confirmed; enforcement INCOMPLETE until the media plane is reachable");
    // The log line comes with every failed poll, the audit entry just at polls 1, 30, 60 and so
    // on, so a long outage does not flood the audit log.
    if (n == 1 || n % 30 == 0)
      audit_append(audit, "voice.reap.failed", {{"consecutiveFailures", n}, {"pending", pending.size()}});
  }

  // Asked anew, since this pass may have confirmed or queued teardowns. Anything pending keeps the
  // 400 ms poll, window or not.
  if (!ledger.pending_revocations().empty())
    state.delay = kFastPoll;
  else if (state.fast_until && clock() < *state.fast_until)
    state.delay = kFastPoll;
  else
    state.delay = kNormalPoll;
}

void reaper_thread(std::shared_ptr<voice_rooms::VoiceRooms> ledger, std::shared_ptr<const voice::VoiceSettings> settings,
                   std::shared_ptr<admin::AuditLog> audit) {
  name_thread("voice-reaper");
  log_line("[voice-reaper] started (livekit_http_base=" + voice::livekit_http_base(*settings) + ", poll=2s)");
  ReaperState state;
  // Starting from the present count keeps migrations made before the thread began from opening a
  // fast window.
  state.seen_migrations = ledger->migrations();
  for (;;) {
    std::this_thread::sleep_for(state.delay);
    // A failing pass must not end the process; the next one tries again.
    try {
      run_reaper(state, *ledger, *settings, audit.get());
    } catch (const std::exception& e) {
      log_line(std::string("[voice-reaper] pass failed: ") + e.what());
      // A throw skips the choice of delay at the end of the pass, which could otherwise leave the
      // 400 ms delay in force.
      state.delay = kNormalPoll;
    } catch (...) {
      log_line("[voice-reaper] pass failed");
      state.delay = kNormalPoll;
    }
  }
}

void spawn_reaper(std::shared_ptr<voice_rooms::VoiceRooms> ledger,
                  std::shared_ptr<const voice::VoiceSettings> settings, std::shared_ptr<admin::AuditLog> audit) {
  try {
    std::thread reaper(reaper_thread, std::move(ledger), std::move(settings), std::move(audit));
    reaper.detach();
  } catch (...) {
  }
}

// Runs as a thread body, where an escaping exception would end the process, so everything is
// caught. A refused delete is audited with ok false; a throw is just logged.
void evict_room_and_audit(const voice::VoiceSettings& settings, const std::string& room, admin::AuditLog* audit) {
  try {
    name_thread("voice-evict");
    const auto start = std::chrono::steady_clock::now();
    const bool ok = voice_roomservice::delete_room(settings, room);
    audit_append(audit, "voice.evict", {{"elapsedMs", elapsed_ms(start)}, {"ok", ok}, {"room", room}});
  } catch (const std::exception& e) {
    log_line("[voice-evict] eviction of " + room + " failed: " + e.what());
  } catch (...) {
    log_line("[voice-evict] eviction of " + room + " failed");
  }
}

}  // namespace voice_reaper
