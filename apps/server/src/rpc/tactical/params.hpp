#pragma once
// Parameter records of the "castrel.tactical." methods, one per method or
// shared by a group of methods. Fields are in declared order, which is also
// the order of the array form; what an absent key or element becomes is in
// each record's wire table: required (no presence word), wire::defaulted (the
// member's initial value), wire::optional (none, also for null) and
// wire::optional_array_required (none in the object form; in the array form
// the element must be there, null for none). Records with the same fields stay
// distinct so that every method finds its own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tactical/records.hpp"
#include "wire/schema.hpp"

namespace tactical_rpc {

inline constexpr std::string_view kDefaultGrantMode = "grant";

// Layouts that serve several records: each record keeps its own name (and
// type), the fields are written once.

// The board alone: the call is about one board.
enum class BoardLayoutOf : std::uint8_t { board, countdown, readyCheck, working };
template <BoardLayoutOf K>
struct BoardLayout {
  std::string boardId;
  friend bool operator==(const BoardLayout&, const BoardLayout&) = default;
};
using TacBoardParams = BoardLayout<BoardLayoutOf::board>;
using TacCountdownBoardParams = BoardLayout<BoardLayoutOf::countdown>;
using TacReadyCheckBoardParams = BoardLayout<BoardLayoutOf::readyCheck>;
using TacWorkingBoardParams = BoardLayout<BoardLayoutOf::working>;

// The board and the id of one item.
enum class EntityLayoutOf : std::uint8_t { entity, countdown, workingStroke };
template <EntityLayoutOf K>
struct EntityLayout {
  std::string boardId;
  std::string id;
  friend bool operator==(const EntityLayout&, const EntityLayout&) = default;
};
using TacEntityParams = EntityLayout<EntityLayoutOf::entity>;
using TacClearCountdownParams = EntityLayout<EntityLayoutOf::countdown>;
using TacWorkingRemoveParams = EntityLayout<EntityLayoutOf::workingStroke>;

// The board and a name.
enum class NameLayoutOf : std::uint8_t { rename, snapshot };
template <NameLayoutOf K>
struct NameLayout {
  std::string boardId;
  std::string name;
  friend bool operator==(const NameLayout&, const NameLayout&) = default;
};
using TacRenameBoardParams = NameLayout<NameLayoutOf::rename>;
using TacSaveSnapshotParams = NameLayout<NameLayoutOf::snapshot>;

// The board and a text.
enum class TextLayoutOf : std::uint8_t { order, broadcast };
template <TextLayoutOf K>
struct TextLayout {
  std::string boardId;
  std::string text;
  friend bool operator==(const TextLayout&, const TextLayout&) = default;
};
using TacCreateOrderParams = TextLayout<TextLayoutOf::order>;
using TacBroadcastParams = TextLayout<TextLayoutOf::broadcast>;

// The board, an item id and its new status.
enum class StatusLayoutOf : std::uint8_t { alert, route };
template <StatusLayoutOf K>
struct StatusLayout {
  std::string boardId;
  std::string id;
  std::string status;
  friend bool operator==(const StatusLayout&, const StatusLayout&) = default;
};
using TacAlertStatusParams = StatusLayout<StatusLayoutOf::alert>;
using TacRouteStatusParams = StatusLayout<StatusLayoutOf::route>;

// The board, a colour and a flat point list.
enum class StrokeLayoutOf : std::uint8_t { board, working };
template <StrokeLayoutOf K>
struct StrokeLayout {
  std::string boardId;
  std::string color;
  std::vector<double> points;
  friend bool operator==(const StrokeLayout&, const StrokeLayout&) = default;
};
using TacCreateStrokeParams = StrokeLayout<StrokeLayoutOf::board>;
using TacWorkingCreateParams = StrokeLayout<StrokeLayoutOf::working>;

// The board, a label and a duration.
enum class CountdownLayoutOf : std::uint8_t { named, board };
template <CountdownLayoutOf K>
struct CountdownLayout {
  std::string boardId;
  std::string label;
  std::uint64_t durationMs = 0;
  friend bool operator==(const CountdownLayout&, const CountdownLayout&) = default;
};
using TacCreateCountdownParams = CountdownLayout<CountdownLayoutOf::named>;
using TacStartCountdownParams = CountdownLayout<CountdownLayoutOf::board>;

struct TacCreateBoardParams {
  std::string name;
  friend bool operator==(const TacCreateBoardParams&, const TacCreateBoardParams&) = default;
};

struct TacRestoreSnapshotParams {
  std::string boardId;
  std::string snapshotId;
  friend bool operator==(const TacRestoreSnapshotParams&, const TacRestoreSnapshotParams&) = default;
};

struct TacCloneSnapshotParams {
  std::string boardId;
  std::string snapshotId;
  std::string name;
  friend bool operator==(const TacCloneSnapshotParams&, const TacCloneSnapshotParams&) = default;
};

struct TacBoardStatusParams {
  std::string boardId;
  std::string status;
  friend bool operator==(const TacBoardStatusParams&, const TacBoardStatusParams&) = default;
};

struct TacBriefingParams {
  std::string boardId;
  std::string briefing;
  friend bool operator==(const TacBriefingParams&, const TacBriefingParams&) = default;
};

struct TacSetEnforcementParams {
  std::string boardId;
  std::string stage;
  friend bool operator==(const TacSetEnforcementParams&, const TacSetEnforcementParams&) = default;
};

struct TacAccountParams {
  std::string boardId;
  std::string accountId;
  friend bool operator==(const TacAccountParams&, const TacAccountParams&) = default;
};

struct TacSetRoleParams {
  std::string boardId;
  std::string accountId;
  std::string role;
  friend bool operator==(const TacSetRoleParams&, const TacSetRoleParams&) = default;
};

struct TacFormationParams {
  std::string boardId;
  std::string formation;
  friend bool operator==(const TacFormationParams&, const TacFormationParams&) = default;
};

struct TacCreateWingParams {
  std::string boardId;
  std::string name;
  std::string color;
  friend bool operator==(const TacCreateWingParams&, const TacCreateWingParams&) = default;
};

struct TacAssignWingParams {
  std::string boardId;
  std::string wingId;
  std::string unitId;
  friend bool operator==(const TacAssignWingParams&, const TacAssignWingParams&) = default;
};

struct TacCreateConnectionParams {
  std::string boardId;
  std::string fromId;
  std::string toId;
  std::string kind;
  friend bool operator==(const TacCreateConnectionParams&, const TacCreateConnectionParams&) = default;
};

struct TacCalloutParams {
  std::string boardId;
  std::string unitId;
  std::string text;
  friend bool operator==(const TacCalloutParams&, const TacCalloutParams&) = default;
};

struct TacUnitRosterParams {
  std::string boardId;
  std::string id;
  std::string rosterUnitId;
  friend bool operator==(const TacUnitRosterParams&, const TacUnitRosterParams&) = default;
};

struct TacUnitMetaParams {
  std::string boardId;
  std::string id;
  std::string role;
  std::string status;
  friend bool operator==(const TacUnitMetaParams&, const TacUnitMetaParams&) = default;
};

struct TacUpdateCountdownParams {
  std::string boardId;
  std::string id;
  std::string action;
  friend bool operator==(const TacUpdateCountdownParams&, const TacUpdateCountdownParams&) = default;
};

struct TacRespondReadyCheckParams {
  std::string boardId;
  std::string checkId;
  std::string response;
  friend bool operator==(const TacRespondReadyCheckParams&, const TacRespondReadyCheckParams&) = default;
};

struct TacUpdateOrderParams {
  std::string boardId;
  std::string id;
  std::string text;
  std::string status;
  friend bool operator==(const TacUpdateOrderParams&, const TacUpdateOrderParams&) = default;
};

struct TacCreateAlertParams {
  std::string boardId;
  std::string category;
  std::string message;
  friend bool operator==(const TacCreateAlertParams&, const TacCreateAlertParams&) = default;
};

struct TacRouteCurrentParams {
  std::string boardId;
  std::string id;
  std::string waypointId;
  friend bool operator==(const TacRouteCurrentParams&, const TacRouteCurrentParams&) = default;
};

struct TacSetAssignmentParams {
  std::string boardId;
  std::string accountId;
  std::string assignment;
  std::optional<std::string> wingId;
  std::optional<std::string> teamRef;
  friend bool operator==(const TacSetAssignmentParams&, const TacSetAssignmentParams&) = default;
};

// Serves both setGrant and removeGrant.
struct TacSetGrantParams {
  std::string boardId;
  std::string accountId;
  std::string capability;
  std::string scopeKind;
  std::optional<std::string> scopeRef;
  std::string mode{kDefaultGrantMode};
  friend bool operator==(const TacSetGrantParams&, const TacSetGrantParams&) = default;
};

// limit must be given in the array form, as null for none.
struct TacAuditParams {
  std::string boardId;
  std::uint64_t after = 0;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const TacAuditParams&, const TacAuditParams&) = default;
};

struct TacAdminAuditParams {
  std::string boardId;
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const TacAdminAuditParams&, const TacAdminAuditParams&) = default;
};

struct TacHistoryParams {
  std::string boardId;
  std::uint64_t after = 0;
  friend bool operator==(const TacHistoryParams&, const TacHistoryParams&) = default;
};

struct TacCreateZoneParams {
  std::string boardId;
  std::string label;
  std::string shape;
  std::string areaType;
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  double radius = 0.0;
  std::uint32_t sides = 0;
  std::vector<double> points;
  friend bool operator==(const TacCreateZoneParams&, const TacCreateZoneParams&) = default;
};

struct TacUpdateZoneParams {
  std::string boardId;
  std::string id;
  std::string label;
  std::string shape;
  std::string areaType;
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  double radius = 0.0;
  std::uint32_t sides = 0;
  std::vector<double> points;
  std::optional<std::uint64_t> expectedRevision;
  friend bool operator==(const TacUpdateZoneParams&, const TacUpdateZoneParams&) = default;
};

// expiresMs 0: the check does not expire.
struct TacStartReadyCheckParams {
  std::string boardId;
  std::string prompt;
  std::uint64_t expiresMs = 0;
  friend bool operator==(const TacStartReadyCheckParams&, const TacStartReadyCheckParams&) = default;
};

struct TacBriefingLockParams {
  std::string boardId;
  bool locked = false;
  friend bool operator==(const TacBriefingLockParams&, const TacBriefingLockParams&) = default;
};

struct TacAnnotationArchiveParams {
  std::string boardId;
  bool archived = false;
  friend bool operator==(const TacAnnotationArchiveParams&, const TacAnnotationArchiveParams&) = default;
};

struct TacCreateGraphicParams {
  std::string boardId;
  std::string kind;
  std::vector<double> points;
  std::string label;
  std::string color;
  std::string refId;
  friend bool operator==(const TacCreateGraphicParams&, const TacCreateGraphicParams&) = default;
};

struct TacUpdateGraphicParams {
  std::string boardId;
  std::string id;
  std::vector<double> points;
  std::string label;
  std::string color;
  friend bool operator==(const TacUpdateGraphicParams&, const TacUpdateGraphicParams&) = default;
};

struct TacCreateRouteParams {
  std::string boardId;
  std::string unitId;
  std::optional<std::string> wingId;
  std::string kind{tactical::kDefaultRouteKind};
  std::vector<tactical::Waypoint> waypoints;
  std::string color;
  friend bool operator==(const TacCreateRouteParams&, const TacCreateRouteParams&) = default;
};

struct TacAdvanceRouteParams {
  std::string boardId;
  std::string id;
  std::optional<std::string> waypointId;
  friend bool operator==(const TacAdvanceRouteParams&, const TacAdvanceRouteParams&) = default;
};

struct TacUpdateRouteParams {
  std::string boardId;
  std::string id;
  std::string kind;
  std::string status;
  std::vector<tactical::Waypoint> waypoints;
  std::uint8_t priority{tactical::kDefaultRoutePriority};
  std::string color;
  std::string style;
  std::string visibility{tactical::kDefaultVisibility};
  friend bool operator==(const TacUpdateRouteParams&, const TacUpdateRouteParams&) = default;
};

struct TacCreateUnitParams {
  std::string boardId;
  std::string callsign;
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const TacCreateUnitParams&, const TacCreateUnitParams&) = default;
};

// expectedRevision must be given in the array form, as null for none.
struct TacMoveParams {
  std::string boardId;
  std::string id;
  double x = 0.0;
  double y = 0.0;
  std::optional<std::uint64_t> expectedRevision;
  friend bool operator==(const TacMoveParams&, const TacMoveParams&) = default;
};

struct TacViewportParams {
  std::string boardId;
  tactical::Viewport viewport;
  friend bool operator==(const TacViewportParams&, const TacViewportParams&) = default;
};

struct TacPingParams {
  std::string boardId;
  double x = 0.0;
  double y = 0.0;
  std::string kind;
  friend bool operator==(const TacPingParams&, const TacPingParams&) = default;
};

struct TacCreateObjectiveParams {
  std::string boardId;
  std::string label;
  std::string status;
  std::uint8_t priority = 0;
  friend bool operator==(const TacCreateObjectiveParams&, const TacCreateObjectiveParams&) = default;
};

struct TacUpdateObjectiveParams {
  std::string boardId;
  std::string id;
  std::string label;
  std::string status;
  std::uint8_t priority = 0;
  friend bool operator==(const TacUpdateObjectiveParams&, const TacUpdateObjectiveParams&) = default;
};

struct TacAssignObjectiveParams {
  std::string boardId;
  std::string id;
  std::string assignedUnitId;
  std::string assignedWingId;
  friend bool operator==(const TacAssignObjectiveParams&, const TacAssignObjectiveParams&) = default;
};

struct TacCreateIncidentParams {
  std::string boardId;
  std::string kind;
  std::string label;
  std::string severity;
  std::uint32_t count = 0;
  std::string zoneId;
  std::string notes;
  friend bool operator==(const TacCreateIncidentParams&, const TacCreateIncidentParams&) = default;
};

struct TacUpdateIncidentParams {
  std::string boardId;
  std::string id;
  std::string label;
  std::string severity;
  std::uint32_t count = 0;
  std::string status;
  std::string assignedUnitId;
  std::string assignedWingId;
  std::string zoneId;
  std::string notes;
  friend bool operator==(const TacUpdateIncidentParams&, const TacUpdateIncidentParams&) = default;
};

struct TacSetPhaseParams {
  std::string boardId;
  tactical::MissionPhase phase = tactical::MissionPhase::planning;
  friend bool operator==(const TacSetPhaseParams&, const TacSetPhaseParams&) = default;
};

}  // namespace tactical_rpc

template <tactical_rpc::BoardLayoutOf K>
struct wire::Schema<tactical_rpc::BoardLayout<K>> {
  using R = tactical_rpc::BoardLayout<K>;
  static constexpr std::array<std::string_view, 4> names{"TacBoardParams", "TacCountdownBoardParams",
                                                         "TacReadyCheckBoardParams", "TacWorkingBoardParams"};
  static constexpr std::string_view name = names[static_cast<std::size_t>(K)];
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
  };
};

template <tactical_rpc::EntityLayoutOf K>
struct wire::Schema<tactical_rpc::EntityLayout<K>> {
  using R = tactical_rpc::EntityLayout<K>;
  static constexpr std::array<std::string_view, 3> names{"TacEntityParams", "TacClearCountdownParams",
                                                         "TacWorkingRemoveParams"};
  static constexpr std::string_view name = names[static_cast<std::size_t>(K)];
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
  };
};

template <tactical_rpc::NameLayoutOf K>
struct wire::Schema<tactical_rpc::NameLayout<K>> {
  using R = tactical_rpc::NameLayout<K>;
  static constexpr std::array<std::string_view, 2> names{"TacRenameBoardParams", "TacSaveSnapshotParams"};
  static constexpr std::string_view name = names[static_cast<std::size_t>(K)];
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("name", &R::name),
  };
};

template <tactical_rpc::TextLayoutOf K>
struct wire::Schema<tactical_rpc::TextLayout<K>> {
  using R = tactical_rpc::TextLayout<K>;
  static constexpr std::array<std::string_view, 2> names{"TacCreateOrderParams", "TacBroadcastParams"};
  static constexpr std::string_view name = names[static_cast<std::size_t>(K)];
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("text", &R::text),
  };
};

template <tactical_rpc::StatusLayoutOf K>
struct wire::Schema<tactical_rpc::StatusLayout<K>> {
  using R = tactical_rpc::StatusLayout<K>;
  static constexpr std::array<std::string_view, 2> names{"TacAlertStatusParams", "TacRouteStatusParams"};
  static constexpr std::string_view name = names[static_cast<std::size_t>(K)];
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("status", &R::status),
  };
};

template <tactical_rpc::StrokeLayoutOf K>
struct wire::Schema<tactical_rpc::StrokeLayout<K>> {
  using R = tactical_rpc::StrokeLayout<K>;
  static constexpr std::array<std::string_view, 2> names{"TacCreateStrokeParams", "TacWorkingCreateParams"};
  static constexpr std::string_view name = names[static_cast<std::size_t>(K)];
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("color", &R::color),
      wire::field("points", &R::points),
  };
};

template <tactical_rpc::CountdownLayoutOf K>
struct wire::Schema<tactical_rpc::CountdownLayout<K>> {
  using R = tactical_rpc::CountdownLayout<K>;
  static constexpr std::array<std::string_view, 2> names{"TacCreateCountdownParams", "TacStartCountdownParams"};
  static constexpr std::string_view name = names[static_cast<std::size_t>(K)];
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("label", &R::label, wire::defaulted),
      wire::field("durationMs", &R::durationMs),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCreateBoardParams> {
  using R = tactical_rpc::TacCreateBoardParams;
  static constexpr std::string_view name = "TacCreateBoardParams";
  static constexpr auto fields = std::tuple{
      wire::field("name", &R::name),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacRestoreSnapshotParams> {
  using R = tactical_rpc::TacRestoreSnapshotParams;
  static constexpr std::string_view name = "TacRestoreSnapshotParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("snapshotId", &R::snapshotId),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCloneSnapshotParams> {
  using R = tactical_rpc::TacCloneSnapshotParams;
  static constexpr std::string_view name = "TacCloneSnapshotParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("snapshotId", &R::snapshotId),
      wire::field("name", &R::name),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacBoardStatusParams> {
  using R = tactical_rpc::TacBoardStatusParams;
  static constexpr std::string_view name = "TacBoardStatusParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("status", &R::status),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacBriefingParams> {
  using R = tactical_rpc::TacBriefingParams;
  static constexpr std::string_view name = "TacBriefingParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("briefing", &R::briefing),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacSetEnforcementParams> {
  using R = tactical_rpc::TacSetEnforcementParams;
  static constexpr std::string_view name = "TacSetEnforcementParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("stage", &R::stage),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacAccountParams> {
  using R = tactical_rpc::TacAccountParams;
  static constexpr std::string_view name = "TacAccountParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("accountId", &R::accountId),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacSetRoleParams> {
  using R = tactical_rpc::TacSetRoleParams;
  static constexpr std::string_view name = "TacSetRoleParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("accountId", &R::accountId),
      wire::field("role", &R::role),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacFormationParams> {
  using R = tactical_rpc::TacFormationParams;
  static constexpr std::string_view name = "TacFormationParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("formation", &R::formation),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCreateWingParams> {
  using R = tactical_rpc::TacCreateWingParams;
  static constexpr std::string_view name = "TacCreateWingParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("name", &R::name),
      wire::field("color", &R::color),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacAssignWingParams> {
  using R = tactical_rpc::TacAssignWingParams;
  static constexpr std::string_view name = "TacAssignWingParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("wingId", &R::wingId),
      wire::field("unitId", &R::unitId),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCreateConnectionParams> {
  using R = tactical_rpc::TacCreateConnectionParams;
  static constexpr std::string_view name = "TacCreateConnectionParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("fromId", &R::fromId),
      wire::field("toId", &R::toId),
      wire::field("kind", &R::kind),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCalloutParams> {
  using R = tactical_rpc::TacCalloutParams;
  static constexpr std::string_view name = "TacCalloutParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("unitId", &R::unitId),
      wire::field("text", &R::text),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacUnitRosterParams> {
  using R = tactical_rpc::TacUnitRosterParams;
  static constexpr std::string_view name = "TacUnitRosterParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("rosterUnitId", &R::rosterUnitId),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacUnitMetaParams> {
  using R = tactical_rpc::TacUnitMetaParams;
  static constexpr std::string_view name = "TacUnitMetaParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("role", &R::role),
      wire::field("status", &R::status),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacUpdateCountdownParams> {
  using R = tactical_rpc::TacUpdateCountdownParams;
  static constexpr std::string_view name = "TacUpdateCountdownParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("action", &R::action),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacRespondReadyCheckParams> {
  using R = tactical_rpc::TacRespondReadyCheckParams;
  static constexpr std::string_view name = "TacRespondReadyCheckParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("checkId", &R::checkId),
      wire::field("response", &R::response),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacUpdateOrderParams> {
  using R = tactical_rpc::TacUpdateOrderParams;
  static constexpr std::string_view name = "TacUpdateOrderParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("text", &R::text),
      wire::field("status", &R::status),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCreateAlertParams> {
  using R = tactical_rpc::TacCreateAlertParams;
  static constexpr std::string_view name = "TacCreateAlertParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("category", &R::category),
      wire::field("message", &R::message),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacRouteCurrentParams> {
  using R = tactical_rpc::TacRouteCurrentParams;
  static constexpr std::string_view name = "TacRouteCurrentParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("waypointId", &R::waypointId),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacSetAssignmentParams> {
  using R = tactical_rpc::TacSetAssignmentParams;
  static constexpr std::string_view name = "TacSetAssignmentParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("accountId", &R::accountId),
      wire::field("assignment", &R::assignment),
      wire::field("wingId", &R::wingId, wire::optional),
      wire::field("teamRef", &R::teamRef, wire::optional),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacSetGrantParams> {
  using R = tactical_rpc::TacSetGrantParams;
  static constexpr std::string_view name = "TacSetGrantParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("accountId", &R::accountId),
      wire::field("capability", &R::capability),
      wire::field("scopeKind", &R::scopeKind),
      wire::field("scopeRef", &R::scopeRef, wire::optional),
      wire::field("mode", &R::mode, wire::defaulted_to(tactical_rpc::kDefaultGrantMode)),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacAuditParams> {
  using R = tactical_rpc::TacAuditParams;
  static constexpr std::string_view name = "TacAuditParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("after", &R::after, wire::defaulted),
      wire::field("limit", &R::limit, wire::optional_array_required),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacAdminAuditParams> {
  using R = tactical_rpc::TacAdminAuditParams;
  static constexpr std::string_view name = "TacAdminAuditParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("before", &R::before, wire::optional),
      wire::field("limit", &R::limit, wire::optional_array_required),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacHistoryParams> {
  using R = tactical_rpc::TacHistoryParams;
  static constexpr std::string_view name = "TacHistoryParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("after", &R::after),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCreateZoneParams> {
  using R = tactical_rpc::TacCreateZoneParams;
  static constexpr std::string_view name = "TacCreateZoneParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("label", &R::label),
      wire::field("shape", &R::shape),
      wire::field("areaType", &R::areaType),
      wire::field("x", &R::x),
      wire::field("y", &R::y),
      wire::field("width", &R::width, wire::defaulted),
      wire::field("height", &R::height, wire::defaulted),
      wire::field("radius", &R::radius, wire::defaulted),
      wire::field("sides", &R::sides, wire::defaulted),
      wire::field("points", &R::points, wire::defaulted),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacUpdateZoneParams> {
  using R = tactical_rpc::TacUpdateZoneParams;
  static constexpr std::string_view name = "TacUpdateZoneParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("label", &R::label),
      wire::field("shape", &R::shape),
      wire::field("areaType", &R::areaType),
      wire::field("x", &R::x),
      wire::field("y", &R::y),
      wire::field("width", &R::width, wire::defaulted),
      wire::field("height", &R::height, wire::defaulted),
      wire::field("radius", &R::radius, wire::defaulted),
      wire::field("sides", &R::sides, wire::defaulted),
      wire::field("points", &R::points, wire::defaulted),
      wire::field("expectedRevision", &R::expectedRevision, wire::optional),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacStartReadyCheckParams> {
  using R = tactical_rpc::TacStartReadyCheckParams;
  static constexpr std::string_view name = "TacStartReadyCheckParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("prompt", &R::prompt, wire::defaulted),
      wire::field("expiresMs", &R::expiresMs, wire::defaulted),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacBriefingLockParams> {
  using R = tactical_rpc::TacBriefingLockParams;
  static constexpr std::string_view name = "TacBriefingLockParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("locked", &R::locked),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacAnnotationArchiveParams> {
  using R = tactical_rpc::TacAnnotationArchiveParams;
  static constexpr std::string_view name = "TacAnnotationArchiveParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("archived", &R::archived),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCreateGraphicParams> {
  using R = tactical_rpc::TacCreateGraphicParams;
  static constexpr std::string_view name = "TacCreateGraphicParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("kind", &R::kind),
      wire::field("points", &R::points),
      wire::field("label", &R::label, wire::defaulted),
      wire::field("color", &R::color, wire::defaulted),
      wire::field("refId", &R::refId, wire::defaulted),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacUpdateGraphicParams> {
  using R = tactical_rpc::TacUpdateGraphicParams;
  static constexpr std::string_view name = "TacUpdateGraphicParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("points", &R::points),
      wire::field("label", &R::label, wire::defaulted),
      wire::field("color", &R::color, wire::defaulted),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCreateRouteParams> {
  using R = tactical_rpc::TacCreateRouteParams;
  static constexpr std::string_view name = "TacCreateRouteParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("unitId", &R::unitId, wire::defaulted),
      wire::field("wingId", &R::wingId, wire::optional),
      wire::field("kind", &R::kind, wire::defaulted_to(tactical::kDefaultRouteKind)),
      wire::field("waypoints", &R::waypoints, wire::defaulted),
      wire::field("color", &R::color, wire::defaulted),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacAdvanceRouteParams> {
  using R = tactical_rpc::TacAdvanceRouteParams;
  static constexpr std::string_view name = "TacAdvanceRouteParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("waypointId", &R::waypointId, wire::optional),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacUpdateRouteParams> {
  using R = tactical_rpc::TacUpdateRouteParams;
  static constexpr std::string_view name = "TacUpdateRouteParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("kind", &R::kind),
      wire::field("status", &R::status),
      wire::field("waypoints", &R::waypoints),
      wire::field("priority", &R::priority, wire::defaulted_to(tactical::kDefaultRoutePriority)),
      wire::field("color", &R::color, wire::defaulted),
      wire::field("style", &R::style, wire::defaulted),
      wire::field("visibility", &R::visibility, wire::defaulted_to(tactical::kDefaultVisibility)),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCreateUnitParams> {
  using R = tactical_rpc::TacCreateUnitParams;
  static constexpr std::string_view name = "TacCreateUnitParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("callsign", &R::callsign),
      wire::field("x", &R::x),
      wire::field("y", &R::y),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacMoveParams> {
  using R = tactical_rpc::TacMoveParams;
  static constexpr std::string_view name = "TacMoveParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("x", &R::x),
      wire::field("y", &R::y),
      wire::field("expectedRevision", &R::expectedRevision, wire::optional_array_required),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacViewportParams> {
  using R = tactical_rpc::TacViewportParams;
  static constexpr std::string_view name = "TacViewportParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("viewport", &R::viewport),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacPingParams> {
  using R = tactical_rpc::TacPingParams;
  static constexpr std::string_view name = "TacPingParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("x", &R::x),
      wire::field("y", &R::y),
      wire::field("kind", &R::kind, wire::defaulted),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCreateObjectiveParams> {
  using R = tactical_rpc::TacCreateObjectiveParams;
  static constexpr std::string_view name = "TacCreateObjectiveParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("label", &R::label),
      wire::field("status", &R::status),
      wire::field("priority", &R::priority),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacUpdateObjectiveParams> {
  using R = tactical_rpc::TacUpdateObjectiveParams;
  static constexpr std::string_view name = "TacUpdateObjectiveParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),   wire::field("id", &R::id),
      wire::field("label", &R::label),       wire::field("status", &R::status),
      wire::field("priority", &R::priority),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacAssignObjectiveParams> {
  using R = tactical_rpc::TacAssignObjectiveParams;
  static constexpr std::string_view name = "TacAssignObjectiveParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("assignedUnitId", &R::assignedUnitId, wire::defaulted),
      wire::field("assignedWingId", &R::assignedWingId, wire::defaulted),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacCreateIncidentParams> {
  using R = tactical_rpc::TacCreateIncidentParams;
  static constexpr std::string_view name = "TacCreateIncidentParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("kind", &R::kind),
      wire::field("label", &R::label),
      wire::field("severity", &R::severity),
      wire::field("count", &R::count),
      wire::field("zoneId", &R::zoneId, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacUpdateIncidentParams> {
  using R = tactical_rpc::TacUpdateIncidentParams;
  static constexpr std::string_view name = "TacUpdateIncidentParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("id", &R::id),
      wire::field("label", &R::label),
      wire::field("severity", &R::severity),
      wire::field("count", &R::count),
      wire::field("status", &R::status),
      wire::field("assignedUnitId", &R::assignedUnitId, wire::defaulted),
      wire::field("assignedWingId", &R::assignedWingId, wire::defaulted),
      wire::field("zoneId", &R::zoneId, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted),
  };
};

template <>
struct wire::Schema<tactical_rpc::TacSetPhaseParams> {
  using R = tactical_rpc::TacSetPhaseParams;
  static constexpr std::string_view name = "TacSetPhaseParams";
  static constexpr auto fields = std::tuple{
      wire::field("boardId", &R::boardId),
      wire::field("phase", &R::phase),
  };
};
