#pragma once
// A method's parameter record, or its fixed 400 "invalid <method> params";
// the same for one member read beside the record.

#include <expected>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/core/error.hpp"
#include "wire/entry.hpp"

namespace rpc {

template <class R>
std::expected<R, RpcError> params_of(std::string_view method, nlohmann::json&& params) {
  auto read = wire::read_params<R>(method, std::move(params), wire::NullParams::refuse);
  if (!read) return std::unexpected(RpcError::make(read.error().code, read.error().message));
  return std::move(*read);
}

// The member `key` of params given as an object, null when there is none; a
// member given twice is refused as the record would refuse it.
inline std::expected<const nlohmann::json*, RpcError> params_member(std::string_view method,
                                                                    const nlohmann::json& params,
                                                                    std::string_view key) {
  auto read = wire::read_params_member(method, params, key);
  if (!read) return std::unexpected(RpcError::make(read.error().code, read.error().message));
  return *read;
}

}  // namespace rpc
