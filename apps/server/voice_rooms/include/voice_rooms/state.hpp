#pragma once
// The records of the voice room ledger: what is kept per channel, per account
// and per sign-in session, and the queue of media rooms awaiting teardown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace voice_rooms {

// Hash of texts that also looks up by std::string_view without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Text key → V, a hash table (entries come out in no particular order).
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Channel id → generation.
using ChannelGenerations = TextMap<std::uint64_t>;

struct SessionIssued {
  std::string account;
  ChannelGenerations channels;

  friend bool operator==(const SessionIssued&, const SessionIssued&) = default;
};

struct PendingRevocation {
  std::string room;
  std::string channel_id;
  std::string since;  // as the caller gave it; never interpreted
  std::uint64_t attempts = 0;
  std::optional<std::string> last_error;

  friend bool operator==(const PendingRevocation&, const PendingRevocation&) = default;
};

struct State {
  // Written to the file.
  ChannelGenerations generations;            // absent means generation 0
  TextMap<ChannelGenerations> issued;        // account → channel → generation
  TextMap<SessionIssued> session_issued;     // session → owner and channels
  std::vector<PendingRevocation> pending;    // in the order queued
  TextMap<std::string> confirmed;            // channel → confirmed room

  // Memory only.
  TextMap<std::string> provisional;  // channel → room being created
  bool ahead_of_disk = false;        // the last write failed
  std::uint64_t failures_since_report = 0;
  std::optional<std::chrono::steady_clock::time_point> last_failure_report;

  // generations[channel], 0 when absent.
  std::uint64_t generation_of(std::string_view channel) const;

  // session_issued[session] (created when absent) now belongs to `account`
  // and holds `channel` at `generation`. All or nothing.
  void record_session_channel(std::string_view session, std::string_view account, std::string_view channel,
                              std::uint64_t generation);

  // Records a credential at `generation` for the account and, unless the
  // session id is empty, for the session. All or nothing.
  void record_credential(std::string_view account, std::string_view channel, std::string_view session,
                         std::uint64_t generation);

  // The channels of issued[account] that no recorded session of the account
  // holds, sorted; empty when the account has none.
  std::vector<std::string> orphaned_channels(std::string_view account) const;

  // Whether some pending entry has this room.
  bool is_pending(std::string_view room) const;
};

// One entry of the table of authority checks that could not be completed.
struct UnverifiedAuthority {
  std::string source;
  std::uint64_t count = 0;
  std::string since;

  friend bool operator==(const UnverifiedAuthority&, const UnverifiedAuthority&) = default;
};

// The result of moving a channel to its next room generation.
struct ChannelMigration {
  std::string old_room;
  std::string new_room;  // short form
  bool written = false;  // the ledger write after the migration succeeded

  friend bool operator==(const ChannelMigration&, const ChannelMigration&) = default;
};

}  // namespace voice_rooms
