#pragma once
// Taking voice away: a channel's media room is rotated, never one member
// removed. Every operation here blocks (stores, the ledger file, threads that
// call the media server) and runs on the blocking pool or the maintenance
// thread, never on the asynchronous workers.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace server {
struct AppState;
}

namespace voice_access {

struct VoiceMigration {
  std::string channel_id;
  std::string old_room;
  std::string new_room;
  bool persisted = false;
  bool eviction_requested = false;
};

struct RecheckAll {};
struct RecheckChannels {
  std::vector<std::string> channel_ids;
};
struct RecheckAccounts {
  std::vector<std::string> account_ids;
};
using RecheckScope = std::variant<RecheckAll, RecheckChannels, RecheckAccounts>;

// Standard: failed comms lookups revoke; Strict: every uncertainty revokes;
// Lenient: only definite findings revoke.
enum class RecheckMode { Standard, Strict, Lenient };

struct RecheckReport {
  std::vector<VoiceMigration> outcomes;
  std::vector<std::string> unreadable;
  std::size_t examined = 0;
};

struct SweepReport {
  std::vector<VoiceMigration> outcomes;
  std::size_t failed_lookups = 0;
};

// Whether every migration of the report reached the ledger file.
bool all_persisted(const RecheckReport& report);

// The channel ids of the migrations, in order.
std::vector<std::string> migrated_channel_ids(const std::vector<VoiceMigration>& outcomes);

VoiceMigration request_media_eviction(const server::AppState& state, std::string_view channel_id,
                                      std::string_view now, std::string_view reason);

std::vector<VoiceMigration> end_voice_session(const server::AppState& state, std::string_view account_id,
                                              std::string_view session_id, std::string_view now,
                                              std::string_view reason);

SweepReport sweep_voice_sessions(const server::AppState& state, std::string_view now);

RecheckReport recheck_voice_credentials(const server::AppState& state, const RecheckScope& scope,
                                        std::string_view now, std::string_view reason, RecheckMode mode);

// The credentials of the operation's comms rooms; every credential when its
// rooms cannot be listed.
RecheckReport recheck_operation_voice_access(const server::AppState& state, std::string_view operation_id,
                                             std::string_view now, std::string_view reason);

}  // namespace voice_access

namespace ws {

// For each of the account's listed sessions other than the current one that
// is no longer live (gone, expired, or unreadable), ends its voice session
// with `reason`; sessions still live keep their voice.
void end_voice_of_gone_sessions(const server::AppState& state, std::string_view account_id,
                                std::span<const std::string> session_ids, std::string_view current_session_id,
                                std::string_view reason);

}  // namespace ws
