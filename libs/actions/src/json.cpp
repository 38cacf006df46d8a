#include "actions/json.hpp"

#include <utility>

#include "schemas.hpp"

namespace actions {

nlohmann::json write_available_actions_value(const AvailableActions& result) { return wire::reply_with(result); }

nlohmann::json write_quick_action_value(const QuickAction& action) { return wire::reply_with(action); }

std::expected<AvailableParams, wire::ParamsError> read_available_params(std::string_view method,
                                                                        nlohmann::json&& params) {
  return wire::read_params<AvailableParams>(method, std::move(params), wire::NullParams::as_empty_object);
}

}  // namespace actions
