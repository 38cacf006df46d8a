// The Star Citizen Wiki mappers on any JSON text, under every list resource:
// whatever they make of a record is a usable entity.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <catalog/scwiki_map.hpp>
#include <common/text.hpp>
#include <nlohmann/json.hpp>
#include <wire/parse.hpp>

#include "checks.hpp"

namespace {

constexpr std::string_view kPaths[] = {"manufacturers", "factions", "vehicles", "ground-vehicles", "vehicle-items",
                                       "vehicle-weapons", "weapons", "armor", "items", "commodities", "starsystems",
                                       "celestial-objects", "locations", "missions"};

void check(const catalog::CatalogBundleEntity& e) {
  fuzz::expect(!e.name.empty(), "an entity without a name");
  fuzz::expect(!e.externalId.empty(), "an entity without an external id");
  const auto chars = common::decode_utf8(e.name);
  fuzz::expect(chars.has_value() && chars->size() <= 200, "a name that is not 1 to 200 characters", e.name);
  fuzz::expect(e.fields.value.is_object(), "fields that are not an object");
  for (const auto& [key, value] : e.fields.value.items())
    fuzz::expect(!value.is_null(), "a field stored as null", key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = wire::parse_json(fuzz::as_text(data, size));
  if (!parsed) return 0;
  // A page's "data" array is mapped element by element; any other value as one record.
  const nlohmann::json records = parsed->is_array() ? *parsed : nlohmann::json::array({*parsed});
  for (const auto& record : records)
    for (const auto path : kPaths)
      if (auto e = scwiki::map_record(path, record)) check(*e);
  return 0;
}
