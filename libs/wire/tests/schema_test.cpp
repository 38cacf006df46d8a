#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sample_schema.hpp"
#include "wire/entry.hpp"
#include "wire/label.hpp"
#include "wire/parse.hpp"
#include "wire/schema.hpp"
#include "wire/writer.hpp"

namespace {

using sample::Color;
using sample::Inner;
using sample::Kinds;
using sample::Presence;

// Each helper reads one text by one path and answers "ok" or the error text.
template <class T>
std::string via_value(std::string_view text, wire::ReadOptions options = {}) {
  auto v = wire::parse_json(text);
  if (!v) return "syntax: " + v.error().text();
  auto r = wire::read_value<T>(std::move(*v), options);
  return r ? "ok" : r.error().text();
}

template <class T>
std::string via_buffered(std::string_view text) {
  auto v = wire::parse_buffered(text);
  if (!v) return "syntax: " + v.error().text();
  auto r = wire::read_buffered<T>(std::move(*v));
  return r ? "ok" : r.error().text();
}

template <class T>
std::string via_text(std::string_view text) {
  auto r = wire::read_text<T>(text);
  return r ? "ok" : r.error().text();
}

// Reads by all three paths, expecting the same record from each.
template <class T>
T read_all(std::string_view text) {
  auto pv = wire::parse_json(text);
  auto pb = wire::parse_buffered(text);
  EXPECT_TRUE(pv && pb) << text;
  auto a = wire::read_value<T>(std::move(*pv));
  auto b = wire::read_buffered<T>(std::move(*pb));
  auto c = wire::read_text<T>(text);
  EXPECT_TRUE(a) << text << ": " << (a ? "" : a.error().text());
  EXPECT_TRUE(b) << text << ": " << (b ? "" : b.error().text());
  EXPECT_TRUE(c) << text << ": " << (c ? "" : c.error().text());
  if (!a || !b || !c) return T{};
  EXPECT_TRUE(*a == *b) << text;
  EXPECT_TRUE(*a == *c) << text;
  return *a;
}

struct Row {
  std::string input;
  std::string value;     // parsed-value path
  std::string buffered;  // buffered-value path ("=" means: same as value)
  std::string text;      // text path
};

template <class T>
void check_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    EXPECT_EQ(via_value<T>(row.input), row.value) << "value path: " << row.input;
    EXPECT_EQ(via_buffered<T>(row.input), row.buffered == "=" ? row.value : row.buffered)
        << "buffered path: " << row.input;
    EXPECT_EQ(via_text<T>(row.input), row.text) << "text path: " << row.input;
  }
}

// ---------------------------------------------------------------------------
// Value kinds
// ---------------------------------------------------------------------------

TEST(SchemaKinds, DefaultsFromEmptyObjectAndEmptyArray) {
  for (std::string_view text : {"{}", "[]"}) {
    const Kinds k = read_all<Kinds>(text);
    EXPECT_EQ(k.text, "");
    EXPECT_EQ(k.u8, 3) << "named default";
    EXPECT_EQ(k.color, Color::green) << "named default";
    EXPECT_FALSE(k.maybe.has_value());
    EXPECT_TRUE(k.any.is_null());
    EXPECT_TRUE(k.list.empty());
  }
}

TEST(SchemaKinds, AcceptedValues) {
  const Kinds k = read_all<Kinds>(
      R"({"text":" x ","flag":true,"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,)"
      R"("size":0,"i64":-9223372036854775808,"f64":7,"list":[],"inner":["n",2],"color":{"darkBlue":null},)"
      R"("colors":["red",{"green":null}],"maybe":{"seq":1,"name":"m"},"any":{"b":[1,-2,3.5],"a":null}})");
  EXPECT_EQ(k.text, " x ");
  EXPECT_TRUE(k.flag);
  EXPECT_EQ(k.u8, 255);
  EXPECT_EQ(k.u16, 65535);
  EXPECT_EQ(k.u32, 4294967295u);
  EXPECT_EQ(k.u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(k.i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(k.f64, 7.0);
  EXPECT_EQ(k.inner, (Inner{"n", 2}));
  EXPECT_EQ(k.color, Color::darkBlue);
  EXPECT_EQ(k.colors, (std::vector<Color>{Color::red, Color::green}));
  EXPECT_EQ(k.maybe, (Inner{"m", 1}));
  EXPECT_EQ(wire::to_text(k.any), R"({"a":null,"b":[1,-2,3.5]})");
  EXPECT_EQ(k.any["b"][1].type(), nlohmann::json::value_t::number_integer);

  // f64 takes integers of both kinds; a negative integer for a float.
  EXPECT_EQ(read_all<Kinds>(R"({"f64":-2})").f64, -2.0);
  // A float keeps its sign when it is zero.
  EXPECT_TRUE(std::signbit(read_all<Kinds>(R"({"f64":-0.0})").f64));
}

TEST(SchemaKinds, RefusedValuesPerPath) {
  const std::string colors = "expected one of `red`, `green`, `darkBlue`";
  check_rows<Kinds>({
      {R"({"text":null})", "invalid type: null, expected a string", "=",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"text":5})", "invalid type: integer `5`, expected a string", "=",
       "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"flag":1})", "invalid type: integer `1`, expected a boolean", "=",
       "invalid type: integer `1`, expected a boolean at line 1 column 9"},
      {R"({"flag":"true"})", R"(invalid type: string "true", expected a boolean)", "=",
       R"(invalid type: string "true", expected a boolean at line 1 column 14)"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8", "=",
       "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"u8":-1})", "invalid value: integer `-1`, expected u8", "=",
       "invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {R"({"u16":65536})", "invalid value: integer `65536`, expected u16", "=",
       "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"({"u16":1.0})", "invalid type: floating point `1.0`, expected u16", "=",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 10"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32", "=",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64", "=",
       "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"u64":7.0})", "invalid type: floating point `7.0`, expected u64", "=",
       "invalid type: floating point `7.0`, expected u64 at line 1 column 10"},
      {R"({"u64":7e0})", "invalid type: floating point `7.0`, expected u64", "=",
       "invalid type: floating point `7.0`, expected u64 at line 1 column 10"},
      {R"({"u64":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64", "=",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 27"},
      {R"({"u64":"7"})", R"(invalid type: string "7", expected u64)", "=",
       R"(invalid type: string "7", expected u64 at line 1 column 10)"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected usize", "=",
       "invalid value: integer `-1`, expected usize at line 1 column 10"},
      {R"({"size":1.5})", "invalid type: floating point `1.5`, expected usize", "=",
       "invalid type: floating point `1.5`, expected usize at line 1 column 11"},
      {R"({"i64":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64", "=",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
      {R"({"i64":-0})", "invalid type: floating point `-0.0`, expected i64", "=",
       "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
      {R"({"i64":1e21})", "invalid type: floating point `1e+21`, expected i64", "=",
       "invalid type: floating point `1e+21`, expected i64 at line 1 column 11"},
      {R"({"f64":"3"})", R"(invalid type: string "3", expected f64)", "=",
       R"(invalid type: string "3", expected f64 at line 1 column 10)"},
      {R"({"f64":null})", "invalid type: null, expected f64", "=",
       "invalid type: null, expected f64 at line 1 column 11"},
      {R"({"list":null})", "invalid type: null, expected a sequence", "=",
       "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"list":5})", "invalid type: integer `5`, expected a sequence", "=",
       "invalid type: integer `5`, expected a sequence at line 1 column 9"},
      {R"({"list":{}})", "invalid type: map, expected a sequence", "=",
       "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"list":[1,"x"]})", R"(invalid type: string "x", expected u64)", "=",
       R"(invalid type: string "x", expected u64 at line 1 column 14)"},
      {R"({"inner":null})", "invalid type: null, expected struct Inner", "=",
       "invalid type: null, expected struct Inner at line 1 column 13"},
      {R"({"inner":"x"})", R"(invalid type: string "x", expected struct Inner)", "=",
       R"(invalid type: string "x", expected struct Inner at line 1 column 12)"},
      {R"({"inner":{"name":"a"}})", "missing field `seq`", "=", "missing field `seq` at line 1 column 21"},
      {R"({"inner":["a"]})", "invalid length 1, expected struct Inner with 2 elements", "=",
       "invalid length 1, expected struct Inner with 2 elements at line 1 column 14"},
      {R"({"inner":["a",1,2]})", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence", "trailing characters at line 1 column 17"},
      {R"({"inner":["a",1,]})", "syntax: trailing comma at line 1 column 17", "syntax: trailing comma at line 1 column 17",
       "trailing comma at line 1 column 17"},
      {R"({"inner":{"name":"a","seq":1,"name":"b"}})", "ok", "duplicate field `name`",
       "duplicate field `name` at line 1 column 35"},
      {R"({"color":"Green"})", "unknown variant `Green`, " + colors, "=",
       "unknown variant `Green`, " + colors + " at line 1 column 16"},
      {R"({"color":""})", "unknown variant ``, " + colors, "=", "unknown variant ``, " + colors + " at line 1 column 11"},
      {R"({"color":{"green":1}})", "invalid type: integer `1`, expected unit", "=",
       "invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"color":{"green":{}}})", "invalid type: map, expected unit", "ok",
       "invalid type: map, expected unit at line 1 column 18"},
      {R"({"color":{"Green":1}})", "unknown variant `Green`, " + colors, "=",
       "unknown variant `Green`, " + colors + " at line 1 column 17"},
      {R"({"color":{}})", "invalid value: map, expected map with a single key", "=",
       "expected value at line 1 column 11"},
      {R"({"color":{1:null}})", "syntax: key must be a string at line 1 column 11", "=",
       "key must be a string at line 1 column 11"},
      {R"({"color":{"green":null,)", "syntax: EOF while parsing a value at line 1 column 23", "=",
       "expected value at line 1 column 22"},
      {R"({"color":{)", "syntax: EOF while parsing an object at line 1 column 10", "=",
       "EOF while parsing an object at line 1 column 10"},
      {R"({"color":{"red":null,"green":null}})", "invalid value: map, expected map with a single key", "=",
       "expected value at line 1 column 20"},
      {R"({"color":3})", "invalid type: integer `3`, expected string or map", "=", "expected value at line 1 column 10"},
      {R"({"color":null})", "invalid type: null, expected string or map", "=", "expected value at line 1 column 10"},
      {R"({"color":["red"]})", "invalid type: sequence, expected string or map", "=",
       "expected value at line 1 column 10"},
      {R"({"colors":["red","Blue"]})", "unknown variant `Blue`, " + colors, "=",
       "unknown variant `Blue`, " + colors + " at line 1 column 23"},
      {R"({"maybe":5})", "invalid type: integer `5`, expected struct Inner", "=",
       "invalid type: integer `5`, expected struct Inner at line 1 column 10"},
      {R"({"maybe":{"name":"n"}})", "missing field `seq`", "=", "missing field `seq` at line 1 column 21"},
  });
}

TEST(SchemaKinds, StringsInMessagesAreEscaped) {
  // Quotes, backslashes and characters that do not print are escaped; other
  // text stays as it is.
  EXPECT_EQ(via_value<Kinds>(R"({"u64":"a\"b\\c\td\u0001é\u200b\u00a0 z"})"),
            "invalid type: string \"a\\\"b\\\\c\\td\\u{1}\xc3\xa9\\u{200b}\\u{a0} z\", expected u64");
  EXPECT_EQ(via_value<Kinds>(R"({"u64":"\n\r\u0000"})"),
            R"(invalid type: string "\n\r\u{0}", expected u64)");
}

// ---------------------------------------------------------------------------
// Presence classes, object and array form
// ---------------------------------------------------------------------------

TEST(SchemaPresence, ObjectForm) {
  Presence p = read_all<Presence>(R"({"req":"a","any":null})");
  EXPECT_EQ(p.def, 7u);
  EXPECT_FALSE(p.opt);
  EXPECT_FALSE(p.keyed);
  EXPECT_TRUE(p.patch.is_absent());
  EXPECT_TRUE(p.any.is_null());
  EXPECT_EQ(p.tail, "end");

  p = read_all<Presence>(R"({"req":"a","any":1,"opt":null,"keyed":null,"patch":null})");
  EXPECT_FALSE(p.opt);
  EXPECT_FALSE(p.keyed);
  EXPECT_TRUE(p.patch.is_null());

  p = read_all<Presence>(
      R"({"extra":{"deep":[1,null,{"x":true}]},"tail":"t","patch":"p","keyed":5,"opt":"o","def":9,"any":{"x":[1]},)"
      R"("req":"a","Req":7})");
  EXPECT_EQ(p, (Presence{"a", 9, "o", 5, wire::Patch<std::string>::of("p"), nlohmann::json{{"x", {1}}}, "t"}));
}

TEST(SchemaPresence, ArrayForm) {
  Presence p = read_all<Presence>(R"(["a",2,null,null,null,[1]])");
  EXPECT_EQ(p.def, 2u);
  EXPECT_TRUE(p.patch.is_null());
  EXPECT_EQ(p.any, nlohmann::json::array({1}));
  EXPECT_EQ(p.tail, "end");

  p = read_all<Presence>(R"(["a",2,"o",6,"p",true,"t"])");
  EXPECT_EQ(p, (Presence{"a", 2, "o", 6, wire::Patch<std::string>::of("p"), true, "t"}));
}

TEST(SchemaPresence, RefusedPerPath) {
  const std::string seven = "expected struct Presence with 7 elements";
  check_rows<Presence>({
      {"{}", "missing field `req`", "=", "missing field `req` at line 1 column 2"},
      {R"({"any":1})", "missing field `req`", "=", "missing field `req` at line 1 column 9"},
      {R"({"req":"a"})", "missing field `any`", "=", "missing field `any` at line 1 column 11"},
      {R"({"Req":"a","any":1})", "missing field `req`", "=", "missing field `req` at line 1 column 19"},
      {R"({"req":null,"any":1})", "invalid type: null, expected a string", "=",
       "invalid type: null, expected a string at line 1 column 11"},
      {R"({"req":"a","any":1,"def":null})", "invalid type: null, expected u32", "=",
       "invalid type: null, expected u32 at line 1 column 29"},
      // A wrong value is reported before a missing key.
      {R"({"def":"x"})", R"(invalid type: string "x", expected u32)", "=",
       R"(invalid type: string "x", expected u32 at line 1 column 10)"},
      // Two wrong values: byte order of keys decides for a parsed value, text
      // order for the others.
      {R"({"req":1,"def":"x"})", R"(invalid type: string "x", expected u32)",
       "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string at line 1 column 8"},
      {R"({"req":"a","req":"b","any":1})", "ok", "duplicate field `req`", "duplicate field `req` at line 1 column 16"},
      {R"({"req":"a","any":1,"opt":null,"opt":null})", "ok", "duplicate field `opt`",
       "duplicate field `opt` at line 1 column 35"},
      {"[]", "invalid length 0, " + seven, "=", "invalid length 0, " + seven + " at line 1 column 2"},
      {R"(["a"])", "invalid length 3, " + seven, "=", "invalid length 3, " + seven + " at line 1 column 5"},
      {R"(["a",1,"o"])", "invalid length 3, " + seven, "=", "invalid length 3, " + seven + " at line 1 column 11"},
      {R"(["a",1,null,null])", "invalid length 5, " + seven, "=",
       "invalid length 5, " + seven + " at line 1 column 17"},
      {R"(["a",1,null,null,null,{},"t","x"])", "invalid length 8, expected fewer elements in array",
       "invalid length 8, expected 7 elements in sequence", "trailing characters at line 1 column 30"},
      {R"(["a",1,null,null,null,{},"t",])", "syntax: trailing comma at line 1 column 30",
       "syntax: trailing comma at line 1 column 30", "trailing comma at line 1 column 30"},
      {R"([null])", "invalid type: null, expected a string", "=",
       "invalid type: null, expected a string at line 1 column 5"},
      // The first bad element decides.
      {R"([1,true])", "invalid type: integer `1`, expected a string", "=",
       "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["a",null])", "invalid type: null, expected u32", "=", "invalid type: null, expected u32 at line 1 column 9"},
      {"5", "invalid type: integer `5`, expected struct Presence", "=",
       "invalid type: integer `5`, expected struct Presence at line 1 column 1"},
      {R"("x")", R"(invalid type: string "x", expected struct Presence)", "=",
       R"(invalid type: string "x", expected struct Presence at line 1 column 3)"},
      {"null", "invalid type: null, expected struct Presence", "=",
       "invalid type: null, expected struct Presence at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected struct Presence", "=",
       "invalid type: boolean `true`, expected struct Presence at line 1 column 4"},
  });
}

TEST(SchemaPresence, UnitWordForNull) {
  EXPECT_EQ(via_value<Presence>(R"({"req":null,"any":1})", {.null_as_unit_value = true}),
            "invalid type: unit value, expected a string");
  EXPECT_EQ(via_value<Presence>(R"({"req":null,"any":1})"), "invalid type: null, expected a string");
}

TEST(SchemaStrict, UnknownKeysAndNameLists) {
  check_rows<sample::Strict>({
      {R"({"kind":"k","note":"n"})", "ok", "ok", "ok"},
      {R"({"kind":"k","nope":{"x":1}})", "unknown field `nope`, expected one of `kind`, `count`, `note`", "=",
       "unknown field `nope`, expected one of `kind`, `count`, `note` at line 1 column 18"},
  });
  check_rows<sample::One>({
      {R"({"x":1})", "unknown field `x`, expected `only`", "=", "unknown field `x`, expected `only` at line 1 column 4"},
      {"{}", "missing field `only`", "=", "missing field `only` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct One with 1 element", "=",
       "invalid length 0, expected struct One with 1 element at line 1 column 2"},
      {R"(["a","b"])", "invalid length 2, expected fewer elements in array",
       "invalid length 2, expected 1 element in sequence", "trailing characters at line 1 column 6"},
  });
  check_rows<sample::Empty>({
      {"{}", "ok", "ok", "ok"},
      {R"({"a":1})", "unknown field `a`, there are no fields", "=",
       "unknown field `a`, there are no fields at line 1 column 4"},
  });
  check_rows<sample::Side>({
      {R"("up")", "unknown variant `up`, expected `left` or `right`", "=",
       "unknown variant `up`, expected `left` or `right` at line 1 column 4"},
  });
}

// ---------------------------------------------------------------------------
// Text path specifics: skipping, nesting, surplus bytes, data before syntax
// ---------------------------------------------------------------------------

std::string arrays(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(SchemaText, NestingCountsReadValuesNotSkippedOnes) {
  // The record's own bracket is level 1: 126 more levels read, 127 do not.
  EXPECT_EQ(via_text<Kinds>(R"({"any":)" + arrays(126) + "}"), "ok");
  EXPECT_EQ(via_text<Kinds>(R"({"any":)" + arrays(127) + "}"), "recursion limit exceeded at line 1 column 134");
  // Lists and nested records count too.
  EXPECT_EQ(via_text<std::vector<std::vector<std::uint64_t>>>("[[1]]"), "ok");
  // A skipped value does not count, however deep.
  EXPECT_EQ(via_text<Kinds>(R"({"skipped":)" + arrays(1000) + R"(,"u8":1})"), "ok");
  // But it must be well-formed.
  EXPECT_EQ(via_text<Kinds>(R"({"skipped":[1,}],"u8":1})"), "expected value at line 1 column 15");
}

TEST(SchemaText, WholeTextAndDataBeforeSyntax) {
  EXPECT_EQ(via_text<Kinds>("{}\n \t"), "ok");
  EXPECT_EQ(via_text<Kinds>("{} x"), "trailing characters at line 1 column 4");
  EXPECT_EQ(via_text<Kinds>(""), "EOF while parsing a value at line 1 column 0");
  // The data error met first wins over the syntax error that follows it.
  EXPECT_EQ(via_text<Kinds>(R"({"u8":300,)"), "invalid value: integer `300`, expected u8 at line 1 column 9");
  EXPECT_EQ(via_text<Kinds>(R"({"u8":3,)"), "EOF while parsing a value at line 1 column 8");
  // A key spelled with escapes is the key.
  EXPECT_EQ(wire::read_text<Kinds>(R"({"\u0075\u0038":9})")->u8, 9);
  // Error kinds.
  EXPECT_EQ(wire::read_text<Kinds>(R"({"u8":300})").error().kind, wire::ErrorKind::data);
  EXPECT_EQ(wire::read_text<Kinds>(R"({"u8":300)").error().kind, wire::ErrorKind::data);
  EXPECT_EQ(wire::read_text<Kinds>(R"({"u8":3)").error().kind, wire::ErrorKind::syntax);
}

// A record in its object form alone: the whole text holding it as an array
// is refused as a value of another type is, where read_text takes it by
// position; anything else reads as read_text reads it, its fields too.
TEST(SchemaText, ObjectFormAloneRefusesTheRecordAsAnArray) {
  const auto object_only = [](std::string_view text) {
    auto r = wire::read_object_text<Inner>(text);
    return r ? std::string("ok") : r.error().text();
  };
  const std::string sequence = "invalid type: sequence, expected struct Inner";
  const struct {
    std::string text, read_text, object_only;  // "=": as read_text
  } cases[] = {
      {R"(["n",2])", "ok", sequence + " at line 1 column 0"},
      {" \n [\"n\",2]", "ok", sequence + " at line 2 column 1"},
      {"[]", "invalid length 0, expected struct Inner with 2 elements at line 1 column 2", sequence + " at line 1 column 0"},
      {R"(["n",2] x)", "trailing characters at line 1 column 9", sequence + " at line 1 column 0"},
      {R"({"name":"n","seq":2})", "ok", "="},
      {R"({"name":"n","seq":2} x)", "trailing characters at line 1 column 22", "="},
      {R"({"name":"n"})", "missing field `seq` at line 1 column 12", "="},
      {"5", "invalid type: integer `5`, expected struct Inner at line 1 column 1", "="},
      {R"("n")", "invalid type: string \"n\", expected struct Inner at line 1 column 3", "="},
      {"null", "invalid type: null, expected struct Inner at line 1 column 4", "="},
      {"", "EOF while parsing a value at line 1 column 0", "="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(via_text<Inner>(c.text), c.read_text);
    EXPECT_EQ(object_only(c.text), c.object_only == "=" ? c.read_text : c.object_only);
  }
  EXPECT_EQ(wire::read_object_text<Inner>(R"({"seq":2,"name":"n"})"), (Inner{"n", 2}));
  EXPECT_EQ(wire::read_object_text<Inner>("[]").error().kind, wire::ErrorKind::data);
  // A field holding a record is read as ever, by position too.
  const auto kinds = wire::read_object_text<Kinds>(R"({"inner":["n",2]})");
  ASSERT_TRUE(kinds) << kinds.error().text();
  EXPECT_EQ(kinds->inner, (Inner{"n", 2}));
}

TEST(SchemaText, PathsOfDataErrors) {
  struct Case {
    std::string text;
    std::string path;
  };
  const Case cases[] = {
      {R"({"inner":{"name":5,"seq":1}})", "inner.name"},
      {R"({"inner":{"name":"a"}})", "inner"},
      {R"({"colors":["red","x"]})", "colors[1]"},
      {R"([["a",5]])", "[0]"},
      {R"({"maybe":["a"]})", "maybe"},
      {R"({"inner":{"name":"a","seq":1,"name":"b"}})", "inner"},
      {R"({"inner":{"name":"a" "seq":1}})", "inner.?"},
      {R"({"u8":1 "u16":2})", ""},
  };
  for (const auto& c : cases) {
    wire::TextReader r(c.text, true);
    Kinds k;
    EXPECT_FALSE(wire::read_text(r, k)) << c.text;
    EXPECT_EQ(r.error().path_text(), c.path) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Writers and round trips
// ---------------------------------------------------------------------------

Kinds full_kinds() {
  Kinds k;
  k.text = "t\"ab\\\n\x01é";
  k.flag = true;
  k.u8 = 200;
  k.u16 = 60000;
  k.u32 = 4000000000u;
  k.u64 = std::numeric_limits<std::uint64_t>::max();
  k.size = 12;
  k.i64 = -5;
  k.f64 = 0.1;
  k.list = {1, 2};
  k.inner = {"in", 9};
  k.color = Color::darkBlue;
  k.colors = {Color::green};
  k.maybe = Inner{"m", 0};
  k.any = nlohmann::json{{"z", 1}, {"a", {1.5, nullptr}}};
  return k;
}

TEST(SchemaWrite, TextInDeclaredOrderValueSorted) {
  const Kinds k = full_kinds();
  EXPECT_EQ(wire::write_text(k),
            R"({"text":"t\"ab\\\n\u0001é","flag":true,"u8":200,"u16":60000,"u32":4000000000,)"
            R"("u64":18446744073709551615,"size":12,"i64":-5,"f64":0.1,"list":[1,2],"inner":{"name":"in","seq":9},)"
            R"("color":"darkBlue","colors":["green"],"maybe":{"name":"m","seq":0},"any":{"a":[1.5,null],"z":1}})");
  EXPECT_EQ(wire::to_text(wire::write_value(k)),
            R"({"any":{"a":[1.5,null],"z":1},"color":"darkBlue","colors":["green"],"f64":0.1,"flag":true,"i64":-5,)"
            R"("inner":{"name":"in","seq":9},"list":[1,2],"maybe":{"name":"m","seq":0},"size":12,)"
            R"("text":"t\"ab\\\n\u0001é","u16":60000,"u32":4000000000,"u64":18446744073709551615,"u8":200})");
}

TEST(SchemaWrite, AbsentValues) {
  // An absent optional is null unless the field says to leave it out; an
  // absent patch is always left out, a null patch is null.
  Presence p{"r", 1, std::nullopt, 4, wire::Patch<std::string>::absent(), nullptr, "t"};
  EXPECT_EQ(wire::write_text(p), R"({"req":"r","def":1,"opt":null,"keyed":4,"any":null,"tail":"t"})");
  p.patch = wire::Patch<std::string>::null();
  EXPECT_EQ(wire::write_text(p), R"({"req":"r","def":1,"opt":null,"keyed":4,"patch":null,"any":null,"tail":"t"})");
  EXPECT_EQ(wire::to_text(wire::write_value(p)),
            R"({"any":null,"def":1,"keyed":4,"opt":null,"patch":null,"req":"r","tail":"t"})");

  sample::Frame f{1, std::nullopt, std::nullopt, nullptr};
  EXPECT_EQ(wire::write_text(f), R"({"v":1,"payload":null})");
  f.id = "";
  f.seq = 0;
  EXPECT_EQ(wire::write_text(f), R"({"v":1,"id":"","seq":0,"payload":null})");
  EXPECT_EQ(wire::to_text(wire::write_value(f)), R"({"id":"","payload":null,"seq":0,"v":1})");
}

TEST(SchemaWrite, FloatsNotFiniteAreNull) {
  Kinds k;
  k.f64 = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(wire::write_text(k).find(R"("f64":null)"), std::string::npos);
  EXPECT_TRUE(wire::write_value(k)["f64"].is_null());
  k.f64 = 100.0;
  EXPECT_EQ(wire::write_value(k)["f64"].type(), nlohmann::json::value_t::number_float);
  EXPECT_NE(wire::write_text(k).find(R"("f64":100.0)"), std::string::npos);
}

TEST(SchemaWrite, RoundTripsOnEveryPath) {
  const Kinds k = full_kinds();
  const std::string text = wire::write_text(k);
  EXPECT_EQ(read_all<Kinds>(text), k);
  auto back = wire::read_value<Kinds>(wire::write_value(k));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, k);

  const Presence p{"r", 1, "o", std::nullopt, wire::Patch<std::string>::null(), {{"k", {1, 2}}}, "t"};
  EXPECT_EQ(read_all<Presence>(wire::write_text(p)), p);
  const std::vector<Presence> list{p, Presence{"s", 0, std::nullopt, 3, wire::Patch<std::string>::of("x"), 5, ""}};
  auto list_back = wire::read_text<std::vector<Presence>>(wire::write_text(list));
  ASSERT_TRUE(list_back) << list_back.error().text();
  EXPECT_EQ(*list_back, list);
}

// ---------------------------------------------------------------------------
// Tagged variants
// ---------------------------------------------------------------------------

TEST(SchemaVariant, WriteTagFirstInTextSortedInValue) {
  const sample::Op add = sample::AddOp{"a", 2};
  EXPECT_EQ(wire::write_text(add), R"({"type":"add","id":"a","count":2})");
  EXPECT_EQ(wire::to_text(wire::write_value(add)), R"({"count":2,"id":"a","type":"add"})");
  EXPECT_EQ(wire::write_text(sample::Op{sample::ClearOp{}}), R"({"type":"clear"})");
}

TEST(SchemaVariant, ReadsEveryForm) {
  EXPECT_EQ(read_all<sample::Op>(R"({"type":"add","id":"a","count":2})"), sample::Op(sample::AddOp{"a", 2}));
  EXPECT_EQ(read_all<sample::Op>(R"({"count":2,"id":"a","type":"add"})"), sample::Op(sample::AddOp{"a", 2}));
  EXPECT_EQ(read_all<sample::Op>(R"(["remove","x"])"), sample::Op(sample::RemoveOp{"x", std::nullopt}));
  EXPECT_EQ(read_all<sample::Op>(R"({"type":"clear","other":1})"), sample::Op(sample::ClearOp{}));
  const std::vector<sample::Op> ops{sample::AddOp{"a", 1}, sample::RemoveOp{"b", "gone"}, sample::ClearOp{}};
  EXPECT_EQ(read_all<std::vector<sample::Op>>(wire::write_text(ops)), ops);
}

TEST(SchemaVariant, RefusedPerPath) {
  const std::string tags = "expected one of `add`, `remove`, `clear`";
  check_rows<sample::Op>({
      {R"({"type":"bogus","id":"a"})", "unknown variant `bogus`, " + tags, "=",
       "unknown variant `bogus`, " + tags + " at line 1 column 15"},
      {R"({"id":"a"})", "missing field `type`", "=", "missing field `type` at line 1 column 10"},
      {R"({"type":"add","id":"a","type":"add"})", "missing field `count`", "duplicate field `type`",
       "duplicate field `type` at line 1 column 29"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier", "=",
       "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"[]", "missing field `type`", "=", "missing field `type` at line 1 column 2"},
      {R"(["add","a"])", "invalid length 1, expected struct AddOp with 2 elements", "=",
       "invalid length 1, expected struct AddOp with 2 elements at line 1 column 11"},
      {R"({"type":"add","id":"a","count":-1})", "invalid value: integer `-1`, expected u64", "=",
       "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"type":"add","id":"a","count":1,"id":"b"})", "ok", "duplicate field `id`",
       "duplicate field `id` at line 1 column 42"},
      {"7", "invalid type: integer `7`, expected internally tagged enum Op", "=",
       "invalid type: integer `7`, expected internally tagged enum Op at line 1 column 1"},
  });
  // A bad tag is reported before anything after it is read, even broken text.
  EXPECT_EQ(via_text<sample::Op>(R"({"type":"bogus","id":[})"), "unknown variant `bogus`, " + tags +
                                                                     " at line 1 column 15");
}



// --- maps of text to text (the label's arguments) -----------------------------

TEST(SchemaTextMap, LabelWritesArgsSortedAndReadsEveryPath) {
  const common::TrelmLabel label{"pack.warn.upgrade", {{"to", "2"}, {"from", "1"}, {"B", "x"}}};
  const std::string text = wire::write_text(label);
  EXPECT_EQ(text, R"({"key":"pack.warn.upgrade","args":{"B":"x","from":"1","to":"2"}})");
  EXPECT_EQ(wire::to_text(wire::write_value(label)), R"({"args":{"B":"x","from":"1","to":"2"},"key":"pack.warn.upgrade"})");
  EXPECT_EQ(wire::to_text(wire::write_value(common::TrelmLabel::make("a.b"))), R"({"args":{},"key":"a.b"})");
  EXPECT_EQ(read_all<common::TrelmLabel>(text), label);
  EXPECT_EQ(read_all<common::TrelmLabel>(R"(["a.b",{}])"), common::TrelmLabel::make("a.b"));
  // Without arguments in either form; other keys are skipped.
  EXPECT_EQ(read_all<common::TrelmLabel>(R"({"key":"a.b"})"), common::TrelmLabel::make("a.b"));
  EXPECT_EQ(read_all<common::TrelmLabel>(R"(["a.b"])"), common::TrelmLabel::make("a.b"));
  EXPECT_EQ(read_all<common::TrelmLabel>(R"({"other":[1],"key":"a.b"})"), common::TrelmLabel::make("a.b"));
  EXPECT_EQ(via_value<common::TrelmLabel>("[]"), "invalid length 0, expected struct TrelmLabel with 2 elements");
  EXPECT_EQ(via_value<common::TrelmLabel>(R"({"args":{}})"), "missing field `key`");
  // A key given twice keeps its last value on every path.
  EXPECT_EQ(read_all<common::TrelmLabel>(R"({"key":"k","args":{"n":"1","n":"2"}})").args.at("n"), "2");
}

TEST(SchemaTextMap, RefusedValues) {
  const struct {
    std::string_view text;
    std::string_view value_error;  // parsed and buffered paths
    std::string_view text_error;   // the text path, with its position
  } cases[] = {
      {R"({"key":"k","args":[]})", "invalid type: sequence, expected a map",
       "invalid type: sequence, expected a map at line 1 column 18"},
      {R"({"key":"k","args":{"n":1}})", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string at line 1 column 24"},
      {R"({"key":"k","args":{"n":null}})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 27"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(via_value<common::TrelmLabel>(c.text), c.value_error) << c.text;
    EXPECT_EQ(via_buffered<common::TrelmLabel>(c.text), c.value_error) << c.text;
    EXPECT_EQ(via_text<common::TrelmLabel>(c.text), c.text_error) << c.text;
  }
}

// --- the value's text, written without the value ------------------------------

}  // namespace

// Keys whose byte order is not their declared order: upper case before lower,
// a prefix before its longer key, digits and '_' between.
struct AwkwardKeys {
  std::string b;
  std::string a_;
  std::string a;
  std::string B;
  std::string ab;
  std::string a1;
  std::vector<sample::Op> ops;
  std::optional<sample::Kinds> kinds;
  std::map<std::string, std::string> map;
  friend bool operator==(const AwkwardKeys&, const AwkwardKeys&) = default;
};

template <>
struct wire::Schema<AwkwardKeys> {
  using R = AwkwardKeys;
  static constexpr std::string_view name = "AwkwardKeys";
  static constexpr auto fields = std::tuple{
      wire::field("b", &R::b),   wire::field("a_", &R::a_), wire::field("a", &R::a),
      wire::field("B", &R::B),   wire::field("ab", &R::ab), wire::field("a1", &R::a1),
      wire::field("ops", &R::ops), wire::field("kinds", &R::kinds, wire::optional),
      wire::field("map", &R::map)};
};

// A value type whose codec writes no value text of its own: the value writer's
// object, whose keys it sets out of order.
struct Pair {
  std::string first;
  std::string second;
};

namespace pair_codec {
bool no_read(void*, nlohmann::json&, wire::detail::ValueCtx&) { return false; }
bool no_read_buffered(void*, nlohmann::ordered_json&, wire::detail::ValueCtx&) { return false; }
bool no_read_text(void*, wire::TextReader&) { return false; }
void write_text(const void* in, std::string& out) {
  const auto& p = *static_cast<const Pair*>(in);
  out += "[";
  wire::append_string(out, p.first);
  out += ",";
  wire::append_string(out, p.second);
  out += "]";
}
void write_value(const void* in, nlohmann::json& out) {
  const auto& p = *static_cast<const Pair*>(in);
  out = nlohmann::json::object();
  out["z"] = p.first;
  out["a"] = p.second;
}
constexpr wire::detail::CodecOps table{&no_read, &no_read_buffered, &no_read_text, &write_text, &write_value};
}  // namespace pair_codec

template <>
struct wire::CodecFor<Pair> {
  static constexpr const wire::detail::CodecOps* ops = &pair_codec::table;
};

struct WithPair {
  Pair pair;
  std::vector<Pair> pairs;
};

template <>
struct wire::Schema<WithPair> {
  using R = WithPair;
  static constexpr std::string_view name = "WithPair";
  static constexpr auto fields = std::tuple{wire::field("pair", &R::pair), wire::field("pairs", &R::pairs)};
};

namespace {

template <class T>
void expect_value_text(const T& v, std::string_view what) {
  std::string text;
  wire::write_value_text(text, v);
  EXPECT_EQ(text, wire::to_text(wire::write_value(v))) << what;
}

TEST(SchemaWrite, ValueTextIsTheWrittenValue) {
  Kinds odd;
  odd.text = std::string("\"\\\x00\x1f\x7f \xe2\x80\xa8 \xf0\x9f\x98\x80 \xff", 16);
  odd.u64 = std::numeric_limits<std::uint64_t>::max();
  odd.i64 = std::numeric_limits<std::int64_t>::min();
  odd.f64 = -0.0;
  odd.any = nlohmann::json{{"\xc3\xa9", nullptr}, {"A", nlohmann::json::array()}, {"a", nlohmann::json::object()}};
  Kinds not_finite;
  not_finite.f64 = std::numeric_limits<double>::infinity();
  not_finite.maybe = std::nullopt;
  not_finite.any = 1e300;

  AwkwardKeys keys{"b", "a_", "a", "B", "ab", "a1", {}, std::nullopt, {}};
  AwkwardKeys full = keys;
  full.ops = {sample::AddOp{"x", 1}, sample::RemoveOp{"y", std::nullopt}, sample::RemoveOp{"z", "why"},
              sample::ClearOp{}};
  full.kinds = odd;
  full.map = {{"b", "2"}, {"B", "1"}, {"", "\n"}};

  expect_value_text(full_kinds(), "every kind");
  expect_value_text(odd, "awkward texts and numbers");
  expect_value_text(not_finite, "a float that is not finite, an absent optional");
  expect_value_text(Kinds{}, "zero values, empty lists");
  expect_value_text(keys, "keys out of byte order, empty lists and maps, null optional");
  expect_value_text(full, "nested records, variants, maps");
  expect_value_text(std::vector<AwkwardKeys>{keys, full}, "a list of records");
  expect_value_text(std::vector<AwkwardKeys>{}, "an empty list");
  expect_value_text(std::optional<AwkwardKeys>{}, "an absent record");
  expect_value_text(sample::Op{sample::AddOp{"a", 2}}, "a tag that sorts last");
  expect_value_text(sample::Op{sample::ClearOp{}}, "a tag alone");
  expect_value_text(Presence{"r", 1, std::nullopt, std::nullopt, wire::Patch<std::string>::absent(), nullptr, ""},
                    "an absent patch is left out");
  expect_value_text(Presence{"r", 1, "o", 4, wire::Patch<std::string>::null(), {{"k", {1, 2}}}, "t"},
                    "a null patch is null");
  expect_value_text(Presence{"r", 1, "o", 4, wire::Patch<std::string>::of("p"), {1}, "t"}, "a patch value");
  expect_value_text(sample::Frame{1, std::nullopt, std::nullopt, nullptr}, "omitted optionals");
  expect_value_text(sample::Frame{1, "", 0, {{"b", 1}, {"a", 2}}}, "given optionals");
  expect_value_text(common::TrelmLabel{"k", {{"to", "2"}, {"from", "1"}}}, "a label");
  expect_value_text(WithPair{{"1", "2"}, {{"3", "4"}, {"", ""}}}, "a codec written through its value");
}

TEST(SchemaWrite, WrittenJsonStandsAsItsText) {
  const AwkwardKeys v{"b", "a_", "a", "B", "ab", "a1", {sample::ClearOp{}}, full_kinds(), {{"k", "v"}}};
  const nlohmann::json written = wire::reply_text_with(v);
  ASSERT_NE(wire::written_json_text(written), nullptr);
  EXPECT_EQ(wire::written_json_text(wire::reply_with(v)), nullptr);
  // Where it stands in a larger value, that value is written as if the text
  // had been the value it came from.
  const nlohmann::json envelope{{"id", "1"}, {"payload", {{"result", written}}}, {"v", 1}};
  const nlohmann::json built{{"id", "1"}, {"payload", {{"result", wire::reply_with(v)}}}, {"v", 1}};
  EXPECT_EQ(wire::to_text(envelope), wire::to_text(built));
  EXPECT_EQ(wire::to_text(written), wire::to_text(wire::reply_with(v)));
  // Other binary values are still null.
  EXPECT_EQ(wire::to_text(nlohmann::json::binary({1, 2, 3})), "null");
}

TEST(SchemaWrite, WrittenTextTakenOutIsTheTextWithoutACopy) {
  const AwkwardKeys v{"b", "a_", "a", "B", "ab", "a1", {sample::ClearOp{}}, full_kinds(), {{"k", "v"}}};
  std::string text;
  wire::write_value_text(text, v);
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const auto* data = bytes.data();
  nlohmann::json held = wire::written_json(std::move(bytes));
  EXPECT_EQ(wire::to_text(held), wire::to_text(wire::reply_with(v)));
  auto taken = wire::take_written_json_text(held);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data(), data);
  EXPECT_EQ(std::string(taken->begin(), taken->end()), text);
  EXPECT_EQ(wire::written_json_text(held), nullptr);
  nlohmann::json plain = wire::reply_with(v);
  EXPECT_FALSE(wire::take_written_json_text(plain));
  EXPECT_EQ(wire::to_text(plain), text);
}

// A member written by the caller in its place, in pieces taken out of the
// text on the way, gives the record's text byte for byte: first, middle and
// last member by key order.
TEST(SchemaWrite, AHeldMemberWrittenInPiecesGivesTheRecordsText) {
  const AwkwardKeys v{"b", "a_", "a", "B", "ab", "a1", {sample::ClearOp{}, sample::ClearOp{}}, full_kinds(),
                      {{"k", "v"}, {"\"q\"", "\n"}}};
  std::string whole;
  wire::write_value_text(whole, v);
  for (const char* key : {"B", "map", "ops", "kinds"}) {
    SCOPED_TRACE(key);
    AwkwardKeys without = v;
    std::string member;
    if (std::string_view(key) == "map") {
      wire::write_value_text(member, v.map);
      without.map.clear();
    } else if (std::string_view(key) == "ops") {
      wire::write_value_text(member, v.ops);
      without.ops.clear();
    } else if (std::string_view(key) == "kinds") {
      wire::write_value_text(member, *v.kinds);
      without.kinds.reset();
    } else {
      wire::write_value_text(member, v.B);
      without.B = "something else";
    }
    std::string taken, out;
    wire::write_value_text_holding(out, without, key, [&](std::string& o) {
      for (char c : member) {
        o.push_back(c);
        taken += o;
        o.clear();
      }
    });
    EXPECT_EQ(taken + out, whole);
  }
}

}  // namespace
