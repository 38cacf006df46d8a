#pragma once
// The voice room ledger. Voice access is revoked by moving a channel to its
// next room generation: tokens are only issued for rooms of the current
// generation, a migration drops every credential of the older ones and queues
// the old room for teardown. One ledger per server, shared by handle.
//
// Four locks, each operation takes exactly one and holds it to the end (the
// file write included): the ledger lock (State), the channel-lock table, the
// unverified-authority table and the refusal throttle. Operations change the
// state completely or not at all; an allocation failure propagates as
// std::bad_alloc with the ledger unchanged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "platform/scratch_folder.hpp"
#include "voice_rooms/state.hpp"

namespace voice_rooms {

// How load reads the file and waits between attempts; the defaults are the
// real file system and a real sleep.
struct LoadHooks {
  std::function<std::expected<std::string, common::ReadError>(const std::filesystem::path&)> read;
  std::function<void(std::chrono::seconds)> sleep;
};

inline constexpr int load_attempts = 5;

class VoiceRooms {
 public:
  // Reads "voice-rooms.json" from the data directory; a missing file gives an
  // empty ledger. Errors: "<path> could not be read (5 attempts): <error>"
  // after five failed reads one second apart, "<path> is not a readable voice
  // room ledger: <error>" at once when the content does not parse; what is
  // no file, or a file far bigger than any ledger, at once in the read's words.
  static std::expected<std::shared_ptr<VoiceRooms>, std::string> load(const std::filesystem::path& data_dir);
  static std::expected<std::shared_ptr<VoiceRooms>, std::string> load(const std::filesystem::path& data_dir,
                                                                      const LoadHooks& hooks);

  // An empty ledger whose file lies in a new private (0700) folder under the
  // system's temporary directory, so the real ledger file is never touched.
  // The folder goes, with what was written in it, with the ledger, or when
  // a stop ends the process first (platform::ScratchFolder).
  static std::shared_ptr<VoiceRooms> scratch();

  VoiceRooms(std::filesystem::path file, State state);
  VoiceRooms(const VoiceRooms&) = delete;
  VoiceRooms& operator=(const VoiceRooms&) = delete;

  const std::filesystem::path& file_path() const { return file_; }

  // --- disk state ----------------------------------------------------------
  // Writes again when the last write failed; true when the file holds every change.
  bool persist();
  // The last write failed: memory is ahead of the file.
  bool ahead_of_disk() const;

  // --- credentials -----------------------------------------------------------
  // Records a credential at the channel's current generation (for the session
  // too unless `session` is empty) and returns that generation. Writes.
  std::uint64_t record_issue(std::string_view account, std::string_view channel, std::string_view session);
  // Like record_issue, but only while the channel is still at `expected`.
  bool record_issue_at(std::string_view account, std::string_view channel, std::uint64_t expected,
                       std::string_view session);

  // --- rooms -----------------------------------------------------------------
  // The confirmed room, only when `generation` is the current one and the
  // room's name carries it.
  std::optional<std::string> confirmed_room(std::string_view channel, std::uint64_t generation) const;
  void begin_room(std::string_view channel, std::string_view room);
  void abandon_room(std::string_view channel);
  // Success carries whether the write succeeded; failure carries the current
  // generation (the channel was migrated meanwhile). The provisional room is
  // dropped either way.
  std::expected<bool, std::uint64_t> confirm_room(std::string_view channel, std::string_view room,
                                                  std::uint64_t expected);
  ChannelMigration migrate_channel(std::string_view channel, std::string_view since);
  bool channel_in_use(std::string_view channel) const;
  bool tracks_rooms() const;
  bool is_stale_room(std::string_view room) const;

  // --- queries (sorted copies) ---------------------------------------------------
  std::vector<std::string> channels_issued_to(std::string_view account) const;
  std::vector<std::string> orphaned_channels(std::string_view account) const;
  std::vector<std::string> accounts_with_orphans() const;
  std::vector<std::string> channels_for_ended_session(std::string_view account, std::string_view session) const;
  std::vector<std::pair<std::string, std::string>> issued_pairs() const;    // (account, channel)
  std::vector<std::pair<std::string, std::string>> session_accounts() const;  // (session, account)

  // --- teardown queue --------------------------------------------------------------
  std::vector<PendingRevocation> pending_revocations() const;
  bool queue_teardown(std::string_view room, std::string_view since);
  void record_teardown_attempt(std::string_view room, std::optional<std::string> error);
  bool confirm_teardown(std::string_view room);

  // --- the other three locks ---------------------------------------------------------
  // The channel's provisioning lock, created on first use and never removed.
  std::shared_ptr<std::mutex> channel_lock(std::string_view channel);

  // Count 0 removes the source; an existing entry keeps its first since.
  void set_unverified(std::string_view source, std::uint64_t count, std::string_view since);
  std::vector<UnverifiedAuthority> unverified_sources() const;  // sorted by source

  // True (and remembers now) when no refusal was reported yet or the last
  // report is 60 seconds old or more.
  bool refusal_report_due();
  bool refusal_report_due(std::chrono::steady_clock::time_point now);

  // Channel migrations since start; read without a lock.
  std::uint64_t migrations() const { return migrations_.load(); }

 private:
  struct Unverified {
    std::uint64_t count = 0;
    std::string since;
  };

  bool write_locked();

  const std::filesystem::path file_;
  // The scratch ledger's folder; none for the data folder's ledger.
  std::unique_ptr<platform::ScratchFolder> scratch_;

  mutable std::mutex ledger_lock_;
  State state_;

  std::mutex channel_locks_lock_;
  TextMap<std::shared_ptr<std::mutex>> channel_locks_;

  mutable std::mutex unverified_lock_;
  std::map<std::string, Unverified, std::less<>> unverified_;

  std::mutex refusal_lock_;
  std::optional<std::chrono::steady_clock::time_point> refusal_report_;

  std::atomic<std::uint64_t> migrations_{0};
};

// The start-up lines (without line break) for a ledger that cannot be loaded:
// with voice configured the server prints the first and exits with status 1;
// without voice it prints the second and runs on VoiceRooms::scratch().
std::string load_failure_fatal_line(std::string_view error, const std::filesystem::path& data_dir);
std::string load_failure_warning_line(std::string_view error);

}  // namespace voice_rooms
