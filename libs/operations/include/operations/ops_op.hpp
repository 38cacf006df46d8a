/*
 * Carries each committed change as one typed value that can be stored, sent and applied to a copy
 * of the state. A write yields OpsOp values, and OpsEvent adds the sequence number, time and actor
 * to one of them. OpsSnapshot holds the state as lists, and its own seq relates it to that stream.
 * Readers pick the alternative with std::visit, so structs of identical shape stay distinct by
 * type. A new kind of record needs its structs, its place in the variant and, if clients hold it,
 * a snapshot list.
 */
#pragma once
// The operations change record and what carries it: OpsOp is one committed
// change (a whole record upserted, the identity of a removed one, or an
// appended log entry), tagged by "type"; OpsEvent is one journal row of it;
// OpsSnapshot the whole operations state; OpsEventPage and MissionPage the
// pages of the history and mission reads.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "operations/logistics_records.hpp"
#include "operations/records.hpp"

namespace operations {

// The variants of OpsOp, one struct each, in their fixed order.
namespace ops_op {

// Holds the full record, not a difference, so applying it twice leaves the same state as applying
// it once.
struct UpsertOperation {
  Operation operation;
  friend bool operator==(const UpsertOperation&, const UpsertOperation&) = default;
};
// The id alone does not say what is removed; the alternative's type does. RemoveOperation and
// RemoveUnit have the same shape but are different changes.
struct RemoveOperation {
  std::string id;
  friend bool operator==(const RemoveOperation&, const RemoveOperation&) = default;
};
struct UpsertUnit {
  Unit unit;
  friend bool operator==(const UpsertUnit&, const UpsertUnit&) = default;
};
struct RemoveUnit {
  std::string id;
  friend bool operator==(const RemoveUnit&, const RemoveUnit&) = default;
};
struct UpsertParticipation {
  Participation participation;
  friend bool operator==(const UpsertParticipation&, const UpsertParticipation&) = default;
};
// A participation has no single id in this change: operation and account together name it.
// Matching on one of them would hit other accounts in the operation, or the account's other
// operations.
struct RemoveParticipation {
  std::string operation_id;
  std::string account_id;
  friend bool operator==(const RemoveParticipation&, const RemoveParticipation&) = default;
};
struct UpsertMission {
  Mission mission;
  friend bool operator==(const UpsertMission&, const UpsertMission&) = default;
};
struct RemoveMission {
  std::string id;
  friend bool operator==(const RemoveMission&, const RemoveMission&) = default;
};
// The member is called definition, not asset_definition, which matters to code that names the
// field.
struct UpsertAssetDefinition {
  AssetDefinition definition;
  friend bool operator==(const UpsertAssetDefinition&, const UpsertAssetDefinition&) = default;
};
struct RemoveAssetDefinition {
  std::string id;
  friend bool operator==(const RemoveAssetDefinition&, const RemoveAssetDefinition&) = default;
};
struct UpsertOrder {
  Order order;
  friend bool operator==(const UpsertOrder&, const UpsertOrder&) = default;
};
struct RemoveOrder {
  std::string id;
  friend bool operator==(const RemoveOrder&, const RemoveOrder&) = default;
};
// Carries a TacticalRequest. Supply requests travel as UpsertLogRequest, whose member is also
// called request but has another type.
struct UpsertRequest {
  TacticalRequest request;
  friend bool operator==(const UpsertRequest&, const UpsertRequest&) = default;
};
struct RemoveRequest {
  std::string id;
  friend bool operator==(const RemoveRequest&, const RemoveRequest&) = default;
};
struct UpsertCommsGroup {
  CommsGroup group;
  friend bool operator==(const UpsertCommsGroup&, const UpsertCommsGroup&) = default;
};
struct RemoveCommsGroup {
  std::string id;
  friend bool operator==(const RemoveCommsGroup&, const RemoveCommsGroup&) = default;
};
struct UpsertQualification {
  Qualification qualification;
  friend bool operator==(const UpsertQualification&, const UpsertQualification&) = default;
};
struct RemoveQualification {
  std::string id;
  friend bool operator==(const RemoveQualification&, const RemoveQualification&) = default;
};
struct UpsertMemberQualification {
  MemberQualification member_qualification;
  friend bool operator==(const UpsertMemberQualification&, const UpsertMemberQualification&) = default;
};
// Identified by the pair, like a participation: one account can hold several qualifications, and
// one qualification can belong to several accounts.
struct RemoveMemberQualification {
  std::string account_id;
  std::string qualification_id;
  friend bool operator==(const RemoveMemberQualification&, const RemoveMemberQualification&) = default;
};
// An asset in an event, distinct from the AssetDefinition carried by UpsertAssetDefinition.
struct UpsertEventAsset {
  EventAsset asset;
  friend bool operator==(const UpsertEventAsset&, const UpsertEventAsset&) = default;
};
struct RemoveEventAsset {
  std::string id;
  friend bool operator==(const RemoveEventAsset&, const RemoveEventAsset&) = default;
};
struct UpsertLocation {
  LogisticsLocation location;
  friend bool operator==(const UpsertLocation&, const UpsertLocation&) = default;
};
struct RemoveLocation {
  std::string id;
  friend bool operator==(const RemoveLocation&, const RemoveLocation&) = default;
};
struct UpsertItem {
  LogisticsItem item;
  friend bool operator==(const UpsertItem&, const UpsertItem&) = default;
};
struct RemoveItem {
  std::string id;
  friend bool operator==(const RemoveItem&, const RemoveItem&) = default;
};
// Has the position's amounts after a change; the before and after figures travel separately in a
// Ledger change.
struct UpsertPosition {
  InventoryPosition position;
  friend bool operator==(const UpsertPosition&, const UpsertPosition&) = default;
};
struct RemovePosition {
  std::string id;
  friend bool operator==(const RemovePosition&, const RemovePosition&) = default;
};
// A new status is sent as the whole request, so the receiver replaces its copy instead of patching
// one field.
struct UpsertLogRequest {
  LogisticsRequest request;
  friend bool operator==(const UpsertLogRequest&, const UpsertLogRequest&) = default;
};
struct RemoveLogRequest {
  std::string id;
  friend bool operator==(const RemoveLogRequest&, const RemoveLogRequest&) = default;
};
// Moving from reserved to picked_up, for instance, is an upsert with the new status, not a
// removal.
struct UpsertReservation {
  Reservation reservation;
  friend bool operator==(const UpsertReservation&, const UpsertReservation&) = default;
};
struct RemoveReservation {
  std::string id;
  friend bool operator==(const RemoveReservation&, const RemoveReservation&) = default;
};
// Includes the transfer's lines; there is no separate change for a single line.
struct UpsertTransfer {
  Transfer transfer;
  friend bool operator==(const UpsertTransfer&, const UpsertTransfer&) = default;
};
struct RemoveTransfer {
  std::string id;
  friend bool operator==(const RemoveTransfer&, const RemoveTransfer&) = default;
};
struct UpsertRequirement {
  LogisticsRequirement requirement;
  friend bool operator==(const UpsertRequirement&, const UpsertRequirement&) = default;
};
struct RemoveRequirement {
  std::string id;
  friend bool operator==(const RemoveRequirement&, const RemoveRequirement&) = default;
};
// An appended entry with no matching removal. Unlike an upsert, adding it twice would give two
// entries, so a receiver that may see a change again has to compare sequence numbers.
struct Ledger {
  LedgerEntry entry;
  friend bool operator==(const Ledger&, const Ledger&) = default;
};
struct UpsertRoomTemplate {
  // The word template is reserved in C++, so the member needs the longer name.
  RoomTemplate room_template;
  friend bool operator==(const UpsertRoomTemplate&, const UpsertRoomTemplate&) = default;
};
struct RemoveRoomTemplate {
  std::string id;
  friend bool operator==(const RemoveRoomTemplate&, const RemoveRoomTemplate&) = default;
};
// Appended like a ledger entry and likewise without a removal, but OpsSnapshot does have a list
// for these.
struct Lifecycle {
  LifecycleEntry entry;
  friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
};

}  // namespace ops_op

using OpsOp = std::variant<
    ops_op::UpsertOperation,
    ops_op::RemoveOperation,
    ops_op::UpsertUnit,
    ops_op::RemoveUnit,
    ops_op::UpsertParticipation,
    ops_op::RemoveParticipation,
    ops_op::UpsertMission,
    ops_op::RemoveMission,
    ops_op::UpsertAssetDefinition,
    ops_op::RemoveAssetDefinition,
    ops_op::UpsertOrder,
    ops_op::RemoveOrder,
    ops_op::UpsertRequest,
    ops_op::RemoveRequest,
    ops_op::UpsertCommsGroup,
    ops_op::RemoveCommsGroup,
    ops_op::UpsertQualification,
    ops_op::RemoveQualification,
    ops_op::UpsertMemberQualification,
    ops_op::RemoveMemberQualification,
    ops_op::UpsertEventAsset,
    ops_op::RemoveEventAsset,
    ops_op::UpsertLocation,
    ops_op::RemoveLocation,
    ops_op::UpsertItem,
    ops_op::RemoveItem,
    ops_op::UpsertPosition,
    ops_op::RemovePosition,
    ops_op::UpsertLogRequest,
    ops_op::RemoveLogRequest,
    ops_op::UpsertReservation,
    ops_op::RemoveReservation,
    ops_op::UpsertTransfer,
    ops_op::RemoveTransfer,
    ops_op::UpsertRequirement,
    ops_op::RemoveRequirement,
    ops_op::Ledger,
    ops_op::UpsertRoomTemplate,
    ops_op::RemoveRoomTemplate,
    ops_op::Lifecycle>;

// One committed change as clients see it.
struct OpsEvent {
  // Has a default but is still a normal member: it takes part in equality and can be overwritten.
  std::string stream = "ops";
  std::uint64_t seq = 0;
  std::string at;
  std::string actor_id;
  // A variant starts out as its first alternative, so a default-built event already holds an
  // UpsertOperation with a default operation. Set this before using the event; there is no empty
  // state to test for.
  OpsOp op;
  friend bool operator==(const OpsEvent&, const OpsEvent&) = default;
};

// Has a list for each upsert alternative of OpsOp, plus the lifecycle entries. Ledger entries are
// absent, so earlier ones have to be read as LedgerPage values.
struct OpsSnapshot {
  // Ties the lists to a point in the change sequence, so they can be lined up with the seq of
  // events.
  std::uint64_t seq = 0;
  std::vector<Operation> operations;
  std::vector<Unit> units;
  std::vector<Participation> participations;
  std::vector<Mission> missions;
  std::vector<AssetDefinition> asset_definitions;
  std::vector<Order> orders;
  std::vector<TacticalRequest> requests;
  std::vector<CommsGroup> comms_groups;
  std::vector<Qualification> qualifications;
  std::vector<MemberQualification> member_qualifications;
  std::vector<EventAsset> event_assets;
  std::vector<LogisticsLocation> locations;
  std::vector<LogisticsItem> items;
  std::vector<InventoryPosition> positions;
  std::vector<LogisticsRequest> log_requests;
  std::vector<Reservation> reservations;
  std::vector<Transfer> transfers;
  std::vector<LogisticsRequirement> requirements;
  std::vector<RoomTemplate> room_templates;
  std::vector<LifecycleEntry> lifecycle;
  friend bool operator==(const OpsSnapshot&, const OpsSnapshot&) = default;
};

// A page of the change journal. next_after is the last row read, unreadable
// ones included (the given bound when none was read).
struct OpsEventPage {
  std::vector<OpsEvent> events;
  // Counts rows that were read but could not be turned into events. Five rows with one unreadable
  // give four events and a count of 1.
  std::uint64_t skipped_corrupt = 0;
  // Moves past unreadable rows too. If rows 41 to 45 are read and 45 is unreadable, this is 45,
  // not 44; otherwise the next read would meet the same row again.
  std::uint64_t next_after = 0;
  // Test this for the end of the journal, not an empty events list: a page whose rows were all
  // unreadable has no events either.
  bool exhausted = false;
  friend bool operator==(const OpsEventPage&, const OpsEventPage&) = default;
};

// A page of missions, newest first; next_before is "" once exhausted.
struct MissionPage {
  std::vector<Mission> missions;
  // A text cursor towards older missions, where the journal's cursor is a number that runs towards
  // newer rows.
  std::string next_before;
  bool exhausted = false;
  friend bool operator==(const MissionPage&, const MissionPage&) = default;
};

}  // namespace operations
