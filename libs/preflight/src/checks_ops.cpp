// Supplies, nets and the server itself: the logistics view, the comms groups
// and room templates with held-back starts, and the server's own state.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "checks.hpp"

namespace preflight::checks {

namespace ops_checks_detail {

// Reports on supplies, communication nets and the server, appending findings to the caller's list.
// logistics reads a coverage view computed elsewhere and turns row states into findings, comms
// looks at nets per unit, voice and held-back starts, and health describes the server. comms and
// health split the voice question between them through uses_voice, so a change to one condition
// has to be matched in the other. This constant is the lead time within which unreserved supplies
// become a warning.
constexpr common::i128 kSoonMs = 86'400'000;  // 24 hours

// A double as a signed 64-bit integer, saturating at the ends; NaN is 0.
std::int64_t saturate(double v) {
  // Must come first: NaN fails both range tests below and would reach the cast, which is undefined
  // for it.
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; everything below it converts safely.
  constexpr double kTop = 9223372036854775808.0;
  if (v >= kTop) return std::numeric_limits<std::int64_t>::max();
  // Strictly below, because -2^63 is itself a valid 64-bit value.
  if (v < -kTop) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Whole amounts as integers, anything else (and NaN) with two decimals.
std::string amount_text(double v) {
  // 3.0 gives "3" and 2.5 gives "2.50". For an infinity the difference is NaN, so it takes the
  // decimal form, while a whole number beyond the 64-bit range prints as the nearest limit.
  if (v - std::trunc(v) == 0.0) return fmt::format("{}", saturate(v));
  return fmt::format("{:.2f}", v);
}

PreflightRef requirement_ref(const operations::LogisticsRequirement& q) {
  return PreflightRef::make("requirement", q.id, q.label);
}

}  // namespace ops_checks_detail

// Each row yields at most one finding for its state, plus possibly one for its staging place; a
// closing line sums up the coverage.
void logistics(const Context& ctx, Findings& out) {
  // Without a coverage view the check adds nothing.
  if (!ctx.input.logistics) return;
  const operations::LogisticsCoverage& view = *ctx.input.logistics;
  const operations::Operation& op = ctx.operation;
  // Also true for a start already past, since the difference is then negative; exactly 24 hours
  // ahead is not yet soon.
  const bool soon =
      !op.scheduled_at.empty() && time_ms(op.scheduled_at) - ctx.now_ms < ops_checks_detail::kSoonMs;

  for (const operations::RequirementStatus& w : view.rows) {
    const operations::LogisticsRequirement& q = w.requirement;
    const std::string prefix = "logistics:" + q.id;
    if (w.state == "missing") {
      push_finding(out, prefix + ":missing", "logistics",
                   q.priority == "critical" || q.priority == "high" ? "blocker" : "warning",
                   label("pfl.log.missing")
                       .with_arg("label", q.label)
                       .with_arg("priority", q.priority)
                       .with_arg("missing", ops_checks_detail::amount_text(w.missing))
                       .with_arg("quantity", ops_checks_detail::amount_text(q.quantity)),
                   "pfl.log.missing.hint", {ops_checks_detail::requirement_ref(q)}, "derived", q.updated_at);
    } else if (w.state == "disputed") {
      // A dispute is a warning whatever the priority or the time left.
      push_finding(out, prefix + ":disputed", "logistics", "warning",
                   label("pfl.log.disputed").with_arg("label", q.label), "pfl.log.disputed.hint",
                   {ops_checks_detail::requirement_ref(q)}, "reported", q.updated_at);
    } else if ((w.state == "requested" || w.state == "approved") && soon) {
      // Requested or approved supplies pass without a finding until the start is near.
      push_finding(out, prefix + ":notReserved", "logistics", "warning",
                   label("pfl.log.notReserved").with_arg("label", q.label).with_arg("state", w.state),
                   "pfl.log.notReserved.hint", {ops_checks_detail::requirement_ref(q)}, "derived", q.updated_at);
    }
    // Separate from the chain above, so a missing row without a staging place gets two findings.
    // Delivered supplies no longer need one.
    if (q.staging_location_id.empty() && w.state != "delivered") {
      push_finding(out, prefix + ":noStaging", "logistics", "suggestion",
                   label("pfl.log.noStaging").with_arg("label", q.label), "pfl.log.noStaging.hint",
                   {ops_checks_detail::requirement_ref(q)}, "derived", q.updated_at);
    }
  }

  if (!view.rows.empty()) {
    // std::round takes halves away from zero.
    const std::int64_t pct = ops_checks_detail::saturate(std::round(view.ratio * 100.0));
    // A ratio of 0.625 becomes 62.5 and is shown as 63. Saturating keeps an extreme ratio from
    // breaking the integer conversion.
    push_finding(out, "logistics:" + op.id + ":ratio", "logistics", "info",
                 label("pfl.log.ratio")
                     .with_arg("pct", std::to_string(pct))
                     .with_arg("rows", count_text(view.rows.size())),
                 "", {operation_ref(op)}, "derived", "");
  }
}

// Three independent parts: nets for the units, voice set-up, and starts that were held back. The
// last two run even when there are no nets.
void comms(const Context& ctx, Findings& out) {
  const operations::Operation& op = ctx.operation;
  if (ctx.groups.empty() && ctx.templates.empty()) {
    if (!ctx.units.empty()) {
      push_finding(out, "comms:" + op.id + ":none", "comms", "suggestion", label("pfl.comms.none"),
                   "pfl.comms.none.hint", {operation_ref(op)}, "derived", "");
    }
  } else {
    for (const operations::Unit* u : ctx.units) {
      // A unit has a net through its own or an open group, or through a template for all or for
      // units. An empty unit id on a "unit" template covers every unit; "custom" templates do not
      // count.
      bool net = false;
      for (const operations::CommsGroup* g : ctx.groups)
        if (g->unit_id == u->id || g->open_to_all) net = true;
      for (const operations::RoomTemplate* t : ctx.templates)
        if (t->membership == "all" || (t->membership == "unit" && (t->unit_id.empty() || t->unit_id == u->id)))
          net = true;
      if (net) continue;
      push_finding(out, "comms:" + u->id + ":noNet", "comms", "suggestion",
                   label("pfl.comms.unitNoNet").with_arg("unit", u->name), "pfl.comms.unitNoNet.hint", {unit_ref(*u)},
                   "derived", u->updated_at);
    }
    for (const operations::RoomTemplate* t : ctx.templates) {
      const PreflightRef ref = PreflightRef::make("roomTemplate", t->id, t->name);
      // The empty unit id is excluded because it means every unit, not a lost one.
      if (t->membership == "unit" && !t->unit_id.empty() && !ctx.unit(t->unit_id)) {
        push_finding(out, "comms:" + t->id + ":orphan", "comms", "warning",
                     label("pfl.comms.templateOrphan").with_arg("name", t->name), "pfl.comms.templateOrphan.hint",
                     {ref}, "derived", t->updated_at);
      } else if (t->membership == "custom" && t->member_ids.empty()) {
        push_finding(out, "comms:" + t->id + ":emptyCustom", "comms", "warning",
                     label("pfl.comms.templateEmpty").with_arg("name", t->name), "pfl.comms.templateEmpty.hint",
                     {ref}, "derived", t->updated_at);
      }
    }
  }

  if (ctx.uses_voice() && !ctx.input.voice_configured) {
    push_finding(out, "comms:" + op.id + ":voiceUnconfigured", "comms", "warning", label("pfl.comms.voiceUnconfigured"),
                 "pfl.comms.voiceUnconfigured.hint", {operation_ref(op)}, "derived", ctx.input.now);
  }

  for (const operations::LifecycleEntry& e : ctx.input.ops.lifecycle) {
    // The lifecycle list spans operations, hence the id test. The entry's seq in the finding id
    // gives each held-back start its own finding.
    if (e.operation_id != op.id || e.reason != "scheduled_blocked") continue;
    push_finding(out, "comms:" + op.id + ":blockedStart:" + std::to_string(e.seq), "comms", "warning",
                 label("pfl.comms.blockedStart").with_arg("detail", e.detail).with_arg("at", e.at),
                 "pfl.comms.blockedStart.hint", {operation_ref(op)}, "derived", e.at);
  }
}

// The server line is added on every run, as information.
void health(const Context& ctx, Findings& out) {
  const operations::Operation& op = ctx.operation;
  const ReadinessInput& in = ctx.input;
  push_finding(out, "health:" + op.id + ":server", "health", "info",
               label("pfl.health.server")
                   .with_arg("online", std::to_string(in.online_users))
                   .with_arg("connections", std::to_string(in.connections))
                   .with_arg("voice", in.voice_configured ? "on" : "off"),
               "", {}, "derived", in.now);
  // Skipped when the operation uses voice, because comms already warns about that case.
  if (!in.voice_configured && !ctx.uses_voice()) {
    push_finding(out, "health:" + op.id + ":noVoice", "health", "suggestion", label("pfl.health.noVoice"),
                 "pfl.health.noVoice.hint", {}, "derived", in.now);
  }
}

}  // namespace preflight::checks
