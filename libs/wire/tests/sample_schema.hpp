#pragma once
// Small records for the wire tests: every value kind, every presence class,
// an enumeration, a strict record and a tagged variant.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire/schema.hpp"

namespace sample {

enum class Color : std::uint8_t { red, green, darkBlue };
enum class Side { left, right };

struct Inner {
  std::string name;
  std::uint64_t seq = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};

// One field per value kind, each defaulted, so `{}` reads and every key can be
// tried alone.
struct Kinds {
  std::string text;
  bool flag = false;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::uint64_t size = 0;
  std::int64_t i64 = 0;
  double f64 = 0.0;
  std::vector<std::uint64_t> list;
  Inner inner;
  Color color = Color::red;
  std::vector<Color> colors;
  std::optional<Inner> maybe;
  nlohmann::json any;
  friend bool operator==(const Kinds&, const Kinds&) = default;
};

// One field per presence class, ordered so the array form shows each rule.
struct Presence {
  std::string req;
  std::uint32_t def = 0;
  std::optional<std::string> opt;
  std::optional<std::uint64_t> keyed;
  wire::Patch<std::string> patch;
  nlohmann::json any;
  std::string tail;
  friend bool operator==(const Presence&, const Presence&) = default;
};

struct Strict {
  std::string kind;
  std::uint32_t count = 0;
  std::optional<std::string> note;
  friend bool operator==(const Strict&, const Strict&) = default;
};

struct One {
  std::string only;
  friend bool operator==(const One&, const One&) = default;
};

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

struct AddOp {
  std::string id;
  std::uint64_t count = 0;
  friend bool operator==(const AddOp&, const AddOp&) = default;
};
struct RemoveOp {
  std::string id;
  std::optional<std::string> reason;
  friend bool operator==(const RemoveOp&, const RemoveOp&) = default;
};
struct ClearOp {
  friend bool operator==(const ClearOp&, const ClearOp&) = default;
};
using Op = std::variant<AddOp, RemoveOp, ClearOp>;

// Written with optional keys left out when absent.
struct Frame {
  std::uint16_t v = 0;
  std::optional<std::string> id;
  std::optional<std::uint64_t> seq;
  nlohmann::json payload;
  friend bool operator==(const Frame&, const Frame&) = default;
};

}  // namespace sample

template <>
struct wire::Schema<sample::Color> {
  static constexpr std::string_view name = "Color";
  static constexpr std::array<std::string_view, 3> names{"red", "green", "darkBlue"};
};

template <>
struct wire::Schema<sample::Side> {
  static constexpr std::string_view name = "Side";
  static constexpr std::array<std::string_view, 2> names{"left", "right"};
};

template <>
struct wire::Schema<sample::Inner> {
  using R = sample::Inner;
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{wire::field("name", &R::name), wire::field("seq", &R::seq)};
};

template <>
struct wire::Schema<sample::Kinds> {
  using R = sample::Kinds;
  static constexpr std::string_view name = "Kinds";
  static constexpr auto fields = std::tuple{
      wire::field("text", &R::text, wire::defaulted),
      wire::field("flag", &R::flag, wire::defaulted),
      wire::field("u8", &R::u8, wire::defaulted_to(3)),
      wire::field("u16", &R::u16, wire::defaulted),
      wire::field("u32", &R::u32, wire::defaulted),
      wire::field("u64", &R::u64, wire::defaulted),
      wire::field("size", &R::size, wire::defaulted, wire::as_usize),
      wire::field("i64", &R::i64, wire::defaulted),
      wire::field("f64", &R::f64, wire::defaulted),
      wire::field("list", &R::list, wire::defaulted),
      wire::field("inner", &R::inner, wire::defaulted),
      wire::field("color", &R::color, wire::defaulted_to(sample::Color::green)),
      wire::field("colors", &R::colors, wire::defaulted),
      wire::field("maybe", &R::maybe, wire::optional),
      wire::field("any", &R::any, wire::defaulted),
  };
};

template <>
struct wire::Schema<sample::Presence> {
  using R = sample::Presence;
  static constexpr std::string_view name = "Presence";
  static constexpr auto fields = std::tuple{
      wire::field("req", &R::req),
      wire::field("def", &R::def, wire::defaulted_to(7)),
      wire::field("opt", &R::opt, wire::optional),
      wire::field("keyed", &R::keyed, wire::optional_array_required),
      wire::field("patch", &R::patch, wire::patch),
      wire::field("any", &R::any),
      wire::field("tail", &R::tail, wire::defaulted_to("end")),
  };
};

template <>
struct wire::Schema<sample::Strict> {
  using R = sample::Strict;
  static constexpr std::string_view name = "Strict";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("count", &R::count, wire::defaulted),
      wire::field("note", &R::note, wire::optional),
  };
};

template <>
struct wire::Schema<sample::One> {
  static constexpr std::string_view name = "One";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{wire::field("only", &sample::One::only)};
};

template <>
struct wire::Schema<sample::Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr bool strict = true;
  static constexpr auto fields = std::tuple{};
};

template <>
struct wire::Schema<sample::AddOp> {
  static constexpr std::string_view name = "AddOp";
  static constexpr auto fields =
      std::tuple{wire::field("id", &sample::AddOp::id), wire::field("count", &sample::AddOp::count)};
};
template <>
struct wire::Schema<sample::RemoveOp> {
  static constexpr std::string_view name = "RemoveOp";
  static constexpr auto fields = std::tuple{wire::field("id", &sample::RemoveOp::id),
                                            wire::field("reason", &sample::RemoveOp::reason, wire::optional)};
};
template <>
struct wire::Schema<sample::ClearOp> {
  static constexpr std::string_view name = "ClearOp";
  static constexpr auto fields = std::tuple{};
};
template <>
struct wire::Schema<sample::Op> {
  static constexpr std::string_view name = "Op";
  static constexpr std::array<std::string_view, 3> tags{"add", "remove", "clear"};
};

template <>
struct wire::Schema<sample::Frame> {
  using R = sample::Frame;
  static constexpr std::string_view name = "Frame";
  static constexpr auto fields = std::tuple{
      wire::field("v", &R::v),
      wire::field("id", &R::id, wire::optional, wire::omit_absent),
      wire::field("seq", &R::seq, wire::optional, wire::omit_absent),
      wire::field("payload", &R::payload),
  };
};
