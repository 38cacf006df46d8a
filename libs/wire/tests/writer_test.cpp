#include "wire/writer.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

struct FloatCase {
  double value;
  const char* text;
};

TEST(WriterFloat, LayoutTable) {
  const FloatCase cases[] = {
      {0.1, "0.1"},
      {100.0, "100.0"},
      {1.0, "1.0"},
      {250.0, "250.0"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {1e21, "1e+21"},
      {-2.5e-8, "-2.5e-8"},
      {123456789.125, "123456789.125"},
      {1e-5, "0.00001"},
      {0.001, "0.001"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"},
      {2.5e123, "2.5e+123"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5.0, "5.0"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    std::string out;
    wire::append_f64(out, c.value);
    EXPECT_EQ(out, c.text) << "value " << c.value;
  }
}

TEST(WriterString, EscapeTable) {
  std::string out;
  wire::append_string(out, "a\"b\\c\td\x01" "e\xc3\xa9/\x7f\x1f\b\f\n\r");
  EXPECT_EQ(out, R"("a\"b\\c\td\u0001e)" "\xc3\xa9" "/\x7f" R"(\u001f\b\f\n\r")");
}

// Hashed texts depend on every byte: the controls without a short escape
// (NUL, vertical tab, escape) take \u00 and lower-case digits, and text that
// is not valid UTF-8 passes through untouched rather than being repaired.
TEST(WriterString, ControlsWithoutShortFormAndRawBytes) {
  std::string out;
  wire::append_string(out, std::string("\0\x0b\x1b\xe2\x82\xac\xff", 7));
  EXPECT_EQ(out, std::string(R"("\u0000\u000b\u001b)") + "\xe2\x82\xac\xff\"");
}

TEST(WriterValue, CompactSortedKeysAndExactIntegers) {
  nlohmann::json v = {{"status", "ok"},
                      {"protocolMajor", 1},
                      {"big", 18446744073709551615ULL},
                      {"neg", std::numeric_limits<std::int64_t>::min()},
                      {"f", 3.0},
                      {"list", nlohmann::json::array({true, nullptr, "x"})},
                      {"nested", {{"b", 1}, {"a", nlohmann::json::object()}}}};
  EXPECT_EQ(wire::to_text(v),
            R"({"big":18446744073709551615,"f":3.0,"list":[true,null,"x"],"neg":-9223372036854775808,)"
            R"("nested":{"a":{},"b":1},"protocolMajor":1,"status":"ok"})");
}

TEST(WriterValue, OrderedKeepsInsertionOrder) {
  nlohmann::ordered_json v;
  v["z"] = 1;
  v["a"] = nlohmann::ordered_json::array();
  EXPECT_EQ(wire::to_text(v), R"({"z":1,"a":[]})");
}

TEST(WriterValue, PrettyTwoSpaces) {
  nlohmann::ordered_json v;
  v["name"] = "x";
  v["list"] = {1, 2};
  v["empty"] = nlohmann::ordered_json::object();
  EXPECT_EQ(wire::to_pretty_text(v), "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}");
}

// Written in pieces, the text is what one string written whole holds: many
// pieces, records that straddle a piece's end, a room too small, none, and
// one no block can have.
TEST(WriterPieces, TheBytesAreTheTextWrittenWhole) {
  for (std::size_t room : {std::size_t{0}, std::size_t{1000}, std::size_t{4} * 1024 * 1024,
                           std::numeric_limits<std::size_t>::max()}) {
    SCOPED_TRACE(room);
    wire::PiecedText pieced(room);
    std::string whole;
    for (int i = 0; i < 40'000; ++i) {
      const std::string record = "{\"n\":" + std::to_string(i) + ",\"text\":\"" + std::string(i % 97, 'a') + "\"},";
      pieced.piece() += record;
      pieced.wrote();
      whole += record;
    }
    pieced.piece() += "end";
    whole += "end";
    const std::vector<std::uint8_t> bytes = pieced.take();
    ASSERT_GT(whole.size(), std::size_t{1024} * 1024);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), whole);
  }
}

// A room that holds the text is taken whole before the first piece: the
// block is never grown by copying, which would hold the text two or three
// times over at its peak. Twice the text and more, so a block grown as it
// went could not have reached it.
TEST(WriterPieces, ARoomThatHoldsTheTextIsTakenFirstAndTheBlockNeverGrows) {
  constexpr std::size_t kRoom = std::size_t{32} * 1024 * 1024;
  wire::PiecedText pieced(kRoom);
  std::size_t written = 0;
  for (int i = 0; i < 20'000; ++i) {
    const std::string record = "{\"n\":" + std::to_string(i) + ",\"text\":\"" + std::string(500, 'a') + "\"},";
    pieced.piece() += record;
    pieced.wrote();
    written += record.size();
  }
  const std::vector<std::uint8_t> bytes = pieced.take();
  ASSERT_EQ(bytes.size(), written);
  ASSERT_LT(2 * written, kRoom);
  EXPECT_GE(bytes.capacity(), kRoom);
}

}  // namespace
