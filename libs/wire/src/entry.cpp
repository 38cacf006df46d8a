#include "wire/entry.hpp"

#include <algorithm>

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

struct BufferedParamsScope::Held {
  nlohmann::json parsed;
  nlohmann::ordered_json buffered;
};

namespace params_scope {
thread_local BufferedParamsScope::Held* current = nullptr;
}  // namespace params_scope

BufferedParamsScope::BufferedParamsScope(const nlohmann::json& parsed, nlohmann::ordered_json&& buffered)
    : held_(std::make_unique<Held>(Held{parsed, std::move(buffered)})), outer_(params_scope::current) {
  params_scope::current = held_.get();
}

BufferedParamsScope::~BufferedParamsScope() { params_scope::current = outer_; }

namespace detail {

bool has_buffered_twin(const nlohmann::json& params) {
  // Compared whole: a value taken from inside the params, or params a handler
  // changed, is read as it is.
  return params_scope::current != nullptr && params == params_scope::current->parsed;
}

bool read_buffered_twin(bool (*read)(void*, nlohmann::ordered_json&, ValueCtx&),
                        void* out, ValueCtx& cx) {
  nlohmann::ordered_json copy = params_scope::current->buffered;
  return read(out, copy, cx);
}

void apply_null_rule(nlohmann::json& params, NullParams rule) {
  if (rule == NullParams::as_empty_object && params.is_null()) params = nlohmann::json::object();
}
void apply_null_rule(nlohmann::ordered_json& params, NullParams rule) {
  if (rule == NullParams::as_empty_object && params.is_null()) params = nlohmann::ordered_json::object();
}

}  // namespace detail

std::expected<const nlohmann::json*, ParamsError> read_params_member(std::string_view method,
                                                                     const nlohmann::json& params,
                                                                     std::string_view key, ParamsWording wording) {
  if (!params.is_object()) return nullptr;
  if (detail::has_buffered_twin(params)) {
    const nlohmann::ordered_json& buffered = params_scope::current->buffered;
    // A buffered object keeps every member, repeats included, in its vector.
    if (buffered.is_object() &&
        std::ranges::count(buffered.get_ref<const nlohmann::ordered_json::object_t&>(), key,
                           [](const auto& member) { return std::string_view(member.first); }) > 1)
      return std::unexpected(ParamsError{400, params_error_message(method, wording)});
  }
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace wire
