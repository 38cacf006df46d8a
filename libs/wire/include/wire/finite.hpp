#pragma once
// Whether every floating-point number inside a value is finite. The writers
// put null where a float is NaN or infinite, and null never reads back as a
// number, so a caller that must read its text again checks with this first.
// Walks records through their wire::Schema tables, lists, optionals, patches
// and tagged variants; texts, integers, booleans and enumerations are always
// fine, and free JSON values are not looked into.

#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "wire/schema.hpp"

namespace wire {

template <class T>
bool all_finite(const T& v);

namespace detail {

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

template <class T>
inline constexpr bool may_hold_float = true;
template <>
inline constexpr bool may_hold_float<std::string> = false;
template <>
inline constexpr bool may_hold_float<bool> = false;

template <class R, std::size_t... I>
bool record_finite(const R& r, std::index_sequence<I...>) {
  return (... && all_finite(r.*(std::get<I>(Schema<R>::fields).member)));
}

}  // namespace detail

template <class T>
bool all_finite(const T& v) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::isfinite(v);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T> || !detail::may_hold_float<T>) {
    return true;
  } else if constexpr (detail::is_optional<T>) {
    return !v || all_finite(*v);
  } else if constexpr (detail::is_patch<T>) {
    return !v.has_value() || all_finite(v.value);
  } else if constexpr (detail::is_vector<T>) {
    if constexpr (detail::may_hold_float<typename T::value_type>) {
      for (const auto& e : v)
        if (!all_finite(e)) return false;
    }
    return true;
  } else if constexpr (detail::record<T>) {
    return detail::record_finite(v, std::make_index_sequence<detail::field_count<T>>{});
  } else if constexpr (detail::tagged_variant<T>) {
    return std::visit([](const auto& alt) { return all_finite(alt); }, v);
  } else {
    return true;
  }
}

// The key of the innermost record field holding the first float that is not
// finite, in declared order; none when every float is finite.
template <class T>
std::optional<std::string_view> first_non_finite_key(const T& v);

namespace detail {

template <class R, std::size_t... I>
std::optional<std::string_view> record_non_finite_key(const R& r, std::index_sequence<I...>) {
  std::optional<std::string_view> found;
  (void)(... || [&] {
    const auto& f = std::get<I>(Schema<R>::fields);
    const auto& member = r.*(f.member);
    if (all_finite(member)) return false;
    found = first_non_finite_key(member);
    if (!found) found = f.key;
    return true;
  }());
  return found;
}

}  // namespace detail

template <class T>
std::optional<std::string_view> first_non_finite_key(const T& v) {
  if constexpr (detail::is_optional<T>) {
    return v ? first_non_finite_key(*v) : std::nullopt;
  } else if constexpr (detail::is_patch<T>) {
    return v.has_value() ? first_non_finite_key(v.value) : std::nullopt;
  } else if constexpr (detail::is_vector<T>) {
    if constexpr (detail::may_hold_float<typename T::value_type>) {
      for (const auto& e : v)
        if (auto k = first_non_finite_key(e)) return k;
    }
    return std::nullopt;
  } else if constexpr (detail::record<T>) {
    return detail::record_non_finite_key(v, std::make_index_sequence<detail::field_count<T>>{});
  } else if constexpr (detail::tagged_variant<T>) {
    return std::visit([](const auto& alt) { return first_non_finite_key(alt); }, v);
  } else {
    return std::nullopt;  // a bare float has no key of its own
  }
}

}  // namespace wire
