/*
 * Reduces a request to a hash that does not depend on member order. The params are written
 * recursively with sorted keys behind the method name, and the resulting text is hashed; scalars
 * and keys go through the shared wire writer, so a change there changes the fingerprints too.
 */
#include "rpc/ops/fingerprint.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "wire/writer.hpp"

namespace quick_action {

std::vector<std::string> canonical_object_keys(const nlohmann::json& object, bool top) {
  std::vector<std::string> keys;
  keys.reserve(object.size());
  // Only the outermost key is skipped; a nested "idempotencyKey" is ordinary data and counts.
  for (const auto& [key, value] : object.items())
    if (!(top && key == "idempotencyKey")) keys.push_back(key);
  return keys;
}

void write_canonical_json(const nlohmann::json& value, bool top, std::string& out) {
  if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      write_canonical_json(element, false, out);
    }
    out += ']';
    return;
  }
  if (value.is_object()) {
    auto keys = canonical_object_keys(value, top);
    // Byte order: std::string compares as unsigned char, shorter prefix first.
    std::sort(keys.begin(), keys.end());
    out += '{';
    bool first = true;
    for (const std::string& key : keys) {
      if (!first) out += ',';
      first = false;
      wire::append_string(out, key);
      out += ':';
      write_canonical_json(value.at(key), false, out);
    }
    out += '}';
    return;
  }
  wire::append_value(out, value);
}

// Method "m" with {"b":1,"a":[2]} hashes the text m|{"a":[2],"b":1}.
std::string request_fingerprint(std::string_view method, const nlohmann::json& params) {
  std::string buffer(method);
  buffer += '|';
  write_canonical_json(params, true, buffer);
  return common::sha256_hex(buffer);
}

}  // namespace quick_action
