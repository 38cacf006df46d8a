/*
 * Parses a complete JSON text into a tree, frees such a tree without allocating, and finds the raw
 * text of one member. All parsing goes through a TextReader, and text after the value is an error.
 */
#include "wire/parse.hpp"

#include <iterator>
#include <new>

#include <nlohmann/json.hpp>

#include "wire/text_reader.hpp"

namespace wire {

namespace {

template <class Json>
std::expected<Json, Error> parse_whole(std::string_view text) {
  TextReader r(text);
  Json out;
  try {
    if (!r.parse_value(out) || !r.finish()) return std::unexpected(r.take_error());
  } catch (const std::bad_alloc&) {
    // The partly built tree is emptied before the exception leaves, so that destroying `out` has
    // no children left to handle.
    release(out);
    throw;
  }
  return out;
}

// Depth first from the back: each item is empty, and so asks for nothing,
// when it goes.
template <class Json>
void release_value(Json& value) noexcept {
  if (value.is_array()) {
    auto& items = value.template get_ref<typename Json::array_t&>();
    while (!items.empty()) {
      release_value(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.template get_ref<typename Json::object_t&>();
    while (!members.empty()) {
      // Erasing the last member means that no later members have to be shifted in the vector
      // behind ordered_json.
      const auto last = std::prev(members.end());
      release_value(last->second);
      members.erase(last);
    }
  }
  value = nullptr;
}

}  // namespace

void release(nlohmann::json& value) noexcept { release_value(value); }
void release(nlohmann::ordered_json& value) noexcept { release_value(value); }

std::expected<nlohmann::json, Error> parse_json(std::string_view text) { return parse_whole<nlohmann::json>(text); }

std::expected<nlohmann::ordered_json, Error> parse_buffered(std::string_view text) {
  return parse_whole<nlohmann::ordered_json>(text);
}

// Uses `key` for an object and `index` for an array. The scan goes on after a match, so broken
// text later on still gives nullopt, and a repeated key yields its last value: `{"a":1,"a":2}`
// gives `2`. The result is a view into `text`.
std::optional<std::string_view> member_text(std::string_view text, std::string_view key, std::size_t index) {
  TextReader r(text);
  const int open = r.peek();
  if (open != '{' && open != '[') return std::nullopt;
  r.bump();
  // The span of the value that starts at the cursor, the cursor after it.
  const auto value_span = [&]() -> std::optional<std::string_view> {
    // peek also skips blanks, so the span starts at the value itself.
    if (r.peek() < 0) return std::nullopt;
    const std::size_t begin = r.offset();
    if (!r.skip_value()) return std::nullopt;
    return text.substr(begin, r.offset() - begin);
  };
  std::optional<std::string_view> found;
  bool first = true;
  if (open == '{') {
    for (int k = r.next_key(first); k == 1; k = r.next_key(first)) {
      r.bump();
      std::string_view name;
      if (!r.parse_string_view(name)) return std::nullopt;
      // Compared at once, because `name` may point into the reader's scratch buffer.
      const bool wanted = name == key;
      if (!r.colon()) return std::nullopt;
      auto span = value_span();
      if (!span) return std::nullopt;
      if (wanted) found = span;
    }
  } else {
    for (std::size_t i = 0; r.next_element(first) == 1; ++i) {
      auto span = value_span();
      if (!span) return std::nullopt;
      if (i == index) found = span;
    }
  }
  if (r.failed()) return std::nullopt;
  r.bump();  // the closing bracket
  if (!r.finish()) return std::nullopt;
  return found;
}

}  // namespace wire
