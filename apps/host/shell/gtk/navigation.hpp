#pragma once
// Which addresses the window's web view may show: only the page's own origin.

#include <optional>
#include <string_view>

namespace host::gtk {

inline constexpr std::string_view page_scheme = "quorvane";
inline constexpr std::string_view page_origin = "quorvane://app";
inline constexpr std::string_view page_start = "quorvane://app/index.html";

enum class NavigationKind { frame, new_window };

// True when the web view may go to `uri`: a frame's navigation inside the
// page's origin. New windows, other schemes, other hosts and dropped files are
// refused.
bool navigation_allowed(std::string_view uri, NavigationKind kind);

// The path, query and fragment that the asset table answers for a request of
// the page's origin; none for any other address.
std::optional<std::string_view> origin_request(std::string_view uri);

}  // namespace host::gtk
