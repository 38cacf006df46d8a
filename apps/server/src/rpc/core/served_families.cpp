/*
 * Holds the constant table of served method families and answers lookups in it. The rows must stay
 * sorted by family, which is checked at compile time, because is_served_family bisects them. The
 * list of bare names is derived from the same rows, so both lists keep one order and length. The
 * returned spans view static constants and stay valid for the whole run.
 */
#include "rpc/core/served_families.hpp"

#include <algorithm>
#include <array>

namespace rpc {

namespace served_families_table {

// Kept beside the module chain and the own table of the dispatcher; a test
// holds the three together.
constexpr std::array<ServedFamily, 26> kServedFamilies{{
    {"actions", "quick actions"},
    {"analytics", "training and analytics"},
    {"automation", "packs and automation"},
    {"call", kOwnTable},
    {"castrel", kOwnTable},
    {"catalog", "catalogue"},
    {"category", kOwnTable},
    {"channel", kOwnTable},
    {"debrief", "debrief and knowledge"},
    {"hub", kOwnTable},
    {"knowledge", "debrief and knowledge"},
    {"message", kOwnTable},
    {"onboarding", "onboarding"},
    {"ops", "operations"},
    {"packs", "packs and automation"},
    {"ping", kOwnTable},
    {"position", "position sharing"},
    {"preflight", "preflight readiness"},
    {"presence", kOwnTable},
    {"schedule", "scheduling"},
    {"server", kOwnTable},
    {"training", "training and analytics"},
    {"trelm", "home overview"},
    {"typing", kOwnTable},
    {"user", kOwnTable},
    {"voice", kOwnTable},
}};

static_assert(std::ranges::is_sorted(kServedFamilies, {}, &ServedFamily::family),
              "the family table is looked up by bisection");
// Comparing neighbours is enough to find a duplicate only because the rows are sorted; the check
// above accepts equal neighbours.
static_assert(std::ranges::adjacent_find(kServedFamilies, {}, &ServedFamily::family) == kServedFamilies.end(),
              "one row per family");

constexpr auto kFamilyNames = [] {
  std::array<std::string_view, kServedFamilies.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kServedFamilies[i].family;
  return names;
}();

}  // namespace served_families_table

std::span<const ServedFamily> served_families() { return served_families_table::kServedFamilies; }

bool is_served_family(std::string_view family) {
  // Compares the whole text, so "ops" is found but "ops.snapshot" is not.
  return std::ranges::binary_search(served_families_table::kServedFamilies, family, {}, &ServedFamily::family);
}

std::span<const std::string_view> served_family_names() { return served_families_table::kFamilyNames; }

}  // namespace rpc
