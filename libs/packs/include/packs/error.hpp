#pragma once
// The error of every pack operation: the store errors of the server, so a
// domain store's error passes on with its kind and message unchanged. Its
// diagnostic() form (NotFound, Invalid("…"), Stale { current: 3, expected: 2 },
// Lifecycle("…"), Conflict("…"), Sqlite(…)) is what a failed installation or
// uninstall keeps.

#include <expected>

#include <operations/error.hpp>

namespace packs {

using PackError = operations::OpsError;

template <class T>
using Result = std::expected<T, PackError>;

}  // namespace packs
