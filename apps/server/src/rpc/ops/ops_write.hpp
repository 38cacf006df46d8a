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
    nudge_actions(hub, fresh->events);
    return std::move(fresh->result);
  }
  return std::move(std::get<operations::Replayed>(outcome).value);
}

// A record read for the checks: 500 "operations storage failed" when the
// read failed, 404 with `missing` when there is none.
template <class T>
std::expected<T, RpcError> found(std::expected<std::optional<T>, operations::OpsError>&& read,
                                 std::string_view missing) {
  if (!read) return std::unexpected(storage_failed_error());
  if (!*read) return std::unexpected(RpcError::make(404, missing));
  return std::move(**read);
}

// An operation with its units, for the authority tests.
struct OperationScope {
  operations::Operation operation;
  std::vector<operations::Unit> units;
};
inline std::expected<OperationScope, RpcError> load_operation_scope(const operations::OpsStore& store,
                                                                    std::string_view operation_id) {
  auto op = load_operation(store, operation_id);
  if (!op) return std::unexpected(op.error());
  auto units = list_operation_units(store, op->id);
  if (!units) return std::unexpected(units.error());
  return OperationScope{std::move(*op), std::move(*units)};
}

// A plain write's reply: a failure mapped, else its events published and
// the written record.
template <class T>
RpcResult publish_written(server::Hub& hub, std::expected<operations::Written<T>, operations::OpsError>&& written) {
  if (!written) return std::unexpected(store_error_to_rpc(written.error()));
  nudge_actions(hub, written->events);
  return to_reply_value(written->value);
}

// A write that returns only its events: published, then `reply`.
inline RpcResult publish_then(server::Hub& hub,
                              std::expected<std::vector<operations::OpsEvent>, operations::OpsError>&& events,
                              nlohmann::json&& reply) {
  if (!events) return std::unexpected(store_error_to_rpc(events.error()));
  nudge_actions(hub, *events);
  return std::move(reply);
}

// A guarded store write's reply: a failure mapped, else as above.
template <class T>
RpcResult finish_guarded_write(server::Hub& hub,
                               std::expected<operations::WriteOutcome<T>, operations::OpsError>&& outcome) {
  if (!outcome) return std::unexpected(store_error_to_rpc(outcome.error()));
  return finish_guarded_write(hub, std::move(*outcome));
}

}  // namespace ops_rpc
