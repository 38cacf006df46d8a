/*
 * Checks and stores additions to the two lists and turns them into the hub card. An add validates
 * its texts and builds the new entry before it takes the registry's mutex, then under that one
 * lock drops an entry with the same id, tests the limit and appends. Both lists share the mutex
 * but have separate limits and separate ids. The card reads both under a single lock, so its
 * counts, pilot sum and entities describe the same moment.
 */
#include "castrel/registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"

namespace castrel {

namespace {

// Both limits are inclusive, and the id is tested first, so two overlong values give the id error.
// The id is measured in bytes, the name in characters: 43 three-byte characters are refused as an
// id (129 bytes) but use 43 of the 120 allowed in a name.
std::expected<void, CastrelError> check_id_and_name(std::string_view id, std::string_view name) {
  if (id.size() > kMaxIdBytes)
    return std::unexpected(CastrelError{CastrelErrorKind::invalid, fmt::format("{} exceeds {} bytes", "id", kMaxIdBytes)});
  if (common::char_count(name) > kMaxNameChars)
    return std::unexpected(
        CastrelError{CastrelErrorKind::invalid, fmt::format("{} exceeds {} characters", "name", kMaxNameChars)});
  return {};
}

// Removes every entry with `id`; false when there was none and the list is
// full, so a new entry would not fit.
template <class Entry>
bool make_room(std::vector<Entry>& list, std::string_view id, std::size_t limit) {
  // Erasing before the size test lets a replacement into a full list: 100 entries become 99. The
  // caller must hold the mutex and append after true, or the replaced entry is lost.
  const auto removed = std::erase_if(list, [id](const Entry& e) { return e.id == id; });
  return removed > 0 || list.size() < limit;
}

}  // namespace

std::vector<CastrelSquadron> CastrelRegistry::squadrons() const {
  std::lock_guard lock(mu_);
  return squadrons_;
}

std::vector<CastrelOperation> CastrelRegistry::operations() const {
  std::lock_guard lock(mu_);
  return operations_;
}

CastrelAddOutcome add_squadron(CastrelRegistry& registry, std::string_view id, std::string_view name,
                               std::uint32_t pilots) {
  if (auto ok = check_id_and_name(id, name); !ok) return ok;
  // Copying the texts before locking keeps these allocations out of the critical section.
  CastrelSquadron entry{std::string(id), std::string(name), std::min(pilots, kMaxPilots)};
  std::lock_guard lock(registry.mu_);
  if (!make_room(registry.squadrons_, id, kMaxSquadrons))
    return std::unexpected(
        CastrelError{CastrelErrorKind::limit_reached, fmt::format("squadron limit reached ({})", kMaxSquadrons)});
  registry.squadrons_.push_back(std::move(entry));
  return {};
}

CastrelAddOutcome add_operation(CastrelRegistry& registry, std::string_view id, std::string_view name,
                                std::string_view phase) {
  if (auto ok = check_id_and_name(id, name); !ok) return ok;
  if (common::char_count(phase) > kMaxPhaseChars)
    return std::unexpected(
        CastrelError{CastrelErrorKind::invalid, fmt::format("{} exceeds {} characters", "phase", kMaxPhaseChars)});
  CastrelOperation entry{std::string(id), std::string(name), std::string(phase)};
  std::lock_guard lock(registry.mu_);
  if (!make_room(registry.operations_, id, kMaxOperations))
    return std::unexpected(
        CastrelError{CastrelErrorKind::limit_reached, fmt::format("operation limit reached ({})", kMaxOperations)});
  registry.operations_.push_back(std::move(entry));
  return {};
}

hubbus::ModuleSnapshot summary_card(const CastrelRegistry& registry, std::string_view generated_at) {
  using hubbus::ComponentHealth;
  hubbus::ModuleSnapshot card;
  card.module = hubbus::ModuleKind::castrel;
  card.name = "Castrel";
  card.generated_at = std::string(generated_at);

  // At most 100 times 10'000, so the later conversion to double is exact.
  std::uint64_t pilots = 0;
  std::size_t squadron_count = 0;
  std::size_t operation_count = 0;
  {
    std::lock_guard lock(registry.mu_);
    squadron_count = registry.squadrons_.size();
    operation_count = registry.operations_.size();
    card.entities.reserve(squadron_count + operation_count);
    for (const auto& s : registry.squadrons_) {
      pilots += s.pilots;
      card.entities.push_back(
          {s.id, s.name, "squadron", ComponentHealth::operational, fmt::format("{} pilots", s.pilots)});
    }
    for (const auto& o : registry.operations_)
      card.entities.push_back({o.id, o.name, "operation", ComponentHealth::operational, o.phase});
  }

  // Depends on the number of entries alone: one squadron with 0 pilots already makes the module
  // operational.
  card.health = squadron_count + operation_count > 0 ? ComponentHealth::operational : ComponentHealth::unknown;
  card.metrics = {
      {"squadrons", "Squadrons", static_cast<double>(squadron_count), std::nullopt},
      {"operations", "Active operations", static_cast<double>(operation_count), std::nullopt},
      {"pilots", "Connected pilots", static_cast<double>(pilots), std::nullopt},
  };
  return card;
}

}  // namespace castrel
