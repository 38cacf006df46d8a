#include "wire/entry.hpp"

#include <nlohmann/json.hpp>

namespace wire {

std::string params_error_message(std::string_view method, ParamsWording wording) {
  switch (wording) {
    case ParamsWording::standard: break;
    case ParamsWording::for_: return "invalid params for " + std::string(method);
    case ParamsWording::tactical: {
      const auto dot = method.rfind('.');
      const auto name = dot == std::string_view::npos ? method : method.substr(dot + 1);
      return "invalid tactical " + std::string(name) + " params";
    }
  }
  return "invalid " + std::string(method) + " params";
}

namespace detail {

void apply_null_rule(nlohmann::json& params, NullParams rule) {
  if (rule == NullParams::as_empty_object && params.is_null()) params = nlohmann::json::object();
}
void apply_null_rule(nlohmann::ordered_json& params, NullParams rule) {
  if (rule == NullParams::as_empty_object && params.is_null()) params = nlohmann::ordered_json::object();
}

}  // namespace detail

}  // namespace wire
