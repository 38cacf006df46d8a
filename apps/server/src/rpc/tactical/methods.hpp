#pragma once
// Which parameter record each "castrel.tactical." method (and the two castrel
// registry methods) reads, with that record's keys in declared order and the
// fixed 400 answer when the params do not read. The handlers read their params
// through read_params; the authority gate finds a named parameter in either
// form through param_value.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string_view>
#include <utility>

#include "rpc/tactical/params.hpp"
#include "wire/entry.hpp"

namespace tactical_rpc {

struct MethodParams {
  std::string_view method;
  std::string_view record;                 // the record's name
  std::span<const std::string_view> keys;  // the record's keys; key i is element i of the array form
  std::string_view invalid;                // the answer when the params do not read
};

// Every method, sorted by name.
std::span<const MethodParams> method_params();
// nullptr for a method that is not in the table.
const MethodParams* find_method_params(std::string_view method);

// The value of `key` in params given as an object (the member; of a key given
// twice, the last, as a parsed value keeps it) or as an array (the element at
// the key's declared position); nullptr when there is none.
const nlohmann::json* param_value(const MethodParams& m, const nlohmann::json& params, std::string_view key);
const nlohmann::ordered_json* param_value(const MethodParams& m, const nlohmann::ordered_json& params,
                                          std::string_view key);

// The member `key` of an object (the last of a key given twice); nullptr when
// params is no object or has no such member.
const nlohmann::json* object_member(const nlohmann::json& params, std::string_view key);
const nlohmann::ordered_json* object_member(const nlohmann::ordered_json& params, std::string_view key);

// The method's 400 answer ("invalid tactical moveNode params"; the snapshot
// answer for resync; the full name for createBoard and the castrel methods).
std::string_view invalid_params_message(std::string_view method);

// Reads R from the request's params (consumed); null params are read as they
// are and fail. The reader's own error never reaches the caller.
template <class R>
std::expected<R, wire::ParamsError> read_params(std::string_view method, nlohmann::json&& params) {
  auto read = wire::read_value<R>(std::move(params));
  if (!read) return std::unexpected(wire::ParamsError{400, std::string(invalid_params_message(method))});
  return std::move(*read);
}

// The same from a buffered value (members in text order), where a key given
// twice fails the read.
template <class R>
std::expected<R, wire::ParamsError> read_params_buffered(std::string_view method, nlohmann::ordered_json&& params) {
  auto read = wire::read_buffered<R>(std::move(params), wire::params_rules);
  if (!read) return std::unexpected(wire::ParamsError{400, std::string(invalid_params_message(method))});
  return std::move(*read);
}

}  // namespace tactical_rpc
