#pragma once
// The JSON forms of the quick-action records, compiled once in the library.

#include <expected>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <wire/entry.hpp>

#include "actions/records.hpp"

namespace actions {

// The reply value: keys in byte order at every depth; a record that cannot
// be written gives null.
nlohmann::json write_available_actions_value(const AvailableActions& result);
nlohmann::json write_quick_action_value(const QuickAction& action);

// The params of "actions.available" (consumed): null counts as {}, each key is
// optional, a present value must be a string; the array form gives the three
// texts in order. A failed read is 400 "invalid <method> params".
std::expected<AvailableParams, wire::ParamsError> read_available_params(std::string_view method,
                                                                        nlohmann::json&& params);

}  // namespace actions
