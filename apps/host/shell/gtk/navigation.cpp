/*
 * Tests an address as plain, case-sensitive text against the origin prefix, without parsing it;
 * navigation is allowed only for a frame whose address passes that test.
 */
#include "navigation.hpp"

namespace host::gtk {

std::optional<std::string_view> origin_request(std::string_view uri) {
  if (!uri.starts_with(page_origin)) return std::nullopt;
  const auto rest = uri.substr(page_origin.size());
  // "quorvane://app.other/" and "quorvane://app:1/" are other origins.
  if (!rest.starts_with('/')) return std::nullopt;
  // The result points into the caller's characters, so it must not outlive them.
  return rest;
}

bool navigation_allowed(std::string_view uri, NavigationKind kind) {
  return kind == NavigationKind::frame && origin_request(uri).has_value();
}

}  // namespace host::gtk
