#pragma once
// The operations records as plain structs: operations, units, participations,
// missions, asset definitions and event assets, orders, calls for help, comms
// groups, room templates, lifecycle entries, qualifications, the members'
// hangar and profiles. No field is optional: a text that holds nothing is "",
// a number 0. Their JSON forms are declared in operations/schemas.hpp and
// written and read through operations/json.hpp.
//
// Floats: a value that is not finite is written as null, and no reader takes
// null back into a float field. The store refuses non-finite values before
// anything is journalled; never rely on the writer to keep them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace operations {

// What a stored record that lacks the key holds (the store's defaults too).
inline constexpr std::string_view kDefaultAutoJoin = "prompt";
inline constexpr std::string_view kDefaultCommsChannelKind = "voice";
inline constexpr std::string_view kDefaultCommsSource = "derived";
inline std::string default_auto_join() { return std::string(kDefaultAutoJoin); }
inline std::string default_comms_channel_kind() { return std::string(kDefaultCommsChannelKind); }
inline std::string default_comms_source() { return std::string(kDefaultCommsSource); }

// An operation in one of these states is over: it is no longer staffed,
// scheduled or run, and a new one may take its name.
constexpr bool operation_over(std::string_view status) {
  return status == "completed" || status == "cancelled" || status == "aborted" || status == "archived";
}

struct Operation {
  std::string id;
  std::string name;
  std::string kind;
  std::string description;
  std::string status;
  std::string scheduled_at;
  std::string started_at;
  std::string completed_at;
  std::string tactical_board_id;
  std::string commander_id;
  std::string comms_category_id;
  std::string auto_start;  // "", "staging" or "live"
  std::string auto_join;   // "off", "prompt" or "connect"
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const Operation&, const Operation&) = default;
};

struct Unit {
  std::string id;
  std::string operation_id;
  std::string name;
  std::string kind;
  std::string parent_id;
  std::string leader_id;
  double support_radius = 0.0;
  std::string notes;
  std::int64_t position = 0;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const Unit&, const Unit&) = default;
};

struct Participation {
  std::string operation_id;
  std::string account_id;
  std::string unit_id;
  std::string role;
  std::string callsign;
  std::string rsvp;
  std::string checked_in_at;
  std::string operational_state;
  std::string state_changed_at;
  std::string state_source;
  std::string state_note;
  std::string current_asset_id;
  std::string current_asset_label;
  std::string crew_station;
  std::int64_t fuel_pct = 0;  // -1 while not reported
  std::int64_t ammo_pct = 0;
  std::int64_t hull_pct = 0;
  std::string resources_updated_at;
  std::string location;
  std::string location_updated_at;
  std::string joined_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const Participation&, const Participation&) = default;
};

struct MissionMember {
  std::string account_id;
  std::string role;
  std::string joined_at;
  friend bool operator==(const MissionMember&, const MissionMember&) = default;
};

struct Mission {
  std::string id;
  std::string operation_id;
  std::string title;
  std::string kind;
  std::string description;
  std::string system;
  std::string location;
  std::string risk;
  std::string reward;
  std::string status;
  std::int64_t progress = 0;
  std::string leader_id;
  std::int64_t team_slots = 0;
  std::vector<MissionMember> members;
  std::string starts_at;
  std::string expires_at;
  std::string activated_at;
  std::string completed_at;
  std::string image;
  std::string comms_channel_id;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const Mission&, const Mission&) = default;
};

struct AssetDefinition {
  std::string id;
  std::string name;
  std::string manufacturer;
  std::string kind;
  std::string asset_class;  // "class"
  std::string game;
  std::int64_t crew_min = 0;
  std::int64_t crew_max = 0;
  double cargo_capacity = 0.0;
  bool fungible = false;
  std::string catalog_entity_id;
  std::string created_by;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const AssetDefinition&, const AssetDefinition&) = default;
};

struct CrewStation {
  std::string station;
  std::string account_id;
  friend bool operator==(const CrewStation&, const CrewStation&) = default;
};

struct EventAsset {
  std::string id;
  std::string operation_id;
  std::string owned_asset_id;
  std::string definition_id;
  std::string label;
  std::string unit_id;
  std::string status;
  std::string loadout;
  std::vector<CrewStation> crew;
  std::string committed_by;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const EventAsset&, const EventAsset&) = default;
};

// A member's hangar asset with the name of its definition ("" once it is gone).
struct OwnedAsset {
  std::string id;
  std::string owner_id;
  std::string definition_id;
  std::string definition_name;
  std::string nickname;
  std::string serial;
  std::string visibility;
  std::string availability;
  std::string status;
  std::string loadout;
  std::string notes;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const OwnedAsset&, const OwnedAsset&) = default;
};

struct OrderReceipt {
  std::string account_id;
  std::string state;
  std::string note;
  std::string updated_at;
  friend bool operator==(const OrderReceipt&, const OrderReceipt&) = default;
};

struct Order {
  std::string id;
  std::string operation_id;
  std::string text;
  std::string kind;
  std::string unit_id;
  std::string priority;
  std::string target_ref;
  std::string status;
  std::string issued_by;
  std::string issued_at;
  std::string updated_at;
  std::vector<OrderReceipt> receipts;
  std::uint64_t revision = 0;
  friend bool operator==(const Order&, const Order&) = default;
};

// A call for help within an operation.
struct TacticalRequest {
  std::string id;
  std::string operation_id;
  std::string kind;
  std::string requester_id;
  std::string unit_id;
  std::string location;
  std::string priority;
  std::string note;
  std::string status;
  std::string source;
  std::string handler_id;
  std::string expires_at;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const TacticalRequest&, const TacticalRequest&) = default;
};

struct CommsGroup {
  std::string id;
  std::string operation_id;
  std::string name;
  std::string kind;
  std::string unit_id;
  std::string channel_id;
  std::vector<std::string> member_ids;
  bool open_to_all = false;
  std::string channel_kind;
  std::string source;
  std::string template_id;
  std::string auto_join;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const CommsGroup&, const CommsGroup&) = default;
};

struct RoomTemplate {
  std::string id;
  std::string operation_id;
  std::string name;
  std::string kind;
  std::string channel_kind;
  std::string membership;
  std::string unit_id;
  std::vector<std::string> member_ids;
  std::string appears_at;  // an operation status, not a time
  std::string retention;
  std::string auto_join;
  std::int64_t position = 0;
  std::string notes;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const RoomTemplate&, const RoomTemplate&) = default;
};

struct LifecycleEntry {
  std::uint64_t seq = 0;
  std::string operation_id;
  std::string at;
  std::string actor_id;
  std::string kind;  // "status" or "comms"
  std::string from_status;
  std::string to_status;
  std::string reason;
  std::string detail;
  friend bool operator==(const LifecycleEntry&, const LifecycleEntry&) = default;
};

struct Qualification {
  std::string id;
  std::string name;
  std::string category;
  std::string description;
  std::string created_at;
  std::string updated_at;
  std::uint64_t revision = 0;
  friend bool operator==(const Qualification&, const Qualification&) = default;
};

// Named by the pair (account_id, qualification_id); no revision.
struct MemberQualification {
  std::string account_id;
  std::string qualification_id;
  std::string granted_by;
  std::string granted_at;
  std::string expires_at;
  std::string notes;
  friend bool operator==(const MemberQualification&, const MemberQualification&) = default;
};

struct MemberProfile {
  std::string account_id;
  std::string callsign;
  std::string preferred_role;
  std::string handle;
  std::string bio;
  std::string visibility;
  std::string updated_at;
  std::string avatar_image;
  std::string banner_image;
  std::string accent_color;
  std::string voice_line;
  std::string voice_line_name;
  std::string declared_fleet;
  std::string preferred_asset_id;
  std::string preferred_loadout;
  friend bool operator==(const MemberProfile&, const MemberProfile&) = default;
};

struct ProfileCard {
  std::string account_id;
  std::string callsign;
  std::string avatar_image;
  std::string accent_color;
  friend bool operator==(const ProfileCard&, const ProfileCard&) = default;
};

}  // namespace operations
