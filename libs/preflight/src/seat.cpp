/*
 * Decides which requirements and availability rules concern a seat or a member, and puts match
 * candidates in their final order. required_qualifications runs each requirement through
 * requirement_applies and returns a sorted list without repeats. The rule filters return pointers
 * into the caller's rules, so those must outlive the result.
 */
#include "preflight/seat.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace preflight {

namespace seat_detail {

// Only A to Z change, whatever the locale; bytes of UTF-8 sequences pass through untouched.
char ascii_fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_fold(x) == ascii_fold(y); });
}

}  // namespace seat_detail

// The operation must match, and so must the unit unless the requirement names none. A crew seat
// then takes only "station" requirements, where an empty station means every station. Any other
// seat takes "member" ones, plus "leader" ones if its role is "lead" in any letter case.
bool requirement_applies(const PreflightRequirement& requirement, const Seat& seat) {
  using seat_detail::ascii_equal_fold;
  if (requirement.operation_id != seat.operation_id) return false;
  if (!requirement.unit_id.empty() && requirement.unit_id != seat.unit_id) return false;
  if (seat.crew_station) {
    return requirement.scope == "station" &&
           (requirement.station.empty() || ascii_equal_fold(requirement.station, seat.station));
  }
  return requirement.scope == "member" || (requirement.scope == "leader" && ascii_equal_fold(seat.role, "lead"));
}

std::vector<std::string> required_qualifications(std::span<const PreflightRequirement> requirements,
                                                 const Seat& seat) {
  std::vector<std::string> out;
  for (const auto& r : requirements) {
    if (requirement_applies(r, seat)) out.push_back(r.qualification_id);
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<const schedule::AvailabilityRule*> availability_rules_of(
    std::span<const schedule::AvailabilityRule> rules, std::string_view account_id) {
  std::vector<const schedule::AvailabilityRule*> out;
  for (const auto& r : rules) {
    if (r.account_id == account_id) out.push_back(&r);
  }
  return out;
}

std::vector<const schedule::AvailabilityRule*> window_rules(
    std::span<const schedule::AvailabilityRule* const> rules) {
  std::vector<const schedule::AvailabilityRule*> out;
  for (const auto* r : rules) {
    if (r->kind == "window") out.push_back(r);
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale gives the same key on every machine; under a Turkish locale, for example, "I"
  // would not become "i".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Orders by not excluded first, then higher total, then lower-case callsign; full ties keep their
// incoming order. Totals 3, NaN and 5, none excluded, come out as 5, 3, NaN.
void sort_candidates(std::vector<MatchCandidate>& candidates) {
  // The lower-case callsigns are made once, not at every comparison.
  struct Keyed {
    std::string key;
    MatchCandidate* candidate;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(candidates.size());
  // The keys point at the elements of candidates, so that vector must stay as it is until the
  // moves below are done.
  for (auto& c : candidates) keyed.push_back(Keyed{unicode_lower(c.callsign), &c});

  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    const MatchCandidate& x = *a.candidate;
    const MatchCandidate& y = *b.candidate;
    if (x.excluded != y.excluded) return !x.excluded;
    const bool x_nan = std::isnan(x.total);
    const bool y_nan = std::isnan(y.total);
    // NaN compares false with everything, which would break the strict ordering std::stable_sort
    // requires. Giving it a fixed place after all numbers keeps the order consistent.
    if (x_nan != y_nan) return y_nan;
    if (!x_nan && x.total != y.total) return x.total > y.total;
    return a.key < b.key;
  });

  std::vector<MatchCandidate> sorted;
  sorted.reserve(candidates.size());
  // Each candidate is moved out once into a second vector; writing back in place could overwrite
  // one that a later key still points to.
  for (auto& k : keyed) sorted.push_back(std::move(*k.candidate));
  candidates = std::move(sorted);
}

}  // namespace preflight
