#pragma once
// Small helpers the operations tests share.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wire/parse.hpp>
#include <wire/writer.hpp>

#include "operations/json.hpp"

namespace helpers {

// A record's text form.
template <class R>
std::string text_of(const R& r) {
  std::string out;
  operations::write_json(r, out);
  return out;
}

// A record's value form, written out.
template <class R>
std::string value_text(const R& r) {
  return wire::to_text(operations::write_value(r));
}

// The top-level keys of an object text, in the order they stand.
inline std::vector<std::string> keys_of(std::string_view text) {
  std::vector<std::string> keys;
  auto v = wire::parse_buffered(text);
  EXPECT_TRUE(v) << text;
  if (v)
    for (auto& [k, _] : v->items()) keys.push_back(k);
  return keys;
}

}  // namespace helpers
