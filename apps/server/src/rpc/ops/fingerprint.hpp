#pragma once
// The fingerprint of a guarded press: the same method with the same params,
// in any member order and whatever its idempotency key, is the same press.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quick_action {

// 64 lower-case hexadecimal digits of SHA-256 over "method|" + canonical params.
std::string request_fingerprint(std::string_view method, const nlohmann::json& params);

// Compact JSON, object members sorted by key bytes; at the top level the
// member "idempotencyKey" is left out.
void write_canonical_json(const nlohmann::json& value, bool top, std::string& out);

// The keys of the object to write, unsorted.
std::vector<std::string> canonical_object_keys(const nlohmann::json& object, bool top);

}  // namespace quick_action
