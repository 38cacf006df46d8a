/*
 * Declares what callers may send to the "ops." methods and how it is read. Each record is a plain
 * struct paired with a wire::Schema specialization further down, whose field tuple gives the wire
 * key, the member it fills and whether it is defaulted or optional. A method names the record it
 * wants, read_params fills it through that schema, and the method passes the values on to the
 * store. The order of a tuple is part of the protocol because of the array form, so a new field
 * belongs at its end. The records check shape and type only; permissions and the meaning of the
 * values are left to the methods and the store.
 */
#pragma once
// Parameter records of the "ops." methods (all but the logistics ones), in
// both forms: element i of an array is field i; an object is read by exact
// key, unknown keys ignored. Every field may be left out. Plain fields refuse
// null; optional fields read null as left out. A record with the fields of a
// store input is that input. Heavy: include from method files only.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "operations/records.hpp"
#include "operations/schemas.hpp"
#include "operations/store.hpp"
#include "wire/schema.hpp"

namespace ops_params {

// A left-out id arrives as an empty string, so it is the lookup of the record that has to refuse
// it, not the parsing.
struct IdParams {
  std::string id;
};

// Holds one string just as IdParams does, but under another key. The two are interchangeable in
// array form and not in object form, where {"id": "x"} would leave operationId empty.
struct OperationIdParams {
  std::string operationId;
};

struct IdStatusParams {
  std::string id;
  // Any text gets through here; whether it is a known status, and one that can follow the present
  // one, is not tested by the record.
  std::string status;
};

struct HistoryParams {
  // Zero, the default, asks for the journal from its start.
  std::uint64_t after = 0;
  // Zero means no limit was named, which lets ops_history answer from the recent events or use its
  // own page size. A caller who sends 0 is therefore treated like one who sends nothing.
  std::uint64_t limit = 0;
};

using OperationCreateParams = operations::OperationCreateParams;

// A patch: an empty optional says the caller did not mention the field, while "" is a value that
// was given. to_store relies on this difference and hands both on unchanged. The members after id
// are in the order in which to_store lists them.
struct OperationUpdateParams {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<std::string> description;
  std::optional<std::string> scheduledAt;
  std::optional<std::string> tacticalBoardId;
  std::optional<std::string> commanderId;
  // Text and not a flag, so true or false as JSON booleans do not fit; the same holds for
  // autoJoin.
  std::optional<std::string> autoStart;
  std::optional<std::string> autoJoin;
};

using UnitCreateParams = operations::UnitCreateParams;

// The optionals keep a zero or empty value apart from a field not mentioned: position 0 is a
// request for 0, and an absent position is none at all.
struct UnitUpdateParams {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> kind;
  std::optional<std::string> parentId;
  std::optional<std::string> leaderId;
  // A floating-point number, unlike position, so 2.5 can be held without rounding.
  std::optional<double> supportRadius;
  std::optional<std::string> notes;
  std::optional<std::int64_t> position;
};

// Has no optionals, so a left-out field and one sent as empty or 0 look the same to the method.
// This record cannot say "leave this as it is"; whoever changes a template through it has to send
// the values that are to stay.
struct RoomTemplateParams {
  std::string id;
  std::string operationId;
  std::string name;
  std::string kind;
  std::string channelKind;
  std::string membership;
  std::string unitId;
  // Left out and [] both give an empty list.
  std::vector<std::string> memberIds;
  std::string appearsAt;
  std::string retention;
  std::string autoJoin;
  // Signed, and the record sets no lower bound, so a negative position is parsed like any other.
  std::int64_t position = 0;
  std::string notes;
};

// Only operationId is plain; the rest tells "not mentioned" from a real value. That matters most
// where the natural default is meaningful: checkedIn false is a statement, and an absent checkedIn
// is none.
struct ParticipationSetParams {
  std::string operationId;
  // Empty when the caller names no account, which is not the same as naming the account "".
  std::optional<std::string> accountId;
  std::optional<std::string> unitId;
  std::optional<std::string> role;
  std::optional<std::string> callsign;
  std::optional<std::string> rsvp;
  std::optional<bool> checkedIn;
  std::optional<std::string> operationalState;
  std::optional<std::string> stateNote;
  std::optional<std::string> currentAssetId;
  std::optional<std::string> currentAssetLabel;
  std::optional<std::string> crewStation;
  // Three whole numbers whose zero is a real reading: fuelPct 0 must not be taken for a missing
  // value. The record does not hold them to 0 to 100, so 250 or -5 would be parsed too.
  std::optional<std::int64_t> fuelPct;
  std::optional<std::int64_t> ammoPct;
  std::optional<std::int64_t> hullPct;
  std::optional<std::string> location;
};

// Keeps accountId optional as ParticipationSetParams does, so both tell an unnamed account from an
// empty one.
struct ParticipationRemoveParams {
  std::string operationId;
  std::optional<std::string> accountId;
};

using MissionCreateParams = operations::MissionCreateParams;

// Here operationId is one of the changeable fields and id names the mission, so the two must not
// be confused.
struct MissionUpdateParams {
  std::string id;
  std::optional<std::string> operationId;
  std::optional<std::string> title;
  std::optional<std::string> kind;
  std::optional<std::string> description;
  std::optional<std::string> system;
  std::optional<std::string> location;
  std::optional<std::string> risk;
  std::optional<std::string> reward;
  std::optional<std::string> leaderId;
  // A whole number that can be absent; 0 counts as given.
  std::optional<std::int64_t> teamSlots;
  std::optional<std::string> startsAt;
  std::optional<std::string> expiresAt;
  std::optional<std::string> image;
  std::optional<std::string> commsChannelId;
};

struct MissionProgressParams {
  std::string id;
  // A left-out progress is indistinguishable from a sent 0. The type allows negative and large
  // values, so bounds have to be tested where it is used.
  std::int64_t progress = 0;
};

// The role is plain while the account is optional: without a role the method sees "", without an
// account it sees that none was named.
struct MissionMemberParams {
  std::string id;
  std::optional<std::string> accountId;
  std::string role;
};

struct MissionHistoryParams {
  // A string, in contrast to the numeric after of HistoryParams, so a cursor from one history does
  // not fit the other.
  std::string before;
  // Unsigned, with 0 for a limit that was not given, as in HistoryParams.
  std::uint64_t limit = 0;
};

using AssetDefinitionParams = operations::AssetDefinitionParams;

// One account or several. The record accepts both members at once, or neither, so which one counts
// is for the method to decide.
struct ProfileGetParams {
  std::optional<std::string> accountId;
  std::vector<std::string> accountIds;
};

// A patch without an account id: the fields say what to change and not whose profile it is.
struct ProfileSetParams {
  // Not a profile field but the stamp the caller expects to find. Being optional, it can be left
  // out, and then there is nothing to compare with.
  std::optional<std::string> expectedUpdatedAt;
  std::optional<std::string> callsign;
  std::optional<std::string> preferredRole;
  std::optional<std::string> handle;
  std::optional<std::string> bio;
  std::optional<std::string> visibility;
  std::optional<std::string> avatarImage;
  std::optional<std::string> bannerImage;
  std::optional<std::string> accentColor;
  std::optional<std::string> voiceLine;
  std::optional<std::string> voiceLineName;
  std::optional<std::string> declaredFleet;
  std::optional<std::string> preferredAssetId;
  std::optional<std::string> preferredLoadout;
};

// The account may be left unnamed, so a call without parameters still parses.
struct HangarListParams {
  std::optional<std::string> accountId;
};

using HangarUpsertParams = operations::HangarUpsertParams;

using EventAssetCommitParams = operations::EventAssetCommitParams;

using EventAssetUpdateParams = operations::EventAssetUpdateParams;

// All plain, so an empty description and one left out arrive alike.
struct QualificationParams {
  std::string id;
  std::string name;
  std::string category;
  std::string description;
};

// Ties an account to a qualification by their ids. Nothing here tests that either exists.
struct QualificationGrantParams {
  std::string accountId;
  std::string qualificationId;
  // Plain text, empty when the caller gives no expiry; the record does not test that it is a time.
  std::string expiresAt;
  std::string notes;
};

using OrderIssueParams = operations::OrderIssueParams;

// The guard's idempotencyKey and expectedRevision are not members here: guarded_context has read
// them from the raw params before this record is filled, and in object form they are passed over
// as unknown keys.
struct OrderReceiptParams {
  std::string id;
  std::string state;
  std::string note;
};

using RequestCreateParams = operations::RequestCreateParams;

struct RequestStatusParams {
  std::string id;
  std::string status;
  // Optional, so a status change that says nothing of the handler differs from one that sends "".
  std::optional<std::string> handlerId;
};

// The list is plain and the flag optional: without memberIds the method sees an empty list, the
// same as for [], but without openToAll it can tell that the flag was not mentioned.
struct CommsMembersParams {
  std::string id;
  std::vector<std::string> memberIds;
  std::optional<bool> openToAll;
};

}  // namespace ops_params

// The specializations stand outside ops_params because C++ wants them in a namespace that encloses
// wire; the global one does. Each must be visible before the record is first read.
template <>
struct wire::Schema<ops_params::IdParams> {
  using R = ops_params::IdParams;
  static constexpr std::string_view name = "IdParams";
  // In array form ["x"] sets the id; [null] is refused because the field is plain.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::OperationIdParams> {
  using R = ops_params::OperationIdParams;
  // The one difference from the schema of IdParams that a caller can see is the key below.
  static constexpr std::string_view name = "OperationIdParams";
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operationId, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::IdStatusParams> {
  using R = ops_params::IdStatusParams;
  static constexpr std::string_view name = "IdStatusParams";
  // The id comes first: ["x", "done"] sets the status to "done", and the reverse order would parse
  // just as well, since both are strings.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("status", &R::status, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::HistoryParams> {
  using R = ops_params::HistoryParams;
  static constexpr std::string_view name = "HistoryParams";
  // [120, 50] asks for up to 50 events after 120; [120] leaves the limit at 0.
  static constexpr auto fields = std::tuple{
      wire::field("after", &R::after, wire::defaulted),
      wire::field("limit", &R::limit, wire::defaulted)};
};

// Specialized for the store's own type. The name in ops_params is only an alias for it, so a
// second specialization under that name would be a redefinition.
template <>
struct wire::Schema<operations::OperationCreateParams> {
  using R = operations::OperationCreateParams;
  static constexpr std::string_view name = "OperationCreateParams";
  // The keys are camel case and the members snake case, joined only by these lines. Renaming a
  // member does not touch the protocol; changing a key does.
  static constexpr auto fields = std::tuple{
      wire::field("name", &R::name, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("description", &R::description, wire::defaulted),
      wire::field("scheduledAt", &R::scheduled_at, wire::defaulted),
      wire::field("tacticalBoardId", &R::tactical_board_id, wire::defaulted),
      wire::field("commanderId", &R::commander_id, wire::defaulted),
      wire::field("autoStart", &R::auto_start, wire::defaulted),
      wire::field("autoJoin", &R::auto_join, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::OperationUpdateParams> {
  using R = ops_params::OperationUpdateParams;
  static constexpr std::string_view name = "OperationUpdateParams";
  // The id in front shifts the rest by one against the create schema: commanderId is element 5
  // there and 6 here. ["x", null, "raid"] changes only the kind, as null reads as left out.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("name", &R::name, wire::optional),
      wire::field("kind", &R::kind, wire::optional),
      wire::field("description", &R::description, wire::optional),
      wire::field("scheduledAt", &R::scheduledAt, wire::optional),
      wire::field("tacticalBoardId", &R::tacticalBoardId, wire::optional),
      wire::field("commanderId", &R::commanderId, wire::optional),
      wire::field("autoStart", &R::autoStart, wire::optional),
      wire::field("autoJoin", &R::autoJoin, wire::optional)};
};

template <>
struct wire::Schema<operations::UnitCreateParams> {
  using R = operations::UnitCreateParams;
  static constexpr std::string_view name = "UnitCreateParams";
  // Element 0 is the operation the unit goes into, not an id for the unit.
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id, wire::defaulted),
      wire::field("name", &R::name, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("parentId", &R::parent_id, wire::defaulted),
      wire::field("leaderId", &R::leader_id, wire::defaulted),
      wire::field("supportRadius", &R::support_radius, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted),
      wire::field("position", &R::position, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::UnitUpdateParams> {
  using R = ops_params::UnitUpdateParams;
  static constexpr std::string_view name = "UnitUpdateParams";
  // From element 1 on the order matches UnitCreateParams, but element 0 is the unit's own id. An
  // array meant for create would therefore parse here, with an operation id taken for a unit id.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("name", &R::name, wire::optional),
      wire::field("kind", &R::kind, wire::optional),
      wire::field("parentId", &R::parentId, wire::optional),
      wire::field("leaderId", &R::leaderId, wire::optional),
      wire::field("supportRadius", &R::supportRadius, wire::optional),
      wire::field("notes", &R::notes, wire::optional),
      wire::field("position", &R::position, wire::optional)};
};

template <>
struct wire::Schema<ops_params::RoomTemplateParams> {
  using R = ops_params::RoomTemplateParams;
  static constexpr std::string_view name = "RoomTemplateParams";
  // Position is element 11. To reach it in array form, the eleven before it need real values,
  // since null is refused for plain fields; the object form can name it alone.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("operationId", &R::operationId, wire::defaulted),
      wire::field("name", &R::name, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("channelKind", &R::channelKind, wire::defaulted),
      wire::field("membership", &R::membership, wire::defaulted),
      wire::field("unitId", &R::unitId, wire::defaulted),
      wire::field("memberIds", &R::memberIds, wire::defaulted),
      wire::field("appearsAt", &R::appearsAt, wire::defaulted),
      wire::field("retention", &R::retention, wire::defaulted),
      wire::field("autoJoin", &R::autoJoin, wire::defaulted),
      wire::field("position", &R::position, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::ParticipationSetParams> {
  using R = ops_params::ParticipationSetParams;
  static constexpr std::string_view name = "ParticipationSetParams";
  // Sixteen elements, with fuelPct at 12 and location at 15. Null skips an optional one, so an
  // array can set the location alone by sending the operation id, fourteen nulls and the text.
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operationId, wire::defaulted),
      wire::field("accountId", &R::accountId, wire::optional),
      wire::field("unitId", &R::unitId, wire::optional),
      wire::field("role", &R::role, wire::optional),
      wire::field("callsign", &R::callsign, wire::optional),
      wire::field("rsvp", &R::rsvp, wire::optional),
      wire::field("checkedIn", &R::checkedIn, wire::optional),
      wire::field("operationalState", &R::operationalState, wire::optional),
      wire::field("stateNote", &R::stateNote, wire::optional),
      wire::field("currentAssetId", &R::currentAssetId, wire::optional),
      wire::field("currentAssetLabel", &R::currentAssetLabel, wire::optional),
      wire::field("crewStation", &R::crewStation, wire::optional),
      wire::field("fuelPct", &R::fuelPct, wire::optional),
      wire::field("ammoPct", &R::ammoPct, wire::optional),
      wire::field("hullPct", &R::hullPct, wire::optional),
      wire::field("location", &R::location, wire::optional)};
};

template <>
struct wire::Schema<ops_params::ParticipationRemoveParams> {
  using R = ops_params::ParticipationRemoveParams;
  static constexpr std::string_view name = "ParticipationRemoveParams";
  // ["x"] and ["x", null] mean the same: no account named.
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operationId, wire::defaulted),
      wire::field("accountId", &R::accountId, wire::optional)};
};

template <>
struct wire::Schema<operations::MissionCreateParams> {
  using R = operations::MissionCreateParams;
  static constexpr std::string_view name = "MissionCreateParams";
  // The wire calls it teamSlots, the store team_slots; it is element 9, and the elements around it
  // are strings apart from it.
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id, wire::defaulted),
      wire::field("title", &R::title, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("description", &R::description, wire::defaulted),
      wire::field("system", &R::system, wire::defaulted),
      wire::field("location", &R::location, wire::defaulted),
      wire::field("risk", &R::risk, wire::defaulted),
      wire::field("reward", &R::reward, wire::defaulted),
      wire::field("leaderId", &R::leader_id, wire::defaulted),
      wire::field("teamSlots", &R::team_slots, wire::defaulted),
      wire::field("startsAt", &R::starts_at, wire::defaulted),
      wire::field("expiresAt", &R::expires_at, wire::defaulted),
      wire::field("image", &R::image, wire::defaulted),
      wire::field("commsChannelId", &R::comms_channel_id, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::MissionUpdateParams> {
  using R = ops_params::MissionUpdateParams;
  static constexpr std::string_view name = "MissionUpdateParams";
  // Two ids lead, the mission's and then the operation's, so title is element 2 here and element 1
  // on create. Sending null for operationId leaves the mission's operation unmentioned.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("operationId", &R::operationId, wire::optional),
      wire::field("title", &R::title, wire::optional),
      wire::field("kind", &R::kind, wire::optional),
      wire::field("description", &R::description, wire::optional),
      wire::field("system", &R::system, wire::optional),
      wire::field("location", &R::location, wire::optional),
      wire::field("risk", &R::risk, wire::optional),
      wire::field("reward", &R::reward, wire::optional),
      wire::field("leaderId", &R::leaderId, wire::optional),
      wire::field("teamSlots", &R::teamSlots, wire::optional),
      wire::field("startsAt", &R::startsAt, wire::optional),
      wire::field("expiresAt", &R::expiresAt, wire::optional),
      wire::field("image", &R::image, wire::optional),
      wire::field("commsChannelId", &R::commsChannelId, wire::optional)};
};

template <>
struct wire::Schema<ops_params::MissionProgressParams> {
  using R = ops_params::MissionProgressParams;
  static constexpr std::string_view name = "MissionProgressParams";
  // ["x", 40] gives progress 40; a null in its place is refused, not read as 0.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("progress", &R::progress, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::MissionMemberParams> {
  using R = ops_params::MissionMemberParams;
  static constexpr std::string_view name = "MissionMemberParams";
  // The optional account sits between two plain fields: ["x", null, "lead"] names a role without
  // an account, and ["x", "lead"] would take "lead" for the account.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("accountId", &R::accountId, wire::optional),
      wire::field("role", &R::role, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::MissionHistoryParams> {
  using R = ops_params::MissionHistoryParams;
  static constexpr std::string_view name = "MissionHistoryParams";
  // The cursor comes first, so a caller who wants only a limit sends ["", 20] or, as an object,
  // just the limit.
  static constexpr auto fields = std::tuple{
      wire::field("before", &R::before, wire::defaulted),
      wire::field("limit", &R::limit, wire::defaulted)};
};

template <>
struct wire::Schema<operations::AssetDefinitionParams> {
  using R = operations::AssetDefinitionParams;
  static constexpr std::string_view name = "AssetDefinitionParams";
  // The wire key "class" is a reserved word in C++, so the member behind it has to be called
  // asset_class.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("name", &R::name, wire::defaulted),
      wire::field("manufacturer", &R::manufacturer, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("class", &R::asset_class, wire::defaulted),
      wire::field("game", &R::game, wire::defaulted),
      wire::field("crewMin", &R::crew_min, wire::defaulted),
      wire::field("crewMax", &R::crew_max, wire::defaulted),
      wire::field("cargoCapacity", &R::cargo_capacity, wire::defaulted),
      wire::field("fungible", &R::fungible, wire::defaulted),
      wire::field("catalogEntityId", &R::catalog_entity_id, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::ProfileGetParams> {
  using R = ops_params::ProfileGetParams;
  static constexpr std::string_view name = "ProfileGetParams";
  // [null, ["a", "b"]] asks for two accounts, while ["a"] names one; the list cannot be null, only
  // left out or empty.
  static constexpr auto fields = std::tuple{
      wire::field("accountId", &R::accountId, wire::optional),
      wire::field("accountIds", &R::accountIds, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::ProfileSetParams> {
  using R = ops_params::ProfileSetParams;
  static constexpr std::string_view name = "ProfileSetParams";
  // The expected stamp is element 0, ahead of the profile's fields, so an array without it must
  // begin with null: [null, "Fox"] sets the callsign.
  static constexpr auto fields = std::tuple{
      wire::field("expectedUpdatedAt", &R::expectedUpdatedAt, wire::optional),
      wire::field("callsign", &R::callsign, wire::optional),
      wire::field("preferredRole", &R::preferredRole, wire::optional),
      wire::field("handle", &R::handle, wire::optional),
      wire::field("bio", &R::bio, wire::optional),
      wire::field("visibility", &R::visibility, wire::optional),
      wire::field("avatarImage", &R::avatarImage, wire::optional),
      wire::field("bannerImage", &R::bannerImage, wire::optional),
      wire::field("accentColor", &R::accentColor, wire::optional),
      wire::field("voiceLine", &R::voiceLine, wire::optional),
      wire::field("voiceLineName", &R::voiceLineName, wire::optional),
      wire::field("declaredFleet", &R::declaredFleet, wire::optional),
      wire::field("preferredAssetId", &R::preferredAssetId, wire::optional),
      wire::field("preferredLoadout", &R::preferredLoadout, wire::optional)};
};

template <>
struct wire::Schema<ops_params::HangarListParams> {
  using R = ops_params::HangarListParams;
  static constexpr std::string_view name = "HangarListParams";
  // [], [null] and {} all leave the account unnamed.
  static constexpr auto fields = std::tuple{
      wire::field("accountId", &R::accountId, wire::optional)};
};

template <>
struct wire::Schema<operations::HangarUpsertParams> {
  using R = operations::HangarUpsertParams;
  static constexpr std::string_view name = "HangarUpsertParams";
  // The id is plain and may be empty, so one record serves for an entry with an id and for one
  // without; definitionId follows at element 1.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("definitionId", &R::definition_id, wire::defaulted),
      wire::field("nickname", &R::nickname, wire::defaulted),
      wire::field("serial", &R::serial, wire::defaulted),
      wire::field("visibility", &R::visibility, wire::defaulted),
      wire::field("availability", &R::availability, wire::defaulted),
      wire::field("status", &R::status, wire::defaulted),
      wire::field("loadout", &R::loadout, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted)};
};

template <>
struct wire::Schema<operations::EventAssetCommitParams> {
  using R = operations::EventAssetCommitParams;
  static constexpr std::string_view name = "EventAssetCommitParams";
  // Both ownedAssetId and definitionId can be sent or left out here; the schema does not make one
  // exclude the other.
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id, wire::defaulted),
      wire::field("ownedAssetId", &R::owned_asset_id, wire::defaulted),
      wire::field("definitionId", &R::definition_id, wire::defaulted),
      wire::field("unitId", &R::unit_id, wire::defaulted),
      wire::field("loadout", &R::loadout, wire::defaulted),
      wire::field("crew", &R::crew, wire::defaulted)};
};

// The store's own type again, this time with optionals in it, so no patch record of its own is
// needed in ops_params.
template <>
struct wire::Schema<operations::EventAssetUpdateParams> {
  using R = operations::EventAssetUpdateParams;
  static constexpr std::string_view name = "EventAssetUpdateParams";
  // Against the commit schema, unitId moves from element 3 to 2 and loadout from 4 to 3, with the
  // status ahead of them. ["x", null, null, "cargo"] changes only the loadout.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("status", &R::status, wire::optional),
      wire::field("unitId", &R::unit_id, wire::optional),
      wire::field("loadout", &R::loadout, wire::optional),
      wire::field("crew", &R::crew, wire::optional)};
};

template <>
struct wire::Schema<ops_params::QualificationParams> {
  using R = ops_params::QualificationParams;
  static constexpr std::string_view name = "QualificationParams";
  // A caller without an id still has to fill element 0 in array form: ["", "Pilot"] gives the
  // name.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("name", &R::name, wire::defaulted),
      wire::field("category", &R::category, wire::defaulted),
      wire::field("description", &R::description, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::QualificationGrantParams> {
  using R = ops_params::QualificationGrantParams;
  static constexpr std::string_view name = "QualificationGrantParams";
  // The account comes before the qualification. Both are strings, so swapped ids are not caught by
  // parsing.
  static constexpr auto fields = std::tuple{
      wire::field("accountId", &R::accountId, wire::defaulted),
      wire::field("qualificationId", &R::qualificationId, wire::defaulted),
      wire::field("expiresAt", &R::expiresAt, wire::defaulted),
      wire::field("notes", &R::notes, wire::defaulted)};
};

template <>
struct wire::Schema<operations::OrderIssueParams> {
  using R = operations::OrderIssueParams;
  static constexpr std::string_view name = "OrderIssueParams";
  // The text is element 1, ahead of the kind. A unit and a list of recipients can be sent
  // together; how they combine is not settled here.
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id, wire::defaulted),
      wire::field("text", &R::text, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("unitId", &R::unit_id, wire::defaulted),
      wire::field("recipientIds", &R::recipient_ids, wire::defaulted),
      wire::field("priority", &R::priority, wire::defaulted),
      wire::field("targetRef", &R::target_ref, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::OrderReceiptParams> {
  using R = ops_params::OrderReceiptParams;
  static constexpr std::string_view name = "OrderReceiptParams";
  // ["x", "seen"] leaves the note empty; null for the note is refused.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("state", &R::state, wire::defaulted),
      wire::field("note", &R::note, wire::defaulted)};
};

template <>
struct wire::Schema<operations::RequestCreateParams> {
  using R = operations::RequestCreateParams;
  static constexpr std::string_view name = "RequestCreateParams";
  // The note is element 4 here and 2 in an order's receipt, so arrays cannot be shared between the
  // two.
  static constexpr auto fields = std::tuple{
      wire::field("operationId", &R::operation_id, wire::defaulted),
      wire::field("kind", &R::kind, wire::defaulted),
      wire::field("location", &R::location, wire::defaulted),
      wire::field("priority", &R::priority, wire::defaulted),
      wire::field("note", &R::note, wire::defaulted),
      wire::field("source", &R::source, wire::defaulted),
      wire::field("expiresAt", &R::expires_at, wire::defaulted)};
};

template <>
struct wire::Schema<ops_params::RequestStatusParams> {
  using R = ops_params::RequestStatusParams;
  static constexpr std::string_view name = "RequestStatusParams";
  // ["x", "open"] and ["x", "open", null] both leave the handler unmentioned.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("status", &R::status, wire::defaulted),
      wire::field("handlerId", &R::handlerId, wire::optional)};
};

template <>
struct wire::Schema<ops_params::CommsMembersParams> {
  using R = ops_params::CommsMembersParams;
  static constexpr std::string_view name = "CommsMembersParams";
  // ["x", ["a", "b"]] sends two members and says nothing of openToAll; ["x", [], true] sends an
  // empty list with the flag set.
  static constexpr auto fields = std::tuple{
      wire::field("id", &R::id, wire::defaulted),
      wire::field("memberIds", &R::memberIds, wire::defaulted),
      wire::field("openToAll", &R::openToAll, wire::optional)};
};
