#pragma once
// UEX records into catalogue entities: locations, terminals and commodities
// with the links that place them, and commodity price rows into price
// observations. Pure: a record that cannot be used yields nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalog/records.hpp"

namespace uex {

struct MappedEntity {
  catalog::CatalogBundleEntity entity;
  std::optional<catalog::ImportRelationship> relationship;  // "located_at" its parent location
};

// `resource` is the list the record came from ("planets", "moons", ...).
std::optional<MappedEntity> map_location(std::string_view resource, const nlohmann::json& record);
std::optional<MappedEntity> map_terminal(const nlohmann::json& record);
std::optional<catalog::CatalogBundleEntity> map_commodity(const nlohmann::json& record);
// One commodities_prices row: its buy side, then its sell side, each when it
// carries a price above 0. `fallback_time` stands in for a missing date.
std::vector<catalog::ImportPrice> map_prices(const nlohmann::json& row, std::string_view record_id,
                                             std::string_view fallback_time);

// Reading rules shared by the mappers.
std::string text_field(const nlohmann::json& record, std::string_view key);
std::optional<std::int64_t> positive_id(const nlohmann::json& record, std::string_view key);
// "date_modified" (Unix seconds above 0) as "YYYY-MM-DDTHH:MM:SSZ"; else "".
std::string modified_at(const nlohmann::json& record);
void put_text(nlohmann::json& fields, std::string_view key, const std::string& text);
void put_value(nlohmann::json& fields, std::string_view key, std::optional<nlohmann::json> value);

}  // namespace uex
