#pragma once
// Star Citizen Wiki records into catalogue entities, one record of a list
// resource at a time. Pure: a record that cannot be used yields nothing.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "catalog/records.hpp"

namespace catalog {

// A string member as it is; an object of translations gives its "en_EN"
// string; anything else "".
std::string localized_text(const nlohmann::json& record, std::string_view key);

// The strings of a list: a string as it is, an object's string "name";
// everything else is skipped. Input order, duplicates kept.
nlohmann::json collect_value_names(const nlohmann::json& values);

}  // namespace catalog

namespace scwiki {

// The entity of one record of the list resource `path` ("vehicles", "items", ...).
std::optional<catalog::CatalogBundleEntity> map_record(std::string_view path, const nlohmann::json& record);

// `endpoint_kind` is what a record whose classification decides nothing becomes.
std::optional<catalog::CatalogBundleEntity> map_item(const nlohmann::json& record, std::string_view endpoint_kind);
std::optional<catalog::CatalogBundleEntity> map_faction(const nlohmann::json& record);
std::optional<catalog::CatalogBundleEntity> map_mission(const nlohmann::json& record);
std::optional<catalog::CatalogBundleEntity> map_starmap_object(const nlohmann::json& record);
std::optional<catalog::CatalogBundleEntity> map_vehicle(const nlohmann::json& record);
std::optional<catalog::CatalogBundleEntity> map_location(const nlohmann::json& record);
std::optional<catalog::CatalogBundleEntity> map_commodity(const nlohmann::json& record);
std::optional<catalog::CatalogBundleEntity> map_manufacturer(const nlohmann::json& record);

// A string member unchanged, a number as its JSON text, anything else "".
std::string text_field(const nlohmann::json& record, std::string_view key);

// The entity with an empty alias list, after the name rule: at most 200
// characters trimmed of white space at both ends; a longer name keeps its
// first 200 without trailing white space and sets "nameTruncated".
catalog::CatalogBundleEntity make_entity(std::string kind, std::string_view name, std::string external_id,
                                         std::string slug, std::string class_name, std::string manufacturer,
                                         nlohmann::json fields, bool cig_text, std::string observed_at);

}  // namespace scwiki
