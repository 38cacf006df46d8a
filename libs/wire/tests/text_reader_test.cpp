/*
 * Pins down the observable behaviour of the JSON text reader with GoogleTest: exact error messages
 * and positions, number kinds, string decoding, repeated keys, nesting limits and error paths.
 * Most checks go through `wire::parse_json` and turn the result back into text with
 * `wire::to_text`, so one string comparison covers both reading and writing. The last two tests
 * drive `wire::TextReader` directly, because skipping and path tracking are chosen there. Tables
 * of cases hold most of the expectations, and messages are compared in full, so changing a word or
 * a column breaks a test.
 */
#include "wire/parse.hpp"
#include "wire/text_reader.hpp"
#include "wire/writer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// Folds both outcomes into one string. An input that parses by mistake yields "parsed: " plus its
// value, which matches no expected message and shows in the failure output what was accepted.
std::string parse_error(std::string_view text) {
  auto r = wire::parse_json(text);
  if (r) return "parsed: " + wire::to_text(*r);
  return r.error().text();
}

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(TextReaderSyntax, MessagesAndPositions) {
  // Columns count bytes from 1 and restart after `\n`, while `\r` starts no line. In `[1,]` the
  // offending `]` is byte 4, hence column 4. At end of input the column is that of the last byte
  // read, so an empty text gives 0. A raw control character is reported one byte earlier: in `"a`
  // followed by byte 0x01 the bad byte is third, yet the column is 2.
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"\f1", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals3", "expected ident at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\uD800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"ab\xc3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "invalid number at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e400", "number out of range at line 1 column 8"},
      {std::string(400, '9'), "number out of range at line 1 column 400"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{\"a\":1}\n  x", "trailing characters at line 2 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"[1,\r\n\t2 3]", "expected `,` or `]` at line 2 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
}

TEST(TextReaderSyntax, ErrorsAreSyntaxKind) {
  for (std::string_view text : {"", "[1,]", "1e999", "\"\xff\""}) {
    auto r = wire::parse_json(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, wire::ErrorKind::syntax) << text;
    // `parse_json` reports no path; the path test below has to request tracking from the reader.
    EXPECT_TRUE(r.error().path.empty());
  }
}

TEST(TextReaderValues, WhiteSpaceIsExactlyFourBytes) {
  auto r = wire::parse_json(" \t\r\n[ 1 ,\t2\r\n] \n");
  ASSERT_TRUE(r) << r.error().text();
  // Form feed is the counterpart, rejected as "expected value" in the syntax table.
  EXPECT_EQ(wire::to_text(*r), "[1,2]");
  // A no-break space (U+00A0) is not white space for JSON.
  EXPECT_EQ(parse_error("1\xc2\xa0"), "trailing characters at line 1 column 2");
}

TEST(TextReaderValues, NumberKinds) {
  using value_t = nlohmann::json::value_t;
  struct Case {
    std::string text;
    value_t kind;
    // Text after a round trip, which may differ from the input: `1e3` comes back as `1000.0`.
    std::string written;
  };
  // Integers stay exact while they fit 64 bits: 18446744073709551615 is the unsigned maximum, and
  // one more becomes a float. `-0` must be a float, since an integer would lose the sign.
  // Underflow quietly gives a signed zero, whereas overflow such as `1e400` is an error.
  const Case cases[] = {
      {"0", value_t::number_unsigned, "0"},
      {"18446744073709551615", value_t::number_unsigned, "18446744073709551615"},
      {"18446744073709551616", value_t::number_float, "1.8446744073709552e+19"},
      {"-1", value_t::number_integer, "-1"},
      {"-9223372036854775808", value_t::number_integer, "-9223372036854775808"},
      {"-9223372036854775809", value_t::number_float, "-9.223372036854776e+18"},
      {"-0", value_t::number_float, "-0.0"},
      {"5.0", value_t::number_float, "5.0"},
      {"1e3", value_t::number_float, "1000.0"},
      {"1E-2", value_t::number_float, "0.01"},
      {"2.5e+1", value_t::number_float, "25.0"},
      {"1e-400", value_t::number_float, "0.0"},
      {"-1e-400", value_t::number_float, "-0.0"},
      {"0.000", value_t::number_float, "0.0"},
      {"4.9e-324", value_t::number_float, "5e-324"},
  };
  for (const auto& c : cases) {
    auto r = wire::parse_json(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    // The text alone cannot tell a signed from an unsigned integer, so the kind is checked
    // separately.
    EXPECT_EQ(r->type(), c.kind) << c.text;
    EXPECT_EQ(wire::to_text(*r), c.written) << c.text;
  }
}

TEST(TextReaderValues, StringEscapesAndUtf8) {
  auto r = wire::parse_json(R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\ud83d\ude00\u0000", "é😀"])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)[0], std::string("\"\\/\b\f\n\r\t"));
  // The length 7 is 1 byte for `A`, 2 for U+00E9 and 4 for the surrogate pair joined into U+1F600.
  // The decoded NUL is appended on its own, so a reader that stopped at it would fail here.
  EXPECT_EQ((*r)[1], std::string("A\xc3\xa9\xf0\x9f\x98\x80", 7) + std::string(1, '\0'));
  EXPECT_EQ((*r)[2], std::string("\xc3\xa9\xf0\x9f\x98\x80"));
}

// The parsed form holds one entry per key, in sorted order, with the later value winning. The
// buffered form keeps all three top-level entries in source order, so it writes back the identical
// text.
TEST(TextReaderValues, RepeatedKeysParsedKeepsLastBufferedKeepsAll) {
  const std::string text = R"({"b":1,"a":{"y":1,"x":2,"y":3},"b":3})";
  auto parsed = wire::parse_json(text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(wire::to_text(*parsed), R"({"a":{"x":2,"y":3},"b":3})");

  auto buffered = wire::parse_buffered(text);
  ASSERT_TRUE(buffered);
  EXPECT_EQ(buffered->size(), 3u);
  EXPECT_EQ(wire::to_text(*buffered), text);
}

// Wraps `inner` in `depth` brackets: `nested(2, '{', '}', "1")` gives `{"k":{"k":1}}`. `depth`
// must not be negative, because the cast would turn it into a huge count.
std::string nested(int depth, char open, char close, std::string_view inner) {
  std::string s;
  for (int i = 0; i < depth; ++i) {
    s += open;
    if (open == '{') s += "\"k\":";
  }
  s += inner;
  s.append(static_cast<std::size_t>(depth), close);
  return s;
}

TEST(TextReaderValues, NestingBudget) {
  for (char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    // An array may be empty at the innermost level, but an object needs a value after its `"k":`.
    const std::string inner = open == '[' ? "" : "1";
    auto ok = wire::parse_json(nested(127, open, close, inner));
    EXPECT_TRUE(ok) << ok.error().text();
    auto deep = wire::parse_json(nested(128, open, close, inner));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    EXPECT_EQ(deep.error().kind, wire::ErrorKind::syntax);
    // The failing bracket is the 128th one, counted in the column.
    const std::size_t per_level = open == '[' ? 1 : 5;
    // Arrays fail at 127 * 1 + 1 = 128, objects at 127 * 5 + 1 = 636, since `{"k":` takes five
    // bytes.
    EXPECT_EQ(deep.error().column, 127 * per_level + 1);
  }
  EXPECT_FALSE(wire::parse_buffered(nested(128, '[', ']', "")));
}

TEST(TextReaderValues, SkipValueIsIterativeAndChecksSyntax) {
  // Skipping does not count nesting, however deep.
  const std::string deep = nested(5000, '[', ']', "{\"a\":[null,true,false,-1.5e3,\"s\\n\"]}");
  wire::TextReader ok(deep);
  EXPECT_TRUE(ok.skip_value());
  EXPECT_TRUE(ok.finish());

  struct Case {
    std::string text;
    std::string error;
  };
  // Skipping words some errors differently from parsing: `[1,]` gives "expected value" and
  // `{"a":1,}` gives "key must be a string", where `parse_json` says "trailing comma" for both.
  // The positions agree.
  const Case cases[] = {
      {"[1,]", "expected value at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"[[1]", "EOF while parsing a list at line 1 column 4"},
      {"[\"\\q\"]", "invalid escape at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    wire::TextReader r(c.text);
    EXPECT_FALSE(r.skip_value()) << c.text;
    ASSERT_TRUE(r.failed()) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(TextReaderValues, PathsOfSyntaxErrorsWhenTracked) {
  struct Case {
    std::string text;
    std::string path;
  };
  // A path names the place being read when the error struck. `x` is the third element of `b`,
  // hence `a.b[2]`. After a finished member the next key is unknown and shows as `?`, while a
  // missing comma in an array points at the array itself. A key already read counts even if its
  // colon is missing.
  const Case cases[] = {
      {R"({"a":{"b":[1,2,x]}})", "a.b[2]"},
      {R"({"a":{"b":1 "c":2}})", "a.?"},
      {R"({"a":[1 2]})", "a"},
      {R"([{"k":[}])", "[0].k[0]"},
      {R"({"a" 1})", "a"},
  };
  for (const auto& c : cases) {
    // The second argument turns path tracking on.
    wire::TextReader r(c.text, true);
    nlohmann::json v;
    EXPECT_FALSE(r.parse_value(v)) << c.text;
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error().path_text(), c.path) << c.text;
  }
}

}  // namespace
