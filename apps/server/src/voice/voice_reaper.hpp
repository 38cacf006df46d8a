#pragma once
// The voice room reaper: makes the media server's rooms agree with the voice
// room ledger. It runs on its own thread, polling the room service; teardowns
// the ledger holds survive restarts and are resumed by the first pass.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace admin {
class AuditLog;
}
namespace voice {
struct VoiceSettings;
}
namespace voice_rooms {
class VoiceRooms;
}

namespace voice_reaper {

inline constexpr std::chrono::milliseconds kNormalPoll{2000};
inline constexpr std::chrono::milliseconds kFastPoll{400};
inline constexpr std::chrono::seconds kFastWindow{20};

struct ReaperState {
  std::chrono::nanoseconds delay = kNormalPoll;
  std::optional<std::chrono::steady_clock::time_point> fast_until;
  std::uint64_t seen_migrations = 0;
  std::uint32_t consecutive_failures = 0;
};

// The monotonic clock behind the fast window.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// One pass: list the media server's rooms, confirm the teardowns that are
// done, delete the rooms that must go, and set the next delay.
void run_reaper(ReaperState& state, voice_rooms::VoiceRooms& ledger, const voice::VoiceSettings& settings,
                admin::AuditLog* audit);
// The same pass with the fast window measured on `clock`.
void run_reaper(ReaperState& state, voice_rooms::VoiceRooms& ledger, const voice::VoiceSettings& settings,
                admin::AuditLog* audit, const MonotonicClock& clock);

// Body of the "voice-reaper" thread: the start line, then a pass after every
// delay, forever.
[[noreturn]] void reaper_thread(std::shared_ptr<voice_rooms::VoiceRooms> ledger,
                                std::shared_ptr<const voice::VoiceSettings> settings,
                                std::shared_ptr<admin::AuditLog> audit);

// Starts the detached "voice-reaper" thread; a thread that cannot start is
// not reported.
void spawn_reaper(std::shared_ptr<voice_rooms::VoiceRooms> ledger,
                  std::shared_ptr<const voice::VoiceSettings> settings, std::shared_ptr<admin::AuditLog> audit);

// Body of a "voice-evict" thread: deletes one old room and audits how it went.
void evict_room_and_audit(const voice::VoiceSettings& settings, const std::string& room, admin::AuditLog* audit);

}  // namespace voice_reaper
