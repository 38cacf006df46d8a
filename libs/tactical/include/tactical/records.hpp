/*
 * Defines the plain value types of a board and binds each of their members to a JSON key through a
 * compile-time table. A value travels from key to member pointer to struct and back the same way,
 * so struct and table have to change together. Records are linked by id text: a board embeds just
 * its countdown and ready check, a route embeds its waypoints, and the other placed things point
 * back through boardId. Default constants feed both the member initializers and the tables, which
 * keeps a fresh struct equal to one read with those keys absent. Nothing in these types checks
 * ids, status words or ranges.
 */
#pragma once
// The tactical board's records: every thing placed on a board, the board
// itself with its countdown and ready check, and the named countdowns and
// ready responses. Each is a plain struct with one wire::Schema table; the
// stored texts (event payloads, snapshots, JSON columns) and the replies are
// all read and written from these tables.
//
// Unset texts are the empty text, not null; only the fields declared
// wire::optional take null.

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "wire/schema.hpp"

namespace tactical {

// --- defaults of absent fields ------------------------------------------------
inline constexpr std::string_view kDefaultUnitRole = "member";
inline constexpr std::string_view kDefaultUnitStatus = "ready";
// Shared by the status of a board and the status of a route, so a new value here changes both. It
// is separate from MissionPhase::planning, which is an enumerator with its own name table.
inline constexpr std::string_view kDefaultPlanning = "planning";
inline constexpr std::string_view kDefaultRouteKind = "movement";
inline constexpr std::string_view kDefaultWaypointType = "regular";
inline constexpr std::string_view kDefaultWaypointStatus = "pending";
// Goes into the initializer and the table of OperationRoute alike; replacing one use with a
// literal would let a fresh route and a read one drift apart.
inline constexpr std::string_view kDefaultVisibility = "all";
// Applies to routes only. An objective's priority starts at 0 and has no default in its table.
inline constexpr std::uint8_t kDefaultRoutePriority = 3;

// The values run from 0 (planning) to 6 (debrief) and are matched by position with the names array
// in wire::Schema<MissionPhase>. Adding, removing or moving an enumerator needs the same edit
// there.
enum class MissionPhase : std::uint8_t { planning, briefing, formingUp, enRoute, objective, extraction, debrief };

// Equality here, as in the other records, is member by member and so takes in updatedAt and
// revision: two units at the same spot with the same callsign still differ when one is at revision
// 4 and the other at 5. Coordinates are compared exactly, without tolerance.
struct TacticalUnit {
  std::string id;
  std::string boardId;
  std::string callsign;
  std::string role{kDefaultUnitRole};
  std::string status{kDefaultUnitStatus};
  double x = 0.0;
  double y = 0.0;
  // Empty when the unit has no roster entry behind it; the table lets the key be absent for that
  // case.
  std::string rosterUnitId;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalUnit&, const TacticalUnit&) = default;
};

// Progress is kept as a status word plus separate times for start, completion and failure. The
// struct does not tie them together, so code that changes the status has to keep the matching time
// in step itself.
struct TacticalObjective {
  std::string id;
  std::string boardId;
  std::string label;
  std::string status;
  // Held in eight bits, so 0 to 255 is the whole range; a wider number has to be checked before it
  // is assigned, since a plain conversion would turn 256 into 0.
  std::uint8_t priority = 0;
  std::string startedAt;
  std::string completedAt;
  std::string failedAt;
  // Unit and wing are two independent texts, and empty means unassigned. The type allows both to
  // be set at once.
  std::string assignedUnitId;
  std::string assignedWingId;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalObjective&, const TacticalObjective&) = default;
};

// "reportedAt" stands in for a creation time.
struct IncidentItem {
  std::string id;
  std::string boardId;
  std::string kind;
  std::string label;
  std::string severity;
  std::uint32_t count = 0;
  std::string status;
  std::string assignedUnitId;
  std::string assignedWingId;
  std::string zoneId;
  std::string notes;
  std::string reportedAt;
  std::string resolvedAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const IncidentItem&, const IncidentItem&) = default;
};

// A directed link: with fromId and toId swapped, the record compares unequal. Neither end says
// which type of record its id names, so the type alone cannot tell a link to a unit from a link to
// a zone.
struct TacticalConnection {
  std::string id;
  std::string boardId;
  std::string fromId;
  std::string toId;
  std::string kind;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalConnection&, const TacticalConnection&) = default;
};

struct TacticalWing {
  std::string id;
  std::string boardId;
  std::string name;
  std::string color;
  // Order and duplicates are kept, and equality sees both: the list a, b is not equal to b, a,
  // although the members are the same.
  std::vector<std::string> memberIds;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalWing&, const TacticalWing&) = default;
};

// Point lists are flat: x0, y0, x1, y1, ...
struct TacticalZone {
  std::string id;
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
  // Three corners take six numbers: point i has its x at index 2i and its y at 2i + 1, so the
  // third corner sits at 4 and 5. For a freeform zone the box fields are derived from this list,
  // so call fit_freeform_bounds after changing it or they go stale. Points (2,1), (6,1) and (6,4)
  // span a width of 4 and a height of 3.
  std::vector<double> points;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;

  // For a "freeform" zone: x, y, width and height become the bounding box of
  // its points, radius and sides 0. Other zones are left as they are.
  void fit_freeform_bounds();

  friend bool operator==(const TacticalZone&, const TacticalZone&) = default;
};

// The status starts empty rather than at a default word, unlike a unit or a route, so whoever
// creates an order has to fill it in.
struct TacticalOrder {
  std::string id;
  std::string boardId;
  std::string text;
  std::string status;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalOrder&, const TacticalOrder&) = default;
};

// As with an order, no status is preset: a freshly built alert has empty category, message and
// status until its creator sets them.
struct TacticalAlert {
  std::string id;
  std::string boardId;
  std::string category;
  std::string message;
  std::string status;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalAlert&, const TacticalAlert&) = default;
};

struct TacticalStroke {
  std::string id;
  std::string boardId;
  std::string color;
  // The same flat pairs as in a zone, so the number of points is size() / 2. The vector itself
  // accepts an odd length, which would leave the last x without a y.
  std::vector<double> points;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalStroke&, const TacticalStroke&) = default;
};

// Differs from a stroke in carrying a kind and, optionally, a label and a reference to another
// record. Its color may be absent from the stored text, while a stroke's color has no such
// default.
struct TacticalGraphic {
  std::string id;
  std::string boardId;
  std::string kind;
  std::vector<double> points;
  std::string label;
  std::string color;
  std::string refId;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalGraphic&, const TacticalGraphic&) = default;
};

struct TacticalAssignment {
  std::string id;
  std::string boardId;
  std::string accountId;
  std::string assignment;
  // Unset is std::nullopt here, not the empty text used by assignedWingId in objectives and
  // incidents. The two do not compare equal, so storing an empty string to clear the wing would
  // leave a value that is present but blank.
  std::optional<std::string> wingId;
  std::optional<std::string> teamRef;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalAssignment&, const TacticalAssignment&) = default;
};

// Lives inside a route's waypoints and has no boardId, times of creation or revision of its own;
// its changes are seen through the route that holds it.
struct Waypoint {
  std::string id;
  double x = 0.0;
  double y = 0.0;
  std::string label;
  std::string type{kDefaultWaypointType};
  std::string status{kDefaultWaypointStatus};
  std::string notes;
  // In seconds, whereas the countdowns count in milliseconds. No value means no estimate, which is
  // different from an estimate of 0.
  std::optional<double> etaSeconds;
  std::optional<std::string> completedBy;
  std::optional<std::string> completedAt;
  friend bool operator==(const Waypoint&, const Waypoint&) = default;
};

// A route belongs to a unit (unitId set) or to a wing alone (unitId empty).
struct OperationRoute {
  std::string id;
  std::string boardId;
  std::string unitId;
  std::optional<std::string> wingId;
  std::string kind{kDefaultRouteKind};
  std::string status{kDefaultPlanning};
  std::vector<Waypoint> waypoints;
  std::uint8_t priority = kDefaultRoutePriority;
  std::string color;
  std::string style;
  std::string visibility{kDefaultVisibility};
  std::string createdBy;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const OperationRoute&, const OperationRoute&) = default;
};

// The board's own countdown; the idle one has status "none" and nothing else.
struct CountdownState {
  std::string status{"none"};
  std::string label;
  std::uint64_t durationMs = 0;
  std::string startedAt;
  std::string endsAt;
  std::uint64_t pausedRemainingMs = 0;
  std::string startedBy;
  std::uint64_t generation = 0;
  friend bool operator==(const CountdownState&, const CountdownState&) = default;
};

// A countdown stored as a record of its own, with id, board and revision, so a board can have
// several. CountdownState is the single one embedded in the board and has a generation instead.
// The status here starts empty, not as "none".
struct TacticalCountdown {
  std::string id;
  std::string boardId;
  std::string label;
  std::string status;
  // Milliseconds: a countdown of a minute and a half is 90000.
  std::uint64_t durationMs = 0;
  std::string startedAt;
  std::string endsAt;
  // Unsigned, so a remainder worked out as end minus now must be checked first: 1000 - 1500 would
  // wrap to a huge number instead of going below zero.
  std::uint64_t pausedRemainingMs = 0;
  std::string startedBy;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalCountdown&, const TacticalCountdown&) = default;
};

// One person asked in a ready check, together with a role text. It holds no answer; answers are
// separate ReadyResponse records that share the userId.
struct ReadyRosterEntry {
  std::string userId;
  std::string role;
  friend bool operator==(const ReadyRosterEntry&, const ReadyRosterEntry&) = default;
};

// The board's ready check; the idle one has status "none" and an empty roster.
struct ReadyCheckState {
  std::string id;
  std::string status{"none"};
  std::string prompt;
  std::string startedBy;
  std::string startedAt;
  std::string expiresAt;
  std::string closedBy;
  std::string closedAt;
  std::vector<ReadyRosterEntry> roster;
  friend bool operator==(const ReadyCheckState&, const ReadyCheckState&) = default;
};

// Joined to a check by readyCheckId and to a roster entry by userId. It is not part of
// ReadyCheckState, so a new answer leaves the board value, and a comparison of two boards,
// unchanged.
struct ReadyResponse {
  std::string readyCheckId;
  std::string userId;
  std::string response;
  std::string respondedAt;
  friend bool operator==(const ReadyResponse&, const ReadyResponse&) = default;
};

// Copying a board copies its countdown and its ready check with the roster, because both are held
// by value. Units, zones, routes and the rest are not in here, so two boards can compare equal
// while the things placed on them differ.
struct TacticalBoard {
  std::string id;
  std::string name;
  std::string status{kDefaultPlanning};
  std::string briefing;
  // The mission's stage, kept apart from the board's status text. Both begin as planning, but
  // setting one does not move the other, and phaseEnteredAt and phaseEnteredBy have to be updated
  // by whoever changes the phase.
  MissionPhase phase = MissionPhase::planning;
  std::string phaseEnteredAt;
  std::string phaseEnteredBy;
  CountdownState countdown;
  ReadyCheckState readyCheck;
  // A separate flag rather than something inferred from lockedBy or lockedAt, so the three need to
  // be set and cleared together.
  bool locked = false;
  std::string lockedBy;
  std::string lockedAt;
  std::string annotationsArchivedThrough;
  std::string annotationsArchivedBy;
  std::string annotationsArchivedAt;
  std::string createdAt;
  std::string updatedAt;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalBoard&, const TacticalBoard&) = default;
};

// A member's view of one board.
struct Viewport {
  double x = 0.0;
  double y = 0.0;
  double zoom = 0.0;
  friend bool operator==(const Viewport&, const Viewport&) = default;
};

// The fresh values of absent fields and of a new board.
std::string default_unit_role();
// Returns an owned std::string, while the constants are views; the caller may keep or change the
// result freely.
std::string default_unit_status();
std::string default_planning();
std::string default_route_kind();
std::string default_waypoint_type();
std::string default_waypoint_status();
// The board's table does not call this function: an absent countdown takes the initial values of
// CountdownState. The two sources have to agree, or a new board and a board read from an older
// text would start with different countdowns.
CountdownState default_countdown();
// Has to agree with the initial values of ReadyCheckState for the same reason, including status
// "none" and the empty roster.
ReadyCheckState default_ready_check();

}  // namespace tactical

// --- wire tables -------------------------------------------------------------------

template <>
struct wire::Schema<tactical::MissionPhase> {
  static constexpr std::string_view name = "MissionPhase";
  // Position i spells the enumerator with value i: objective is 4, and names[4] is "objective".
  // The size is fixed at 7, so an eighth name fails to compile until it is raised, but a missing
  // one would compile and leave an empty name at the end. Changing a spelling affects phases
  // already stored under the old one.
  static constexpr std::array<std::string_view, 7> names{"planning",  "briefing",   "formingUp", "enRoute",
                                                         "objective", "extraction", "debrief"};
};

// The tables come after the structs because a pointer to member needs the complete type. A record
// used inside another has its table first, as Waypoint does before OperationRoute, since a
// specialization must be declared before anything instantiates it.
template <>
struct wire::Schema<tactical::TacticalUnit> {
  using R = tactical::TacticalUnit;
  static constexpr std::string_view name = "TacticalUnit";
  // Each entry pairs a key with a member, and the compiler checks the member, not the pairing: "x"
  // with &R::y would build and swap the coordinates. A struct member without an entry also builds,
  // but its value is lost when the record is written and read back.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("callsign", &R::callsign),
      wire::field("role", &R::role, wire::defaulted_to(tactical::kDefaultUnitRole)),
      wire::field("status", &R::status, wire::defaulted_to(tactical::kDefaultUnitStatus)),
      wire::field("x", &R::x),
      wire::field("y", &R::y),
      wire::field("rosterUnitId", &R::rosterUnitId, wire::defaulted),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::TacticalObjective> {
  using R = tactical::TacticalObjective;
  static constexpr std::string_view name = "TacticalObjective";
  // The three progress times and the two assignments may be absent, which fits an objective that
  // has not started and belongs to nobody. The priority has no default, unlike that of a route.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("label", &R::label),
      wire::field("status", &R::status),
      wire::field("priority", &R::priority),
      wire::field("startedAt", &R::startedAt, wire::defaulted),
      wire::field("completedAt", &R::completedAt, wire::defaulted),
      wire::field("failedAt", &R::failedAt, wire::defaulted),
      wire::field("assignedUnitId", &R::assignedUnitId, wire::defaulted),
      wire::field("assignedWingId", &R::assignedWingId, wire::defaulted),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::IncidentItem> {
  using R = tactical::IncidentItem;
  static constexpr std::string_view name = "IncidentItem";
  // The report time has no default but the resolution time does, so an open incident can leave out
  // resolvedAt and read it back as empty.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("kind", &R::kind),
      wire::field("label", &R::label),
      wire::field("severity", &R::severity),
      wire::field("count", &R::count),
      wire::field("status", &R::status),
      wire::field("assignedUnitId", &R::assignedUnitId, wire::defaulted),
      wire::field("assignedWingId", &R::assignedWingId, wire::defaulted),
      wire::field("zoneId", &R::zoneId, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted),
      wire::field("reportedAt", &R::reportedAt),
      wire::field("resolvedAt", &R::resolvedAt, wire::defaulted),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::TacticalConnection> {
  using R = tactical::TacticalConnection;
  static constexpr std::string_view name = "TacticalConnection";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("fromId", &R::fromId),
      wire::field("toId", &R::toId),
      wire::field("kind", &R::kind),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::TacticalWing> {
  using R = tactical::TacticalWing;
  static constexpr std::string_view name = "TacticalWing";
  // No default is declared for memberIds, so a wing without members is expressed by an empty list,
  // not by leaving the key out.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("name", &R::name),
      wire::field("color", &R::color),
      wire::field("memberIds", &R::memberIds),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::TacticalZone> {
  using R = tactical::TacticalZone;
  static constexpr std::string_view name = "TacticalZone";
  // Only sides and points may be absent, giving 0 and an empty list. The box and the radius are
  // declared without a default even for shapes that have no use for them, which then carry 0.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("label", &R::label),
      wire::field("shape", &R::shape),
      wire::field("areaType", &R::areaType),
      wire::field("x", &R::x),
      wire::field("y", &R::y),
      wire::field("width", &R::width),
      wire::field("height", &R::height),
      wire::field("radius", &R::radius),
      wire::field("sides", &R::sides, wire::defaulted),
      wire::field("points", &R::points, wire::defaulted),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::TacticalOrder> {
  using R = tactical::TacticalOrder;
  static constexpr std::string_view name = "TacticalOrder";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("text", &R::text),
      wire::field("status", &R::status),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::TacticalAlert> {
  using R = tactical::TacticalAlert;
  static constexpr std::string_view name = "TacticalAlert";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("category", &R::category),
      wire::field("message", &R::message),
      wire::field("status", &R::status),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::TacticalStroke> {
  using R = tactical::TacticalStroke;
  static constexpr std::string_view name = "TacticalStroke";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("color", &R::color),
      wire::field("points", &R::points),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::TacticalGraphic> {
  using R = tactical::TacticalGraphic;
  static constexpr std::string_view name = "TacticalGraphic";
  // In contrast to the stroke table, color is defaulted here, along with label and refId; kind and
  // points are not.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("kind", &R::kind),
      wire::field("points", &R::points),
      wire::field("label", &R::label, wire::defaulted),
      wire::field("color", &R::color, wire::defaulted),
      wire::field("refId", &R::refId, wire::defaulted),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::TacticalAssignment> {
  using R = tactical::TacticalAssignment;
  static constexpr std::string_view name = "TacticalAssignment";
  // The only two nullable keys are wingId and teamRef, matching the std::optional members; the
  // marker and the member type belong together.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("accountId", &R::accountId),
      wire::field("assignment", &R::assignment),
      wire::field("wingId", &R::wingId, wire::optional),
      wire::field("teamRef", &R::teamRef, wire::optional),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::Waypoint> {
  using R = tactical::Waypoint;
  static constexpr std::string_view name = "Waypoint";
  // Three kinds of absence meet here: type and status fall back to their named words, label and
  // notes to empty text, and the estimate and the completion pair to no value at all.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("x", &R::x),
      wire::field("y", &R::y),
      wire::field("label", &R::label, wire::defaulted),
      wire::field("type", &R::type, wire::defaulted_to(tactical::kDefaultWaypointType)),
      wire::field("status", &R::status, wire::defaulted_to(tactical::kDefaultWaypointStatus)),
      wire::field("notes", &R::notes, wire::defaulted),
      wire::field("etaSeconds", &R::etaSeconds, wire::optional),
      wire::field("completedBy", &R::completedBy, wire::optional),
      wire::field("completedAt", &R::completedAt, wire::optional),
  };
};

template <>
struct wire::Schema<tactical::OperationRoute> {
  using R = tactical::OperationRoute;
  static constexpr std::string_view name = "OperationRoute";
  // The two owners are declared differently: unitId is plain text, so a route of a wing alone
  // carries it empty and not as null, while wingId may be null. A text without kind, status,
  // priority and visibility reads as a planned movement route of priority 3 that is visible to
  // all.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("unitId", &R::unitId),
      wire::field("wingId", &R::wingId, wire::optional),
      wire::field("kind", &R::kind, wire::defaulted_to(tactical::kDefaultRouteKind)),
      wire::field("status", &R::status, wire::defaulted_to(tactical::kDefaultPlanning)),
      wire::field("waypoints", &R::waypoints),
      wire::field("priority", &R::priority, wire::defaulted_to(tactical::kDefaultRoutePriority)),
      wire::field("color", &R::color, wire::defaulted),
      wire::field("style", &R::style, wire::defaulted),
      wire::field("visibility", &R::visibility, wire::defaulted_to(tactical::kDefaultVisibility)),
      wire::field("createdBy", &R::createdBy, wire::defaulted),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::CountdownState> {
  using R = tactical::CountdownState;
  static constexpr std::string_view name = "CountdownState";
  // No entry here has a default. The fallback to the idle countdown sits one level up, on the
  // board's countdown key, and so covers a countdown that is absent as a whole, not one with some
  // of its keys left out.
  static constexpr auto fields = std::tuple{
      wire::field("status", &R::status),         wire::field("label", &R::label),
      wire::field("durationMs", &R::durationMs), wire::field("startedAt", &R::startedAt),
      wire::field("endsAt", &R::endsAt),         wire::field("pausedRemainingMs", &R::pausedRemainingMs),
      wire::field("startedBy", &R::startedBy),   wire::field("generation", &R::generation),
  };
};

template <>
struct wire::Schema<tactical::TacticalCountdown> {
  using R = tactical::TacticalCountdown;
  static constexpr std::string_view name = "TacticalCountdown";
  // Shares most keys with CountdownState but adds id, boardId, updatedAt and revision and has no
  // generation, so a text of one form does not fit the other.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("boardId", &R::boardId),
      wire::field("label", &R::label),
      wire::field("status", &R::status),
      wire::field("durationMs", &R::durationMs),
      wire::field("startedAt", &R::startedAt),
      wire::field("endsAt", &R::endsAt),
      wire::field("pausedRemainingMs", &R::pausedRemainingMs),
      wire::field("startedBy", &R::startedBy),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::ReadyRosterEntry> {
  using R = tactical::ReadyRosterEntry;
  static constexpr std::string_view name = "ReadyRosterEntry";
  static constexpr auto fields = std::tuple{wire::field("userId", &R::userId), wire::field("role", &R::role)};
};

template <>
struct wire::Schema<tactical::ReadyCheckState> {
  using R = tactical::ReadyCheckState;
  static constexpr std::string_view name = "ReadyCheckState";
  // The roster entries are read and written through the ReadyRosterEntry table above. As with the
  // board's countdown, the defaults are not set per key here but on the board's readyCheck key.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("status", &R::status),
      wire::field("prompt", &R::prompt),
      wire::field("startedBy", &R::startedBy),
      wire::field("startedAt", &R::startedAt),
      wire::field("expiresAt", &R::expiresAt),
      wire::field("closedBy", &R::closedBy),
      wire::field("closedAt", &R::closedAt),
      wire::field("roster", &R::roster),
  };
};

template <>
struct wire::Schema<tactical::ReadyResponse> {
  using R = tactical::ReadyResponse;
  static constexpr std::string_view name = "ReadyResponse";
  static constexpr auto fields = std::tuple{
      wire::field("readyCheckId", &R::readyCheckId),
      wire::field("userId", &R::userId),
      wire::field("response", &R::response),
      wire::field("respondedAt", &R::respondedAt),
  };
};

template <>
struct wire::Schema<tactical::TacticalBoard> {
  using R = tactical::TacticalBoard;
  // A text that holds only id, name, the two times and the revision therefore reads as an unlocked
  // board in planning, with no countdown or ready check running.
  static constexpr std::string_view name = "TacticalBoard";
  // The nested countdown and ready check default to their idle values, which
  // are the structs' own initial values.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("status", &R::status, wire::defaulted_to(tactical::kDefaultPlanning)),
      wire::field("briefing", &R::briefing, wire::defaulted),
      wire::field("phase", &R::phase, wire::defaulted),
      wire::field("phaseEnteredAt", &R::phaseEnteredAt, wire::defaulted),
      wire::field("phaseEnteredBy", &R::phaseEnteredBy, wire::defaulted),
      wire::field("countdown", &R::countdown, wire::defaulted),
      wire::field("readyCheck", &R::readyCheck, wire::defaulted),
      wire::field("locked", &R::locked, wire::defaulted),
      wire::field("lockedBy", &R::lockedBy, wire::defaulted),
      wire::field("lockedAt", &R::lockedAt, wire::defaulted),
      wire::field("annotationsArchivedThrough", &R::annotationsArchivedThrough, wire::defaulted),
      wire::field("annotationsArchivedBy", &R::annotationsArchivedBy, wire::defaulted),
      wire::field("annotationsArchivedAt", &R::annotationsArchivedAt, wire::defaulted),
      wire::field("createdAt", &R::createdAt),
      wire::field("updatedAt", &R::updatedAt),
      wire::field("revision", &R::revision),
  };
};

template <>
struct wire::Schema<tactical::Viewport> {
  using R = tactical::Viewport;
  static constexpr std::string_view name = "Viewport";
  // All three numbers are declared without a default. The struct's own zoom of 0 is just its unset
  // start value, so a view built in code needs a zoom assigned before it is used for scaling.
  static constexpr auto fields =
      std::tuple{wire::field("x", &R::x), wire::field("y", &R::y), wire::field("zoom", &R::zoom)};
};
