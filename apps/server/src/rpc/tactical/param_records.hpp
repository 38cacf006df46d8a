/*
 * Plain value types that carry the decoded parameters of one call from the wire reader to its
 * handler, which passes the fields on to the tactical operations. They have no behaviour beyond
 * member-wise equality, and they check nothing about the text they hold. Methods with the same
 * fields share a template with an enum tag, which keeps their records separate types with separate
 * wire names. A std::optional field can tell "not given" from an empty or zero value; a plain
 * field cannot.
 */
#pragma once
// Parameter records of the "castrel.tactical." methods, one per method or
// shared by a group of methods. Fields are in declared order, which is also
// the order of the array form. Their wire tables are in params.hpp, which is
// what callers include.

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

// A view instead of a std::string, so the constant needs no allocation or start-up code; the
// record that uses it makes its own copy.
inline constexpr std::string_view kDefaultGrantMode = "grant";

// Layouts that serve several records: each record keeps its own name (and
// type), the fields are written once.

// The board alone: the call is about one board.
enum class BoardLayoutOf : std::uint8_t { board, countdown, readyCheck, working };
// K appears in no field. It exists to make each use a type of its own, so that each can have its
// own schema. A handler must name the alias that stands in its method's row: workingStrokes reads
// TacWorkingBoardParams, not TacBoardParams, although both hold the same data.
template <BoardLayoutOf K>
struct BoardLayout {
  std::string boardId;
  // Compares two records of the same K; comparing a TacBoardParams with a TacWorkingBoardParams
  // does not compile.
  friend bool operator==(const BoardLayout&, const BoardLayout&) = default;
};
using TacBoardParams = BoardLayout<BoardLayoutOf::board>;
using TacCountdownBoardParams = BoardLayout<BoardLayoutOf::countdown>;
using TacReadyCheckBoardParams = BoardLayout<BoardLayoutOf::readyCheck>;
using TacWorkingBoardParams = BoardLayout<BoardLayoutOf::working>;

// The board and the id of one item.
enum class EntityLayoutOf : std::uint8_t { entity, countdown, workingStroke };
// What id refers to depends on the method, not on the type: with TacEntityParams it is an alert
// for removeAlert and a working stroke for promoteWorkingStroke. Removing a working stroke has its
// own alias, TacWorkingRemoveParams.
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
// For renameBoard the name is the board's, for saveSnapshot the snapshot's; the two aliases keep
// these from being mixed up.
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
// Holds no item id, since neither createOrder nor broadcast refers to an existing item; changing
// an order later takes TacUpdateOrderParams.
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
// Status is free text in both aliases, so the type does not stop an alert status from being given
// for a route.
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
// The working alias serves both the wing and the personal create method. Layer, wing and owner are
// no fields here: the handler derives them from the method called and from the caller.
template <StrokeLayoutOf K>
struct StrokeLayout {
  std::string boardId;
  std::string color;
  // One list of numbers for the whole stroke, in the order sent; the type sets no limit on its
  // length and allows it to be empty.
  std::vector<double> points;
  friend bool operator==(const StrokeLayout&, const StrokeLayout&) = default;
};
using TacCreateStrokeParams = StrokeLayout<StrokeLayoutOf::board>;
using TacWorkingCreateParams = StrokeLayout<StrokeLayoutOf::working>;

// The board, a label and a duration.
enum class CountdownLayoutOf : std::uint8_t { named, board };
// The tag follows the two methods: named is for createCountdown, board for startCountdown.
template <CountdownLayoutOf K>
struct CountdownLayout {
  std::string boardId;
  std::string label;
  // In milliseconds, so a minute and a half is 90000. Unsigned, so the record cannot hold a
  // negative duration.
  std::uint64_t durationMs = 0;
  friend bool operator==(const CountdownLayout&, const CountdownLayout&) = default;
};
using TacCreateCountdownParams = CountdownLayout<CountdownLayoutOf::named>;
using TacStartCountdownParams = CountdownLayout<CountdownLayoutOf::board>;

// The one record without a boardId, as the board does not exist yet. In the array form the name is
// therefore element 0, where the others have the board.
struct TacCreateBoardParams {
  std::string name;
  friend bool operator==(const TacCreateBoardParams&, const TacCreateBoardParams&) = default;
};

// Carries the board as well as the snapshot, and the restore operation is given both.
struct TacRestoreSnapshotParams {
  std::string boardId;
  std::string snapshotId;
  friend bool operator==(const TacRestoreSnapshotParams&, const TacRestoreSnapshotParams&) = default;
};

// The restore fields plus a name at the end, which the handler hands to the clone operation.
struct TacCloneSnapshotParams {
  std::string boardId;
  std::string snapshotId;
  std::string name;
  friend bool operator==(const TacCloneSnapshotParams&, const TacCloneSnapshotParams&) = default;
};

// Status is element 1 here but element 2 in StatusLayout, because the board itself is the item and
// needs no second id.
struct TacBoardStatusParams {
  std::string boardId;
  std::string status;
  friend bool operator==(const TacBoardStatusParams&, const TacBoardStatusParams&) = default;
};

// The text travels as a whole, not as an edit; locking is a separate call with
// TacBriefingLockParams.
struct TacBriefingParams {
  std::string boardId;
  std::string briefing;
  friend bool operator==(const TacBriefingParams&, const TacBriefingParams&) = default;
};

// The stage is kept as text, unlike the mission phase, which has an enum type.
struct TacSetEnforcementParams {
  std::string boardId;
  std::string stage;
  friend bool operator==(const TacSetEnforcementParams&, const TacSetEnforcementParams&) = default;
};

// accountId is the account the call is about. It is not proof of who is calling: handlers take
// that from caller.user_id.
struct TacAccountParams {
  std::string boardId;
  std::string accountId;
  friend bool operator==(const TacAccountParams&, const TacAccountParams&) = default;
};

// As in TacAccountParams, the account named is the target, which need not be the caller.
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

// Has no id field, so a client cannot choose the id of the wing it creates.
struct TacCreateWingParams {
  std::string boardId;
  std::string name;
  std::string color;
  friend bool operator==(const TacCreateWingParams&, const TacCreateWingParams&) = default;
};

// The wing comes before the unit: ["b1","w2","u3"] puts unit u3 in wing w2. Both are strings, so a
// swapped pair still reads without error. The route and objective records have the unit first.
struct TacAssignWingParams {
  std::string boardId;
  std::string wingId;
  std::string unitId;
  friend bool operator==(const TacAssignWingParams&, const TacAssignWingParams&) = default;
};

// From and to are separate fields and equality compares them in place, so a link from a to b is
// not equal to one from b to a.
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

// Two different ids: id is the item on the board, rosterUnitId the roster entry to tie to it.
struct TacUnitRosterParams {
  std::string boardId;
  std::string id;
  std::string rosterUnitId;
  friend bool operator==(const TacUnitRosterParams&, const TacUnitRosterParams&) = default;
};

// Role and status travel together and neither is optional, so the record cannot express "leave
// this one as it is"; an empty string is a value like any other.
struct TacUnitMetaParams {
  std::string boardId;
  std::string id;
  std::string role;
  std::string status;
  friend bool operator==(const TacUnitMetaParams&, const TacUnitMetaParams&) = default;
};

// Names one countdown and says in action what to do with it. The pause, resume and cancel methods
// instead carry the board alone.
struct TacUpdateCountdownParams {
  std::string boardId;
  std::string id;
  std::string action;
  friend bool operator==(const TacUpdateCountdownParams&, const TacUpdateCountdownParams&) = default;
};

// The key is checkId, not id, so a lookup of "id" by name finds nothing in the array form.
struct TacRespondReadyCheckParams {
  std::string boardId;
  std::string checkId;
  std::string response;
  friend bool operator==(const TacRespondReadyCheckParams&, const TacRespondReadyCheckParams&) = default;
};

// Text and status are both plain strings, so a change of status alone still has to carry the text.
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

// The waypoint is a plain string here because the call is about that waypoint; in
// TacAdvanceRouteParams it may be absent.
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
  // Empty optional and empty string are different values, here and in teamRef, and they compare
  // unequal; keep the difference when passing them on.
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
  // Sits between two plain strings, so in the array form mode is element 5 and this one element 4.
  std::optional<std::string> scopeRef;
  // Starts as "grant" and not as an empty string, so a record built without a mode already holds a
  // usable one. The braces are needed because a string_view does not convert to std::string
  // implicitly.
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
  // Optional, unlike after in TacAuditParams, so "no bound given" stays distinct from a bound of
  // 0.
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const TacAdminAuditParams&, const TacAdminAuditParams&) = default;
};

// The same first two fields as TacAuditParams but no limit, so the client cannot ask for a page
// size here.
struct TacHistoryParams {
  std::string boardId;
  std::uint64_t after = 0;
  friend bool operator==(const TacHistoryParams&, const TacHistoryParams&) = default;
};

// One flat record for every shape: box, radius, side count and point list stand side by side, and
// values that are not given keep their zero or empty start. The record does not tie them to the
// text in shape.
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

// The create fields with id inserted second and a revision at the end, so each shared field moves
// up by one in the array form: label is element 1 there and 2 here, points 10 and 11. Keep the two
// lists in step when adding a field.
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
  // Absent and 0 differ: absent means the client named no revision at all.
  std::optional<std::uint64_t> expectedRevision;
  friend bool operator==(const TacUpdateZoneParams&, const TacUpdateZoneParams&) = default;
};

// expiresMs 0: the check does not expire.
struct TacStartReadyCheckParams {
  std::string boardId;
  std::string prompt;
  // A plain number, so zero has to carry the meaning "none" that an empty optional has in other
  // records.
  std::uint64_t expiresMs = 0;
  friend bool operator==(const TacStartReadyCheckParams&, const TacStartReadyCheckParams&) = default;
};

struct TacBriefingLockParams {
  std::string boardId;
  bool locked = false;
  friend bool operator==(const TacBriefingLockParams&, const TacBriefingLockParams&) = default;
};

// One record for both directions: true archives and false clears, and the handler answers 409 when
// the operation reports the change as stale.
struct TacAnnotationArchiveParams {
  std::string boardId;
  bool archived = false;
  friend bool operator==(const TacAnnotationArchiveParams&, const TacAnnotationArchiveParams&) = default;
};

// The point list comes before label and color, whereas TacCreateZoneParams ends with it.
struct TacCreateGraphicParams {
  std::string boardId;
  std::string kind;
  std::vector<double> points;
  std::string label;
  std::string color;
  std::string refId;
  friend bool operator==(const TacCreateGraphicParams&, const TacCreateGraphicParams&) = default;
};

// Has no kind and no refId, so this call cannot change either. As id takes the place of kind,
// points, label and color keep the positions 2 to 4 they have on create.
struct TacUpdateGraphicParams {
  std::string boardId;
  std::string id;
  std::vector<double> points;
  std::string label;
  std::string color;
  friend bool operator==(const TacUpdateGraphicParams&, const TacUpdateGraphicParams&) = default;
};

// The unit is a plain string while the wing is optional, so a missing wing can be told from an
// empty one but a missing unit cannot.
struct TacCreateRouteParams {
  std::string boardId;
  std::string unitId;
  std::optional<std::string> wingId;
  // Taken from the tactical code, so the default route kind is defined in one place.
  std::string kind{tactical::kDefaultRouteKind};
  std::vector<tactical::Waypoint> waypoints;
  std::string color;
  friend bool operator==(const TacCreateRouteParams&, const TacCreateRouteParams&) = default;
};

// Without a waypoint the call names just the route, and the operation has to settle which waypoint
// is meant.
struct TacAdvanceRouteParams {
  std::string boardId;
  std::string id;
  std::optional<std::string> waypointId;
  friend bool operator==(const TacAdvanceRouteParams&, const TacAdvanceRouteParams&) = default;
};

// Has no unitId or wingId, so an update cannot hand the route to another unit or wing. The
// waypoints are a full list, not a difference.
struct TacUpdateRouteParams {
  std::string boardId;
  std::string id;
  std::string kind;
  std::string status;
  std::vector<tactical::Waypoint> waypoints;
  // Eight bits, so the field holds 0 to 255. Unlike the objective records, it starts from a named
  // default instead of 0.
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
  // Kept optional so that a client that does not track revisions differs from one that expects
  // revision 0.
  std::optional<std::uint64_t> expectedRevision;
  friend bool operator==(const TacMoveParams&, const TacMoveParams&) = default;
};

// The viewport is one nested value: it takes a single key, and a single element in the array form,
// rather than spreading its own fields into the record.
struct TacViewportParams {
  std::string boardId;
  tactical::Viewport viewport;
  friend bool operator==(const TacViewportParams&, const TacViewportParams&) = default;
};

// Kind comes last here, after the coordinates; in the graphic and incident create records it is
// element 1.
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

// Unit and wing are sent together as plain strings, so the record has no absent state for either;
// an empty string is the nearest it can hold.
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

// Has no kind, so an update cannot change it. Status and the two assignments stand between count
// and zoneId, which moves zoneId from element 5 on create to 8 here, and notes from 6 to 9.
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
  // An enum, so code past the reader compares values and not text. The initializer matters:
  // without it a default-initialized record would hold an indeterminate phase.
  tactical::MissionPhase phase = tactical::MissionPhase::planning;
  friend bool operator==(const TacSetPhaseParams&, const TacSetPhaseParams&) = default;
};

}  // namespace tactical_rpc
