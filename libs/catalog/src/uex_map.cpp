// The UEX mappers (see uex_map.hpp).

#include "catalog/uex_map.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/core.h>

#include "common/text.hpp"
#include "wire/writer.hpp"

namespace uex {

namespace {

using nlohmann::json;

// A record that is not an object and an absent key both give a null pointer. The result points
// into record, so it holds while record lives unchanged. A member that is JSON null still gives a
// pointer, and the readers below drop it by its type.
const json* member(const json& record, std::string_view key) {
  if (!record.is_object()) return nullptr;
  const auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

// is_number_integer is true for signed and unsigned values alike, so the signed ones are split off
// first and the unsigned ones are checked against INT64_MAX before the cast. 9223372036854775808
// gives none, and so does 5.0, which is held as a float.
std::optional<std::int64_t> as_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

std::optional<std::int64_t> integer_member(const json& record, std::string_view key) {
  const json* v = member(record, key);
  return v ? as_i64(*v) : std::nullopt;
}

// Digits with an optional sign, point and exponent, finite, nothing else.
std::optional<double> parse_decimal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  bool digit = false;
  // strtod alone would also take "inf", "nan", "0x10" and leading blanks. This filter turns them
  // away first.
  for (const char c : s) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') return std::nullopt;
  }
  if (!digit) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // The filter lets through misplaced signs such as "1-2", where strtod stops early and end falls
  // short of the text. "1e999" overflows to infinity and fails the finite test.
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Takes a JSON number or its text form, so 12.5 and "12.5" give the same result. Text is not
// trimmed here: " 12.5" gives none.
std::optional<double> decimal(const json& record, std::string_view key) {
  const json* v = member(record, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return parse_decimal(v->get<std::string>());
  if (v->is_number()) {
    const double d = v->get<double>();
    if (std::isfinite(d)) return d;
  }
  return std::nullopt;
}

// Folds a boolean or an integer into a JSON boolean, 0 being false and every other integer true.
// Text, floats and null give none, so an unreadable flag is left out instead of being stored as
// false.
std::optional<json> flag(const json& record, std::string_view key) {
  const json* v = member(record, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_boolean()) return *v;
  if (const auto i = as_i64(*v)) return json(*i != 0);
  return std::nullopt;
}

// Copies the JSON number as it is, so an integer stays an integer and a float stays a float.
std::optional<json> number(const json& record, std::string_view key) {
  const json* v = member(record, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return *v;
}

// Makes a JSON float even from a whole value: 5, "5" and 5.0 read through decimal() all end up as
// 5.0. That gives prices one number kind, whatever the source sent.
std::optional<json> as_float(std::optional<double> d) {
  if (!d) return std::nullopt;
  return json(*d);
}

using FlagList = std::span<const std::pair<std::string_view, std::string_view>>;

// Each pair is the source member followed by the stored key. Flags that flag() cannot read leave
// no key behind.
void put_flags(json& fields, const json& record, FlagList flags) {
  for (const auto& [source, key] : flags) put_value(fields, key, flag(record, source));
}

constexpr std::pair<std::string_view, std::string_view> kLocationFlags[] = {
    {"is_available", "isAvailable"},           {"is_available_live", "isAvailableLive"},
    {"is_visible", "isVisible"},               {"is_default", "isDefault"},
    {"is_monitored", "isMonitored"},           {"is_armistice", "isArmistice"},
    {"is_landable", "isLandable"},             {"is_decommissioned", "isDecommissioned"},
    {"is_lagrange", "isLagrange"},             {"is_jump_point", "isJumpPoint"},
    {"has_quantum_marker", "hasQuantumMarker"}, {"has_trade_terminal", "hasTradeTerminal"},
    {"has_habitation", "hasHabitation"},       {"has_refinery", "hasRefinery"},
    {"has_cargo_center", "hasCargoCenter"},    {"has_clinic", "hasClinic"},
    {"has_food", "hasFood"},                   {"has_shops", "hasShops"},
    {"has_refuel", "hasRefuel"},               {"has_repair", "hasRepair"},
    {"has_gravity", "hasGravity"},             {"has_loading_dock", "hasLoadingDock"},
    {"has_docking_port", "hasDockingPort"},    {"has_freight_elevator", "hasFreightElevator"}};

// Terminals spell several flags with is_ where locations use has_, as in is_refinery against
// has_refinery, so the two tables cannot be merged.
constexpr std::pair<std::string_view, std::string_view> kTerminalFlags[] = {
    {"is_available", "isAvailable"},       {"is_available_live", "isAvailableLive"},
    {"is_visible", "isVisible"},           {"is_default_system", "isDefaultSystem"},
    {"is_affinity_influenceable", "isAffinityInfluenceable"},
    {"is_habitation", "isHabitation"},     {"is_refinery", "isRefinery"},
    {"is_cargo_center", "isCargoCenter"},  {"is_medical", "isMedical"},
    {"is_food", "isFood"},                 {"is_shop_fps", "isShopFps"},
    {"is_shop_vehicle", "isShopVehicle"},  {"is_refuel", "isRefuel"},
    {"is_repair", "isRepair"},             {"is_nqa", "isNqa"},
    {"is_jump_point", "isJumpPoint"},      {"is_player_owned", "isPlayerOwned"},
    {"is_auto_load", "isAutoLoad"},        {"has_loading_dock", "hasLoadingDock"},
    {"has_docking_port", "hasDockingPort"}, {"has_freight_elevator", "hasFreightElevator"}};

// map_commodity reads isBuyable and isSellable back from the stored fields, so renaming either key
// here must be matched there.
constexpr std::pair<std::string_view, std::string_view> kCommodityFlags[] = {
    {"is_available", "isAvailable"},   {"is_available_live", "isAvailableLive"},
    {"is_visible", "isVisible"},       {"is_extractable", "isExtractable"},
    {"is_mineral", "isMineral"},       {"is_raw", "isRaw"},
    {"is_pure", "isPure"},             {"is_refined", "isRefined"},
    {"is_refinable", "isRefinable"},   {"is_harvestable", "isHarvestable"},
    {"is_buyable", "isBuyable"},       {"is_sellable", "isSellable"},
    {"is_temporary", "isTemporary"},   {"is_illegal", "isIllegal"},
    {"is_volatile_qt", "isVolatileQt"}, {"is_volatile_time", "isVolatileTime"},
    {"is_inert", "isInert"},           {"is_explosive", "isExplosive"},
    {"is_buggy", "isBuggy"},           {"is_fuel", "isFuel"}};

struct Parent {
  std::string_view id_member;
  std::string_view resource;
};

// Links a resource to its stored type name and to the places that can contain it. Only the first
// parent_count entries of parents are meaningful; the rest are empty fillers of the fixed array.
struct LocationType {
  std::string_view resource;
  std::string_view type;
  std::array<Parent, 3> parents;
  std::size_t parent_count;
};

constexpr Parent kMoon{"id_moon", "moons"}, kPlanet{"id_planet", "planets"}, kSystem{"id_star_system", "star_systems"};

// Parents run from the nearest to the widest, and map_location takes the first one with a usable
// id. An outpost with id_moon 0 and id_planet 12 is therefore placed at planets:12, not in its
// star system.
constexpr LocationType kLocationTypes[] = {
    {"star_systems", "star system", {}, 0},
    {"planets", "planet", {kSystem}, 1},
    {"moons", "moon", {kPlanet, kSystem}, 2},
    {"space_stations", "space station", {kMoon, kPlanet, kSystem}, 3},
    {"cities", "city", {kMoon, kPlanet, kSystem}, 3},
    {"outposts", "outpost", {kMoon, kPlanet, kSystem}, 3},
};

// Puts the resource in front because ids from different resources may coincide: planet 7 and moon
// 7 become "planets:7" and "moons:7". Entities, relationships and prices must all build their keys
// here, or they would not match each other.
std::string external_id(std::string_view resource, std::int64_t id) { return fmt::format("{}:{}", resource, id); }

// An entity with its identity, or none without a positive id or a name.
std::optional<catalog::CatalogBundleEntity> identity(std::string_view kind, std::string_view resource,
                                                     const json& record, std::string name) {
  const auto id = positive_id(record, "id");
  if (!id || name.empty()) return std::nullopt;
  catalog::CatalogBundleEntity e;
  e.kind = std::string(kind);
  e.name = std::move(name);
  e.externalId = external_id(resource, *id);
  e.observedAt = modified_at(record);
  return e;
}

catalog::ImportRelationship located_at(const std::string& from, std::string to) {
  return catalog::ImportRelationship{from, std::move(to), "located_at"};
}

// Proleptic Gregorian date of a day count since 1970-01-01.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01. With years starting in March, the leap day is the last day of a
  // year and needs no special case in the month arithmetic.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative values are
  // shifted first to round down, which keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March. For day 0, doe is 135080, yoe 369 and doy 306, so mp is 10,
  // which gives d = 1 and m = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year:
  // 1969 becomes 1970 in the example above.
  if (m <= 2) ++y;
}

}  // namespace

// Gives trimmed text, or the written form of a number, so a code sent as 42 is kept as "42".
// Booleans, null, arrays and objects give an empty string, the same as an absent member.
std::string text_field(const json& record, std::string_view key) {
  const json* v = member(record, key);
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(common::trim_ws(v->get_ref<const std::string&>()));
  if (v->is_number()) return wire::to_text(*v);
  return {};
}

// Accepts an id as an integer or as decimal text with an optional sign, without blanks around it.
// Zero, negative and unreadable ids all give none, which the mappers treat as no reference at all.
std::optional<std::int64_t> positive_id(const json& record, std::string_view key) {
  const json* v = member(record, key);
  if (v == nullptr) return std::nullopt;
  std::optional<std::int64_t> id;
  if (v->is_string()) {
    std::string_view s = v->get_ref<const std::string&>();
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    // The sign is already removed, so a second one must be refused here: from_chars would read the
    // "-5" left over from "+-5".
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Digits beyond the int64 range, such as "9223372036854775808", set ec and give none instead
    // of a clipped id.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    id = negative ? -value : value;
  } else {
    id = as_i64(*v);
  }
  if (!id || *id <= 0) return std::nullopt;
  return id;
}

// Turns date_modified, in seconds since 1970, into UTC text. 90061 is day 1 with 3661 seconds
// left, hence "1970-01-02T01:01:01Z". An absent, non-integer or non-positive value gives an empty
// string, which map_prices replaces with its fallback time.
std::string modified_at(const json& record) {
  const auto secs = integer_member(record, "date_modified");
  if (!secs || *secs <= 0) return {};
  const std::int64_t days = *secs / 86400;
  const std::int64_t rest = *secs % 86400;
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rest / 3600, rest / 60 % 60, rest % 60);
}

// Empty text leaves the key out, so a missing key is the one sign of no value in the fields
// written here.
void put_text(json& fields, std::string_view key, const std::string& text) {
  if (!text.empty()) fields[std::string(key)] = text;
}

void put_value(json& fields, std::string_view key, std::optional<json> value) {
  if (value && !value->is_null()) fields[std::string(key)] = std::move(*value);
}

// Returns none when identity() finds no positive id or no name. A resource that is not in
// kLocationTypes is still mapped, but its locationType is the resource name itself and it gets no
// relationship.
std::optional<MappedEntity> map_location(std::string_view resource, const json& record) {
  auto e = identity("location", resource, record, text_field(record, "name"));
  if (!e) return std::nullopt;
  const LocationType* type = nullptr;
  for (const auto& t : kLocationTypes)
    if (t.resource == resource) type = &t;
  json& f = e->fields.value;
  put_text(f, "locationType", type ? std::string(type->type) : std::string(resource));
  put_text(f, "uexCode", text_field(record, "code"));
  put_text(f, "nickname", text_field(record, "nickname"));
  // Star system records take their own name as systemName; other locations have it in
  // star_system_name.
  put_text(f, "systemName", resource == "star_systems" ? e->name : text_field(record, "star_system_name"));
  // A star system is the top level, so it gets no parentName. For the others the first name that
  // is not blank wins, from moon outward. This search goes by names, while the relationship below
  // goes by ids.
  if (resource != "star_systems")
    for (const char* key : {"moon_name", "planet_name", "star_system_name"})
      if (auto name = text_field(record, key); !name.empty()) {
        put_text(f, "parentName", name);
        break;
      }
  put_text(f, "jurisdiction", text_field(record, "jurisdiction_name"));
  put_text(f, "faction", text_field(record, "faction_name"));
  put_flags(f, record, kLocationFlags);
  put_text(f, "padTypes", text_field(record, "pad_types"));
  put_text(f, "wikiUrl", text_field(record, "wiki"));

  MappedEntity out{std::move(*e), std::nullopt};
  if (type)
    for (std::size_t i = 0; i < type->parent_count; ++i)
      if (const auto parent = positive_id(record, type->parents[i].id_member)) {
        out.relationship = located_at(out.entity.externalId, external_id(type->parents[i].resource, *parent));
        break;
      }
  return out;
}

std::optional<MappedEntity> map_terminal(const json& record) {
  std::string name;
  // The first name that is not blank wins. If all three are blank, name ends up empty and
  // identity() refuses the record.
  for (const char* key : {"displayname", "name", "nickname"})
    if (name = text_field(record, key); !name.empty()) break;
  auto e = identity("terminal", "terminals", record, std::move(name));
  if (!e) return std::nullopt;
  e->slug = text_field(record, "slug");
  json& f = e->fields.value;
  constexpr std::pair<std::string_view, std::string_view> texts[] = {
      {"type", "terminalType"},          {"code", "uexCode"},
      {"fullname", "fullName"},          {"nickname", "nickname"},
      {"star_system_name", "systemName"}, {"planet_name", "planetName"},
      {"moon_name", "moonName"},         {"orbit_name", "orbitName"},
      {"space_station_name", "spaceStationName"}, {"city_name", "cityName"},
      {"outpost_name", "outpostName"},   {"faction_name", "faction"},
      {"company_name", "company"}};
  for (const auto& [source, key] : texts) put_text(f, key, text_field(record, source));
  put_value(f, "maxContainerSizeScu", number(record, "max_container_size"));
  put_flags(f, record, kTerminalFlags);
  put_text(f, "patch", text_field(record, "game_version"));

  struct TerminalParent {
    std::string_view id_member, resource, name_member;
  };
  // Order decides the result: the first parent with a positive id wins and the loop stops. With
  // id_city 0, id_moon 3 and id_planet 9, the terminal is located at moons:3.
  constexpr TerminalParent parents[] = {{"id_city", "cities", "city_name"},
                                        {"id_outpost", "outposts", "outpost_name"},
                                        {"id_space_station", "space_stations", "space_station_name"},
                                        {"id_moon", "moons", "moon_name"},
                                        {"id_planet", "planets", "planet_name"},
                                        {"id_star_system", "star_systems", "star_system_name"}};
  // The entity has been moved out of e, so f no longer refers to the live fields. Later writes
  // must go through out.entity.
  MappedEntity out{std::move(*e), std::nullopt};
  for (const auto& p : parents)
    if (const auto parent = positive_id(record, p.id_member)) {
      const std::string parent_id = external_id(p.resource, *parent);
      put_text(out.entity.fields.value, "locationName", text_field(record, p.name_member));
      put_text(out.entity.fields.value, "locationExternalId", parent_id);
      out.relationship = located_at(out.entity.externalId, parent_id);
      break;
    }
  return out;
}

std::optional<catalog::CatalogBundleEntity> map_commodity(const json& record) {
  auto e = identity("commodity", "commodities", record, text_field(record, "name"));
  if (!e) return std::nullopt;
  e->slug = text_field(record, "slug");
  json& f = e->fields.value;
  put_text(f, "uexCode", text_field(record, "code"));
  put_text(f, "commodityKind", text_field(record, "kind"));
  put_value(f, "weightScu", number(record, "weight_scu"));
  put_flags(f, record, kCommodityFlags);
  put_value(f, "avgPriceBuyAuecPerScu", as_float(decimal(record, "price_buy")));
  put_value(f, "avgPriceSellAuecPerScu", as_float(decimal(record, "price_sell")));
  put_text(f, "wikiUrl", text_field(record, "wiki"));
  const auto buyable = f.find("isBuyable");
  const auto sellable = f.find("isSellable");
  // Must follow put_flags, since it reads the normalised booleans. The key is written for every
  // commodity and is false when both flags are absent.
  f["isTradeable"] = (buyable != f.end() && *buyable == true) || (sellable != f.end() && *sellable == true);
  // The alias members are provider, key kind, key and confidence. Key kind and confidence must
  // come from the lists that bundle validation accepts.
  if (!e->slug.empty()) e->aliases.push_back({"uex", "slug", e->slug, "slug"});
  if (auto uuid = text_field(record, "uuid"); !uuid.empty()) e->aliases.push_back({"uex", "external_id", uuid, "exact"});
  return e;
}

// Splits one row into up to two prices, buy before sell. Without both a commodity id and a
// terminal id the result is empty, as a price needs both keys.
std::vector<catalog::ImportPrice> map_prices(const json& row, std::string_view record_id,
                                             std::string_view fallback_time) {
  std::vector<catalog::ImportPrice> out;
  const auto commodity = positive_id(row, "id_commodity");
  const auto terminal = positive_id(row, "id_terminal");
  if (!commodity || !terminal) return out;
  std::string observed = modified_at(row);
  if (observed.empty()) observed = std::string(fallback_time);
  // side is a std::string so that the member names can be joined from it, such as "price_" + side
  // + "_avg".
  for (const std::string side : {"buy", "sell"}) {
    const auto price = decimal(row, "price_" + side);
    // A price of zero, below zero or unreadable means no offer on this side. The other side is
    // still mapped, so a row with price_buy 0 and price_sell 12 gives one sell price.
    if (!price || !(*price > 0.0)) continue;
    json meta = json::object();
    put_value(meta, "avg", as_float(decimal(row, "price_" + side + "_avg")));
    // An average of zero is left out of usersAvg, whereas avg above keeps a zero.
    if (const auto users = decimal(row, "price_" + side + "_users"); users && *users > 0.0) meta["usersAvg"] = *users;
    if (const auto rows = integer_member(row, "price_" + side + "_users_rows")) meta["usersRows"] = *rows;
    if (side == "sell") put_value(meta, "stockScu", as_float(decimal(row, "scu_sell_stock")));
    // These are copied only when they are text, and without trimming, unlike the values read
    // through text_field.
    for (const auto& [source, key] : {std::pair{"container_sizes", "containerSizes"}, {"game_version", "gameVersion"}})
      if (const json* v = member(row, source); v && v->is_string()) meta[key] = *v;
    catalog::ImportPrice p;
    p.entityKey = external_id("commodities", *commodity);
    p.terminalKey = external_id("terminals", *terminal);
    p.kind = side;
    p.price = *price;
    p.unit = "aUEC/SCU";
    p.quantity = decimal(row, "scu_" + side);
    p.status = integer_member(row, "status_" + side);
    p.observedAt = observed;
    p.recordId = std::string(record_id);
    p.meta = std::move(meta);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace uex
