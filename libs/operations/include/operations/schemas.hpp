/*
 * Binds operations records to their JSON shapes at compile time by specializing wire::Schema, so
 * the wire drivers can read and write them from tables instead of code written per type. A plain
 * record supplies a name and a tuple that pairs JSON keys with pointers to members, some with a
 * default; OpsOp supplies a list of tags instead. The tables nest: a page or snapshot leads to the
 * records it holds, and an event leads through its op to a variant, whose field leads to a whole
 * record. Everything here is constant data with no state and no order of calls, so what must be
 * kept is the spelling and order of the entries, and that a specialization is visible before its
 * first use.
 */
#pragma once
// The JSON forms of the operations records: one field table per record, in
// declared order, and the tag table of OpsOp. Include this only where a
// record is written or read through the wire drivers directly (a reply that
// embeds a record, say); operations/json.hpp serves the usual calls without
// pulling the tables in.
//
// Every key is required when read, except: an operation's "autoStart" ("")
// and "autoJoin" ("prompt"), which only the object form may leave out; a
// comms group's "channelKind" ("voice"), "source" ("derived"), "templateId"
// and "autoJoin" (""); an item's and an asset definition's "catalogEntityId"
// (""). A variant record of OpsOp is named "variant OpsOp::<Variant>" so its
// array-form messages read "struct variant OpsOp::<Variant> with N elements".

#include <array>
#include <string_view>
#include <tuple>

#include <wire/schema.hpp>

#include "operations/logistics_records.hpp"
#include "operations/ops_op.hpp"
#include "operations/records.hpp"

// The pattern here is the one the other plain records follow. A specialization must be declared
// before anything would instantiate wire::Schema for the same type, so code that reads or writes
// this record through the drivers has to see this header first. The static constexpr members are
// implicitly inline, which lets many source files include the header without duplicate
// definitions.
template <>
struct wire::Schema<operations::Operation> {
  using R = operations::Operation;
  // The name is text for messages and has no link to the C++ type, so renaming the struct leaves
  // it unchanged and compiles without complaint.
  static constexpr std::string_view name = "Operation";
  // Two things can go wrong without a compile error. Changing a key string changes the JSON, while
  // renaming a member breaks the build because its pointer is checked. Moving an entry changes the
  // array form, where a value is known only by its place. A new entry without a default makes JSON
  // written before it unreadable, since its key is required. The two defaulted entries are 12th
  // and 13th of 17, so an array that dropped them would shift createdBy into the place of
  // autoStart, whereas an object can lack them without confusion.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("kind", &R::kind),
      wire::field("description", &R::description),
      wire::field("status", &R::status),
      wire::field("scheduledAt", &R::scheduled_at),
      wire::field("startedAt", &R::started_at),
      wire::field("completedAt", &R::completed_at),
      wire::field("tacticalBoardId", &R::tactical_board_id),
      wire::field("commanderId", &R::commander_id),
      wire::field("commsCategoryId", &R::comms_category_id),
      wire::field("autoStart", &R::auto_start, wire::object_defaulted_to(std::string_view{})),
      wire::field("autoJoin", &R::auto_join, wire::object_defaulted_to(operations::kDefaultAutoJoin)),
      wire::field("createdBy", &R::created_by),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// A unit refers to its operation, parent and leader by id alone, so reading one does not bring in
// the others or check that they exist. The parentId and leaderId keys have no default and must be
// present even when there is nothing to point at.
template <>
struct wire::Schema<operations::Unit> {
  using R = operations::Unit;
  static constexpr std::string_view name = "Unit";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("operationId", &R::operation_id),
      wire::field("name", &R::name),
      wire::field("kind", &R::kind),
      wire::field("parentId", &R::parent_id),
      wire::field("leaderId", &R::leader_id),
      wire::field("supportRadius", &R::support_radius),
      wire::field("notes", &R::notes),
      wire::field("position", &R::position),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// There is no "id" key: operationId and accountId together identify the record, and
// RemoveParticipation uses the same pair. It is still revisioned like the records that have an id.
template <>
struct wire::Schema<operations::Participation> {
  using R = operations::Participation;
  static constexpr std::string_view name = "Participation";
  // Groups of values carry their own times: stateChangedAt goes with the operational state,
  // resourcesUpdatedAt with the fuel, ammo and hull figures, and locationUpdatedAt with the
  // location, all beside the general updatedAt. This table only transports them, so code that
  // changes one group has to set its time itself. There is no createdAt; joinedAt is the nearest
  // key.
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id),
      wire::field("accountId", &R::account_id),
      wire::field("unitId", &R::unit_id),
      wire::field("role", &R::role),
      wire::field("callsign", &R::callsign),
      wire::field("rsvp", &R::rsvp),
      wire::field("checkedInAt", &R::checked_in_at),
      wire::field("operationalState", &R::operational_state),
      wire::field("stateChangedAt", &R::state_changed_at),
      wire::field("stateSource", &R::state_source),
      wire::field("stateNote", &R::state_note),
      wire::field("currentAssetId", &R::current_asset_id),
      wire::field("currentAssetLabel", &R::current_asset_label),
      wire::field("crewStation", &R::crew_station),
      wire::field("fuelPct", &R::fuel_pct),
      wire::field("ammoPct", &R::ammo_pct),
      wire::field("hullPct", &R::hull_pct),
      wire::field("resourcesUpdatedAt", &R::resources_updated_at),
      wire::field("location", &R::location),
      wire::field("locationUpdatedAt", &R::location_updated_at),
      wire::field("joinedAt", &R::joined_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// The record holds no mission id, so on its own it does not tell which mission it belongs to; that
// comes from the mission around it. OpsOp has no tag for a single member, so within that stream a
// change to one travels as an upsert of the mission.
template <>
struct wire::Schema<operations::MissionMember> {
  using R = operations::MissionMember;
  static constexpr std::string_view name = "MissionMember";
  static constexpr auto fields = std::tuple{
      wire::field("accountId", &R::account_id),
      wire::field("role", &R::role),
      wire::field("joinedAt", &R::joined_at)};
};

// Two keys break the habits of the neighbouring records: the heading is "title" rather than
// "name", and the members are embedded in full rather than listed as ids. Writing a mission
// therefore writes its whole member list, and a reader gets the list as one value with the rest.
template <>
struct wire::Schema<operations::Mission> {
  using R = operations::Mission;
  static constexpr std::string_view name = "Mission";
  // The four times startsAt, expiresAt, activatedAt and completedAt are separate required keys,
  // and no rule about their order is applied here. The members sit 14th of 24, so in the array
  // form a nested list stands in the middle of the row.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("operationId", &R::operation_id),
      wire::field("title", &R::title),
      wire::field("kind", &R::kind),
      wire::field("description", &R::description),
      wire::field("system", &R::system),
      wire::field("location", &R::location),
      wire::field("risk", &R::risk),
      wire::field("reward", &R::reward),
      wire::field("status", &R::status),
      wire::field("progress", &R::progress),
      wire::field("leaderId", &R::leader_id),
      wire::field("teamSlots", &R::team_slots),
      wire::field("members", &R::members),
      wire::field("startsAt", &R::starts_at),
      wire::field("expiresAt", &R::expires_at),
      wire::field("activatedAt", &R::activated_at),
      wire::field("completedAt", &R::completed_at),
      wire::field("image", &R::image),
      wire::field("commsChannelId", &R::comms_channel_id),
      wire::field("createdBy", &R::created_by),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// This describes a kind of asset. EventAsset and OwnedAsset point to it through their
// "definitionId" key instead of repeating its crew and cargo figures.
template <>
struct wire::Schema<operations::AssetDefinition> {
  using R = operations::AssetDefinition;
  static constexpr std::string_view name = "AssetDefinition";
  // The key "class" maps to asset_class because class is a reserved word in C++ and cannot name a
  // member; the JSON spelling has to stay as it is. The crewMin and crewMax values are read
  // independently, so a minimum above the maximum is not refused by this table. Only
  // catalogEntityId carries a default, and it is the 11th of 15 entries, not the last.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("manufacturer", &R::manufacturer),
      wire::field("kind", &R::kind),
      wire::field("class", &R::asset_class),
      wire::field("game", &R::game),
      wire::field("crewMin", &R::crew_min),
      wire::field("crewMax", &R::crew_max),
      wire::field("cargoCapacity", &R::cargo_capacity),
      wire::field("fungible", &R::fungible),
      wire::field("catalogEntityId", &R::catalog_entity_id, wire::defaulted),
      wire::field("createdBy", &R::created_by),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// A pair of station and account with no asset id, so it has meaning only inside the asset that
// lists it. Like a mission member, it has no tag of its own in OpsOp.
template <>
struct wire::Schema<operations::CrewStation> {
  using R = operations::CrewStation;
  static constexpr std::string_view name = "CrewStation";
  static constexpr auto fields = std::tuple{
      wire::field("station", &R::station),
      wire::field("accountId", &R::account_id)};
};

// This is an asset as used in one operation, distinct from OwnedAsset. It keeps ownedAssetId and
// definitionId as separate keys, and both must be present when read. The person is recorded under
// "committedBy", where other records use "createdBy".
template <>
struct wire::Schema<operations::EventAsset> {
  using R = operations::EventAsset;
  static constexpr std::string_view name = "EventAsset";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("operationId", &R::operation_id),
      wire::field("ownedAssetId", &R::owned_asset_id),
      wire::field("definitionId", &R::definition_id),
      wire::field("label", &R::label),
      wire::field("unitId", &R::unit_id),
      wire::field("status", &R::status),
      wire::field("loadout", &R::loadout),
      wire::field("crew", &R::crew),
      wire::field("committedBy", &R::committed_by),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// No OpsOp tag and no OpsSnapshot key is named for owned assets, so a reader of the event stream
// should not expect to find this record there; an EventAsset only names it by id.
template <>
struct wire::Schema<operations::OwnedAsset> {
  using R = operations::OwnedAsset;
  static constexpr std::string_view name = "OwnedAsset";
  // definitionName travels beside definitionId, so a reader can show the name without looking up
  // the definition. The two are independent values here: nothing in the table brings the name into
  // line when the definition is renamed.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("ownerId", &R::owner_id),
      wire::field("definitionId", &R::definition_id),
      wire::field("definitionName", &R::definition_name),
      wire::field("nickname", &R::nickname),
      wire::field("serial", &R::serial),
      wire::field("visibility", &R::visibility),
      wire::field("availability", &R::availability),
      wire::field("status", &R::status),
      wire::field("loadout", &R::loadout),
      wire::field("notes", &R::notes),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// One account's answer to an order. It holds no order id, so the link exists only through the
// order's "receipts" list. The text key is "note" in the singular, whereas units, transfers and
// most logistics records use "notes".
template <>
struct wire::Schema<operations::OrderReceipt> {
  using R = operations::OrderReceipt;
  static constexpr std::string_view name = "OrderReceipt";
  static constexpr auto fields = std::tuple{
      wire::field("accountId", &R::account_id),
      wire::field("state", &R::state),
      wire::field("note", &R::note),
      wire::field("updatedAt", &R::updated_at)};
};

// An order is dated by issuedBy and issuedAt, and has no createdBy or createdAt key. Code that
// treats records alike and looks for a creation time has to allow for that.
template <>
struct wire::Schema<operations::Order> {
  using R = operations::Order;
  static constexpr std::string_view name = "Order";
  // The receipts are embedded whole, so an upsert of the order carries all the answers given so
  // far along with the text. They come after updatedAt, which puts updatedAt 11th and revision
  // 13th, not side by side as in most revisioned records here.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("operationId", &R::operation_id),
      wire::field("text", &R::text),
      wire::field("kind", &R::kind),
      wire::field("unitId", &R::unit_id),
      wire::field("priority", &R::priority),
      wire::field("targetRef", &R::target_ref),
      wire::field("status", &R::status),
      wire::field("issuedBy", &R::issued_by),
      wire::field("issuedAt", &R::issued_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("receipts", &R::receipts),
      wire::field("revision", &R::revision)};
};

// Easily confused with LogisticsRequest, which also has kind, priority, requesterId and status.
// The shapes are not interchangeable: this one has location, source and handlerId and says "note",
// the other has item, quantity and approval keys and says "notes". In a snapshot this kind is
// listed apart from "logRequests".
template <>
struct wire::Schema<operations::TacticalRequest> {
  using R = operations::TacticalRequest;
  static constexpr std::string_view name = "TacticalRequest";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("operationId", &R::operation_id),
      wire::field("kind", &R::kind),
      wire::field("requesterId", &R::requester_id),
      wire::field("unitId", &R::unit_id),
      wire::field("location", &R::location),
      wire::field("priority", &R::priority),
      wire::field("note", &R::note),
      wire::field("status", &R::status),
      wire::field("source", &R::source),
      wire::field("handlerId", &R::handler_id),
      wire::field("expiresAt", &R::expires_at),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// Members are given as account ids in memberIds, next to the separate openToAll flag. The table
// carries both as they stand and does not empty the list when the flag is set.
template <>
struct wire::Schema<operations::CommsGroup> {
  using R = operations::CommsGroup;
  static constexpr std::string_view name = "CommsGroup";
  // The four defaulted entries let an object written without them still be read. For example, a
  // group lacking all four comes out as channelKind "voice", source "derived", and empty
  // templateId and autoJoin. Note that the default for autoJoin here is empty, while an
  // operation's is "prompt": the same key means a different fallback in the two records, so the
  // constants should not be swapped or shared.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("operationId", &R::operation_id),
      wire::field("name", &R::name),
      wire::field("kind", &R::kind),
      wire::field("unitId", &R::unit_id),
      wire::field("channelId", &R::channel_id),
      wire::field("memberIds", &R::member_ids),
      wire::field("openToAll", &R::open_to_all),
      wire::field("channelKind", &R::channel_kind, wire::defaulted_to(operations::kDefaultCommsChannelKind)),
      wire::field("source", &R::source, wire::defaulted_to(operations::kDefaultCommsSource)),
      wire::field("templateId", &R::template_id, wire::defaulted),
      wire::field("autoJoin", &R::auto_join, wire::defaulted),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// Several keys also occur in CommsGroup, but here channelKind and autoJoin have no default. A
// template object that leaves either out is refused, where a group object would be filled in.
template <>
struct wire::Schema<operations::RoomTemplate> {
  using R = operations::RoomTemplate;
  static constexpr std::string_view name = "RoomTemplate";
  // "position" in this record is a member of the template itself and has nothing to do with
  // InventoryPosition, although the ops stream uses the same key for that record. The same holds
  // for the "position" of a unit.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("operationId", &R::operation_id),
      wire::field("name", &R::name),
      wire::field("kind", &R::kind),
      wire::field("channelKind", &R::channel_kind),
      wire::field("membership", &R::membership),
      wire::field("unitId", &R::unit_id),
      wire::field("memberIds", &R::member_ids),
      wire::field("appearsAt", &R::appears_at),
      wire::field("retention", &R::retention),
      wire::field("autoJoin", &R::auto_join),
      wire::field("position", &R::position),
      wire::field("notes", &R::notes),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// An entry of a log: it is numbered by seq and has neither an id nor a revision, in keeping with
// OpsOp, which can add one but has no tag to remove one.
template <>
struct wire::Schema<operations::LifecycleEntry> {
  using R = operations::LifecycleEntry;
  static constexpr std::string_view name = "LifecycleEntry";
  // Both fromStatus and toStatus are required, so an entry states the whole change and can be
  // understood without the entry before it. The order differs from LedgerEntry: here "at" is
  // third, after operationId, while there it is second.
  static constexpr auto fields = std::tuple{
      wire::field("seq", &R::seq),
      wire::field("operationId", &R::operation_id),
      wire::field("at", &R::at),
      wire::field("actorId", &R::actor_id),
      wire::field("kind", &R::kind),
      wire::field("fromStatus", &R::from_status),
      wire::field("toStatus", &R::to_status),
      wire::field("reason", &R::reason),
      wire::field("detail", &R::detail)};
};

// The general description of a qualification. Who holds it is kept apart in MemberQualification,
// so editing the description does not touch the records of its holders.
template <>
struct wire::Schema<operations::Qualification> {
  using R = operations::Qualification;
  static constexpr std::string_view name = "Qualification";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("category", &R::category),
      wire::field("description", &R::description),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// There is no id and no revision. The pair accountId and qualificationId names the record, as the
// matching remove operation shows, so a reader cannot compare revisions to tell which of two
// copies is newer.
template <>
struct wire::Schema<operations::MemberQualification> {
  using R = operations::MemberQualification;
  static constexpr std::string_view name = "MemberQualification";
  static constexpr auto fields = std::tuple{
      wire::field("accountId", &R::account_id),
      wire::field("qualificationId", &R::qualification_id),
      wire::field("grantedBy", &R::granted_by),
      wire::field("grantedAt", &R::granted_at),
      wire::field("expiresAt", &R::expires_at),
      wire::field("notes", &R::notes)};
};

// No OpsOp tag or OpsSnapshot key is named for profiles, and the record has no revision key, only
// updatedAt.
template <>
struct wire::Schema<operations::MemberProfile> {
  using R = operations::MemberProfile;
  static constexpr std::string_view name = "MemberProfile";
  // updatedAt stands 7th of 15, in the middle rather than near the end. Moving it to match the
  // other records would shift the eight entries after it in the array form, so avatarImage would
  // be read where updatedAt is now.
  static constexpr auto fields = std::tuple{
      wire::field("accountId", &R::account_id),
      wire::field("callsign", &R::callsign),
      wire::field("preferredRole", &R::preferred_role),
      wire::field("handle", &R::handle),
      wire::field("bio", &R::bio),
      wire::field("visibility", &R::visibility),
      wire::field("updatedAt", &R::updated_at),
      wire::field("avatarImage", &R::avatar_image),
      wire::field("bannerImage", &R::banner_image),
      wire::field("accentColor", &R::accent_color),
      wire::field("voiceLine", &R::voice_line),
      wire::field("voiceLineName", &R::voice_line_name),
      wire::field("declaredFleet", &R::declared_fleet),
      wire::field("preferredAssetId", &R::preferred_asset_id),
      wire::field("preferredLoadout", &R::preferred_loadout)};
};

// A small extract of MemberProfile: its four keys all occur there under the same spelling. The
// places differ, though. avatarImage is 3rd here and 8th in the profile, so an array written as
// one cannot be read as the other.
template <>
struct wire::Schema<operations::ProfileCard> {
  using R = operations::ProfileCard;
  static constexpr std::string_view name = "ProfileCard";
  static constexpr auto fields = std::tuple{
      wire::field("accountId", &R::account_id),
      wire::field("callsign", &R::callsign),
      wire::field("avatarImage", &R::avatar_image),
      wire::field("accentColor", &R::accent_color)};
};

// Locations form a tree through parentId, which is a plain id; a missing parent or a loop is not
// noticed when reading. The archived flag is separate from removal: an archived location is still
// upserted as a record, while RemoveLocation names only an id.
template <>
struct wire::Schema<operations::LogisticsLocation> {
  using R = operations::LogisticsLocation;
  static constexpr std::string_view name = "LogisticsLocation";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("name", &R::name),
      wire::field("kind", &R::kind),
      wire::field("parentId", &R::parent_id),
      wire::field("notes", &R::notes),
      wire::field("archived", &R::archived),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// Describes what is stocked and who owns it. How much there is and where is kept in
// InventoryPosition, which points back through itemId.
template <>
struct wire::Schema<operations::LogisticsItem> {
  using R = operations::LogisticsItem;
  static constexpr std::string_view name = "LogisticsItem";
  // ownerKind and ownerId belong together, since the id alone does not say what sort of owner it
  // names. catalogEntityId is the only entry with a default, so an object without it reads as an
  // empty string, while one lacking lowStock or archived is refused.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("definitionId", &R::definition_id),
      wire::field("name", &R::name),
      wire::field("category", &R::category),
      wire::field("tracking", &R::tracking),
      wire::field("unitLabel", &R::unit_label),
      wire::field("ownerKind", &R::owner_kind),
      wire::field("ownerId", &R::owner_id),
      wire::field("availability", &R::availability),
      wire::field("lowStock", &R::low_stock),
      wire::field("notes", &R::notes),
      wire::field("archived", &R::archived),
      wire::field("catalogEntityId", &R::catalog_entity_id, wire::defaulted),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// Ties one item to a location and a custodian. It has no createdAt key, only updatedAt and
// revision.
template <>
struct wire::Schema<operations::InventoryPosition> {
  using R = operations::InventoryPosition;
  static constexpr std::string_view name = "InventoryPosition";
  // The quantity, reserved and checkedOut figures are carried separately and no sum is worked out
  // or tested. With quantity 10, reserved 4 and checkedOut 2, those three numbers are all the JSON
  // says; whatever is still free has to be computed by the caller, who must know whether the first
  // figure already allows for the others.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("itemId", &R::item_id),
      wire::field("locationId", &R::location_id),
      wire::field("custodianId", &R::custodian_id),
      wire::field("quantity", &R::quantity),
      wire::field("reserved", &R::reserved),
      wire::field("checkedOut", &R::checked_out),
      wire::field("status", &R::status),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// What an operation needs, as opposed to what has been asked for. Requests point here through
// requirementId, and RequirementStatus embeds this record beside its progress figures.
template <>
struct wire::Schema<operations::LogisticsRequirement> {
  using R = operations::LogisticsRequirement;
  static constexpr std::string_view name = "LogisticsRequirement";
  // itemId, category and label are all required keys, and the table sets no rule on which of them
  // must be filled. Code that depends on one being non-empty has to test it after reading.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("operationId", &R::operation_id),
      wire::field("itemId", &R::item_id),
      wire::field("category", &R::category),
      wire::field("label", &R::label),
      wire::field("quantity", &R::quantity),
      wire::field("priority", &R::priority),
      wire::field("stagingLocationId", &R::staging_location_id),
      wire::field("notes", &R::notes),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// One record covers the whole course of a request, from the asking to the decision and the
// fulfilment. The approver and fulfiller keys are therefore required from the start, before anyone
// has taken either part.
template <>
struct wire::Schema<operations::LogisticsRequest> {
  using R = operations::LogisticsRequest;
  static constexpr std::string_view name = "LogisticsRequest";
  // quantity is what was asked and approvedQuantity what was granted, so a request for 10 cut to 6
  // is written with both numbers and the original is not lost. The decision keys stand 15th to
  // 17th, after status, and must keep that order for the array form.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("operationId", &R::operation_id),
      wire::field("requirementId", &R::requirement_id),
      wire::field("kind", &R::kind),
      wire::field("itemId", &R::item_id),
      wire::field("category", &R::category),
      wire::field("quantity", &R::quantity),
      wire::field("neededBy", &R::needed_by),
      wire::field("destinationLocationId", &R::destination_location_id),
      wire::field("priority", &R::priority),
      wire::field("notes", &R::notes),
      wire::field("substitutesOk", &R::substitutes_ok),
      wire::field("requesterId", &R::requester_id),
      wire::field("status", &R::status),
      wire::field("approvedQuantity", &R::approved_quantity),
      wire::field("approverId", &R::approver_id),
      wire::field("decisionNote", &R::decision_note),
      wire::field("fulfillerId", &R::fulfiller_id),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// Joins a request to the stock position that serves it. itemId and operationId are repeated in the
// record itself, so a reader can sort reservations by item or operation without first following
// requestId or positionId.
template <>
struct wire::Schema<operations::Reservation> {
  using R = operations::Reservation;
  static constexpr std::string_view name = "Reservation";
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("requestId", &R::request_id),
      wire::field("positionId", &R::position_id),
      wire::field("itemId", &R::item_id),
      wire::field("quantity", &R::quantity),
      wire::field("destinationLocationId", &R::destination_location_id),
      wire::field("assigneeId", &R::assignee_id),
      wire::field("operationId", &R::operation_id),
      wire::field("status", &R::status),
      wire::field("expiresAt", &R::expires_at),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// One line of a transfer, tied to a reservation. It holds no transfer id and gets its context from
// the "lines" list around it. quantity and deliveredQuantity are kept apart, so a line of 8 with 5
// delivered shows the shortfall of 3 without being stored as such.
template <>
struct wire::Schema<operations::TransferLine> {
  using R = operations::TransferLine;
  static constexpr std::string_view name = "TransferLine";
  static constexpr auto fields = std::tuple{
      wire::field("reservationId", &R::reservation_id),
      wire::field("itemId", &R::item_id),
      wire::field("quantity", &R::quantity),
      wire::field("deliveredQuantity", &R::delivered_quantity)};
};

// The lines are embedded, so recording a delivery on a single line means sending the whole
// transfer again, with a full list. Removing a transfer needs only its id.
template <>
struct wire::Schema<operations::Transfer> {
  using R = operations::Transfer;
  static constexpr std::string_view name = "Transfer";
  // The carrier appears twice, as carrierAssetId and as the text carrierLabel, and neither is
  // derived from the other here. "eta" and "lines" stand between notes and createdBy, so anything
  // added near the end must not push them out of place.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id),
      wire::field("operationId", &R::operation_id),
      wire::field("sourceLocationId", &R::source_location_id),
      wire::field("destinationLocationId", &R::destination_location_id),
      wire::field("carrierAssetId", &R::carrier_asset_id),
      wire::field("carrierLabel", &R::carrier_label),
      wire::field("crewIds", &R::crew_ids),
      wire::field("escortUnitId", &R::escort_unit_id),
      wire::field("status", &R::status),
      wire::field("notes", &R::notes),
      wire::field("eta", &R::eta),
      wire::field("lines", &R::lines),
      wire::field("createdBy", &R::created_by),
      wire::field("createdAt", &R::created_at),
      wire::field("updatedAt", &R::updated_at),
      wire::field("revision", &R::revision)};
};

// A record of one stock change, numbered by seq. It has no id or revision, and OpsOp offers only
// "ledger" to carry it, with no counterpart for removal.
template <>
struct wire::Schema<operations::LedgerEntry> {
  using R = operations::LedgerEntry;
  static constexpr std::string_view name = "LedgerEntry";
  // Amounts are stored as before and after values rather than as a difference. An entry with
  // quantityBefore 10 and quantityAfter 7 thus gives both the change of 3 and the level it left.
  // Both pairs are required, so an entry that touches only the quantity still has to state the
  // reserved figures. refId has to be read together with refKind, which says what sort of thing it
  // names.
  static constexpr auto fields = std::tuple{
      wire::field("seq", &R::seq),
      wire::field("at", &R::at),
      wire::field("actorId", &R::actor_id),
      wire::field("action", &R::action),
      wire::field("itemId", &R::item_id),
      wire::field("positionId", &R::position_id),
      wire::field("locationId", &R::location_id),
      wire::field("quantityBefore", &R::quantity_before),
      wire::field("quantityAfter", &R::quantity_after),
      wire::field("reservedBefore", &R::reserved_before),
      wire::field("reservedAfter", &R::reserved_after),
      wire::field("refKind", &R::ref_kind),
      wire::field("refId", &R::ref_id),
      wire::field("reason", &R::reason)};
};

// The end of the list is told by the exhausted flag, a required key, so a reader need not infer it
// from a short or empty "entries" list.
template <>
struct wire::Schema<operations::LedgerPage> {
  using R = operations::LedgerPage;
  static constexpr std::string_view name = "LedgerPage";
  static constexpr auto fields = std::tuple{
      wire::field("entries", &R::entries),
      wire::field("nextAfter", &R::next_after),
      wire::field("exhausted", &R::exhausted)};
};

// A report row: the requirement itself is nested under its own key, and the figures about it stand
// beside it. No OpsOp tag carries this row.
template <>
struct wire::Schema<operations::RequirementStatus> {
  using R = operations::RequirementStatus;
  static constexpr std::string_view name = "RequirementStatus";
  // The eight figures from requested to disputed are written as the record holds them, and
  // "missing" is not recalculated from the others. Whoever fills the record has to keep them and
  // "state" in agreement, because reading accepts any combination.
  static constexpr auto fields = std::tuple{
      wire::field("requirement", &R::requirement),
      wire::field("requested", &R::requested),
      wire::field("approved", &R::approved),
      wire::field("reserved", &R::reserved),
      wire::field("inTransit", &R::in_transit),
      wire::field("staged", &R::staged),
      wire::field("delivered", &R::delivered),
      wire::field("missing", &R::missing),
      wire::field("disputed", &R::disputed),
      wire::field("state", &R::state)};
};

// The ratio is sent as a value next to the rows, not worked out from them by this table. Changing
// the rows after the record is filled leaves the ratio as it was.
template <>
struct wire::Schema<operations::LogisticsCoverage> {
  using R = operations::LogisticsCoverage;
  static constexpr std::string_view name = "LogisticsCoverage";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id),
      wire::field("rows", &R::rows),
      wire::field("ratio", &R::ratio)};
};

// The variants of OpsOp each have a small schema of their own. The payload is an object with the
// named key around the record, as in {"operation": {...}}, and not the bare record. The defaults
// of the nested operation still apply, so one without "autoJoin" is read as "prompt".
template <>
struct wire::Schema<operations::ops_op::UpsertOperation> {
  using R = operations::ops_op::UpsertOperation;
  static constexpr std::string_view name = "variant OpsOp::UpsertOperation";
  static constexpr auto fields = std::tuple{wire::field("operation", &R::operation)};
};

// Only the id travels. The payload says nothing about units, missions or other records that name
// the operation, so a consumer that drops those too has to work them out from their operationId.
template <>
struct wire::Schema<operations::ops_op::RemoveOperation> {
  using R = operations::ops_op::RemoveOperation;
  static constexpr std::string_view name = "variant OpsOp::RemoveOperation";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// The whole unit is sent under "unit", even when a single value has changed; the payload has no
// form for a partial update.
template <>
struct wire::Schema<operations::ops_op::UpsertUnit> {
  using R = operations::ops_op::UpsertUnit;
  static constexpr std::string_view name = "variant OpsOp::UpsertUnit";
  static constexpr auto fields = std::tuple{wire::field("unit", &R::unit)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveUnit> {
  using R = operations::ops_op::RemoveUnit;
  static constexpr std::string_view name = "variant OpsOp::RemoveUnit";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// The nested record brings its own key pair, so the payload needs no id beside it.
template <>
struct wire::Schema<operations::ops_op::UpsertParticipation> {
  using R = operations::ops_op::UpsertParticipation;
  static constexpr std::string_view name = "variant OpsOp::UpsertParticipation";
  static constexpr auto fields = std::tuple{wire::field("participation", &R::participation)};
};

// Takes two keys because a participation has no id. An account can take part in several
// operations, so accountId alone would not say which record to drop. The order, operation first,
// matters in the array form, where swapping the two would still look well formed.
template <>
struct wire::Schema<operations::ops_op::RemoveParticipation> {
  using R = operations::ops_op::RemoveParticipation;
  static constexpr std::string_view name = "variant OpsOp::RemoveParticipation";
  static constexpr auto fields = std::tuple{wire::field("operationId", &R::operation_id),
      wire::field("accountId", &R::account_id)};
};

// Carries the member list inside the mission, so a join or a leave is expressed by sending the
// mission with its new list.
template <>
struct wire::Schema<operations::ops_op::UpsertMission> {
  using R = operations::ops_op::UpsertMission;
  static constexpr std::string_view name = "variant OpsOp::UpsertMission";
  static constexpr auto fields = std::tuple{wire::field("mission", &R::mission)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveMission> {
  using R = operations::ops_op::RemoveMission;
  static constexpr std::string_view name = "variant OpsOp::RemoveMission";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// The key is the short "definition", not "assetDefinition" as the tag might suggest. A snapshot
// lists the same kind of record under "assetDefinitions".
template <>
struct wire::Schema<operations::ops_op::UpsertAssetDefinition> {
  using R = operations::ops_op::UpsertAssetDefinition;
  static constexpr std::string_view name = "variant OpsOp::UpsertAssetDefinition";
  static constexpr auto fields = std::tuple{wire::field("definition", &R::definition)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveAssetDefinition> {
  using R = operations::ops_op::RemoveAssetDefinition;
  static constexpr std::string_view name = "variant OpsOp::RemoveAssetDefinition";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// The receipts go along inside the order, so an account's answer is also published by this
// variant.
template <>
struct wire::Schema<operations::ops_op::UpsertOrder> {
  using R = operations::ops_op::UpsertOrder;
  static constexpr std::string_view name = "variant OpsOp::UpsertOrder";
  static constexpr auto fields = std::tuple{wire::field("order", &R::order)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveOrder> {
  using R = operations::ops_op::RemoveOrder;
  static constexpr std::string_view name = "variant OpsOp::RemoveOrder";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// The key "request" is used by UpsertLogRequest too. The payloads can be told apart only by the
// tag that precedes them, so the tag must be resolved before this key is read.
template <>
struct wire::Schema<operations::ops_op::UpsertRequest> {
  using R = operations::ops_op::UpsertRequest;
  static constexpr std::string_view name = "variant OpsOp::UpsertRequest";
  static constexpr auto fields = std::tuple{wire::field("request", &R::request)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveRequest> {
  using R = operations::ops_op::RemoveRequest;
  static constexpr std::string_view name = "variant OpsOp::RemoveRequest";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// The key is "group", without the prefix found in the tag and in the snapshot's "commsGroups". The
// defaults of the nested group apply here as well, so older and shorter group objects can still be
// read inside an event.
template <>
struct wire::Schema<operations::ops_op::UpsertCommsGroup> {
  using R = operations::ops_op::UpsertCommsGroup;
  static constexpr std::string_view name = "variant OpsOp::UpsertCommsGroup";
  static constexpr auto fields = std::tuple{wire::field("group", &R::group)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveCommsGroup> {
  using R = operations::ops_op::RemoveCommsGroup;
  static constexpr std::string_view name = "variant OpsOp::RemoveCommsGroup";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

template <>
struct wire::Schema<operations::ops_op::UpsertQualification> {
  using R = operations::ops_op::UpsertQualification;
  static constexpr std::string_view name = "variant OpsOp::UpsertQualification";
  static constexpr auto fields = std::tuple{wire::field("qualification", &R::qualification)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveQualification> {
  using R = operations::ops_op::RemoveQualification;
  static constexpr std::string_view name = "variant OpsOp::RemoveQualification";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// This variant concerns the link between an account and a qualification; UpsertQualification
// concerns the description. The key is the long "memberQualification", not shortened as in some
// other variants.
template <>
struct wire::Schema<operations::ops_op::UpsertMemberQualification> {
  using R = operations::ops_op::UpsertMemberQualification;
  static constexpr std::string_view name = "variant OpsOp::UpsertMemberQualification";
  static constexpr auto fields = std::tuple{wire::field("memberQualification", &R::member_qualification)};
};

// Uses the key pair of the record it removes. Here the account comes first, whereas
// RemoveParticipation puts the operation first and the account second, so the two array forms are
// not alike.
template <>
struct wire::Schema<operations::ops_op::RemoveMemberQualification> {
  using R = operations::ops_op::RemoveMemberQualification;
  static constexpr std::string_view name = "variant OpsOp::RemoveMemberQualification";
  static constexpr auto fields = std::tuple{wire::field("accountId", &R::account_id),
      wire::field("qualificationId", &R::qualification_id)};
};

// The key is "asset", while the snapshot lists these under "eventAssets". The crew is part of the
// asset, so a change of station is sent this way.
template <>
struct wire::Schema<operations::ops_op::UpsertEventAsset> {
  using R = operations::ops_op::UpsertEventAsset;
  static constexpr std::string_view name = "variant OpsOp::UpsertEventAsset";
  static constexpr auto fields = std::tuple{wire::field("asset", &R::asset)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveEventAsset> {
  using R = operations::ops_op::RemoveEventAsset;
  static constexpr std::string_view name = "variant OpsOp::RemoveEventAsset";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// As a key of this payload, "location" holds a record with its own id. The key of the same name in
// a participation, a mission or a tactical request belongs to that record and is separate.
template <>
struct wire::Schema<operations::ops_op::UpsertLocation> {
  using R = operations::ops_op::UpsertLocation;
  static constexpr std::string_view name = "variant OpsOp::UpsertLocation";
  static constexpr auto fields = std::tuple{wire::field("location", &R::location)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveLocation> {
  using R = operations::ops_op::RemoveLocation;
  static constexpr std::string_view name = "variant OpsOp::RemoveLocation";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// Carries the description of an item only; its stock levels change through the position variants.
template <>
struct wire::Schema<operations::ops_op::UpsertItem> {
  using R = operations::ops_op::UpsertItem;
  static constexpr std::string_view name = "variant OpsOp::UpsertItem";
  static constexpr auto fields = std::tuple{wire::field("item", &R::item)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveItem> {
  using R = operations::ops_op::RemoveItem;
  static constexpr std::string_view name = "variant OpsOp::RemoveItem";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// "position" here means a stock position with its quantities, and not the "position" key found
// inside a unit or a room template.
template <>
struct wire::Schema<operations::ops_op::UpsertPosition> {
  using R = operations::ops_op::UpsertPosition;
  static constexpr std::string_view name = "variant OpsOp::UpsertPosition";
  static constexpr auto fields = std::tuple{wire::field("position", &R::position)};
};

template <>
struct wire::Schema<operations::ops_op::RemovePosition> {
  using R = operations::ops_op::RemovePosition;
  static constexpr std::string_view name = "variant OpsOp::RemovePosition";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// Shares the key "request" with UpsertRequest but has its own tag and its own name in messages,
// which is what lets an error be traced to the right one.
template <>
struct wire::Schema<operations::ops_op::UpsertLogRequest> {
  using R = operations::ops_op::UpsertLogRequest;
  static constexpr std::string_view name = "variant OpsOp::UpsertLogRequest";
  static constexpr auto fields = std::tuple{wire::field("request", &R::request)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveLogRequest> {
  using R = operations::ops_op::RemoveLogRequest;
  static constexpr std::string_view name = "variant OpsOp::RemoveLogRequest";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// A reservation and the position it draws on are separate records with separate variants, so a
// change that affects both takes more than one operation, and a consumer may see one before the
// other.
template <>
struct wire::Schema<operations::ops_op::UpsertReservation> {
  using R = operations::ops_op::UpsertReservation;
  static constexpr std::string_view name = "variant OpsOp::UpsertReservation";
  static constexpr auto fields = std::tuple{wire::field("reservation", &R::reservation)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveReservation> {
  using R = operations::ops_op::RemoveReservation;
  static constexpr std::string_view name = "variant OpsOp::RemoveReservation";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// The lines are sent along inside the transfer, so progress on any line is published as the whole
// record.
template <>
struct wire::Schema<operations::ops_op::UpsertTransfer> {
  using R = operations::ops_op::UpsertTransfer;
  static constexpr std::string_view name = "variant OpsOp::UpsertTransfer";
  static constexpr auto fields = std::tuple{wire::field("transfer", &R::transfer)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveTransfer> {
  using R = operations::ops_op::RemoveTransfer;
  static constexpr std::string_view name = "variant OpsOp::RemoveTransfer";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// Carries the need itself. The derived figures of RequirementStatus have no place in this payload.
template <>
struct wire::Schema<operations::ops_op::UpsertRequirement> {
  using R = operations::ops_op::UpsertRequirement;
  static constexpr std::string_view name = "variant OpsOp::UpsertRequirement";
  static constexpr auto fields = std::tuple{wire::field("requirement", &R::requirement)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveRequirement> {
  using R = operations::ops_op::RemoveRequirement;
  static constexpr std::string_view name = "variant OpsOp::RemoveRequirement";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// The only variant for ledger entries. Having no remove or upsert partner, it can add to the
// ledger but cannot express a correction in place.
template <>
struct wire::Schema<operations::ops_op::Ledger> {
  using R = operations::ops_op::Ledger;
  static constexpr std::string_view name = "variant OpsOp::Ledger";
  static constexpr auto fields = std::tuple{wire::field("entry", &R::entry)};
};

// The key is "template", a reserved word in C++, so the member behind it is called room_template.
// Matching the key to the member name would change the JSON.
template <>
struct wire::Schema<operations::ops_op::UpsertRoomTemplate> {
  using R = operations::ops_op::UpsertRoomTemplate;
  static constexpr std::string_view name = "variant OpsOp::UpsertRoomTemplate";
  static constexpr auto fields = std::tuple{wire::field("template", &R::room_template)};
};

template <>
struct wire::Schema<operations::ops_op::RemoveRoomTemplate> {
  using R = operations::ops_op::RemoveRoomTemplate;
  static constexpr std::string_view name = "variant OpsOp::RemoveRoomTemplate";
  static constexpr auto fields = std::tuple{wire::field("id", &R::id)};
};

// Uses the same key "entry" as the Ledger variant, though the entries have different fields; again
// the tag decides which shape is expected.
template <>
struct wire::Schema<operations::ops_op::Lifecycle> {
  using R = operations::ops_op::Lifecycle;
  static constexpr std::string_view name = "variant OpsOp::Lifecycle";
  static constexpr auto fields = std::tuple{wire::field("entry", &R::entry)};
};

// OpsOp is a choice between variants and not a record, so it has no fields tuple and no alias for
// member pointers. Its schema only lists the tags; the content after a tag is described by the
// variant schemas above.
template <>
struct wire::Schema<operations::OpsOp> {
  static constexpr std::string_view name = "OpsOp";
  // Nothing in the list says which variant a tag stands for, so the place is what ties them
  // together: the first tag goes with the first alternative, and so on. The variant schemas above
  // follow the same order, with "ledger" 37th and "lifecycle" 40th. Each tag is the variant's name
  // with a small first letter. A new tag needs the count raised: too small a count fails to
  // compile, but too large a one compiles and leaves empty tags at the end.
  static constexpr std::array<std::string_view, 40> tags{
      "upsertOperation",
      "removeOperation",
      "upsertUnit",
      "removeUnit",
      "upsertParticipation",
      "removeParticipation",
      "upsertMission",
      "removeMission",
      "upsertAssetDefinition",
      "removeAssetDefinition",
      "upsertOrder",
      "removeOrder",
      "upsertRequest",
      "removeRequest",
      "upsertCommsGroup",
      "removeCommsGroup",
      "upsertQualification",
      "removeQualification",
      "upsertMemberQualification",
      "removeMemberQualification",
      "upsertEventAsset",
      "removeEventAsset",
      "upsertLocation",
      "removeLocation",
      "upsertItem",
      "removeItem",
      "upsertPosition",
      "removePosition",
      "upsertLogRequest",
      "removeLogRequest",
      "upsertReservation",
      "removeReservation",
      "upsertTransfer",
      "removeTransfer",
      "upsertRequirement",
      "removeRequirement",
      "ledger",
      "upsertRoomTemplate",
      "removeRoomTemplate",
      "lifecycle"};
  // Failures of the payload (after the tag) are reported without a position.
  static constexpr bool unplaced_payload = true;
};

// Wraps one operation with its place in a stream, its time and its actor. Those facts stay outside
// "op", so the variants need no keys for them.
template <>
struct wire::Schema<operations::OpsEvent> {
  using R = operations::OpsEvent;
  static constexpr std::string_view name = "OpsEvent";
  static constexpr auto fields = std::tuple{
      wire::field("stream", &R::stream),
      wire::field("seq", &R::seq),
      wire::field("at", &R::at),
      wire::field("actorId", &R::actor_id),
      wire::field("op", &R::op)};
};

// The full state at one point, with seq beside the collections. Its collections run in the order
// of the matching OpsOp variants, which makes the two lists easy to compare when a kind is added.
template <>
struct wire::Schema<operations::OpsSnapshot> {
  using R = operations::OpsSnapshot;
  static constexpr std::string_view name = "OpsSnapshot";
  // No key has a default, so a collection with nothing in it must still be present, and adding one
  // here makes earlier snapshots unreadable unless it is given a default. "requests" and
  // "logRequests" are different kinds and must not be merged. Lifecycle entries are included, but
  // there is no key for the ledger, although it has a variant in OpsOp; a reader that needs past
  // entries cannot get them from a snapshot.
  static constexpr auto fields = std::tuple{
      wire::field("seq", &R::seq),
      wire::field("operations", &R::operations),
      wire::field("units", &R::units),
      wire::field("participations", &R::participations),
      wire::field("missions", &R::missions),
      wire::field("assetDefinitions", &R::asset_definitions),
      wire::field("orders", &R::orders),
      wire::field("requests", &R::requests),
      wire::field("commsGroups", &R::comms_groups),
      wire::field("qualifications", &R::qualifications),
      wire::field("memberQualifications", &R::member_qualifications),
      wire::field("eventAssets", &R::event_assets),
      wire::field("locations", &R::locations),
      wire::field("items", &R::items),
      wire::field("positions", &R::positions),
      wire::field("logRequests", &R::log_requests),
      wire::field("reservations", &R::reservations),
      wire::field("transfers", &R::transfers),
      wire::field("requirements", &R::requirements),
      wire::field("roomTemplates", &R::room_templates),
      wire::field("lifecycle", &R::lifecycle)};
};

// Has the nextAfter and exhausted keys of LedgerPage, plus skippedCorrupt. That key is required as
// well, so a page has to state it even when nothing was skipped. It stands second, before
// nextAfter, so the array form does not line up with that of a ledger page.
template <>
struct wire::Schema<operations::OpsEventPage> {
  using R = operations::OpsEventPage;
  static constexpr std::string_view name = "OpsEventPage";
  static constexpr auto fields = std::tuple{
      wire::field("events", &R::events),
      wire::field("skippedCorrupt", &R::skipped_corrupt),
      wire::field("nextAfter", &R::next_after),
      wire::field("exhausted", &R::exhausted)};
};

// The cursor here is "nextBefore", not the "nextAfter" of the ledger and event pages. Paging code
// shared between them has to take the right key, since the other one is absent and required keys
// are not filled in.
template <>
struct wire::Schema<operations::MissionPage> {
  using R = operations::MissionPage;
  static constexpr std::string_view name = "MissionPage";
  static constexpr auto fields = std::tuple{
      wire::field("missions", &R::missions),
      wire::field("nextBefore", &R::next_before),
      wire::field("exhausted", &R::exhausted)};
};
