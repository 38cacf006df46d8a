#pragma once
// Reply values of the operations records and the last step of a guarded
// write. For the method files only: it brings in the store and JSON headers.

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_state.hpp"
#include "operations/json.hpp"
#include "operations/store.hpp"
#include "rpc/core/params_of.hpp"
#include "rpc/ops/ops_rpc.hpp"

namespace ops_rpc {

// The method's parameter record, or 400 "invalid {method} params".
template <class R>
std::expected<R, RpcError> read_params(const OpsCall& call, nlohmann::json&& params) {
  return rpc::params_of<R>(call.method, std::move(params));
}

// The record through its writer; null when the writer fails.
template <class R>
nlohmann::json to_reply_value(const R& record) noexcept {
  try {
    return operations::write_value(record);
  } catch (...) {
    return nullptr;
  }
}

template <class R>
nlohmann::json to_reply_value(const std::vector<R>& records) noexcept {
  try {
    nlohmann::json out = nlohmann::json::array();
    for (const R& r : records) out.push_back(operations::write_value(r));
    return out;
  } catch (...) {
    return nullptr;
  }
}

// Publishes a fresh commit's events; replies with the stored reply value,
// the same on the first press and on every replay.
template <class T>
nlohmann::json finish_guarded_write(server::Hub& hub, operations::WriteOutcome<T>&& outcome) {
  if (auto* fresh = std::get_if<operations::Fresh<T>>(&outcome)) {
    publish_ops_events(hub, fresh->events);
    return std::move(fresh->result);
  }
  return std::move(std::get<operations::Replayed>(outcome).value);
}

}  // namespace ops_rpc
