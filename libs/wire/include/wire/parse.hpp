#pragma once
// Whole JSON texts into values, by the project's own reader (never
// nlohmann::json::parse on outside input).

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "wire/error.hpp"

namespace wire {

// A parsed value: object members in ascending byte order of their keys, a
// repeated key keeps its last value. Only white space may follow the value.
// An allocation that fails leaves as std::bad_alloc, with what was built of
// the value already freed (see release).
std::expected<nlohmann::json, Error> parse_json(std::string_view text);

// A buffered value: object members in text order with repeated keys kept (so
// a record read from it can refuse the repeat). Only white space may follow.
std::expected<nlohmann::ordered_json, Error> parse_buffered(std::string_view text);

// The text of one member of a record's text, as written: in the object form
// the value of the last member named `key` (the one a parsed value keeps), in
// the array form element `index`. Nothing is parsed; values are skipped. None
// when there is no such member or the text is not a well-formed object or
// array.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key, std::size_t index);

// Frees `value`, leaving it null, without asking for memory: the value's own
// destructor first moves the items of an array or object to a list it
// allocates, so a large value freed when memory has run out ends the
// process there.
void release(nlohmann::json& value) noexcept;
void release(nlohmann::ordered_json& value) noexcept;

// Test seam: called before a parse into a value (parse_json, parse_buffered,
// TextReader::parse_value) adds each element of an array and each member of
// an object, where it asks for memory; a hook that throws std::bad_alloc
// there is an allocation of the parse that failed. No hook set: nothing
// happens.
void set_parse_growth_hook(void (*hook)());

}  // namespace wire
