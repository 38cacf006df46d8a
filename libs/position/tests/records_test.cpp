/*
 * Pins the JSON form of the position records: the exact text they are written as, and the forms an
 * observation can be read from. The write test compares whole strings, so a renamed key, a dropped
 * null or a different number format fails. The read test takes the same observation as an object
 * and as an array, then tries inputs that must be refused. Both build on sample and
 * kObservationText, which have to describe the same values.
 */
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "position/json.hpp"
#include "position/records.hpp"

namespace {

using namespace position;

// The heading is left empty to exercise the null case, and -2.5 has an exact binary form, so
// equality after reading is reliable.
PositionObservation sample() {
  return {"space:stanton", 1.0, -2.5, 0.0, "m", std::nullopt, 3.0, 1.0, 7, "manual", "a1", "2024-05-01T12:00:00Z"};
}

// Keys appear in alphabetical order rather than member order, whole doubles keep their ".0", and
// an absent heading is written as null instead of being left out.
constexpr const char* kObservationText =
    R"({"accuracyM":3.0,"adapterId":"a1","confidence":1.0,"frameId":"space:stanton","headingDeg":null,)"
    R"("observedAt":"2024-05-01T12:00:00Z","sequence":7,"source":"manual","units":"m","x":1.0,"y":-2.5,"z":0.0})";

TEST(PositionRecords, WrittenForms) {
  const PositionReport report{"op_1", "usr_a", "Hawk", "unit_1", sample(), "2024-05-01T12:00:01Z", "live"};
  // The observation text is embedded unchanged, so nested records must be written just as they are
  // alone.
  const std::string report_text = std::string(R"({"accountId":"usr_a","callsign":"Hawk","observation":)") +
                                  kObservationText +
                                  R"(,"operationId":"op_1","receivedAt":"2024-05-01T12:00:01Z","state":"live",)"
                                  R"("unitId":"unit_1"})";
  EXPECT_EQ(wire::to_text(write_position_observation_value(sample())), kObservationText);
  EXPECT_EQ(wire::to_text(write_position_report_value(report)), report_text);

  // The time "t" is no real timestamp; writing passes the text through unchecked.
  const PositionShareStatus own{"op_1", true, false, "unit", "t"};
  EXPECT_EQ(wire::to_text(write_position_share_status_value(own)),
            R"({"enabled":true,"operationId":"op_1","paused":false,"scope":"unit","updatedAt":"t"})");
  // The empty list of positions must come out as [] and not as null or a missing key.
  EXPECT_EQ(wire::to_text(write_position_board_value({"op_1", own, {}, "now"})),
            R"({"operationId":"op_1","own":{"enabled":true,"operationId":"op_1","paused":false,"scope":"unit",)"
            R"("updatedAt":"t"},"positions":[],"serverTime":"now"})");

  struct Case {
    PositionUpdate update;
    std::string text;
  };
  // The rows cover a new position, a removal and a resync. The last two carry no position, yet the
  // key stays with null, and the resync row keeps its empty account as "".
  const Case updates[] = {
      {{"op_1", "usr_a", report, false, false},
       R"({"accountId":"usr_a","operationId":"op_1","position":)" + report_text +
           R"(,"removed":false,"resync":false})"},
      {{"op_1", "usr_a", std::nullopt, true, false},
       R"({"accountId":"usr_a","operationId":"op_1","position":null,"removed":true,"resync":false})"},
      {{"op_1", "", std::nullopt, false, true},
       R"({"accountId":"","operationId":"op_1","position":null,"removed":false,"resync":true})"},
  };
  for (const auto& c : updates) EXPECT_EQ(wire::to_text(write_position_update_value(c.update)), c.text);
}

TEST(PositionRecords, ObservationReadsInBothForms) {
  auto object = wire::read_value<PositionObservation>(nlohmann::json::parse(kObservationText));
  ASSERT_TRUE(object) << object.error().message;
  EXPECT_EQ(*object, sample());

  // In array form the position of an element decides its field, in the same order as in sample.
  // Whole numbers such as 1 and 0 are accepted for double fields.
  const auto array = wire::read_value<PositionObservation>(nlohmann::json::parse(
      R"(["space:stanton", 1, -2.5, 0, "m", null, 3, 1, 7, "manual", "a1", "2024-05-01T12:00:00Z"])"));
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*array, sample());

  struct Bad {
    const char* text;
    const char* why;
  };
  // The seven-element row shows that nulls can fill optional places but the array may not stop
  // before the required confidence. Sequence accepts neither -1 nor 1.5, and a thirteenth element
  // is refused rather than ignored.
  const Bad bad[] = {
      {R"({"frameId":"space:a","y":1,"z":1,"confidence":1,"sequence":1,"source":"manual","adapterId":"a",)"
       R"("observedAt":"t"})",
       "x and units missing"},
      {R"(["space:a", 1, 2, 3, "m", null, null])", "confidence missing after the optional elements"},
      {R"(["space:a", 1, 2, 3, "m", null, null, 1, -1, "manual", "a", "t"])", "negative sequence"},
      {R"(["space:a", 1, 2, 3, "m", null, null, 1, 1.5, "manual", "a", "t"])", "fractional sequence"},
      {R"(["space:a", 1, 2, 3, "m", null, null, 1, 1, "manual", "a", "t", 0])", "thirteen elements"},
      {R"("space:a")", "a text"},
  };
  for (const auto& b : bad)
    EXPECT_FALSE(wire::read_value<PositionObservation>(nlohmann::json::parse(b.text))) << b.why;
}

}  // namespace
