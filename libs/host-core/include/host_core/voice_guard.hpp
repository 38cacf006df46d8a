#pragma once
// The fail-closed watchdog over revocation enforcement: while the server
// cannot confirm that its revocations are enforced, the host's own voice
// servers are stopped and kept off ("latched"), with bounded reconcile
// attempts on a fresh media server, until the server reports enforcement
// complete. A plain value: the caller supplies the clock and serialises calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "host_core/voice.hpp"

namespace host_voice {
class VoiceServices;
}

namespace voice_guard {

// A plain unsigned decimal (one optional leading "+"); unset, empty, other
// characters, overflow and 0 give the default.
std::uint64_t env_millis_or(const char* name, std::uint64_t fallback);

// "8s", "1.5s", "750ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace voice_guard

namespace host_voice {

using GuardInstant = std::chrono::steady_clock::time_point;

enum class GuardState : std::uint8_t { idle, latched, reconciling };
enum class EnforcementObservation : std::uint8_t { complete, incomplete, unreachable };

struct DecideNone {};
struct DecideStop {
  std::string message;
};
struct DecideReconcile {};
struct DecideAbandon {
  std::string message;
};
struct DecideRecovered {};
struct DecideRestart {};
using GuardDecision = std::variant<DecideNone, DecideStop, DecideReconcile, DecideAbandon, DecideRecovered, DecideRestart>;

struct GuardNothing {
  friend bool operator==(const GuardNothing&, const GuardNothing&) = default;
};
struct GuardStop {
  std::string message;
  friend bool operator==(const GuardStop&, const GuardStop&) = default;
};
struct GuardReconcile {
  friend bool operator==(const GuardReconcile&, const GuardReconcile&) = default;
};
struct GuardReconcileAbandoned {
  std::string message;
  friend bool operator==(const GuardReconcileAbandoned&, const GuardReconcileAbandoned&) = default;
};
struct GuardRecovered {
  bool restarted = false;
  friend bool operator==(const GuardRecovered&, const GuardRecovered&) = default;
};
struct GuardStartFailed {
  std::string error;
  friend bool operator==(const GuardStartFailed&, const GuardStartFailed&) = default;
};
struct GuardStopUnconfirmed {
  std::string error;
  std::uint32_t retries = 0;
  friend bool operator==(const GuardStopUnconfirmed&, const GuardStopUnconfirmed&) = default;
};
using GuardOutcome = std::variant<GuardNothing, GuardStop, GuardReconcile, GuardReconcileAbandoned, GuardRecovered,
                                  GuardStartFailed, GuardStopUnconfirmed>;

class VoiceGuard {
 public:
  // Timings from QUORVANE_VOICE_ESCALATE_AFTER_MS, _RECOVER_AFTER_MS,
  // _RECONCILE_DEADLINE_MS and _RECONCILE_MAX_BACKOFF_MS, read once.
  VoiceGuard();

  // One poll of the server and the action it calls for.
  GuardOutcome step(GuardInstant now, std::uint16_t admin_port, VoiceServices& voice, const VoiceSetup& setup,
                    const std::filesystem::path& data_dir);
  GuardDecision decide(EnforcementObservation observation, GuardInstant now);
  void reset_latched(GuardInstant now, std::string reason);
  // An owner's own start or stop: an idle guard forgets since when the
  // server's enforcement went unconfirmed.
  void clear_unconfirmed() {
    if (state_ == GuardState::idle) idle_since_.reset();
  }
  // For a stop the caller made itself.
  GuardOutcome latch_after_stop(GuardInstant now, std::string reason, const std::expected<void, std::string>& stop);

  // GET "/admin/voice/enforcement": only a JSON boolean counts.
  static EnforcementObservation observe(std::uint16_t admin_port);

  GuardState state() const { return state_; }
  std::optional<GuardInstant> idle_since() const { return idle_since_; }
  std::optional<GuardInstant> next_attempt_at() const { return next_attempt_at_; }
  std::chrono::milliseconds escalate_after() const { return escalate_after_; }
  std::chrono::milliseconds backoff() const { return backoff_; }
  std::uint32_t attempts() const { return attempts_; }
  const std::optional<std::string>& reason() const { return reason_; }
  const std::optional<std::string>& pending_stop_retry() const { return pending_stop_retry_; }

 private:
  GuardOutcome record_stop(const std::expected<void, std::string>& stop, GuardOutcome confirmed);
  void latch(GuardInstant now, std::string reason);
  void back_to_idle();
  void start_failed(GuardInstant now);
  GuardOutcome start_voice(GuardInstant now, VoiceServices& voice, const VoiceSetup& setup,
                           const std::filesystem::path& data_dir, GuardOutcome started);

  std::chrono::milliseconds escalate_after_;
  std::chrono::milliseconds recover_after_;
  std::chrono::milliseconds reconcile_deadline_;
  std::chrono::milliseconds max_backoff_;
  std::chrono::milliseconds backoff_;
  GuardState state_ = GuardState::idle;
  std::optional<GuardInstant> idle_since_;
  std::optional<GuardInstant> next_attempt_at_;
  std::optional<GuardInstant> attempt_started_at_;
  std::uint32_t attempts_ = 0;
  std::optional<std::string> reason_;
  std::optional<std::string> pending_stop_retry_;
  std::uint32_t stop_retries_ = 0;
};

}  // namespace host_voice
