/*
 * Turns a factor name into its weight, kept within 0 to 5; an unknown name weighs 0, and so does
 * fairness while it is switched off.
 */
#include "preflight/records.hpp"

#include <algorithm>
#include <cmath>

namespace preflight {

double MatchPolicy::weight(std::string_view factor) const {
  double w = 0.0;
  if (factor == "qualification") {
    w = w_qualification;
  } else if (factor == "availability") {
    w = w_availability;
  } else if (factor == "conflict") {
    w = w_conflict;
  } else if (factor == "rsvp") {
    w = w_rsvp;
  } else if (factor == "preference") {
    w = w_preference;
  } else if (factor == "fairness") {
    w = fairness_enabled ? w_fairness : 0.0;
  }
  // std::clamp would pass NaN through, so this comes first.
  if (std::isnan(w)) return 0.0;
  return std::clamp(w, 0.0, 5.0);
}

}  // namespace preflight
