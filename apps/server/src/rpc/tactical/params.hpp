#pragma once
// Parameter records of the "castrel.tactical." methods (param_records.hpp)
// with their wire tables. Fields are in declared order, which is also the
// order of the array form; what an absent key or element becomes is in each
// record's wire table: required (no presence word), wire::defaulted (the
// member's initial value), wire::optional (none, also for null) and
// wire::optional_array_required (none in the object form; in the array form
// the element must be there, null for none). Records with the same fields stay
// distinct so that every method finds its own.

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>

#include "rpc/tactical/param_records.hpp"
#include "wire/schema.hpp"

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
