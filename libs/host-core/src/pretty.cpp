/*
 * Parses compact JSON and writes it back as indented text; a parse failure is returned as its
 * message text.
 */
#include "pretty.hpp"

#include <nlohmann/json.hpp>

#include "wire/parse.hpp"
#include "wire/writer.hpp"

namespace host_core::detail {

std::expected<std::string, std::string> pretty_from_compact(std::string_view compact) {
  auto ordered = wire::parse_buffered(compact);
  if (!ordered) return std::unexpected(ordered.error().text());
  return wire::to_pretty_text(*ordered);
}

}  // namespace host_core::detail
