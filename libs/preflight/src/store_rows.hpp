#pragma once
// What the readiness store's files share: the storage error, the guard that
// keeps exceptions inside the store, the row mappings of preflight.db and the
// policy read that a write transaction repeats on its own connection.

#include <cstdint>
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/group_commit.hpp"
#include "common/sqlite.hpp"
#include "common/sqlite_row.hpp"
#include "preflight/store.hpp"

namespace preflight::store_rows {

namespace sql = common::sqlite;
using operations::OpsError;

inline OpsError storage(sql::Error e) { return OpsError::storage(std::move(e)); }

// Runs a store operation; an exception that escapes it (memory) becomes a
// storage failure instead of leaving the store.
template <class F>
auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    return std::unexpected(OpsError::storage_text(e.what()));
  }
}

// Runs `body(db)` among the file's grouped writes: writes that meet share one
// immediate transaction, each in a savepoint of its own (an error takes back
// only its own part), and each is answered once that commit is on disk.
template <class Body>
auto write_grouped(const PreflightStore& store, Body&& body) {
  return sql::write_together(sql::file_writes(store.path()), std::forward<Body>(body),
                             [](const sql::Error& e) { return storage(e); });
}

// Runs one write statement; the rows it changed.
Result<std::int64_t> run_write(sql::Connection& db, std::string_view text, const sql::Params& params);

// The requirement reads share one column list and order; they differ in the
// condition only.
enum class RequirementsBy { operation, id, qualification, operations };
Result<std::vector<PreflightRequirement>> query_requirements(sql::Connection& db, RequirementsBy by,
                                                             std::string_view value);

// The stored policy on the caller's connection; the default one when there is
// no row or its text does not read as a policy.
Result<MatchPolicy> read_policy(sql::Connection& db);

}  // namespace preflight::store_rows
