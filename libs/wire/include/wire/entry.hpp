#pragma once
// RPC parameter entry points and the reply helper.
//
// An entry point reads a method's parameter record from the request's params
// value (an array goes to the array form, an object to the object form,
// anything else fails as "struct R"), applies the module's rule for a null
// params value, and on any failure drops the reader's text and answers the
// caller's fixed RPC error instead.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json_fwd.hpp>

#include "wire/schema.hpp"
#include "wire/writer.hpp"

namespace wire {

// What a null params value means for a module.
enum class NullParams : std::uint8_t {
  refuse,           // null is read as it is, and fails
  as_empty_object,  // null counts as {} (every field takes its default)
};

// How the module words a failed read.
enum class ParamsWording : std::uint8_t {
  standard,  // "invalid <method> params"
  for_,      // "invalid params for <method>"
  tactical,  // "invalid tactical <last part of the method name> params"
};

// The fixed RPC error of a failed parameter read: code 400, no kind.
struct ParamsError {
  std::int32_t code = 400;
  std::string message;
};

std::string params_error_message(std::string_view method, ParamsWording wording);

// The params of the request this thread is answering, as a buffered value
// (members in text order, repeats kept), while the scope lives. Made only for
// params whose text gives a key twice, which their parsed value cannot show:
// a read_params of that value (the whole params, as parsed) then reads the
// buffered one, so the record refuses the repeat as the object form says, and
// read_params_member refuses a member given twice.
// Reads of anything else, and reads on other threads, are not touched.
class BufferedParamsScope {
 public:
  BufferedParamsScope(const nlohmann::json& parsed, nlohmann::ordered_json&& buffered);
  ~BufferedParamsScope();
  BufferedParamsScope(const BufferedParamsScope&) = delete;
  BufferedParamsScope& operator=(const BufferedParamsScope&) = delete;

  struct Held;

 private:
  std::unique_ptr<Held> held_;
  Held* outer_;
};

// The same rules on the buffered path as on the parsed one.
inline constexpr ReadOptions params_rules{.null_unit_only = true};

namespace detail {
void apply_null_rule(nlohmann::json& params, NullParams rule);
void apply_null_rule(nlohmann::ordered_json& params, NullParams rule);
// Whether this thread's scope holds a buffered form of `params`.
bool has_buffered_twin(const nlohmann::json& params);
// Reads a copy of that buffered form (which must be there) with `read`;
// false with the error in cx.
bool read_buffered_twin(bool (*read)(void*, nlohmann::ordered_json&, ValueCtx&), void* out, ValueCtx& cx);
}  // namespace detail

// Reads R from params (consumed), for the method as the request named it.
template <class R>
std::expected<R, ParamsError> read_params(std::string_view method, nlohmann::json&& params, NullParams null_rule,
                                          ParamsWording wording = ParamsWording::standard) {
  detail::apply_null_rule(params, null_rule);
  if (detail::has_buffered_twin(params)) {
    R out{};
    Error err;
    detail::ValueCtx cx{err, false, params_rules.null_unit_only};
    if (!detail::read_buffered_twin(CodecFor<R>::ops->read_buffered, &out, cx))
      return std::unexpected(ParamsError{400, params_error_message(method, wording)});
    return out;
  }
  auto read = read_value<R>(std::move(params));
  if (!read) return std::unexpected(ParamsError{400, params_error_message(method, wording)});
  return std::move(*read);
}

// One top-level member of params given as an object, for a caller that reads
// it beside the method's record or in its stead: the member (of a key given
// twice, the last, as the parsed value keeps it), or null when params is no
// object or has no such member. Where the buffered form of params is held,
// as read_params reads it, and gives `key` twice, the read fails as a record
// read does: a member is refused wherever it is read.
std::expected<const nlohmann::json*, ParamsError> read_params_member(
    std::string_view method, const nlohmann::json& params, std::string_view key,
    ParamsWording wording = ParamsWording::standard);

// The same from a buffered value (members in text order, repeats kept), for
// callers that hold the request's text: a key given twice fails the read;
// everything else reads as from the parsed value.
template <class R>
std::expected<R, ParamsError> read_params_buffered(std::string_view method, nlohmann::ordered_json&& params,
                                                   NullParams null_rule,
                                                   ParamsWording wording = ParamsWording::standard) {
  detail::apply_null_rule(params, null_rule);
  auto read = read_buffered<R>(std::move(params), params_rules);
  if (!read) return std::unexpected(ParamsError{400, params_error_message(method, wording)});
  return std::move(*read);
}

// The reply helper: a handler's result (a record, a list of records, an
// optional record or a JSON value it built itself) as the reply's result
// value. A writer that fails gives null; nothing is reported.
template <class T, class Json = nlohmann::json>
Json reply_with(const T& result) noexcept {
  try {
    return write_value<T, Json>(result);
  } catch (...) {
    return Json(nullptr);
  }
}

// The same for large results: the result written as text at once, byte for
// byte what reply_with(result) gives once written, held as written text
// (wire::written_json) so that no value tree is built for it. A result given
// as an rvalue is given up once its text is written, so a large one is gone
// before its text is copied into the value. `room` is what the text is likely
// to take at most: written into one block that never grows, it is never held
// twice while a grown block takes it over (pages of a large block that are
// never written cost no memory).
template <class T>
nlohmann::json reply_text_with(T&& result, std::size_t room = 0) noexcept {
  try {
    std::string text;
    text.reserve(room);
    write_value_text(text, result);
    if constexpr (!std::is_lvalue_reference_v<T> && !std::is_const_v<std::remove_reference_t<T>>) {
      std::remove_cvref_t<T> gone = std::move(result);
    }
    return written_json(std::move(text));
  } catch (...) {
    return nlohmann::json(nullptr);
  }
}

}  // namespace wire
