// Two presence and variant rules: a default only the keyed form may leave out,
// and a variant whose payload failures carry no position when read from text.

#include <cstdint>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "wire/parse.hpp"
#include "wire/schema.hpp"

namespace rules {

struct Keyed {
  std::string id;
  std::string mode;
  std::uint64_t rev = 0;
  friend bool operator==(const Keyed&, const Keyed&) = default;
};

struct Put {
  Keyed keyed;
  friend bool operator==(const Put&, const Put&) = default;
};
struct Drop {
  std::string a;
  std::string b;
  friend bool operator==(const Drop&, const Drop&) = default;
};
using Change = std::variant<Put, Drop>;
using Placed = std::variant<Drop>;

}  // namespace rules

template <>
struct wire::Schema<rules::Keyed> {
  using R = rules::Keyed;
  static constexpr std::string_view name = "Keyed";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id),
                                            wire::field("mode", &R::mode, wire::object_defaulted_to("auto")),
                                            wire::field("rev", &R::rev)};
};
template <>
struct wire::Schema<rules::Put> {
  static constexpr std::string_view name = "variant Change::Put";
  static constexpr auto fields = std::tuple{wire::field("keyed", &rules::Put::keyed)};
};
template <>
struct wire::Schema<rules::Drop> {
  static constexpr std::string_view name = "variant Change::Drop";
  static constexpr auto fields = std::tuple{wire::field("a", &rules::Drop::a), wire::field("b", &rules::Drop::b)};
};
template <>
struct wire::Schema<rules::Change> {
  static constexpr std::string_view name = "Change";
  static constexpr std::array<std::string_view, 2> tags{"put", "drop"};
  static constexpr bool unplaced_payload = true;
};
template <>
struct wire::Schema<rules::Placed> {
  static constexpr std::string_view name = "Placed";
  static constexpr std::array<std::string_view, 1> tags{"drop"};
};

namespace {

template <class T>
std::string buffered(std::string_view text) {
  auto v = wire::parse_buffered(text);
  if (!v) return "syntax: " + v.error().text();
  auto r = wire::read_buffered<T>(std::move(*v));
  return r ? "ok" : r.error().text();
}

template <class T>
std::string text(std::string_view t) {
  auto r = wire::read_text<T>(t);
  return r ? "ok" : r.error().text();
}

TEST(ObjectDefault, KeyedFormOnly) {
  auto obj = wire::read_buffered<rules::Keyed>(*wire::parse_buffered(R"({"rev":2,"id":"k"})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, (rules::Keyed{"k", "auto", 2}));
  // Present, the key is read like any other: null is refused, "" is kept.
  EXPECT_EQ(buffered<rules::Keyed>(R"({"id":"k","mode":null,"rev":2})"), "invalid type: null, expected a string");
  EXPECT_EQ(wire::read_text<rules::Keyed>(R"({"id":"k","mode":"","rev":2})")->mode, "");
  // The array form has no default: the count is where the array ended.
  EXPECT_EQ(buffered<rules::Keyed>(R"(["k"])"), "invalid length 1, expected struct Keyed with 3 elements");
  EXPECT_EQ(text<rules::Keyed>(R"(["k"])"), "invalid length 1, expected struct Keyed with 3 elements at line 1 column 5");
  EXPECT_EQ(text<rules::Keyed>(R"(["k","m",1])"), "ok");
}

TEST(UnplacedPayload, PayloadFailuresHaveNoPosition) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const Row rows[] = {
      // The payload: no position.
      {R"({"type":"drop","a":"x","a":"y"})", "duplicate field `a`"},
      {R"({"type":"drop","b":"y"})", "missing field `a`"},
      {R"(["drop","x"])", "invalid length 1, expected struct variant Change::Drop with 2 elements"},
      {R"(["drop","x","y","z"])", "invalid length 3, expected 2 elements in sequence"},
      {R"({"type":"put","keyed":{"id":"k"}})", "missing field `rev`"},
      {R"({"type":"put","keyed":5})", "invalid type: integer `5`, expected struct Keyed"},
      // The text and the tag keep theirs.
      {R"({"type":"drop","type":"drop"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"Drop"})", "unknown variant `Drop`, expected `put` or `drop` at line 1 column 14"},
      {R"({"a":"x"})", "missing field `type` at line 1 column 9"},
      {R"({"type":"drop","a":"x","b":"y"} x)", "trailing characters at line 1 column 33"},
      // A payload failure is reported before trailing text.
      {R"({"type":"drop","a":"x"} x)", "missing field `b`"},
  };
  for (const auto& row : rows) EXPECT_EQ(text<rules::Change>(row.input), row.expected) << row.input;
  // Without the option the payload failure is placed.
  EXPECT_EQ(text<rules::Placed>(R"({"type":"drop","b":"y"})"), "missing field `a` at line 1 column 23");
  // Read alone, nested in a list, it keeps no position either.
  EXPECT_EQ(text<std::vector<rules::Change>>(R"([{"type":"drop","b":"y"}])"), "missing field `a`");
}

}  // namespace
