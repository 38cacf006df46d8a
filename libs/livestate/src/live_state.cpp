/*
 * Builds the hub's picture as four module cards in a fixed order, then reduces their health to one
 * overall value. The quorvane card comes from the caller's figures, the castrel card from its
 * registry, and the pellix card from a file read anew on each build. Orrin, and pellix without a
 * usable file, get an empty card of unknown health. No state is kept between calls.
 */
#include "livestate/live_state.hpp"

#include <algorithm>

#include <common/fs.hpp>
#include <common/text.hpp>
#include <fmt/format.h>
#include <hubbus/json.hpp>

namespace livestate {

using hubbus::ComponentHealth;
using hubbus::Metric;
using hubbus::ModuleEntity;
using hubbus::ModuleKind;
using hubbus::ModuleSnapshot;

namespace {

// Ranks health apart from the enum's own order. A value outside the enum ranks as unknown, 1.
int severity(ComponentHealth h) {
  switch (h) {
    case ComponentHealth::operational: return 0;
    case ComponentHealth::unknown: return 1;
    case ComponentHealth::degraded: return 2;
    case ComponentHealth::down: return 3;
  }
  return 1;
}

ModuleSnapshot empty_module(ModuleKind kind, std::string name, std::string_view now) {
  return ModuleSnapshot{kind, std::move(name), ComponentHealth::unknown, std::string(now), {}, {}};
}

// A module's snapshot names its figures and parts: kilobytes. One far bigger
// is not read at all, as it is read again for every hub snapshot.
constexpr common::SizeBound kSnapshotFileBound{.bytes = 16 << 20, .what = "a module snapshot"};

// Folds each failure (no readable file, one over the bound, bad UTF-8, text that does not parse)
// into nullopt, so the caller needs a single fallback.
std::optional<ModuleSnapshot> read_pellix_file(const std::filesystem::path& path) {
  const auto text = common::read_plain_file(path, kSnapshotFileBound);
  if (!text || !common::is_valid_utf8(*text)) return std::nullopt;
  auto snapshot = hubbus::read_module_snapshot_text(*text);
  if (!snapshot) return std::nullopt;
  return std::move(*snapshot);
}

}  // namespace

ModuleSnapshot quorvane_module(const ServerFigures& figures, std::string_view now) {
  // Sorting pointers leaves the caller's list untouched and copies no calls; they stay valid
  // because figures outlives this function. Calls b with 2 and a with 3 people give 2 rooms, 5 in
  // voice, and entities a, then b.
  std::vector<const ActiveCall*> calls;
  calls.reserve(figures.calls.size());
  std::uint64_t participants = 0;
  for (const auto& c : figures.calls) {
    calls.push_back(&c);
    participants += c.participants;
  }
  std::sort(calls.begin(), calls.end(),
            [](const ActiveCall* a, const ActiveCall* b) { return a->channel_id < b->channel_id; });

  ModuleSnapshot m{ModuleKind::quorvane, "Quorvane", ComponentHealth::operational, std::string(now), {}, {}};
  m.metrics.reserve(3 + figures.host_metrics.size());
  m.metrics.push_back(Metric{"connections", "Connections", static_cast<double>(figures.connections), std::nullopt});
  m.metrics.push_back(
      Metric{"voice_rooms", "Active voice rooms", static_cast<double>(figures.calls.size()), std::nullopt});
  m.metrics.push_back(Metric{"voice_participants", "In voice", static_cast<double>(participants), std::nullopt});
  m.metrics.insert(m.metrics.end(), figures.host_metrics.begin(), figures.host_metrics.end());

  m.entities.reserve(calls.size());
  for (const ActiveCall* c : calls)
    m.entities.push_back(ModuleEntity{c->channel_id, c->channel_id, "voice_room", ComponentHealth::operational,
                                      fmt::format("{} in voice", c->participants)});
  return m;
}

std::optional<std::filesystem::path> pellix_snapshot_path() {
  auto value = common::env_var(kPellixSnapshotEnv);
  // A variable set to nothing counts as unset.
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

ModuleSnapshot pellix_module(const std::optional<std::filesystem::path>& path, std::string_view now) {
  if (path && !path->empty()) {
    if (auto snapshot = read_pellix_file(*path)) {
      // Whatever module the file claims, the card is filed under pellix. Its name, health and time
      // stay as the file gives them, so the stamp may be older than `now`.
      snapshot->module = ModuleKind::pellix;
      return std::move(*snapshot);
    }
  }
  return empty_module(ModuleKind::pellix, "Pellix", now);
}

ModuleSnapshot orrin_module(std::string_view now) { return empty_module(ModuleKind::orrin, "Orrin", now); }

ComponentHealth overall_health(const std::vector<ModuleSnapshot>& modules) {
  // Needed before front(), which is undefined on an empty vector.
  if (modules.empty()) return ComponentHealth::unknown;
  ComponentHealth worst = modules.front().health;
  for (const auto& m : modules)
    if (severity(m.health) > severity(worst)) worst = m.health;
  return worst;
}

hubbus::HubState build_hub_state(const ServerFigures& figures, const castrel::CastrelRegistry& castrel,
                                 const std::string& now, const std::optional<std::filesystem::path>& pellix_path) {
  hubbus::HubState state;
  state.generated_at = now;
  state.modules.reserve(4);
  state.modules.push_back(quorvane_module(figures, now));
  state.modules.push_back(castrel::summary_card(castrel, now));
  state.modules.push_back(pellix_module(pellix_path, now));
  state.modules.push_back(orrin_module(now));
  // Must follow all four cards. Orrin is always unknown, so the result is never better than
  // unknown; a pellix file saying "down" makes it down.
  state.overall = overall_health(state.modules);
  return state;
}

}  // namespace livestate
