#pragma once
// What the fuzz targets check beyond "no crash and no sanitizer report": the
// reading paths of a record agree with each other, and whatever was read is
// written and read back, in object and array form, unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/schema.hpp>
#include <wire/writer.hpp>

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A finding: says what did not hold and stops, so libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void expect(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

// An error's line and column name a place in the text: a line that exists
// and a column within it (the end of the line or of the text included).
inline bool position_in_text(std::string_view text, const wire::Error& e) {
  if (!e.has_position()) return false;
  std::size_t line_start = 0;
  for (std::size_t line = 1; line < e.line; ++line) {
    const auto nl = text.find('\n', line_start);
    if (nl == std::string_view::npos) return false;
    line_start = nl + 1;
  }
  const auto nl = text.find('\n', line_start);
  const std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
  return e.column <= line_end - line_start;
}

// The one way the value and buffered paths may refuse a text the streaming
// path accepted: they count every bracket against the nesting budget, while
// the streaming path skips unknown members without counting them.
inline bool nesting_refusal(const wire::Error& e) { return e.message == "recursion limit exceeded"; }

// The record's keys in declared order (element i of the array form is field i).
template <class R>
std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(wire::Schema<R>::fields)>>> field_keys() {
  return std::apply([](const auto&... f) { return std::array{std::string_view(f.key)...}; }, wire::Schema<R>::fields);
}

// `text` must read back as R on the streaming and the value path and write
// again as exactly `text`.
template <class R>
void expect_reads_back(std::string_view text, std::string_view form) {
  auto streamed = wire::read_text<R>(text);
  if (!streamed)
    fail(std::string(form) + " does not read back (text)", std::string(text) + " -> " + streamed.error().text());
  if (wire::write_text(*streamed) != text) fail(std::string(form) + " reads back different (text)", text);
  auto parsed = wire::parse_json(text);
  if (!parsed) fail(std::string(form) + " is not JSON", text);
  auto valued = wire::read_value<R>(std::move(*parsed));
  if (!valued)
    fail(std::string(form) + " does not read back (value)", std::string(text) + " -> " + valued.error().text());
  if (wire::write_text(*valued) != text) fail(std::string(form) + " reads back different (value)", text);
}

// Writes a record in object form and, where the absent fields allow it, in
// array form; both must read back as the same record.
template <class R>
void expect_round_trip(const R& record) {
  const std::string written = wire::write_text(record);
  expect_reads_back<R>(written, "written object form");

  // The array form lists the fields in declared order; a field the writer
  // left out can only be expressed there as part of a trailing run.
  auto object = wire::parse_buffered(written);
  if (!object || !object->is_object()) fail("written record is not a JSON object", written);
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  bool gap = false;
  for (const std::string_view key : field_keys<R>()) {
    const auto it = object->find(std::string(key));
    if (it == object->end()) {
      gap = true;
      continue;
    }
    if (gap) return;
    array.push_back(*it);
  }
  const std::string array_text = wire::to_text(array);
  auto as_array = wire::read_text<R>(array_text);
  if (!as_array) fail("array form does not read", array_text + " -> " + as_array.error().text());
  if (wire::write_text(*as_array) != written) fail("array form reads as another record", array_text + " vs " + written);
}

// Reads R from `text` on the three paths. Whatever the streaming path
// accepts, the value and buffered paths accept too (they are more lenient:
// a repeated key, an enumeration's empty-map unit) and read the same record;
// what it refuses, it refuses at a place in the text. Every record read
// writes and reads back unchanged. Gives the streamed one.
template <class R>
std::optional<R> check_record(std::string_view text) {
  auto streamed = wire::read_text<R>(text);
  auto parsed = wire::parse_json(text);
  auto buffered = wire::parse_buffered(text);

  std::optional<R> valued, from_buffer;
  if (parsed) {
    if (auto r = wire::read_value<R>(nlohmann::json(*parsed))) valued = std::move(*r);
  }
  if (buffered) {
    if (auto r = wire::read_buffered<R>(nlohmann::ordered_json(*buffered))) from_buffer = std::move(*r);
  }

  if (streamed) {
    const std::string written = wire::write_text(*streamed);
    if (parsed) {
      if (!valued) fail("streamed read accepted what the value read refused", text);
      if (wire::write_text(*valued) != written) fail("streamed and value reads differ", text);
    } else if (!nesting_refusal(parsed.error())) {
      fail("streamed read accepted text the parser refused", parsed.error().text());
    }
    if (buffered) {
      if (!from_buffer) fail("streamed read accepted what the buffered read refused", text);
      if (wire::write_text(*from_buffer) != written) fail("streamed and buffered reads differ", text);
    } else if (!nesting_refusal(buffered.error())) {
      fail("streamed read accepted text the buffered parser refused", buffered.error().text());
    }
    expect_round_trip(*streamed);
  }
  if (!streamed && !position_in_text(text, streamed.error()))
    fail("streamed read error not placed in the text", streamed.error().text());
  if (valued) expect_round_trip(*valued);
  if (from_buffer) expect_round_trip(*from_buffer);
  if (!streamed) return std::nullopt;
  return std::move(*streamed);
}

}  // namespace fuzz
