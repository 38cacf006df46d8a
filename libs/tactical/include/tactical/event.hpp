#pragma once
// One entry of a board's event log, and the whole state of a board in one
// record. Both are stored as JSON text in tactical.db (event payloads, saved
// snapshots) and sent to clients as values.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tactical/op.hpp"
#include "tactical/records.hpp"
#include "wire/schema.hpp"

namespace tactical {

inline constexpr std::string_view kEventStream = "tactical";

struct TacticalEvent {
  std::string stream{kEventStream};
  std::string boardId;
  std::uint64_t seq = 0;  // 1 for a board's first event
  std::string at;
  TacticalOp op;
  friend bool operator==(const TacticalEvent&, const TacticalEvent&) = default;
};

// The last six lists came later: texts written before them still read.
struct TacticalSnapshot {
  std::string boardId;
  std::uint64_t seq = 0;       // head of the event log; 0 in a saved snapshot
  std::uint64_t revision = 0;  // highest revision of the board and its records
  TacticalBoard board;
  std::vector<TacticalUnit> units;
  std::vector<TacticalObjective> objectives;
  std::vector<TacticalConnection> connections;
  std::vector<TacticalWing> wings;
  std::vector<TacticalZone> zones;
  std::vector<TacticalOrder> orders;
  std::vector<TacticalAlert> alerts;
  std::vector<TacticalStroke> strokes;
  std::vector<OperationRoute> routes;
  std::vector<TacticalAssignment> assignments;
  std::vector<ReadyResponse> readyResponses;
  std::vector<IncidentItem> incidents;
  std::vector<TacticalCountdown> countdowns;
  std::vector<TacticalGraphic> graphics;
  friend bool operator==(const TacticalSnapshot&, const TacticalSnapshot&) = default;
};

}  // namespace tactical

template <>
struct wire::Schema<tactical::TacticalEvent> {
  using R = tactical::TacticalEvent;
  static constexpr std::string_view name = "TacticalEvent";
  static constexpr auto fields =
      std::tuple{wire::field("stream", &R::stream), wire::field("boardId", &R::boardId), wire::field("seq", &R::seq),
                 wire::field("at", &R::at), wire::field("op", &R::op)};
};

template <>
struct wire::Schema<tactical::TacticalSnapshot> {
  using R = tactical::TacticalSnapshot;
  static constexpr std::string_view name = "TacticalSnapshot";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("seq", &R::seq),
      wire::field("revision", &R::revision),
      wire::field("board", &R::board),
      wire::field("units", &R::units),
      wire::field("objectives", &R::objectives),
      wire::field("connections", &R::connections),
      wire::field("wings", &R::wings),
      wire::field("zones", &R::zones),
      wire::field("orders", &R::orders),
      wire::field("alerts", &R::alerts),
      wire::field("strokes", &R::strokes),
      wire::field("routes", &R::routes, wire::defaulted),
      wire::field("assignments", &R::assignments, wire::defaulted),
      wire::field("readyResponses", &R::readyResponses, wire::defaulted),
      wire::field("incidents", &R::incidents, wire::defaulted),
      wire::field("countdowns", &R::countdowns, wire::defaulted),
      wire::field("graphics", &R::graphics, wire::defaulted),
  };
};
