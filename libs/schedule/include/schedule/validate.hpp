#pragma once
// What a series must satisfy before it is written: the checks run in a fixed
// order and the first that fails is the member's message. Uses the same date,
// date-time and zone readers as the expansion, so a written series always expands.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "schedule/records.hpp"

namespace schedule {

// Success, or the message of the first check the series fails (the store reports
// it as invalid).
std::expected<void, std::string> validate_series(const EventSeries& series);

}  // namespace schedule
