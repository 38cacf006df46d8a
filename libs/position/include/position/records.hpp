#pragma once
// Position-sharing records as they cross the wire: an observed position, a
// member's last accepted report, the share settings, the board a member reads
// and the live update viewers receive.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <wire/schema.hpp>

namespace position {

// One observed position as a client's adapter produced it.
struct PositionObservation {
  std::string frame_id;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  std::string units;
  std::optional<double> heading_deg;
  std::optional<double> accuracy_m;
  double confidence = 0.0;
  std::uint64_t sequence = 0;
  std::string source;
  std::string adapter_id;
  std::string observed_at;

  // The key of the first field that breaks its rule ("frameId", "coordinates",
  // "units", "headingDeg", "accuracyM", "confidence", "source", "adapterId",
  // "observedAt"), or none. observedAt is only measured here, not read.
  std::optional<std::string_view> validate() const;

  friend bool operator==(const PositionObservation&, const PositionObservation&) = default;
};

// The words of a report's state, in their order.
inline constexpr std::string_view kStateLive = "live";
inline constexpr std::string_view kStateStale = "stale";
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateDisconnected = "disconnected";

struct PositionReport {
  std::string operation_id;
  std::string account_id;
  std::string callsign;
  std::string unit_id;
  PositionObservation observation;
  std::string received_at;
  std::string state;
  friend bool operator==(const PositionReport&, const PositionReport&) = default;
};

struct PositionShareStatus {
  std::string operation_id;
  bool enabled = false;
  bool paused = false;
  std::string scope;
  std::string updated_at;
  friend bool operator==(const PositionShareStatus&, const PositionShareStatus&) = default;
};

// What "position.list" answers: the caller's own settings and the positions
// the caller may see.
struct PositionBoard {
  std::string operation_id;
  PositionShareStatus own;
  std::vector<PositionReport> positions;
  std::string server_time;
  friend bool operator==(const PositionBoard&, const PositionBoard&) = default;
};

// One change of an operation's positions for one receiver: a view, a removal
// (position none, removed) or a resync (empty accountId, position none).
struct PositionUpdate {
  std::string operation_id;
  std::string account_id;
  std::optional<PositionReport> position;
  bool removed = false;
  bool resync = false;
  friend bool operator==(const PositionUpdate&, const PositionUpdate&) = default;
};

}  // namespace position

template <>
struct wire::Schema<position::PositionObservation> {
  using R = position::PositionObservation;
  static constexpr std::string_view name = "PositionObservation";
  static constexpr auto fields = std::tuple{
      wire::field("frameId", &R::frame_id),       wire::field("x", &R::x),
      wire::field("y", &R::y),                    wire::field("z", &R::z),
      wire::field("units", &R::units),            wire::field("headingDeg", &R::heading_deg, wire::optional),
      wire::field("accuracyM", &R::accuracy_m, wire::optional),
      wire::field("confidence", &R::confidence),  wire::field("sequence", &R::sequence),
      wire::field("source", &R::source),          wire::field("adapterId", &R::adapter_id),
      wire::field("observedAt", &R::observed_at)};
};

template <>
struct wire::Schema<position::PositionReport> {
  using R = position::PositionReport;
  static constexpr std::string_view name = "PositionReport";
  static constexpr auto fields =
      std::tuple{wire::field("operationId", &R::operation_id), wire::field("accountId", &R::account_id),
                 wire::field("callsign", &R::callsign),        wire::field("unitId", &R::unit_id),
                 wire::field("observation", &R::observation),  wire::field("receivedAt", &R::received_at),
                 wire::field("state", &R::state)};
};

template <>
struct wire::Schema<position::PositionShareStatus> {
  using R = position::PositionShareStatus;
  static constexpr std::string_view name = "PositionShareStatus";
  static constexpr auto fields =
      std::tuple{wire::field("operationId", &R::operation_id), wire::field("enabled", &R::enabled),
                 wire::field("paused", &R::paused), wire::field("scope", &R::scope),
                 wire::field("updatedAt", &R::updated_at)};
};

template <>
struct wire::Schema<position::PositionBoard> {
  using R = position::PositionBoard;
  static constexpr std::string_view name = "PositionBoard";
  static constexpr auto fields =
      std::tuple{wire::field("operationId", &R::operation_id), wire::field("own", &R::own),
                 wire::field("positions", &R::positions), wire::field("serverTime", &R::server_time)};
};

template <>
struct wire::Schema<position::PositionUpdate> {
  using R = position::PositionUpdate;
  static constexpr std::string_view name = "PositionUpdate";
  static constexpr auto fields =
      std::tuple{wire::field("operationId", &R::operation_id), wire::field("accountId", &R::account_id),
                 wire::field("position", &R::position, wire::optional), wire::field("removed", &R::removed),
                 wire::field("resync", &R::resync)};
};
