/*
 * Defines the change payload that board events carry and undo steps replay, and the tables that
 * map it to JSON and back. Plain structs hold the data, TacticalOp gathers them in one
 * std::variant, and a wire::Schema for each struct pairs JSON keys with member pointers. The
 * variant's own Schema lists the tags in the order of the alternatives. A new change therefore
 * needs four matching edits: the struct, its place in the variant, its field table and its tag.
 * The structs check nothing themselves; the operations that build them do.
 */
#pragma once
// The board change record: one of thirty changes, tagged by "type". Upserts
// carry the whole record after the change; the others a few ids and values.
// Each alternative is named "variant TacticalOp::<Name>" so that reading
// errors name the change ("invalid length 0, expected struct variant
// TacticalOp::UpsertUnit with 2 elements").
//
// "actorId" is left out when absent in the eleven entity upserts, moveNode and
// removeEntity; every other change always carries it (an empty text for the
// server's own sweeps).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "tactical/records.hpp"
#include "wire/schema.hpp"

namespace tactical::op {

// The entity upserts share one shape, the record first and the actor second, and upsert_fields
// relies on the member name actorId being the same in each.
struct UpsertUnit {
  TacticalUnit unit;
  // An absent actor and an empty one are different values: std::nullopt does not compare equal to
  // an optional holding "", and only the absent one is dropped from the JSON.
  std::optional<std::string> actorId;
  friend bool operator==(const UpsertUnit&, const UpsertUnit&) = default;
};
// update_objective puts this ahead of objectiveStatusChanged, so the record here already holds the
// status that the later change names as toStatus.
struct UpsertObjective {
  TacticalObjective objective;
  std::optional<std::string> actorId;
  friend bool operator==(const UpsertObjective&, const UpsertObjective&) = default;
};
// update_incident sends this first and adds the status and assignment changes only when those
// values moved; an edit of the notes alone gives just this one.
struct UpsertIncident {
  IncidentItem incident;
  std::optional<std::string> actorId;
  friend bool operator==(const UpsertIncident&, const UpsertIncident&) = default;
};
// Nothing here checks that the two ends exist. create_connection requires both to be units of the
// board before such a record is made.
struct UpsertConnection {
  TacticalConnection connection;
  std::optional<std::string> actorId;
  friend bool operator==(const UpsertConnection&, const UpsertConnection&) = default;
};
// One operation can yield several of these: assign_unit_wing emits one for each wing it rewrites.
struct UpsertWing {
  TacticalWing wing;
  std::optional<std::string> actorId;
  friend bool operator==(const UpsertWing&, const UpsertWing&) = default;
};
struct UpsertZone {
  TacticalZone zone;
  std::optional<std::string> actorId;
  friend bool operator==(const UpsertZone&, const UpsertZone&) = default;
};
struct UpsertOrder {
  TacticalOrder order;
  std::optional<std::string> actorId;
  friend bool operator==(const UpsertOrder&, const UpsertOrder&) = default;
};
struct UpsertAlert {
  TacticalAlert alert;
  std::optional<std::string> actorId;
  friend bool operator==(const UpsertAlert&, const UpsertAlert&) = default;
};
// The points inside the record are floats and come under the all_finite rule: a NaN or infinity
// would be written as null and the text would not read back.
struct UpsertStroke {
  TacticalStroke stroke;
  std::optional<std::string> actorId;
  friend bool operator==(const UpsertStroke&, const UpsertStroke&) = default;
};
// remove_objective emits this with actorId "" for each graphic that referenced the objective, so
// an empty but present actor is a normal value here.
struct UpsertGraphic {
  TacticalGraphic graphic;
  std::optional<std::string> actorId;
  friend bool operator==(const UpsertGraphic&, const UpsertGraphic&) = default;
};
// The record includes its whole waypoint list, so even a change to one waypoint travels as a full
// replacement of the route.
struct UpsertRoute {
  OperationRoute route;
  std::optional<std::string> actorId;
  friend bool operator==(const UpsertRoute&, const UpsertRoute&) = default;
};
// The member assignment and the board carry no actor.
struct UpsertAssignment {
  // Not one of the entity upserts, so apply_history_step skips it: an assignment placed in an undo
  // step would not be restored.
  TacticalAssignment assignment;
  friend bool operator==(const UpsertAssignment&, const UpsertAssignment&) = default;
};
// rename_board emits this and records no undo step; apply_history_step would skip the change in
// any case.
struct UpsertBoard {
  TacticalBoard board;
  friend bool operator==(const UpsertBoard&, const UpsertBoard&) = default;
};

// Holds both ends of the move, so the transition can be read from this change alone. A
// default-built value says planning to planning, which is no move, so a builder has to set both
// phases.
struct SetPhase {
  MissionPhase fromPhase = MissionPhase::planning;
  MissionPhase toPhase = MissionPhase::planning;
  std::string actorId;
  friend bool operator==(const SetPhase&, const SetPhase&) = default;
};
// Carries only the transition, not the record. All four members are strings, so a positional
// initializer with two of them swapped still compiles; keep the declared order.
struct ObjectiveStatusChanged {
  std::string objectiveId;
  std::string fromStatus;
  std::string toStatus;
  std::string actorId;
  friend bool operator==(const ObjectiveStatusChanged&, const ObjectiveStatusChanged&) = default;
};
// Empty unit and wing ids mean "none".
struct ObjectiveAssignmentChanged {
  // Example: moving an objective from unit "unit-1" to wing "wing-2" gives fromUnitId "unit-1",
  // fromWingId "", toUnitId "" and toWingId "wing-2". assign_objective refuses a request naming
  // both a unit and a wing, so at most one of its two "to" ids is filled, and both are empty when
  // the assignment is cleared.
  std::string objectiveId;
  std::string fromUnitId;
  std::string fromWingId;
  std::string toUnitId;
  std::string toWingId;
  std::string actorId;
  friend bool operator==(const ObjectiveAssignmentChanged&, const ObjectiveAssignmentChanged&) = default;
};
// update_incident sends this after upsertIncident and before any incidentAssignmentChanged, and
// leaves it out when the status stayed the same.
struct IncidentStatusChanged {
  std::string incidentId;
  std::string fromStatus;
  std::string toStatus;
  std::string actorId;
  friend bool operator==(const IncidentStatusChanged&, const IncidentStatusChanged&) = default;
};
// Same layout as ObjectiveAssignmentChanged but a separate type, because the id goes out under
// another key and the change has its own tag.
struct IncidentAssignmentChanged {
  std::string incidentId;
  std::string fromUnitId;
  std::string fromWingId;
  std::string toUnitId;
  std::string toWingId;
  std::string actorId;
  friend bool operator==(const IncidentAssignmentChanged&, const IncidentAssignmentChanged&) = default;
};

// The five countdown changes share their fields but stay distinct changes.
// countdownId is the named countdown concerned, empty for the board's own.
enum class CountdownStep : std::uint8_t { started, paused, resumed, cancelled, completed };
// S appears in no member; it exists only to make five distinct types. With one shared struct the
// variant would hold the same type five times, std::get and std::holds_alternative by type would
// not compile, and the changes could not have Schema names of their own.
template <CountdownStep S>
struct CountdownChange {
  // The whole countdown state travels with each step, so a reader replaces what it holds rather
  // than working out a pause or resume from earlier events.
  CountdownState countdown;
  std::string actorId;
  std::string countdownId;
  friend bool operator==(const CountdownChange&, const CountdownChange&) = default;
};
using CountdownStarted = CountdownChange<CountdownStep::started>;
using CountdownPaused = CountdownChange<CountdownStep::paused>;
using CountdownResumed = CountdownChange<CountdownStep::resumed>;
using CountdownCancelled = CountdownChange<CountdownStep::cancelled>;
using CountdownCompleted = CountdownChange<CountdownStep::completed>;

enum class ReadyCheckStep : std::uint8_t { started, closed };
// The same device as CountdownChange: the parameter only separates the types. An answer to the
// check is not a third step here, since it carries a ReadyResponse instead of the check's state.
template <ReadyCheckStep S>
struct ReadyCheckChange {
  ReadyCheckState check;
  std::string actorId;
  friend bool operator==(const ReadyCheckChange&, const ReadyCheckChange&) = default;
};
using ReadyCheckStarted = ReadyCheckChange<ReadyCheckStep::started>;
using ReadyCheckClosed = ReadyCheckChange<ReadyCheckStep::closed>;

// Carries one member's answer, not the full check, and stands between started and closed in both
// the variant and the tag list.
struct ReadyCheckResponded {
  ReadyResponse response;
  std::string actorId;
  friend bool operator==(const ReadyCheckResponded&, const ReadyCheckResponded&) = default;
};
// lockedBy and lockedAt belong to the lock state, while actorId names who made this change; they
// are separate members even where the texts agree.
struct BriefingLockSet {
  bool locked = false;
  std::string lockedBy;
  std::string lockedAt;
  std::string actorId;
  friend bool operator==(const BriefingLockSet&, const BriefingLockSet&) = default;
};
// There is no flag for "archived", unlike BriefingLockSet. set_annotation_archive uses this same
// change to set and to clear, so the texts alone have to tell the two apart.
struct AnnotationArchiveSet {
  std::string archivedThrough;
  std::string archivedBy;
  std::string archivedAt;
  std::string actorId;
  friend bool operator==(const AnnotationArchiveSet&, const AnnotationArchiveSet&) = default;
};
// Moves a node without resending its record. apply_history_step replays it, but skips it when the
// record is gone.
struct MoveNode {
  std::string id;
  // The defaulted comparison uses double equality, so a move holding a NaN coordinate is not even
  // equal to itself. The store refuses such values before anything is written.
  double x = 0.0;
  double y = 0.0;
  std::uint64_t revision = 0;
  std::optional<std::string> actorId;
  friend bool operator==(const MoveNode&, const MoveNode&) = default;
};
// Gives only an id and no record kind, so whoever applies it must find the record by id alone;
// this works only while ids do not repeat across kinds on a board.
struct RemoveEntity {
  std::string id;
  std::optional<std::string> actorId;
  friend bool operator==(const RemoveEntity&, const RemoveEntity&) = default;
};

}  // namespace tactical::op

namespace tactical {

using TacticalOp =
    std::variant<op::UpsertUnit, op::UpsertObjective, op::UpsertIncident, op::UpsertConnection, op::UpsertWing,
                 op::UpsertZone, op::UpsertOrder, op::UpsertAlert, op::UpsertStroke, op::UpsertGraphic, op::UpsertRoute,
                 op::UpsertAssignment, op::UpsertBoard, op::SetPhase, op::ObjectiveStatusChanged,
                 op::ObjectiveAssignmentChanged, op::IncidentStatusChanged, op::IncidentAssignmentChanged,
                 op::CountdownStarted, op::CountdownPaused, op::CountdownResumed, op::CountdownCancelled,
                 op::CountdownCompleted, op::ReadyCheckStarted, op::ReadyCheckResponded, op::ReadyCheckClosed,
                 op::BriefingLockSet, op::AnnotationArchiveSet, op::MoveNode, op::RemoveEntity>;

// The tag of a change ("upsertUnit", "setPhase", ...).
std::string_view op_tag(const TacticalOp& op);

}  // namespace tactical

// --- wire tables -------------------------------------------------------------------

namespace tactical::op::detail {

// An entity upsert: the record under its key, then the optional actor.
template <class R, class Rec>
constexpr auto upsert_fields(std::string_view key, Rec R::*record) {
  // R is deduced from the member pointer, so one call names both the struct and its record. The
  // struct must have an optional actorId, which is why UpsertAssignment and UpsertBoard build
  // their tables by hand. Tuple order matters: the writers keep the declared order, so the record
  // comes before the actor.
  return std::tuple{wire::field(key, record), wire::field("actorId", &R::actorId, wire::optional, wire::omit_absent)};
}

}  // namespace tactical::op::detail

// The key given to upsert_fields ("unit" here) is the JSON name and is independent of the C++
// member name. Events are stored as text, so changing a key would stop stored rows from matching
// the table.
template <>
struct wire::Schema<tactical::op::UpsertUnit> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertUnit";
  static constexpr auto fields = tactical::op::detail::upsert_fields("unit", &tactical::op::UpsertUnit::unit);
};
template <>
struct wire::Schema<tactical::op::UpsertObjective> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertObjective";
  static constexpr auto fields =
      tactical::op::detail::upsert_fields("objective", &tactical::op::UpsertObjective::objective);
};
template <>
struct wire::Schema<tactical::op::UpsertIncident> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertIncident";
  static constexpr auto fields =
      tactical::op::detail::upsert_fields("incident", &tactical::op::UpsertIncident::incident);
};
template <>
struct wire::Schema<tactical::op::UpsertConnection> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertConnection";
  static constexpr auto fields =
      tactical::op::detail::upsert_fields("connection", &tactical::op::UpsertConnection::connection);
};
template <>
struct wire::Schema<tactical::op::UpsertWing> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertWing";
  static constexpr auto fields = tactical::op::detail::upsert_fields("wing", &tactical::op::UpsertWing::wing);
};
template <>
struct wire::Schema<tactical::op::UpsertZone> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertZone";
  static constexpr auto fields = tactical::op::detail::upsert_fields("zone", &tactical::op::UpsertZone::zone);
};
template <>
struct wire::Schema<tactical::op::UpsertOrder> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertOrder";
  static constexpr auto fields = tactical::op::detail::upsert_fields("order", &tactical::op::UpsertOrder::order);
};
template <>
struct wire::Schema<tactical::op::UpsertAlert> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertAlert";
  static constexpr auto fields = tactical::op::detail::upsert_fields("alert", &tactical::op::UpsertAlert::alert);
};
template <>
struct wire::Schema<tactical::op::UpsertStroke> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertStroke";
  static constexpr auto fields = tactical::op::detail::upsert_fields("stroke", &tactical::op::UpsertStroke::stroke);
};
template <>
struct wire::Schema<tactical::op::UpsertGraphic> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertGraphic";
  static constexpr auto fields = tactical::op::detail::upsert_fields("graphic", &tactical::op::UpsertGraphic::graphic);
};
template <>
struct wire::Schema<tactical::op::UpsertRoute> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertRoute";
  static constexpr auto fields = tactical::op::detail::upsert_fields("route", &tactical::op::UpsertRoute::route);
};
template <>
struct wire::Schema<tactical::op::UpsertAssignment> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertAssignment";
  // No actorId entry, as the struct has none; the table has a single field.
  static constexpr auto fields = std::tuple{wire::field("assignment", &tactical::op::UpsertAssignment::assignment)};
};
template <>
struct wire::Schema<tactical::op::UpsertBoard> {
  static constexpr std::string_view name = "variant TacticalOp::UpsertBoard";
  static constexpr auto fields = std::tuple{wire::field("board", &tactical::op::UpsertBoard::board)};
};

template <>
struct wire::Schema<tactical::op::SetPhase> {
  using R = tactical::op::SetPhase;
  static constexpr std::string_view name = "variant TacticalOp::SetPhase";
  // actorId has no optional or omit_absent marker here, so an empty actor is still written as "".
  static constexpr auto fields = std::tuple{wire::field("fromPhase", &R::fromPhase),
                                            wire::field("toPhase", &R::toPhase), wire::field("actorId", &R::actorId)};
};
template <>
struct wire::Schema<tactical::op::ObjectiveStatusChanged> {
  using R = tactical::op::ObjectiveStatusChanged;
  static constexpr std::string_view name = "variant TacticalOp::ObjectiveStatusChanged";
  // The table repeats the member order of the struct by hand. A member added to the struct but not
  // listed here would compile and take part in comparison, yet never reach the JSON.
  static constexpr auto fields =
      std::tuple{wire::field("objectiveId", &R::objectiveId), wire::field("fromStatus", &R::fromStatus),
                 wire::field("toStatus", &R::toStatus), wire::field("actorId", &R::actorId)};
};
template <>
struct wire::Schema<tactical::op::ObjectiveAssignmentChanged> {
  using R = tactical::op::ObjectiveAssignmentChanged;
  static constexpr std::string_view name = "variant TacticalOp::ObjectiveAssignmentChanged";
  static constexpr auto fields =
      std::tuple{wire::field("objectiveId", &R::objectiveId), wire::field("fromUnitId", &R::fromUnitId),
                 wire::field("fromWingId", &R::fromWingId),   wire::field("toUnitId", &R::toUnitId),
                 wire::field("toWingId", &R::toWingId),       wire::field("actorId", &R::actorId)};
};
template <>
struct wire::Schema<tactical::op::IncidentStatusChanged> {
  using R = tactical::op::IncidentStatusChanged;
  static constexpr std::string_view name = "variant TacticalOp::IncidentStatusChanged";
  static constexpr auto fields =
      std::tuple{wire::field("incidentId", &R::incidentId), wire::field("fromStatus", &R::fromStatus),
                 wire::field("toStatus", &R::toStatus), wire::field("actorId", &R::actorId)};
};
template <>
struct wire::Schema<tactical::op::IncidentAssignmentChanged> {
  using R = tactical::op::IncidentAssignmentChanged;
  static constexpr std::string_view name = "variant TacticalOp::IncidentAssignmentChanged";
  static constexpr auto fields =
      std::tuple{wire::field("incidentId", &R::incidentId), wire::field("fromUnitId", &R::fromUnitId),
                 wire::field("fromWingId", &R::fromWingId), wire::field("toUnitId", &R::toUnitId),
                 wire::field("toWingId", &R::toWingId),     wire::field("actorId", &R::actorId)};
};

// One partial specialization serves all five countdown changes; only the name depends on S.
template <tactical::op::CountdownStep S>
struct wire::Schema<tactical::op::CountdownChange<S>> {
  using R = tactical::op::CountdownChange<S>;
  // The entries must follow the order of the CountdownStep enumerators, because the enumerator's
  // value is used as the index.
  static constexpr std::array<std::string_view, 5> names{
      "variant TacticalOp::CountdownStarted", "variant TacticalOp::CountdownPaused",
      "variant TacticalOp::CountdownResumed", "variant TacticalOp::CountdownCancelled",
      "variant TacticalOp::CountdownCompleted"};
  // Example: cancelled has the value 3, so names[3] gives "variant
  // TacticalOp::CountdownCancelled". A sixth enumerator without a sixth name would index past the
  // array in a constant expression, which the compiler rejects.
  static constexpr std::string_view name = names[static_cast<std::size_t>(S)];
  // countdownId alone is marked wire::defaulted. The default of a std::string is the empty text,
  // which here means the board's own countdown.
  static constexpr auto fields =
      std::tuple{wire::field("countdown", &R::countdown), wire::field("actorId", &R::actorId),
                 wire::field("countdownId", &R::countdownId, wire::defaulted)};
};

template <tactical::op::ReadyCheckStep S>
struct wire::Schema<tactical::op::ReadyCheckChange<S>> {
  using R = tactical::op::ReadyCheckChange<S>;
  // Every step other than started takes the closed name, so a third ReadyCheckStep would be
  // reported as ReadyCheckClosed without any compile error; extend this choice along with the
  // enum.
  static constexpr std::string_view name = S == tactical::op::ReadyCheckStep::started
                                               ? "variant TacticalOp::ReadyCheckStarted"
                                               : "variant TacticalOp::ReadyCheckClosed";
  static constexpr auto fields = std::tuple{wire::field("check", &R::check), wire::field("actorId", &R::actorId)};
};

template <>
struct wire::Schema<tactical::op::ReadyCheckResponded> {
  using R = tactical::op::ReadyCheckResponded;
  static constexpr std::string_view name = "variant TacticalOp::ReadyCheckResponded";
  static constexpr auto fields = std::tuple{wire::field("response", &R::response), wire::field("actorId", &R::actorId)};
};
template <>
struct wire::Schema<tactical::op::BriefingLockSet> {
  using R = tactical::op::BriefingLockSet;
  static constexpr std::string_view name = "variant TacticalOp::BriefingLockSet";
  static constexpr auto fields = std::tuple{wire::field("locked", &R::locked), wire::field("lockedBy", &R::lockedBy),
                                            wire::field("lockedAt", &R::lockedAt), wire::field("actorId", &R::actorId)};
};
template <>
struct wire::Schema<tactical::op::AnnotationArchiveSet> {
  using R = tactical::op::AnnotationArchiveSet;
  static constexpr std::string_view name = "variant TacticalOp::AnnotationArchiveSet";
  static constexpr auto fields =
      std::tuple{wire::field("archivedThrough", &R::archivedThrough), wire::field("archivedBy", &R::archivedBy),
                 wire::field("archivedAt", &R::archivedAt), wire::field("actorId", &R::actorId)};
};
template <>
struct wire::Schema<tactical::op::MoveNode> {
  using R = tactical::op::MoveNode;
  static constexpr std::string_view name = "variant TacticalOp::MoveNode";
  // x, y and revision are plain required entries; only the actor may be missing, as in the entity
  // upserts.
  static constexpr auto fields = std::tuple{wire::field("id", &R::id), wire::field("x", &R::x), wire::field("y", &R::y),
                                            wire::field("revision", &R::revision),
                                            wire::field("actorId", &R::actorId, wire::optional, wire::omit_absent)};
};
template <>
struct wire::Schema<tactical::op::RemoveEntity> {
  using R = tactical::op::RemoveEntity;
  static constexpr std::string_view name = "variant TacticalOp::RemoveEntity";
  static constexpr auto fields =
      std::tuple{wire::field("id", &R::id), wire::field("actorId", &R::actorId, wire::optional, wire::omit_absent)};
};

// The Schema of the variant as a whole: it has tags instead of a field table, since the fields
// come from the Schema of the chosen alternative.
template <>
struct wire::Schema<tactical::TacticalOp> {
  static constexpr std::string_view name = "TacticalOp";
  // Tag i belongs to alternative i of TacticalOp: index 0 is UpsertUnit with "upsertUnit", index
  // 13 is SetPhase with "setPhase", index 29 is RemoveEntity. Swapping two entries would compile
  // and label changes wrongly. A 31st entry fails to compile until the size is raised, but one too
  // few leaves an empty tag at the end without an error. The tags are also part of stored events,
  // so renaming one cuts off the rows that already use it.
  static constexpr std::array<std::string_view, 30> tags{"upsertUnit",
                                                         "upsertObjective",
                                                         "upsertIncident",
                                                         "upsertConnection",
                                                         "upsertWing",
                                                         "upsertZone",
                                                         "upsertOrder",
                                                         "upsertAlert",
                                                         "upsertStroke",
                                                         "upsertGraphic",
                                                         "upsertRoute",
                                                         "upsertAssignment",
                                                         "upsertBoard",
                                                         "setPhase",
                                                         "objectiveStatusChanged",
                                                         "objectiveAssignmentChanged",
                                                         "incidentStatusChanged",
                                                         "incidentAssignmentChanged",
                                                         "countdownStarted",
                                                         "countdownPaused",
                                                         "countdownResumed",
                                                         "countdownCancelled",
                                                         "countdownCompleted",
                                                         "readyCheckStarted",
                                                         "readyCheckResponded",
                                                         "readyCheckClosed",
                                                         "briefingLockSet",
                                                         "annotationArchiveSet",
                                                         "moveNode",
                                                         "removeEntity"};
};
