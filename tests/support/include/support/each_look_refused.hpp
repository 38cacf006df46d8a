#pragma once
// A job run with each look at one path refused in turn (refused_looks.hpp),
// each run in a folder made afresh for it, and what every run said checked.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/refused_looks.hpp"
#include "support/temp_dir.hpp"

namespace support {

// `run(d, n)` (a Looked) with the n-th look refused (0: none, the looks only
// counted), `d` made by `make` in a round of its own, a TempDir tagged `tag`,
// each time: `counted` is given what the count said, then `check(d, said)`
// what each run with one look refused in turn said. Why no look can be
// refused here, where none can.
template <class Make, class Run, class Counted, class Check>
std::optional<std::string> each_look_refused_in_turn(std::string_view tag, const Make& make, const Run& run,
                                                     const Counted& counted, const Check& check) {
  int looks = 0;
  {
    TempDir round(tag);
    const Looked first = run(make(round), 0);
    if (first.unavailable) return first.unavailable;
    counted(first.said);
    looks = first.looks;
  }
  EXPECT_GT(looks, 0) << "the job never looks there";
  for (int n = 1; n <= looks; ++n) {
    SCOPED_TRACE("look " + std::to_string(n) + " of " + std::to_string(looks) + " refused");
    TempDir round(tag);
    const std::filesystem::path d = make(round);
    const Looked looked = run(d, n);
    if (looked.unavailable) {
      ADD_FAILURE() << *looked.unavailable;
      break;
    }
    check(d, looked.said);
  }
  return std::nullopt;
}

}  // namespace support
