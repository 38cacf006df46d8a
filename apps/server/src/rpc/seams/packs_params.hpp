#pragma once
// The reading that every params record of the packs and automation module
// shares, with the module's general id record, for the router's own
// "automation." methods (rpc/automation/packs_params.hpp) and the "packs."
// methods it answers (rpc/packs/pack_params.hpp). Both forms are read:
// element i of an array is field i; an object is read by exact key, other
// keys skipped. Every field may be left out and takes its zero value; null
// fails every field. A null params value counts as an empty object.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "rpc/core/error.hpp"
#include "wire/entry.hpp"
#include "wire/schema.hpp"

namespace packs_rpc {

// The module's general id record: the rule, installation or execution acted
// on, and what the method needs besides.
struct IdParams {
  std::string id;
  std::string status;
  std::uint64_t revision = 0;
  bool approve = false;
  std::uint64_t limit = 0;
  friend bool operator==(const IdParams&, const IdParams&) = default;
};

}  // namespace packs_rpc

template <>
struct wire::Schema<packs_rpc::IdParams> {
  using R = packs_rpc::IdParams;
  static constexpr std::string_view name = "IdParams";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted), wire::field("status", &R::status, wire::defaulted),
      wire::field("revision", &R::revision, wire::defaulted), wire::field("approve", &R::approve, wire::defaulted),
      wire::field("limit", &R::limit, wire::defaulted, wire::as_usize)};
};

namespace packs_rpc {

// The record of `method`'s params (consumed), or 400 "invalid <method> params".
template <class R>
std::expected<R, rpc::RpcError> read_packs_params(std::string_view method, nlohmann::json&& params) {
  auto read = wire::read_params<R>(method, std::move(params), wire::NullParams::as_empty_object);
  if (!read) return std::unexpected(rpc::RpcError::make(read.error().code, read.error().message));
  return std::move(*read);
}

inline std::expected<IdParams, rpc::RpcError> parse_id_params(std::string_view method, nlohmann::json&& params) {
  return read_packs_params<IdParams>(method, std::move(params));
}

}  // namespace packs_rpc
