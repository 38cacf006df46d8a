#pragma once
// Declared-order compact text laid out with two-space indentation (private).

#include <expected>
#include <string>
#include <string_view>

namespace host_core::detail {

// Re-reads our own compact JSON text in its key order and writes it pretty.
std::expected<std::string, std::string> pretty_from_compact(std::string_view compact);

}  // namespace host_core::detail
