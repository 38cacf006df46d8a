// The Star Citizen Wiki mappers (see scwiki_map.hpp).

#include "catalog/scwiki_map.hpp"

#include <unicode/utf8.h>

#include <span>
#include <utility>

#include "catalog/text.hpp"
#include "catalog/uex_map.hpp"
#include "common/text.hpp"
#include "wire/writer.hpp"

namespace catalog {

using nlohmann::json;

// Gives the text itself when the member is a plain string, or its "en_EN" entry when it is an
// object of translations. Anything else, such as a number, null or an object without that entry,
// gives an empty string, so the result does not tell an absent member from an empty one.
std::string localized_text(const json& record, std::string_view key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  if (it == record.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object())
    if (const auto en = it->find("en_EN"); en != it->end() && en->is_string()) return en->get<std::string>();
  return {};
}

// Strings, and the string "name" of objects, are taken in input order, and duplicates stay.
// Elements of another shape are skipped without an error: ["Stanton", {"name": "Pyro"}, 7,
// {"name": null}] gives ["Stanton", "Pyro"]. A value that is not an array gives an empty array,
// not null.
json collect_value_names(const json& values) {
  json out = json::array();
  if (!values.is_array()) return out;
  for (const auto& v : values) {
    if (v.is_string()) {
      out.push_back(v);
    } else if (v.is_object()) {
      if (const auto name = v.find("name"); name != v.end() && name->is_string()) out.push_back(*name);
    }
  }
  return out;
}

}  // namespace catalog

namespace scwiki {

namespace {

using catalog::CatalogBundleEntity;
using nlohmann::json;

// The pointer refers into `record`, so it holds as long as that value lives unchanged. A member
// that is present with the value null gives a non-null pointer to a JSON null; nullptr means that
// the key is absent or the record is not an object. Callers therefore check the type as well
// before they read a value.
const json* member(const json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// How a fields member is read from its source.
enum class Rule { text, nested_text, localized, number, flag, names };

// One fields member: the source member, or a member of it when `inner` is set.
struct Field {
  // Name written into the entity's fields. entity_summary looks fields up by names such as
  // "itemType" and "crewMin", so a rename here has to be matched in its summary lists.
  std::string_view key;
  std::string_view source;
  // Followed for nested_text, number, flag and names. The text and localized rules read `source`
  // straight from the record, so an inner key on such a row would have no effect.
  std::string_view inner;
  Rule rule;
};

// Applies one table row. Under the nested_text, number, flag and names rules a source of the wrong
// type writes nothing and raises no error, so readers of the fields must expect keys to be
// missing.
void put_field(json& fields, const json& record, const Field& f) {
  const json* v = member(record, f.source);
  // member() gives nullptr when the outer value is not an object, so "crew": null with the inner
  // key "min" ends as a missing value, just like a record without "crew".
  if (v != nullptr && !f.inner.empty()) v = member(*v, f.inner);
  switch (f.rule) {
    case Rule::text:
      // Goes through text_field, which also takes numbers: a "grade" sent as 2 is stored as text,
      // while a nested_text source holding 2 is left out.
      uex::put_text(fields, f.key, text_field(record, f.source));
      return;
    case Rule::nested_text:
      if (v != nullptr && v->is_string()) uex::put_text(fields, f.key, v->get<std::string>());
      return;
    case Rule::localized:
      uex::put_text(fields, f.key, catalog::localized_text(record, f.source));
      return;
    case Rule::number:
      // Copies the JSON number unchanged, so an integer stays an integer. The string "12" is not
      // converted; its key is left out.
      if (v != nullptr && v->is_number()) fields[std::string(f.key)] = *v;
      return;
    case Rule::flag:
      if (v != nullptr && v->is_boolean()) fields[std::string(f.key)] = *v;
      return;
    case Rule::names:
      // The array test comes first because collect_value_names turns other values into an empty
      // array. With it, a missing source leaves the key out, while an array without usable names
      // is stored as [].
      if (v != nullptr && v->is_array()) fields[std::string(f.key)] = catalog::collect_value_names(*v);
      return;
  }
}

// Starts from an object, not null, so a record with none of the members still gives a value to
// which the mappers can add their derived keys.
json fields_of(const json& record, std::span<const Field> table) {
  json fields = json::object();
  for (const auto& f : table) put_field(fields, record, f);
  return fields;
}

// Both lookups must succeed and end in a string. Unlike text_field, a number gives an empty string
// here.
std::string nested_text(const json& record, std::string_view outer, std::string_view inner) {
  const json* o = member(record, outer);
  const json* v = o != nullptr ? member(*o, inner) : nullptr;
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A description is a string or an object of translations under one of the keys.
bool has_description(const json& record, std::initializer_list<std::string_view> keys) {
  // One hit is enough and the type alone decides: a null "description" beside a
  // "manufacturer_description" object gives true.
  for (const auto key : keys)
    if (const json* v = member(record, key); v != nullptr && (v->is_string() || v->is_object())) return true;
  return false;
}

// Used for every kind that map_item can pick, from weapons to components. "manufacturer" is read
// twice for such a record: its code lands here, and its name goes into the entity's own
// manufacturer member.
constexpr Field kItemFields[] = {
    {"itemType", "type", {}, Rule::text},
    {"subType", "sub_type", {}, Rule::text},
    {"classification", "classification", {}, Rule::text},
    {"classificationLabel", "classification_label", {}, Rule::text},
    {"size", "size", {}, Rule::number},
    {"grade", "grade", {}, Rule::text},
    {"massKg", "mass", {}, Rule::number},
    {"rarity", "rarity", {}, Rule::text},
    {"isBaseVariant", "is_base_variant", {}, Rule::flag},
    {"isCraftable", "is_craftable", {}, Rule::flag},
    {"isLootable", "is_lootable", {}, Rule::flag},
    {"manufacturerCode", "manufacturer", "code", Rule::nested_text},
    {"patch", "version", {}, Rule::text},
    {"webUrl", "web_url", {}, Rule::text},
};

// The flag rows need real JSON booleans. A "lawful" sent as 1 or "true" leaves the key out instead
// of being read as true.
constexpr Field kFactionFields[] = {
    {"factionType", "faction_type", {}, Rule::text},
    {"lawful", "lawful", {}, Rule::flag},
    {"isNpc", "is_npc", {}, Rule::flag},
    {"hasReputation", "has_reputation", {}, Rule::flag},
};

// The "faction" object feeds two rows, one for its name and one for its uuid. "debug_name" is
// stored here and is also added as an alias by map_mission.
constexpr Field kMissionFields[] = {
    {"debugName", "debug_name", {}, Rule::text},
    {"missionGiver", "mission_giver", {}, Rule::text},
    {"faction", "faction", "name", Rule::nested_text},
    {"factionExternalId", "faction", "uuid", Rule::nested_text},
    {"rankIndex", "rank_index", {}, Rule::number},
    {"illegal", "illegal", {}, Rule::flag},
    {"legality", "legality_label", {}, Rule::text},
    {"shareable", "shareable", {}, Rule::flag},
    {"onceOnly", "once_only", {}, Rule::flag},
    {"hasCombat", "has_combat", {}, Rule::flag},
    {"hasHauling", "has_hauling", {}, Rule::flag},
    {"hasChain", "has_chain", {}, Rule::flag},
    {"hasPrerequisites", "has_prerequisites", {}, Rule::flag},
    {"rewardMin", "reward_min", {}, Rule::number},
    {"rewardMax", "reward_max", {}, Rule::number},
    {"rewardCurrency", "reward_currency", {}, Rule::text},
    {"rewardScope", "reward_scope", {}, Rule::text},
    {"reputationAmount", "reputation_amount", {}, Rule::number},
    {"timeToCompleteMinutes", "time_to_complete_minutes", {}, Rule::number},
    {"cooldownSeconds", "cooldown_seconds", {}, Rule::number},
    {"maxPlayersPerInstance", "max_players_per_instance", {}, Rule::number},
    {"starSystems", "star_systems", {}, Rule::names},
    {"released", "released", {}, Rule::flag},
    {"workInProgress", "work_in_progress", {}, Rule::flag},
    {"patch", "game_version", {}, Rule::text},
    {"webUrl", "web_url", {}, Rule::text},
};

// Both kinds of star-map object; objectType, systemName and systemType differ.
constexpr Field kStarmapFields[] = {
    {"subtype", "subtype", {}, Rule::text},
    {"designation", "designation", {}, Rule::text},
    {"systemStatus", "status", {}, Rule::text},
    {"habitable", "habitable", {}, Rule::flag},
    {"age", "age", {}, Rule::number},
    {"distance", "distance", {}, Rule::number},
    {"size", "size", {}, Rule::number},
    {"affiliation", "affiliation", {}, Rule::names},
    {"parentCode", "parent", "code", Rule::nested_text},
};

// "crew", "dimension" and "speed" are objects whose members become flat keys: "crew": {"min": 1,
// "max": 4} gives crewMin 1 and crewMax 4. If one of the two is missing, the other is still
// stored, since each row is read on its own.
constexpr Field kVehicleFields[] = {
    {"gameName", "game_name", {}, Rule::text},
    {"career", "career", {}, Rule::text},
    {"role", "role", {}, Rule::text},
    {"shipType", "type", {}, Rule::localized},
    {"productionStatus", "production_status", {}, Rule::localized},
    {"cargoCapacityScu", "cargo_capacity", {}, Rule::number},
    {"vehicleInventoryMicroScu", "vehicle_inventory", {}, Rule::number},
    {"massKg", "mass", {}, Rule::number},
    {"massTotalKg", "mass_total", {}, Rule::number},
    {"sizeClass", "size_class", {}, Rule::number},
    {"size", "size", {}, Rule::number},
    {"crewMin", "crew", "min", Rule::number},
    {"crewMax", "crew", "max", Rule::number},
    {"lengthM", "dimension", "length", Rule::number},
    {"widthM", "dimension", "width", Rule::number},
    {"heightM", "dimension", "height", Rule::number},
    {"speedScm", "speed", "scm", Rule::number},
    {"speedMax", "speed", "max", Rule::number},
    {"health", "health", {}, Rule::number},
    {"shieldHp", "shield_hp", {}, Rule::number},
    {"msrpUsd", "msrp", {}, Rule::number},
    {"pledgeUrl", "pledge_url", {}, Rule::text},
    {"isSpaceship", "is_spaceship", {}, Rule::flag},
    {"isGroundVehicle", "is_vehicle", {}, Rule::flag},
    {"isGravlev", "is_gravlev", {}, Rule::flag},
    {"foci", "foci", {}, Rule::names},
    {"manufacturerCode", "manufacturer", "code", Rule::nested_text},
    {"shipmatrixName", "shipmatrix_name", {}, Rule::text},
    {"patch", "version", {}, Rule::text},
    {"webUrl", "web_url", {}, Rule::text},
};

// systemName is derived from "system".
constexpr Field kLocationFields[] = {
    {"locationType", "type", "name", Rule::nested_text},
    {"locationClassification", "type", "classification", Rule::nested_text},
    {"quantumTravel", "type", "valid_quantum_travel_destination", Rule::flag},
    {"starName", "star", "name", Rule::nested_text},
    {"parentName", "parent", "name", Rule::nested_text},
    {"parentExternalId", "parent", "uuid", Rule::nested_text},
    {"parentType", "parent", "type_name", Rule::nested_text},
    {"jurisdiction", "jurisdiction", {}, Rule::localized},
    {"affiliation", "affiliation", {}, Rule::localized},
    {"amenities", "amenities", {}, Rule::names},
    {"sizeM", "size", {}, Rule::number},
    {"respawnLocationType", "respawn_location_type", {}, Rule::text},
    {"isScannable", "is_scannable", {}, Rule::flag},
    {"blockTravel", "block_travel", {}, Rule::flag},
    {"hideInStarmap", "hide_in_starmap", {}, Rule::flag},
    {"childCount", "child_count", {}, Rule::number},
    {"missionCount", "mission_count", {}, Rule::number},
    {"hasResources", "has_resources", {}, Rule::flag},
    {"arrivalRadiusM", "quantum_travel", "arrival_radius", Rule::number},
    {"designation", "designation", {}, Rule::text},
    {"patch", "version", {}, Rule::text},
    {"webUrl", "web_url", {}, Rule::text},
};

// boxSizesScu and isTradeable are derived.
constexpr Field kCommodityFields[] = {
    {"displayName", "display_name", {}, Rule::text},
    {"key", "key", {}, Rule::text},
    {"commodityKind", "kind", {}, Rule::text},
    {"tier", "tier", {}, Rule::number},
    {"densityGPerCc", "density_g_per_cc", {}, Rule::number},
    {"isMineable", "is_mineable", {}, Rule::flag},
    {"isHarvestable", "has_harvestables", {}, Rule::flag},
    {"isSalvage", "has_salvage", {}, Rule::flag},
    {"hasDefaultCargoContainers", "has_default_cargo_containers", {}, Rule::flag},
    {"commodityGroups", "commodity_groups", {}, Rule::names},
    {"systems", "systems", {}, Rule::names},
    {"webUrl", "web_url", {}, Rule::text},
};

constexpr Field kManufacturerFields[] = {
    {"code", "code", {}, Rule::text},
    {"knownFor", "known_for", {}, Rule::text},
};

// The record's name and identity text, both required.
struct Identity {
  // Text as the record gives it; make_entity trims and shortens it later.
  std::string name;
  // Comes from "uuid", except for star-map objects, which are identified by their "code". It ends
  // up as the entity's externalId.
  std::string id;
};

// Reads through text_field, so a numeric id is accepted as text. Emptiness is tested before any
// trimming: a name of two spaces passes here and is dropped later by finished().
std::optional<Identity> identity(const json& record, std::string_view name_key, std::string_view id_key) {
  Identity out{text_field(record, name_key), text_field(record, id_key)};
  if (out.name.empty() || out.id.empty()) return std::nullopt;
  return out;
}

// A name of nothing but white space names nothing.
std::optional<CatalogBundleEntity> finished(CatalogBundleEntity e) {
  // Has to run on the result of make_entity, because the trimming there is what turns a blank name
  // into an empty one.
  if (e.name.empty()) return std::nullopt;
  return e;
}

// The record's classification outranks the endpoint it came from: "Ship.Turret.Gun" is a weapon
// even when the endpoint's kind is "component". The result views a literal or `endpoint_kind`, not
// `classification`, so the latter may be a temporary string.
std::string_view item_kind(std::string_view classification, std::string_view endpoint_kind) {
  for (const auto prefix : {"FPS.Weapon", "Ship.Weapon", "Ship.Turret", "Ship.Missile"})
    if (classification.starts_with(prefix)) return "weapon";
  if (classification.starts_with("FPS.Armor")) return "armor";
  // Must come after the weapon prefixes, since "Ship.Weapon" also starts with "Ship.". What is
  // left, such as "Ship.Cooler", becomes a component.
  if (classification.starts_with("Ship.")) return "component";
  return endpoint_kind;
}

}  // namespace

// Numbers are turned into text, so an id or code sent as a number stays usable. Booleans, null,
// arrays and objects give an empty string, which identity() treats like a missing member.
std::string text_field(const json& record, std::string_view key) {
  const json* v = member(record, key);
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return wire::to_text(*v);
  return {};
}

// Brings the name to at most 200 characters and moves the other values into the entity. `fields`
// should be a JSON object, because a flag may be added to it by key, and nlohmann throws when that
// is done on an array or a string.
CatalogBundleEntity make_entity(std::string kind, std::string_view name, std::string external_id, std::string slug,
                                std::string class_name, std::string manufacturer, json fields, bool cig_text,
                                std::string observed_at) {
  constexpr std::int32_t kMaxChars = 200;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(name.size());
  std::int32_t end = 0;
  // Steps over up to 200 whole code points and leaves `end` as a byte offset, so a multi-byte
  // character is not split. A name of 200 two-byte characters gives end = 400 = length and is not
  // cut; 201 ASCII letters give end = 200 and length = 201, and are.
  U8_FWD_N(bytes, end, length, kMaxChars);
  std::string kept;
  if (end < length) {
    // Past 200 characters: the first 200 without their trailing white space.
    const std::string_view head = name.substr(0, static_cast<std::size_t>(end));
    // The arithmetic below relies on this being a view into `head`. Two leading spaces, 197
    // letters and a trailing space make a head of 200 bytes; the trimmed text starts at 2 and is
    // 197 long, so 199 bytes are kept. A blank head has no end to measure and is cut to nothing.
    const std::string_view trimmed = common::trim_ws(head);
    // Leading white space stays: cut where the trimmed text ends.
    const auto trimmed_end =
        trimmed.empty() ? 0 : static_cast<std::size_t>(trimmed.data() + trimmed.size() - head.data());
    kept = std::string(head.substr(0, trimmed_end));
    // Has to be set before `fields` is moved into the entity below. Names within the limit do not
    // get the key at all, so readers should take its absence as false.
    fields["nameTruncated"] = true;
  } else {
    // Within the limit both ends are trimmed, so " Aurora " becomes "Aurora".
    kept = std::string(common::trim_ws(name));
  }
  CatalogBundleEntity e;
  e.kind = std::move(kind);
  e.name = std::move(kept);
  e.externalId = std::move(external_id);
  e.slug = std::move(slug);
  e.className = std::move(class_name);
  e.manufacturer = std::move(manufacturer);
  e.fields.value = std::move(fields);
  // The mappers pass whether the record has a description, or a fixed false for factions. None of
  // their field tables copies the description itself.
  e.cigText = cig_text;
  e.observedAt = std::move(observed_at);
  return e;
}

std::optional<CatalogBundleEntity> map_item(const json& record, std::string_view endpoint_kind) {
  const auto id = identity(record, "name", "uuid");
  if (!id) return std::nullopt;
  // Copied into a string of its own because item_kind returns a view. An empty or unfamiliar
  // classification leaves `endpoint_kind` as the result.
  const std::string kind(item_kind(text_field(record, "classification"), endpoint_kind));
  return finished(make_entity(kind, id->name, id->id, text_field(record, "slug"), text_field(record, "class_name"),
                              nested_text(record, "manufacturer", "name"), fields_of(record, kItemFields),
                              has_description(record, {"description", "manufacturer_description"}),
                              text_field(record, "updated_at")));
}

// Slug, class name, manufacturer and observation time are passed empty, so a faction carries its
// name, its id and the four table fields.
std::optional<CatalogBundleEntity> map_faction(const json& record) {
  const auto id = identity(record, "name", "uuid");
  if (!id) return std::nullopt;
  return finished(make_entity("faction", id->name, id->id, {}, {}, {}, fields_of(record, kFactionFields), false, {}));
}

// The name comes from "title", not "name", so a mission without a title is dropped even if it has
// a debug name.
std::optional<CatalogBundleEntity> map_mission(const json& record) {
  const auto id = identity(record, "title", "uuid");
  if (!id) return std::nullopt;
  auto e = finished(make_entity("mission", id->name, id->id, {}, {}, {}, fields_of(record, kMissionFields),
                                has_description(record, {"description"}), {}));
  // A blank title has emptied the optional by now, and the alias below is written through it, so
  // this return must come first.
  if (!e) return e;
  if (auto debug = text_field(record, "debug_name"); !debug.empty())
    e->aliases.push_back({"scwiki", "class_name", std::move(debug), "class_name"});
  return e;
}

std::optional<CatalogBundleEntity> map_starmap_object(const json& record) {
  const auto id = identity(record, "name", "code");
  if (!id) return std::nullopt;
  // Tells a star system from an object inside one by the members present, not by their values:
  // member() finds a key even if it holds null. A record with "status" and no "designation" counts
  // as a system; one with both does not, unless it also has "celestial_objects".
  const bool system = member(record, "celestial_objects") != nullptr ||
                      (member(record, "status") != nullptr && member(record, "designation") == nullptr);
  json fields = fields_of(record, kStarmapFields);
  if (system) {
    fields["objectType"] = "STAR_SYSTEM";
    uex::put_text(fields, "systemName", id->name);
    // For a system "type" describes the system, so it is stored as systemType while objectType is
    // fixed. In the other branch the same source member supplies objectType.
    uex::put_text(fields, "systemType", text_field(record, "type"));
  } else {
    uex::put_text(fields, "objectType", text_field(record, "type"));
    // The code's first part stands for the system: "SOL.PLANETS.EARTH" gives "SOL". Without a dot,
    // find returns npos and substr keeps the whole code.
    uex::put_text(fields, "systemName", id->id.substr(0, id->id.find('.')));
  }
  // The slug is derived from the code, so "SOL.PLANETS.EARTH" becomes "sol-planets-earth".
  // Replacing single bytes works on UTF-8 text because a '.' byte does not occur inside a
  // multi-byte character.
  std::string slug = common::unicode_lower(id->id);
  for (char& c : slug)
    if (c == '.') c = '-';
  return finished(make_entity("starmap_object", id->name, id->id, std::move(slug), {}, {}, std::move(fields),
                              has_description(record, {"description"}), {}));
}

std::optional<CatalogBundleEntity> map_vehicle(const json& record) {
  const auto id = identity(record, "name", "uuid");
  if (!id) return std::nullopt;
  // Missing, null and non-boolean values all count as false, so the choice of kind below needs no
  // further checks.
  const auto is_true = [&](std::string_view key) {
    const json* v = member(record, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  };
  // "ship" is the default: a record with both flags true, or with neither, becomes a ship. Only
  // is_vehicle without is_spaceship gives "vehicle".
  const bool vehicle = is_true("is_vehicle") && !is_true("is_spaceship");
  return finished(make_entity(
      vehicle ? "vehicle" : "ship", id->name, id->id, text_field(record, "slug"), text_field(record, "class_name"),
      nested_text(record, "manufacturer", "name"), fields_of(record, kVehicleFields),
      has_description(record, {"game_description", "description"}), text_field(record, "updated_at")));
}

std::optional<CatalogBundleEntity> map_location(const json& record) {
  const auto id = identity(record, "name", "uuid");
  if (!id) return std::nullopt;
  json fields = fields_of(record, kLocationFields);
  // The " System" ending is removed as often as it occurs, so "Stanton System" and "Stanton System
  // System" both give "Stanton". A bare "System" stays, because the suffix includes the leading
  // space.
  std::string system = text_field(record, "system");
  constexpr std::string_view suffix = " System";
  while (system.ends_with(suffix)) system.resize(system.size() - suffix.size());
  uex::put_text(fields, "systemName", system);
  return finished(make_entity("location", id->name, id->id, text_field(record, "slug"), {}, {}, std::move(fields),
                              has_description(record, {"description"}), text_field(record, "updated_at")));
}

std::optional<CatalogBundleEntity> map_commodity(const json& record) {
  const auto id = identity(record, "name", "uuid");
  if (!id) return std::nullopt;
  json fields = fields_of(record, kCommodityFields);
  // The array is copied whole, with its elements unchecked; a value of another type leaves
  // boxSizesScu out.
  if (const json* boxes = member(record, "box_sizes_scu"); boxes != nullptr && boxes->is_array())
    fields["boxSizesScu"] = *boxes;
  // A non-empty "kind" is enough to make the commodity tradeable. Without one the cargo container
  // flag decides, and if that is missing or not a boolean the result is false.
  bool tradeable = !text_field(record, "kind").empty();
  if (!tradeable)
    if (const json* cargo = member(record, "has_default_cargo_containers"); cargo != nullptr && cargo->is_boolean())
      tradeable = cargo->get<bool>();
  // Written for each commodity, true or false, unlike the table's flags, which are left out when
  // the source lacks them.
  fields["isTradeable"] = tradeable;
  return finished(make_entity("commodity", id->name, id->id, text_field(record, "slug"), {}, {}, std::move(fields),
                              has_description(record, {"description"}), {}));
}

std::optional<CatalogBundleEntity> map_manufacturer(const json& record) {
  const auto id = identity(record, "name", "uuid");
  if (!id) return std::nullopt;
  std::string code = text_field(record, "code");
  // The code is a third required member here, because both the slug and the class name are made
  // from it.
  if (code.empty()) return std::nullopt;
  // `code` is passed without a move: two arguments of this call read it, and C++ does not fix the
  // order in which they are evaluated.
  return finished(make_entity("manufacturer", id->name, id->id, common::unicode_lower(code), code, {},
                              fields_of(record, kManufacturerFields), has_description(record, {"description"}), {}));
}

// Picks the mapper by an exact match on the endpoint path, so a leading slash or other letter case
// finds none. An unknown path gives the same empty result as a record that its mapper drops.
std::optional<CatalogBundleEntity> map_record(std::string_view path, const json& record) {
  if (path == "manufacturers") return map_manufacturer(record);
  if (path == "factions") return map_faction(record);
  if (path == "vehicles" || path == "ground-vehicles") return map_vehicle(record);
  // For the item endpoints the second argument is a fallback kind; map_item uses it when the
  // classification does not settle the kind.
  if (path == "vehicle-items") return map_item(record, "component");
  if (path == "vehicle-weapons" || path == "weapons") return map_item(record, "weapon");
  if (path == "armor") return map_item(record, "armor");
  if (path == "items") return map_item(record, "item");
  if (path == "commodities") return map_commodity(record);
  if (path == "starsystems" || path == "celestial-objects") return map_starmap_object(record);
  if (path == "locations") return map_location(record);
  if (path == "missions") return map_mission(record);
  return std::nullopt;
}

}  // namespace scwiki
