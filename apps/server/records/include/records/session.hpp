#pragma once
// The WebSocket envelope and the records of the handshake and of RPC calls.
// These hold JSON values (payload, params, result), so this header includes
// nlohmann/json.hpp; include it only where those records are handled.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <wire/error.hpp>
#include <wire/schema.hpp>

#include "records/auth.hpp"
#include "presence/records.hpp"
#include "records/enums.hpp"
#include "records/identity.hpp"

namespace records {

// One WebSocket text frame. id, stream and seq are left out of the text when
// absent; payload is always written (null included).
struct Envelope {
  std::uint16_t v = 1;
  EnvelopeKind kind = EnvelopeKind::req;
  std::optional<std::string> id;
  std::optional<std::string> stream;
  std::optional<std::uint64_t> seq;
  nlohmann::json payload;
  // The text the envelope was read from, where the session keeps it (not a
  // field): a request's params can be read again from their own text, in
  // which a key given twice is still visible.
  std::string frame;
  // Whether the payload, as read from the frame, gave some key twice (not a
  // field): only then can its parsed value differ from its text.
  bool repeats_a_key = false;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct ClientInfo {
  std::string name;
  std::string version;
  std::string platform;
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// A position in one stream.
struct Cursor {
  std::string stream;
  std::uint64_t seq = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

struct ResumeState {
  std::string session;
  std::vector<Cursor> cursors;
  friend bool operator==(const ResumeState&, const ResumeState&) = default;
};

// Payload of the "hello" envelope that opens a session.
struct Hello {
  std::vector<std::uint16_t> protocol_versions;
  std::vector<Capability> client_caps;
  std::optional<std::string> auth;
  std::optional<ResumeState> resume;
  ClientInfo client;
  std::optional<identity::ServerIdentityChallenge> identity_challenge;
};

// Payload of every "req" envelope; params stays a value for the method's own
// parameter record (null is a value here).
struct RpcRequest {
  std::string method;
  nlohmann::json params;
  friend bool operator==(const RpcRequest&, const RpcRequest&) = default;
};

struct RpcErrorBody {
  std::int32_t code = 0;
  std::string message;
  std::optional<std::string> kind;  // left out when absent
  friend bool operator==(const RpcErrorBody&, const RpcErrorBody&) = default;
};

// Payload of every "res" envelope: result on success (a null result is
// written as null), error on failure; the other key is left out.
struct RpcReply {
  std::optional<nlohmann::json> result;
  std::optional<RpcErrorBody> error;
  friend bool operator==(const RpcReply&, const RpcReply&) = default;
};

struct HeartbeatConfig {
  std::uint32_t interval_ms = 0;
  std::uint32_t timeout_ms = 0;
  friend bool operator==(const HeartbeatConfig&, const HeartbeatConfig&) = default;
};

struct Limits {
  std::uint64_t max_frame_bytes = 0;
  std::uint32_t max_in_flight_requests = 0;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// Payload of the "welcome" envelope that accepts a hello.
struct Welcome {
  std::uint16_t protocol_version = 0;
  std::vector<Capability> server_caps;
  SessionInfo session;
  HeartbeatConfig heartbeat;
  Limits limits;
  bool resumed = false;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

// Payload {"close": <code>} of the "error" envelope sent before the server
// closes a session.
struct CloseNotice {
  SessionCloseCode close = SessionCloseCode::protocolViolation;
  friend bool operator==(const CloseNotice&, const CloseNotice&) = default;
};

// Presence records are the presence registry's own.
using presence::CustomStatus;
using presence::PresenceState;
using presence::PresenceUpdate;

// Parameters of "typing.set".
struct TypingUpdate {
  std::string channel_id;
  bool typing = false;
  friend bool operator==(const TypingUpdate&, const TypingUpdate&) = default;
};


// Reads one WebSocket text frame: one envelope, then only white space.
std::expected<Envelope, wire::Error> read_envelope_json(std::string_view frame);
// The same, keeping the frame in the envelope and noting a repeated key.
std::expected<Envelope, wire::Error> read_envelope_keeping_frame(std::string frame);

// The text of a "req" envelope's params within its frame, as the parsed
// payload holds them (of a key given twice, the last); none when the frame
// holds no such member.
std::optional<std::string_view> request_params_text(std::string_view frame);

// Writes an envelope as compact text: v, kind, id, stream, seq, payload (the
// payload's objects with their keys in byte order).
std::string write_envelope_json(const Envelope& envelope);

}  // namespace records

template <>
struct wire::Schema<records::Envelope> {
  using R = records::Envelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{
      wire::field("v", &R::v),
      wire::field("kind", &R::kind),
      wire::field("id", &R::id, wire::optional, wire::omit_absent),
      wire::field("stream", &R::stream, wire::optional, wire::omit_absent),
      wire::field("seq", &R::seq, wire::optional, wire::omit_absent),
      wire::field("payload", &R::payload),
  };
};

template <>
struct wire::Schema<records::ClientInfo> {
  using R = records::ClientInfo;
  static constexpr std::string_view name = "ClientInfo";
  static constexpr auto fields = std::tuple{
      wire::field("name", &R::name),
      wire::field("version", &R::version),
      wire::field("platform", &R::platform),
  };
};

template <>
struct wire::Schema<records::Cursor> {
  using R = records::Cursor;
  static constexpr std::string_view name = "Cursor";
  static constexpr auto fields = std::tuple{
      wire::field("stream", &R::stream),
      wire::field("seq", &R::seq),
  };
};

template <>
struct wire::Schema<records::ResumeState> {
  using R = records::ResumeState;
  static constexpr std::string_view name = "ResumeState";
  static constexpr auto fields = std::tuple{
      wire::field("session", &R::session),
      wire::field("cursors", &R::cursors),
  };
};

template <>
struct wire::Schema<records::Hello> {
  using R = records::Hello;
  static constexpr std::string_view name = "Hello";
  static constexpr auto fields = std::tuple{
      wire::field("protocolVersions", &R::protocol_versions),
      wire::field("clientCaps", &R::client_caps),
      wire::field("auth", &R::auth, wire::optional),
      wire::field("resume", &R::resume, wire::optional),
      wire::field("client", &R::client),
      wire::field("identityChallenge", &R::identity_challenge, wire::optional),
  };
};

template <>
struct wire::Schema<records::RpcRequest> {
  using R = records::RpcRequest;
  static constexpr std::string_view name = "RpcRequest";
  static constexpr auto fields = std::tuple{
      wire::field("method", &R::method),
      wire::field("params", &R::params),
  };
};

template <>
struct wire::Schema<records::RpcErrorBody> {
  using R = records::RpcErrorBody;
  static constexpr std::string_view name = "RpcErrorBody";
  static constexpr auto fields = std::tuple{
      wire::field("code", &R::code),
      wire::field("message", &R::message),
      wire::field("kind", &R::kind, wire::optional, wire::omit_absent),
  };
};

template <>
struct wire::Schema<records::RpcReply> {
  using R = records::RpcReply;
  static constexpr std::string_view name = "RpcReply";
  static constexpr auto fields = std::tuple{
      wire::field("result", &R::result, wire::optional, wire::omit_absent),
      wire::field("error", &R::error, wire::optional, wire::omit_absent),
  };
};

template <>
struct wire::Schema<records::HeartbeatConfig> {
  using R = records::HeartbeatConfig;
  static constexpr std::string_view name = "HeartbeatConfig";
  static constexpr auto fields = std::tuple{
      wire::field("intervalMs", &R::interval_ms),
      wire::field("timeoutMs", &R::timeout_ms),
  };
};

template <>
struct wire::Schema<records::Limits> {
  using R = records::Limits;
  static constexpr std::string_view name = "Limits";
  static constexpr auto fields = std::tuple{
      wire::field("maxFrameBytes", &R::max_frame_bytes),
      wire::field("maxInFlightRequests", &R::max_in_flight_requests),
  };
};

template <>
struct wire::Schema<records::Welcome> {
  using R = records::Welcome;
  static constexpr std::string_view name = "Welcome";
  static constexpr auto fields = std::tuple{
      wire::field("protocolVersion", &R::protocol_version),
      wire::field("serverCaps", &R::server_caps),
      wire::field("session", &R::session),
      wire::field("heartbeat", &R::heartbeat),
      wire::field("limits", &R::limits),
      wire::field("resumed", &R::resumed),
  };
};

template <>
struct wire::Schema<records::CloseNotice> {
  static constexpr std::string_view name = "CloseNotice";
  static constexpr auto fields = std::tuple{wire::field("close", &records::CloseNotice::close)};
};


template <>
struct wire::Schema<records::TypingUpdate> {
  using R = records::TypingUpdate;
  static constexpr std::string_view name = "TypingUpdate";
  static constexpr auto fields = std::tuple{
      wire::field("channelId", &R::channel_id),
      wire::field("typing", &R::typing),
  };
};

