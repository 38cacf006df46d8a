#pragma once
// Which saved settings are not yet in force on the running server.

#include <string>
#include <string_view>
#include <vector>

#include "host_core/config.hpp"
#include "wire/schema.hpp"

namespace host_core {

struct PendingChange {
  std::string label;
  std::string apply;  // "live" or "restart"
  friend bool operator==(const PendingChange&, const PendingChange&) = default;
};

// The differences that matter to the running server, in a fixed order; the
// comparison is symmetric.
std::vector<PendingChange> pending_changes(const HostConfig& saved, const HostConfig& running);

// Paths compare by components: "/" and "\" alike, repeated and trailing
// separators and inner "." components ignored, letter case kept.
bool same_path(std::string_view a, std::string_view b);

}  // namespace host_core

template <>
struct wire::Schema<host_core::PendingChange> {
  using R = host_core::PendingChange;
  static constexpr std::string_view name = "PendingChange";
  static constexpr auto fields = std::tuple{field("label", &R::label), field("apply", &R::apply)};
};
