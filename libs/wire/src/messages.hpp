#pragma once
// Message texts shared by the readers (private to the wire library).

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "wire/text_reader.hpp"

namespace wire::msg {

// "string \"…\"" with quotes, backslashes and non-printing characters escaped.
std::string found_string(std::string_view s);
// "integer `5`", "floating point `3.0`".
std::string found_number(const Number& n);
std::string found_float(double v);
std::string found_integer(std::uint64_t v);
std::string found_integer(std::int64_t v);
std::string found_bool(bool v);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t n, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

// "struct X".
std::string struct_name(std::string_view name);
// "struct X with N elements" / "… with 1 element".
std::string struct_with(std::string_view name, std::size_t n);
// "N elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t n);
// "internally tagged enum X".
std::string tagged_enum(std::string_view name);

}  // namespace wire::msg
