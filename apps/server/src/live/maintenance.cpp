/*
 * Runs the registered steps in enum order on each pass, with two slower ones gated by the pass
 * number, and turns an exception into one line on standard error so that the later steps still
 * run.
 */
#include "live/maintenance.hpp"

#include <cstdio>
#include <exception>

#include "common/text.hpp"

namespace server {

const char* tick_step_name(TickStep step) {
  switch (step) {
    case TickStep::TacticalCountdowns: return "countdown sweep";
    case TickStep::MissionExpiry: return "mission expiry sweep";
    case TickStep::ScheduledStarts: return "scheduled-start sweep";
    case TickStep::VoiceAccessRecheck: return "voice access recheck";
    case TickStep::VoiceSessionSweep: return "voice session sweep";
    case TickStep::ScheduleSweep: return "schedule sweep";
    case TickStep::PositionShares: return "position-share sweep";
    case TickStep::StartPreflights: return "start readiness runs";
    case TickStep::TrainingMaintenance: return "training maintenance";
    case TickStep::Automation: return "automation tick";
    case TickStep::TacticalReadyChecks: return "ready-check sweep";
    // With no default label, a compiler that checks enum switches can point out a new step that
    // has no name.
    case TickStep::Count: break;
  }
  return "step";
}

void MaintenanceTick::run_pass(const TickContext& ctx) const {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const auto step = static_cast<TickStep>(i);
    // Passes count from 0, so this step runs on 0, 30 and 60, not on 29.
    if (step == TickStep::VoiceAccessRecheck && ctx.pass % 30 != 0) continue;
    if (step == TickStep::VoiceSessionSweep && ctx.pass % 5 != 0) continue;
    // Calling an empty std::function would throw std::bad_function_call and be reported as a
    // failure.
    if (!steps_[i]) continue;
    try {
      steps_[i](ctx);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[tick] %s failed: %s\n", tick_step_name(step), common::one_line(e.what()).c_str());
    } catch (...) {
      std::fprintf(stderr, "[tick] %s failed\n", tick_step_name(step));
    }
  }
}

}  // namespace server
