#pragma once
// Code enumerations of the session protocol, written as their texts.

#include <array>
#include <cstdint>
#include <string_view>

#include <wire/schema.hpp>

#include "auth/records.hpp"

namespace records {

// What an envelope carries.
enum class EnvelopeKind : std::uint8_t { req, res, event, ack, ping, pong, hello, welcome, identity, error };

// Optional protocol features a client offers and the server grants.
enum class Capability : std::uint8_t { presence, typing, receipts, resume, deflate, binaryCodec };



// Why the server closes a session, sent as {"close": <code>}.
enum class SessionCloseCode : std::uint8_t {
  unsupportedVersion,
  authFailed,
  slowConsumer,
  protocolViolation,
  sessionExpired,
  serverShutdown,
};

// The "error" text of a refused sign-in or registration: the account
// service's own code.
using auth::AuthErrorCode;

}  // namespace records

template <>
struct wire::Schema<records::EnvelopeKind> {
  static constexpr std::string_view name = "EnvelopeKind";
  static constexpr std::array<std::string_view, 10> names{"req",  "res",  "event",   "ack",      "ping",
                                                          "pong", "hello", "welcome", "identity", "error"};
};

template <>
struct wire::Schema<records::Capability> {
  static constexpr std::string_view name = "Capability";
  static constexpr std::array<std::string_view, 6> names{"presence", "typing",  "receipts",
                                                         "resume",   "deflate", "binaryCodec"};
};


template <>
struct wire::Schema<records::SessionCloseCode> {
  static constexpr std::string_view name = "SessionCloseCode";
  static constexpr std::array<std::string_view, 6> names{"unsupportedVersion", "authFailed",     "slowConsumer",
                                                         "protocolViolation",  "sessionExpired", "serverShutdown"};
};

template <>
struct wire::Schema<records::AuthErrorCode> {
  static constexpr std::string_view name = "AuthErrorCode";
  static constexpr std::array<std::string_view, 9> names{
      "invalidCredentials", "unknownAccount",  "usernameTaken",   "weakPassword", "tokenInvalid",
      "tokenExpired",       "deviceUnknown",   "accountDisabled", "internal"};
};
