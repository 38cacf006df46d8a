#pragma once
// The six built-in organisation archetypes, their preview, and their
// application: qualifications (reused by name), a practice operation with
// its units and voice room templates, recorded in the organisation row.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onboarding/records.hpp"
#include "onboarding/store.hpp"
#include "operations/ops_op.hpp"

namespace operations {
class OpsStore;
}

namespace onboarding {

struct QualificationSeed {
  std::string_view name;
  std::string_view category;
  std::string_view description;
};

struct UnitSeed {
  std::string_view name;
  std::string_view kind;
};

struct CommsSeed {
  std::string_view name;
  std::string_view kind;
  std::string_view membership;
};

struct Archetype {
  std::string_view id;
  std::string_view title;
  std::span<const QualificationSeed> qualifications;
  std::span<const UnitSeed> units;
  std::span<const CommsSeed> comms;
  std::string_view operation_kind;
};

// The catalogue, in its fixed order.
std::span<const Archetype> archetypes();
// The archetype of exactly that id (byte for byte), or none.
const Archetype* find_archetype(std::string_view id);

// "Rehearsal — " and the archetype's title.
std::string rehearsal_name(const Archetype& archetype);
inline constexpr std::string_view kRehearsalDescription =
    "Practice operation created by onboarding. Edit, schedule, run it end to end, then keep or delete it.";

// Same length and the same bytes once ASCII A-Z are folded to a-z.
bool same_qualification_name(std::string_view a, std::string_view b);

// Invalid "archetype must be one of …" for an id outside the catalogue.
Result<ArchetypePreview> preview_archetype(std::string_view id, const operations::OpsSnapshot& snapshot);

struct ArchetypeApplication {
  AppliedArchetype applied;
  // The committed operations changes of everything made, in creation order;
  // empty when the archetype was already applied.
  std::vector<operations::OpsEvent> changes;
};

// Test seam: called after the operations work, before the row is written.
struct ApplyHooks {
  std::function<void()> before_record;
};

Result<ArchetypeApplication> apply_archetype(const OnboardingStore& store, std::string_view id,
                                             operations::OpsStore& ops, std::string_view actor, std::string_view at,
                                             const ApplyHooks& hooks = {});

}  // namespace onboarding
