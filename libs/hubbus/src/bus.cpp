/*
 * Compares hub pictures and keeps the differences as numbered history. For each module of the new
 * picture, diff_states emits upserts, then removals, then metrics, then health. HubBus::publish
 * runs it against the stored picture, appends the events to the ring and stores the new picture,
 * so state_, ring_ and seq_ move together under mu_.
 */
#include "hubbus/bus.hpp"

#include <algorithm>
#include <utility>

namespace hubbus {

namespace {

// Returns a pointer into s, valid only while that state is left unchanged, or null when the module
// is absent.
const ModuleSnapshot* find_module(const HubState& s, ModuleKind kind) {
  for (const auto& m : s.modules)
    if (m.module == kind) return &m;
  return nullptr;
}

const ModuleEntity* find_entity(const ModuleSnapshot& m, const std::string& id) {
  for (const auto& e : m.entities)
    if (e.id == id) return &e;
  return nullptr;
}

std::string upsert_summary(const ModuleEntity& e) {
  std::string s;
  // The 3 covers the space and the two brackets.
  s.reserve(e.label.size() + e.id.size() + 3);
  s += e.label;
  s += " (";
  s += e.id;
  s += ')';
  return s;
}

}  // namespace

std::vector<HubEvent> diff_states(const HubState& old_state, const HubState& new_state, std::uint64_t first_seq,
                                  const std::string& at) {
  std::vector<HubEvent> out;
  std::uint64_t seq = first_seq;
  // Captures seq by reference, so each call takes the next number and no gaps arise.
  const auto emit = [&](ModuleKind module, std::string_view kind, HubEventOp op, std::optional<std::string> summary) {
    out.push_back(HubEvent{seq++, at, module, std::string(kind), std::move(op), std::move(summary)});
  };

  for (const auto& mod : new_state.modules) {
    const ModuleSnapshot* old = find_module(old_state, mod.module);

    for (const auto& e : mod.entities) {
      const ModuleEntity* before = old ? find_entity(*old, e.id) : nullptr;
      if (before && *before == e) continue;
      emit(mod.module, kEntityUpserted, UpsertEntity{e}, upsert_summary(e));
    }

    if (old) {
      for (const auto& e : old->entities) {
        const bool kept = std::any_of(mod.entities.begin(), mod.entities.end(),
                                      [&](const ModuleEntity& n) { return n.id == e.id; });
        if (!kept) emit(mod.module, kEntityRemoved, RemoveEntity{e.id}, std::nullopt);
      }
    }

    // Metric equality compares values as doubles, so a NaN value always counts
    // as a change.
    const bool metrics_changed = old ? old->metrics != mod.metrics : !mod.metrics.empty();
    if (metrics_changed) emit(mod.module, kMetricsUpdated, SetMetrics{mod.metrics}, std::nullopt);

    // A module not seen before gets this event even when its health is unknown, so its arrival is
    // never silent.
    if (!old || old->health != mod.health) emit(mod.module, kHealthChanged, SetHealth{mod.health}, std::nullopt);
  }
  return out;
}

HubBus::HubBus(std::size_t ring_limit) : ring_limit_(ring_limit) {}

void HubBus::reset(HubState state) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
  ring_.clear();
  seq_ = 0;
}

std::vector<HubEvent> HubBus::publish(HubState state, const std::string& at) {
  std::lock_guard lock(mu_);
  auto events = diff_states(state_, state, seq_ + 1, at);
  // After seq 7, three events get 8, 9 and 10. With no events the number stays, and the next
  // publish starts from it.
  if (!events.empty()) seq_ = events.back().seq;
  for (const auto& ev : events) {
    // With a ring limit of 0 each event is dropped again at once, yet the caller still gets them
    // all.
    ring_.push_back(ev);
    while (ring_.size() > ring_limit_) ring_.pop_front();
  }
  // Stored after the comparison, which needs the old picture, and even when no events came out.
  state_ = std::move(state);
  return events;
}

HubSnapshot HubBus::snapshot() const {
  std::lock_guard lock(mu_);
  return HubSnapshot{seq_, state_};
}

std::vector<HubEvent> HubBus::history(std::uint64_t n) const {
  std::lock_guard lock(mu_);
  // Compared before the cast, so a huge n simply takes the whole ring.
  const std::size_t take = n < ring_.size() ? static_cast<std::size_t>(n) : ring_.size();
  return {ring_.end() - static_cast<std::ptrdiff_t>(take), ring_.end()};
}

}  // namespace hubbus
