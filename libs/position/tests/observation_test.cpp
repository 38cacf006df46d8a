/*
 * Exercises the time parser, the frame id parser and the observation rules with tables of inputs
 * and expected results. The first two tables feed text straight to the parsers. The third starts
 * from an observation that passes, changes it in one small way and compares the field name that
 * validate returns. Accepted and refused values sit side by side at many limits, so moving a bound
 * by one step shows up as a failing row.
 */
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "position/observation.hpp"
#include "position/records.hpp"

namespace {

using position::parse_frame_id;
using position::parse_rfc3339_ms;
using position::PositionObservation;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// This is 19,844 days of 86,400 seconds plus 43,200 seconds for noon, in milliseconds.
constexpr std::uint64_t kNoonMay1 = 1'714'564'800'000;  // 2024-05-01T12:00:00Z

TEST(PositionTime, ReadsAndRefuses) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  };
  // Several rows spell the same instant differently. 14:00 at +02:00 loses two hours and 10:30 at
  // -01:30 gains ninety minutes, and both reach noon. The fraction .05 counts as 050, so it adds
  // 50 ms, and .123456 is cut to 123 rather than rounded. The refused rows cover shape, ranges and
  // trailing text.
  const Case cases[] = {
      {"2024-05-01T12:00:00Z", kNoonMay1},
      {"2024-05-01t12:00:00.5z", kNoonMay1 + 500},
      {"2024-05-01T14:00:00+02:00", kNoonMay1},
      {"2024-05-01T10:30:00-01:30", kNoonMay1},
      {"2024-05-01T12:00:00.123456Z", kNoonMay1 + 123},
      {"2024-05-01T12:00:00.05Z", kNoonMay1 + 50},
      {"2024-04-31T12:00:00Z", kNoonMay1},           // a day past the month's end runs on
      {"2024-05-01T11:59:60Z", kNoonMay1},           // a leap second is the next minute
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T12:00:00", std::nullopt},         // no zone
      {"2024-05-01T12:00:00.Z", std::nullopt},       // no fraction digit
      {"1969-12-31T23:59:59Z", std::nullopt},        // before 1970
      {"1970-01-01T00:30:00+01:00", std::nullopt},   // before 1970 once the offset is taken off
      {"2024-05-01 12:00:00Z", std::nullopt},
      {"2024-13-01T12:00:00Z", std::nullopt},
      {"2024-05-00T12:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:60:00Z", std::nullopt},
      {"2024-05-01T12:00:61Z", std::nullopt},
      {"2024-05-01T12:00:00Zx", std::nullopt},
      {"2024-05-01T12:00:00+0200", std::nullopt},
      {"2024-05-01T12:00:00+02:00:00", std::nullopt},
      {"2024-5-01T12:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  // The text is printed on failure because the rows share one assertion.
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
}

TEST(PositionFrameId, KindsAndNames) {
  // The limit covers the name without its prefix, so the longest accepted id here has 6 + 96 = 102
  // bytes.
  const std::string longest = "space:" + std::string(96, 'a');
  const std::string too_long = "space:" + std::string(97, 'a');
  struct Case {
    std::string text;
    // A view is enough for the expected kind, as it refers to a string literal that lasts for the
    // whole program.
    std::optional<std::string_view> kind;
  };
  // Kinds are compared with case, so "Space" is refused. The last row holds a two-byte UTF-8
  // letter, and neither byte is in the ASCII set allowed for names.
  const Case cases[] = {
      {"space:Stanton-1.a_b", "space"},
      {"planetary:microTech", "planetary"},
      {"local:x:y", std::nullopt},  // ":" is not a name byte
      {"local:ship", "local"},
      {longest, "space"},
      {too_long, std::nullopt},
      {"space:", std::nullopt},
      {"Space:a", std::nullopt},
      {"orbit:a", std::nullopt},
      {"space", std::nullopt},
      {"space:a b", std::nullopt},
      {"space:caf\xc3\xa9", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_frame_id(c.text), c.kind) << c.text;
}

// The values follow the member order of the aggregate, so reordering the members of
// PositionObservation would silently shift them or stop this compiling. The result must pass
// validate, or the rows that expect a single failing field would prove nothing.
PositionObservation valid() {
  return {"space:stanton", 1.0, -2.0, 3.0, "m", 90.0, 5.0, 0.5, 1, "adapter", "a1", "2024-05-01T12:00:00Z"};
}

TEST(PositionObservationRules, FirstFailingFieldIsNamed) {
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas capture nothing; kNaN and kInf are
    // namespace constants and need no capture.
    void (*change)(PositionObservation&);
    std::optional<std::string_view> field;
  };
  // The row with a bad frame and bad units pins the order of the checks, since both fields would
  // fail alone. Negative limits matter too: -1e13 passes because the bound applies to the absolute
  // value. Heading excludes its upper end, 360, while confidence includes 1. NaN rows guard the
  // finite tests, as a NaN would slip past the range comparisons. Text lengths are tried at 64 and
  // 65 bytes for the adapter and at 41 for the time.
  const Case cases[] = {
      {"valid", [](PositionObservation&) {}, std::nullopt},
      {"bad frame", [](PositionObservation& o) { o.frame_id = "moon:a"; }, "frameId"},
      {"frame wins over units", [](PositionObservation& o) { o.frame_id = "x"; o.units = "M"; }, "frameId"},
      {"NaN coordinate", [](PositionObservation& o) { o.y = kNaN; }, "coordinates"},
      {"infinite coordinate", [](PositionObservation& o) { o.z = -kInf; }, "coordinates"},
      {"coordinate above 1e13", [](PositionObservation& o) { o.x = 1.0000001e13; }, "coordinates"},
      {"coordinate at 1e13", [](PositionObservation& o) { o.x = -1e13; }, std::nullopt},
      {"upper-case units", [](PositionObservation& o) { o.units = "M"; }, "units"},
      {"units as a word", [](PositionObservation& o) { o.units = "meters"; }, "units"},
      {"heading 360", [](PositionObservation& o) { o.heading_deg = 360.0; }, "headingDeg"},
      {"heading below 0", [](PositionObservation& o) { o.heading_deg = -0.5; }, "headingDeg"},
      {"heading NaN", [](PositionObservation& o) { o.heading_deg = kNaN; }, "headingDeg"},
      {"heading absent", [](PositionObservation& o) { o.heading_deg.reset(); }, std::nullopt},
      {"heading 359.9", [](PositionObservation& o) { o.heading_deg = 359.9; }, std::nullopt},
      {"accuracy negative", [](PositionObservation& o) { o.accuracy_m = -1.0; }, "accuracyM"},
      {"accuracy negative zero", [](PositionObservation& o) { o.accuracy_m = -0.0; }, std::nullopt},
      {"accuracy infinite", [](PositionObservation& o) { o.accuracy_m = kInf; }, "accuracyM"},
      {"accuracy absent", [](PositionObservation& o) { o.accuracy_m.reset(); }, std::nullopt},
      {"confidence above 1", [](PositionObservation& o) { o.confidence = 1.01; }, "confidence"},
      {"confidence 1", [](PositionObservation& o) { o.confidence = 1.0; }, std::nullopt},
      {"confidence NaN", [](PositionObservation& o) { o.confidence = kNaN; }, "confidence"},
      {"unknown source", [](PositionObservation& o) { o.source = "gps"; }, "source"},
      {"replay source", [](PositionObservation& o) { o.source = "replay"; }, std::nullopt},
      {"empty adapter", [](PositionObservation& o) { o.adapter_id.clear(); }, "adapterId"},
      {"adapter of 65 bytes", [](PositionObservation& o) { o.adapter_id.assign(65, 'a'); }, "adapterId"},
      {"adapter of 64 bytes", [](PositionObservation& o) { o.adapter_id.assign(64, 'a'); }, std::nullopt},
      {"empty observedAt", [](PositionObservation& o) { o.observed_at.clear(); }, "observedAt"},
      {"observedAt of 41 bytes", [](PositionObservation& o) { o.observed_at.assign(41, '1'); }, "observedAt"},
      {"unreadable observedAt is not looked at", [](PositionObservation& o) { o.observed_at = "soon"; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row gets a new copy, so a change made by one row cannot leak into the next.
    PositionObservation o = valid();
    c.change(o);
    EXPECT_EQ(o.validate(), c.field) << c.what;
  }
}

}  // namespace
