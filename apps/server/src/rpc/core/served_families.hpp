#pragma once
// The method families the server answers: the text before a method's first
// "." (the whole name when it has none), with the module chain step that
// takes the family or the dispatcher's own table. Usage counting keys its
// counters by these only, so a client cannot grow them with made-up names.

#include <span>
#include <string_view>

namespace rpc {

struct ServedFamily {
  std::string_view family;  // "ops", "training", "ping", …
  std::string_view module;  // a module chain step's name, or kOwnTable
};

// The module of the families the dispatcher answers from its own table.
inline constexpr std::string_view kOwnTable = "dispatcher";

// Sorted by family (byte order), one row per family.
std::span<const ServedFamily> served_families();

// True when the family (already cut at its first ".") is served.
bool is_served_family(std::string_view family);

// The families alone, in the same order: what the usage counters are keyed by.
std::span<const std::string_view> served_family_names();

}  // namespace rpc
