#pragma once
// A method's parameter record, or its fixed 400 "invalid <method> params".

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

}  // namespace rpc
