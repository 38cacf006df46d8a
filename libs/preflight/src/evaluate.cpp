/*
 * Runs the checks over one operation and folds their findings into a single verdict. evaluate
 * builds a Context with the operation's own rows, and the checks append to one shared findings
 * list through push_finding. Overrides are then attached by finding id, the list is sorted, the
 * severities are counted and the verdict is drawn from the counts. That order matters: counting
 * needs the overrides, and the verdict needs both the counts and the skipped marks. The ref
 * helpers and the Context lookups serve the checks.
 */
#include "preflight/evaluate.hpp"

#include <algorithm>

#include "checks.hpp"
#include "preflight/findings.hpp"
#include "preflight/select.hpp"

namespace preflight {

namespace evaluate_detail {

// Far beyond any real instant (about 4e22 years), far below the 128-bit limit.
constexpr common::i128 kTimeLimitMs = static_cast<common::i128>(1) << 100;

// Returns a pointer into overrides, or null when none applies. Revoked entries are passed over, so
// a later unrevoked one for the same finding still counts.
const PreflightOverride* active_override(const std::vector<PreflightOverride>& overrides,
                                         std::string_view operation_id, std::string_view finding_id) {
  for (const PreflightOverride& o : overrides)
    if (o.operation_id == operation_id && o.finding_id == finding_id && o.revoked_at.empty()) return &o;
  return nullptr;
}

// The order of the tests decides. 3 blockers with 2 overridden give "noGo"; 2 with 2 give
// "goWithOverrides", even if a check was skipped. "unknown" is left for a result with no blockers
// at all but a skipped check.
std::string verdict_of(const PreflightResult& r) {
  if (r.blockers > r.overridden) return "noGo";
  if (r.overridden > 0) return "goWithOverrides";
  const bool skipped = std::any_of(r.checks.begin(), r.checks.end(),
                                   [](const auto& check) { return check.second == "skipped"; });
  return skipped ? "unknown" : "go";
}

}  // namespace evaluate_detail

// --- finding helpers ------------------------------------------------------------

void push_finding(std::vector<PreflightFinding>& findings, std::string id, std::string_view check,
                  std::string_view severity, TrelmLabel label, std::string_view hint_key,
                  std::vector<PreflightRef> refs, std::string_view provenance, std::string_view observed_at) {
  PreflightFinding f;
  f.id = std::move(id);
  f.check = std::string(check);
  // evaluate compares this text: only "blocker", "warning" and "suggestion" are counted, so
  // another value, such as "info", is listed without a tally.
  f.severity = std::string(severity);
  f.label = std::move(label);
  f.hint = TrelmLabel::make(std::string(hint_key));
  f.refs = std::move(refs);
  f.provenance = std::string(provenance);
  f.observed_at = std::string(observed_at);
  findings.push_back(std::move(f));
}

PreflightRef participant_ref(const ReadinessInput& input, std::string_view operation_id,
                             std::string_view account_id) {
  const auto participations = participations_of(input.ops.participations, operation_id);
  return MemberNames{participations, input.members}.ref(account_id);
}

PreflightRef operation_ref(const operations::Operation& operation) {
  return PreflightRef::make("operation", operation.id, operation.name);
}

PreflightRef unit_ref(const operations::Unit& unit) { return PreflightRef::make("unit", unit.id, unit.name); }

PreflightRef event_asset_ref(const operations::EventAsset& asset) {
  return PreflightRef::make("eventAsset", asset.id, asset.label);
}

// --- the context the checks share ------------------------------------------------

namespace checks {

// Bounding both ends at 2^100 keeps the difference of two times within 2^101, well inside i128.
common::i128 time_ms(std::string_view text) {
  return std::clamp(common::parse_time_ms(text), -evaluate_detail::kTimeLimitMs, evaluate_detail::kTimeLimitMs);
}

// Narrows the snapshot to this operation once, so the checks need not filter these lists again.
// Members are initialised in declaration order, so names has to be declared after participations.
// grants_by_account keeps pointers into the input, which must outlive the context.
Context::Context(const ReadinessInput& in, const operations::Operation& op)
    : input(in),
      operation(op),
      now_ms(time_ms(in.now)),
      units(units_of(in.ops.units, op.id)),
      participations(participations_of(in.ops.participations, op.id)),
      assets(event_assets_of(in.ops.event_assets, op.id)),
      groups(comms_groups_of(in.ops.comms_groups, op.id)),
      templates(room_templates_of(in.ops.room_templates, op.id)),
      requirements(requirements_of(in.requirements, op.id)),
      names{participations, in.members} {
  // The qualification check asks for grants per member and requirement.
  if (!requirements.empty())
    for (const operations::MemberQualification& g : in.ops.member_qualifications)
      grants_by_account[g.account_id].push_back(&g);
}

const operations::Participation* Context::participation_of(std::string_view account_id) const {
  return names.participation(account_id);
}

// Searches only this operation's units, so an id from another operation gives null and callers
// must test for it.
const operations::Unit* Context::unit(std::string_view unit_id) const {
  for (const operations::Unit* u : units)
    if (u->id == unit_id) return u;
  return nullptr;
}

bool Context::member_disabled(std::string_view account_id) const { return names.disabled(account_id); }

bool Context::uses_voice() const {
  const bool group_voice = std::any_of(groups.begin(), groups.end(),
                                       [](const operations::CommsGroup* g) { return g->channel_kind == "voice"; });
  return group_voice || std::any_of(templates.begin(), templates.end(), [](const operations::RoomTemplate* t) {
           return t->channel_kind == "voice";
         });
}

}  // namespace checks

// --- the evaluation ----------------------------------------------------------------

std::expected<PreflightResult, operations::OpsError> evaluate(const ReadinessInput& input,
                                                              std::string_view operation_id,
                                                              std::string_view trigger, std::string_view by,
                                                              std::optional<PreflightScenario> scenario) {
  const auto& ops = input.ops.operations;
  const auto found = std::find_if(ops.begin(), ops.end(),
                                  [&](const operations::Operation& o) { return o.id == operation_id; });
  if (found == ops.end()) return std::unexpected(operations::OpsError::not_found());
  const operations::Operation& op = *found;

  PreflightResult result;
  result.checks = checks_ran(kCheckNames);
  // Without logistics data the check is marked skipped, which is enough to turn a result without
  // blockers from "go" into "unknown".
  if (!input.logistics) result.checks.at("logistics") = "skipped";

  checks::Context ctx(input, op);
  checks::Findings& findings = result.findings;
  checks::commander(ctx, findings);
  checks::units_and_roster(ctx, findings);
  checks::stations(ctx, findings);
  checks::qualifications(ctx, findings);
  checks::assets(ctx, findings);
  checks::availability(ctx, findings);
  checks::logistics(ctx, findings);
  checks::comms(ctx, findings);
  checks::health(ctx, findings);

  // Overrides attach to findings of any severity, but only those on blockers are counted below, so
  // overridden can never exceed blockers, which verdict_of relies on.
  for (PreflightFinding& f : findings)
    if (const PreflightOverride* o = evaluate_detail::active_override(input.overrides, op.id, f.id))
      f.override_record = *o;
  sort_findings(findings);

  for (const PreflightFinding& f : findings) {
    if (f.severity == "blocker") {
      ++result.blockers;
      if (f.override_record) ++result.overridden;
    } else if (f.severity == "warning") {
      ++result.warnings;
    } else if (f.severity == "suggestion") {
      ++result.suggestions;
    }
  }
  result.verdict = evaluate_detail::verdict_of(result);

  result.operation_id = op.id;
  result.operation_name = op.name;
  result.operation_status = op.status;
  result.version = 0;
  result.trigger = std::string(trigger);
  // The time comes from the input, not from the clock, so it is the same moment the context took
  // as now_ms.
  result.computed_at = input.now;
  result.by = std::string(by);
  result.sources = {
      TrelmSource{"operations", input.now, input.ops.seq, "live"},
      TrelmSource{"schedule", input.now, input.schedule.seq, "live"},
      TrelmSource{"logistics", input.now, input.ops.seq, input.logistics ? "derived" : "unavailable"},
      TrelmSource{"server", input.now, 0, "live"},
  };
  result.requirements = copy_requirements(ctx.requirements);
  result.scenario = std::move(scenario);
  return result;
}

}  // namespace preflight
