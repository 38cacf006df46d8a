#pragma once
// Helpers of the two value paths (private to the wire library).

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "messages.hpp"
#include "wire/schema.hpp"

namespace wire::detail {

template <class Json>
std::string describe(const Json& v, bool unit_word) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return unit_word ? "unit value" : "null";
    case T::boolean: return msg::found_bool(v.template get<bool>());
    case T::number_unsigned: return msg::found_integer(v.template get<std::uint64_t>());
    case T::number_integer: return msg::found_integer(v.template get<std::int64_t>());
    case T::number_float: return msg::found_float(v.template get<double>());
    case T::string: return msg::found_string(v.template get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    case T::discarded: break;
  }
  return "null";
}

inline bool fail(ValueCtx& cx, std::string message) {
  cx.error = Error{ErrorKind::data, std::move(message), 0, 0, {}};
  return false;
}

template <class Json>
bool type_error(ValueCtx& cx, const Json& v, std::string_view expected) {
  return fail(cx, msg::invalid_type(describe(v, cx.unit_word), expected));
}

}  // namespace wire::detail
