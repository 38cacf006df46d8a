#pragma once
// Brings a database file to the schema of its store: an ordered list of named
// steps, recorded in schema_migrations, with a copy of the file taken before
// any pending step and put back when one fails.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/sqlite.hpp"

namespace migrate {

struct MigrateError {
  enum class Kind { Sqlite, Io, BadSequence };
  Kind kind;
  std::string message;  // the inner text, without the kind's prefix

  // "sqlite: …", "io: …" or "bad migration sequence: …".
  std::string text() const;
};

// A step receives the connection inside the open transaction and returns the
// database library's error on failure (usually straight from exec()).
using StepFn = std::expected<void, common::sqlite::Error> (*)(common::sqlite::Connection& db);

struct Migration {
  std::uint32_t version;
  std::string_view name;
  StepFn up;
};

// Applies the pending steps of `list` to the file at `path` and returns the
// schema version afterwards. Runs once per process per path: a later call for a
// path that has succeeded returns the recorded version without opening the
// file. Concurrent first callers for one path are serialised.
std::expected<std::uint32_t, MigrateError> run(const std::filesystem::path& path, std::span<const Migration> list);

// Whether a run() for `path` has succeeded in this process: the store there
// was made, or brought up to date, by it.
bool ran(const std::filesystem::path& path);

// For a store that migrates as it opens: `db` is the caller's own connection
// on `path`. When the version recorded in that file is behind `list` (the
// file was removed or replaced after run() succeeded for it), the list runs
// again under the same per-path lock and the version afterwards is returned;
// otherwise the recorded version is returned and nothing is written.
std::expected<std::uint32_t, MigrateError> catch_up(const std::filesystem::path& path, common::sqlite::Connection& db,
                                                    std::span<const Migration> list);

// The highest version recorded in `db`, 0 when it has no record; nothing is
// written (the record table is not made).
std::expected<std::uint32_t, common::sqlite::Error> recorded_version(common::sqlite::Connection& db);

// What differs between the record in `db` and `list`; nothing when `db`
// carries it: version 1 is recorded, and each recorded version that the list
// knows under the list's name (a file of an older schema records fewer, one
// of a newer schema more). Nothing is written. The error is the library's,
// where the record cannot be read (a damaged page): no difference found.
std::expected<std::optional<std::string>, common::sqlite::Error> check_record(common::sqlite::Connection& db,
                                                                              std::span<const Migration> list);

}  // namespace migrate
