#pragma once
// The ten readiness checks over one operation. Each appends its findings in
// its own order; the evaluation attaches overrides and sorts afterwards.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "operations/records.hpp"
#include "preflight/evaluate.hpp"
#include "preflight/findings.hpp"
#include "preflight/select.hpp"
#include "schedule/staffing.hpp"

namespace preflight::checks {

using Findings = std::vector<PreflightFinding>;

// Milliseconds of a time text (0 when unreadable), held well inside the
// 128-bit range so that differences of two of them cannot overflow.
common::i128 time_ms(std::string_view text);

inline TrelmLabel label(std::string key) { return TrelmLabel::make(std::move(key)); }

// A count as a label argument: decimal digits.
inline std::string count_text(std::size_t n) { return std::to_string(n); }

// Everything the checks read about the operation under evaluation.
struct Context {
  const ReadinessInput& input;
  const operations::Operation& operation;
  common::i128 now_ms;
  Selection<operations::Unit> units;
  Selection<operations::Participation> participations;
  Selection<operations::EventAsset> assets;
  Selection<operations::CommsGroup> groups;
  Selection<operations::RoomTemplate> templates;
  Selection<PreflightRequirement> requirements;
  MemberNames names;
  std::vector<schedule::ScheduleConflict> conflicts;  // filled by the assets check
  // Every grant of each account, in snapshot order (only when there are requirements).
  std::unordered_map<std::string_view, std::vector<const operations::MemberQualification*>> grants_by_account;

  Context(const ReadinessInput& in, const operations::Operation& op);
  Context(const Context&) = delete;  // names points into participations
  Context& operator=(const Context&) = delete;

  // The first of the operation's participations of the account, if any.
  const operations::Participation* participation_of(std::string_view account_id) const;
  // The operation's unit with that id, if any.
  const operations::Unit* unit(std::string_view unit_id) const;
  bool member_disabled(std::string_view account_id) const;
  // The operation uses voice when a comms group, or else a room template, is a
  // voice channel.
  bool uses_voice() const;
};

void commander(const Context& ctx, Findings& out);
// The leader and empty-unit checks of every unit, then the operation's roster.
void units_and_roster(const Context& ctx, Findings& out);
void stations(const Context& ctx, Findings& out);
void qualifications(const Context& ctx, Findings& out);
// Computes ctx.conflicts, which availability reads afterwards.
void assets(Context& ctx, Findings& out);
void availability(const Context& ctx, Findings& out);
void logistics(const Context& ctx, Findings& out);
void comms(const Context& ctx, Findings& out);
void health(const Context& ctx, Findings& out);

}  // namespace preflight::checks
