/*
 * Watches whether the server reports voice enforcement as complete and stops the media service
 * when it does not. Each call of step takes one observation, feeds it to the state machine in
 * decide (idle, latched, reconciling) and carries out the decision on VoiceServices. Out of the
 * latched state lead a complete observation, or a trial start once the backoff has run out. A stop
 * that failed is retried before anything else is observed or decided. Time comes in as an
 * argument, so delays take effect only when step is called again.
 */
#include "host_core/voice_guard.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "host_core/admin_client.hpp"
#include "host_core/voice_servers.hpp"

namespace voice_guard {

// Accepts plain decimal digits with one optional leading plus. "+250" gives 250, while an unset or
// empty variable, "-5", "1.5", an overflowing number and 0 all give the fallback, so a delay
// cannot be set to zero this way.
std::uint64_t env_millis_or(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  std::string_view text(raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fallback;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fallback;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, since unsigned overflow would wrap silently.
    // 18446744073709551615 passes; with a last digit of 6 the limit drops to 1844674407370955160
    // and the value is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return fallback;
    value = value * 10 + digit;
  }
  return value == 0 ? fallback : value;
}

// Gives short text for messages: 250 becomes "250ms", 1500 becomes "1.5s" and 30000 becomes "30s".
std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms == 0) return "0ns";
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string out = std::to_string(ms / 1000);
  if (const auto frac = ms % 1000; frac != 0) {
    // Padding to three digits keeps leading zeros, so 1050 ms gives "050" and then "1.05s", not
    // "1.5s". As frac is not zero, trimming always stops at a digit.
    std::string digits = fmt::format("{:03}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

}  // namespace voice_guard

namespace host_voice {

namespace {

using std::chrono::milliseconds;

milliseconds setting(const char* name, std::uint64_t fallback) {
  // Kept inside the range of the clock's arithmetic.
  constexpr std::uint64_t cap = std::uint64_t{1} << 52;
  // The minimum is taken while the value is still unsigned, so the cast to the signed count cannot
  // turn it negative.
  return milliseconds(static_cast<milliseconds::rep>(std::min(voice_guard::env_millis_or(name, fallback), cap)));
}

// Instants far in the future saturate instead of wrapping.
GuardInstant later(GuardInstant now, milliseconds d) {
  if (GuardInstant::max() - now <= d) return GuardInstant::max();
  return now + d;
}

// A time that is not after the start counts as zero. Fractions are cut off, so 7999.9 ms does not
// yet reach a threshold of 8000.
milliseconds elapsed(GuardInstant now, GuardInstant since) {
  if (now <= since) return milliseconds(0);
  return std::chrono::duration_cast<milliseconds>(now - since);
}

// Comparing with half the ceiling first avoids overflow in the doubling. With the default settings
// the backoff runs 30, 60, 120, 240 and then 300 s.
milliseconds doubled(milliseconds b, milliseconds ceiling) { return b >= ceiling / 2 ? ceiling : std::min(b * 2, ceiling); }

}  // namespace

// The environment is read once, here. backoff_ is initialised from recover_after_, so
// recover_after_ must be declared before it in the class.
VoiceGuard::VoiceGuard()
    : escalate_after_(setting("QUORVANE_VOICE_ESCALATE_AFTER_MS", 8000)),
      recover_after_(setting("QUORVANE_VOICE_RECOVER_AFTER_MS", 30000)),
      reconcile_deadline_(setting("QUORVANE_VOICE_RECONCILE_DEADLINE_MS", 15000)),
      max_backoff_(setting("QUORVANE_VOICE_RECONCILE_MAX_BACKOFF_MS", 300000)),
      backoff_(recover_after_) {}

// Only a JSON object with a boolean enforcementComplete counts as an answer; everything else is
// unreachable, so a malformed reply can never pass for complete.
EnforcementObservation VoiceGuard::observe(std::uint16_t admin_port) {
  if (admin_port == 0) return EnforcementObservation::unreachable;
  const auto reply = admin_client::request(admin_port, "GET", "/admin/voice/enforcement", nullptr, admin_client::call_timeout);
  if (!reply || !reply->is_object()) return EnforcementObservation::unreachable;
  const auto it = reply->find("enforcementComplete");
  if (it == reply->end() || !it->is_boolean()) return EnforcementObservation::unreachable;
  return it->get<bool>() ? EnforcementObservation::complete : EnforcementObservation::incomplete;
}

// Computes the next trial from backoff_, so callers must update that first. attempts_ is left
// alone, which lets the count run on over several trials.
void VoiceGuard::latch(GuardInstant now, std::string reason) {
  state_ = GuardState::latched;
  idle_since_.reset();
  attempt_started_at_.reset();
  next_attempt_at_ = later(now, backoff_);
  reason_ = std::move(reason);
}

// Also restores the shortest backoff and clears the attempt count, so a later fault does not
// inherit the delays of this one.
void VoiceGuard::back_to_idle() {
  state_ = GuardState::idle;
  idle_since_.reset();
  next_attempt_at_.reset();
  attempt_started_at_.reset();
  backoff_ = recover_after_;
  attempts_ = 0;
  reason_.reset();
}

// By now decide has already moved on to reconciling or idle; this takes the guard back to latched,
// with the longer wait already applied.
void VoiceGuard::start_failed(GuardInstant now) {
  backoff_ = doubled(backoff_, max_backoff_);
  latch(now, "reconcile start failed");
}

void VoiceGuard::reset_latched(GuardInstant now, std::string reason) { latch(now, std::move(reason)); }

// Does no I/O but changes the state at once, so the caller must carry out the returned decision.
GuardDecision VoiceGuard::decide(EnforcementObservation obs, GuardInstant now) {
  const bool complete = obs == EnforcementObservation::complete;
  switch (state_) {
    case GuardState::idle: {
      if (complete) {
        idle_since_.reset();
        return DecideNone{};
      }
      // Incomplete and unreachable share one timer, and a single complete reading clears it. With
      // the default 8000 ms, bad readings at 0, 4 and 8 s lead to a stop at the third.
      if (!idle_since_) idle_since_ = now;
      if (elapsed(now, *idle_since_) < escalate_after_) return DecideNone{};
      const auto after = voice_guard::duration_text(escalate_after_);
      std::string message =
          obs == EnforcementObservation::unreachable
              ? fmt::format("server enforcement status unreachable/stalled for >= {} \xE2\x80\x94 cannot confirm "
                            "revocation; stopping owned SFU (fail-closed, latched)",
                            after)
              : fmt::format("revocation teardown incomplete for >= {} (media plane not enforcing) \xE2\x80\x94 stopping "
                            "owned SFU (fail-closed, latched)",
                            after);
      backoff_ = recover_after_;
      attempts_ = 0;
      latch(now, message);
      return DecideStop{std::move(message)};
    }
    case GuardState::latched:
      // A complete reading restarts the service without waiting for next_attempt_at_; the backoff
      // holds back only trial starts.
      if (complete) {
        back_to_idle();
        return DecideRestart{};
      }
      // An unreachable status never begins a trial, even after the backoff, because its effect
      // could not be observed.
      if (obs == EnforcementObservation::incomplete && next_attempt_at_ && now >= *next_attempt_at_) {
        state_ = GuardState::reconciling;
        attempt_started_at_ = now;
        ++attempts_;
        return DecideReconcile{};
      }
      return DecideNone{};
    case GuardState::reconciling: {
      // The trial start already has the service running, so no further start is requested here,
      // unlike in the latched case.
      if (complete) {
        back_to_idle();
        return DecideRecovered{};
      }
      if (elapsed(now, attempt_started_at_.value_or(now)) < reconcile_deadline_) return DecideNone{};
      // Doubled before the message and latch use it, so both state the same wait. With the
      // defaults, the first abandoned trial reports 15s and 60s.
      backoff_ = doubled(backoff_, max_backoff_);
      std::string message = fmt::format(
          "reconcile attempt {} did not observe enforcementComplete within {} \xE2\x80\x94 stopping owned SFU again; "
          "next attempt no earlier than {}",
          attempts_, voice_guard::duration_text(reconcile_deadline_), voice_guard::duration_text(backoff_));
      latch(now, message);
      return DecideAbandon{std::move(message)};
    }
  }
  return DecideNone{};
}

GuardOutcome VoiceGuard::record_stop(const std::expected<void, std::string>& stop, GuardOutcome confirmed) {
  if (stop) {
    pending_stop_retry_.reset();
    return confirmed;
  }
  // Counts only repeats: the first failed stop reports 0, the next one 1. A confirmed stop clears
  // the pending error, so the count starts again at 0.
  stop_retries_ = pending_stop_retry_ ? stop_retries_ + 1 : 0;
  pending_stop_retry_ = stop.error();
  return GuardStopUnconfirmed{stop.error(), stop_retries_};
}

// The stop has already been tried by the caller; the guard latches whatever its result, and a
// failure is kept for step to retry.
GuardOutcome VoiceGuard::latch_after_stop(GuardInstant now, std::string reason,
                                          const std::expected<void, std::string>& stop) {
  reset_latched(now, reason);
  return record_stop(stop, GuardStop{std::move(reason)});
}

GuardOutcome VoiceGuard::start_voice(GuardInstant now, VoiceServices& voice, const VoiceSetup& setup,
                                     const std::filesystem::path& data_dir, GuardOutcome started) {
  auto result = voice.start(setup, data_dir, std::nullopt);
  if (result) return started;
  start_failed(now);
  return GuardStartFailed{std::move(result.error())};
}

GuardOutcome VoiceGuard::step(GuardInstant now, std::uint16_t admin_port, VoiceServices& voice, const VoiceSetup& setup,
                              const std::filesystem::path& data_dir) {
  // Comes before the observation, so a complete reading cannot start the service again while an
  // earlier stop is still unconfirmed.
  if (pending_stop_retry_) return record_stop(voice.stop(), GuardStop{"stop confirmed on retry"});
  const auto decision = decide(observe(admin_port), now);
  // The state has already changed when these actions run. A failed stop is remembered by
  // record_stop, and a failed start is latched again by start_voice.
  return std::visit(
      [&](const auto& d) -> GuardOutcome {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, DecideStop>)
          return record_stop(voice.stop(), GuardStop{d.message});
        else if constexpr (std::is_same_v<D, DecideAbandon>)
          return record_stop(voice.stop(), GuardReconcileAbandoned{d.message});
        else if constexpr (std::is_same_v<D, DecideReconcile>)
          return start_voice(now, voice, setup, data_dir, GuardReconcile{});
        else if constexpr (std::is_same_v<D, DecideRestart>)
          return start_voice(now, voice, setup, data_dir, GuardRecovered{true});
        else if constexpr (std::is_same_v<D, DecideRecovered>)
          return GuardRecovered{false};
        else
          return GuardNothing{};
      },
      decision);
}

}  // namespace host_voice
