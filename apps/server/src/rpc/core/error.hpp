#pragma once
// The one error that crosses from an RPC handler to the client: an HTTP-like
// status, the reason shown to the member, and an optional machine-readable
// kind. Every handler answers a JSON value or an RpcError, nothing else.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace records {
struct RpcErrorBody;
struct RpcReply;
}  // namespace records

namespace rpc {

struct RpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<std::string> kind;  // set only for the 409 answers: "stale", "lifecycle", "conflict"

  static RpcError make(std::int32_t code, std::string_view message) { return {code, std::string(message), {}}; }
  static RpcError with_kind(std::int32_t code, std::string_view message, std::string_view kind) {
    return {code, std::string(message), std::string(kind)};
  }

  friend bool operator==(const RpcError&, const RpcError&) = default;
};

// A handler's answer.
using RpcResult = std::expected<nlohmann::json, RpcError>;

// The error member of a reply: code, message and, when set, kind.
records::RpcErrorBody to_error_body(const RpcError& error);

// The reply payload of an answer: exactly one of result and error.
records::RpcReply to_reply(RpcResult&& answer);

}  // namespace rpc
