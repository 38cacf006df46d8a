#pragma once
// The debrief's own database, debrief.db: annotations, their revisions and
// the record of produced exports. The handle keeps only the file's path;
// every operation opens its own connection.

#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "common/label.hpp"
#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"
#include "operations/error.hpp"

namespace debrief {

template <class T>
using Result = std::expected<T, operations::OpsError>;

// The store's migration list ("debrief-baseline").
std::span<const migrate::Migration> migrations();
// The baseline schema as one batch; changes nothing where it already stands.
std::expected<void, common::sqlite::Error> apply_baseline(common::sqlite::Connection& db);

class DebriefStore {
 public:
  // Creates the folder, migrates the file and makes the handle.
  static std::expected<std::shared_ptr<DebriefStore>, migrate::MigrateError> open(
      const std::filesystem::path& path);

  explicit DebriefStore(std::filesystem::path path) : path_(std::move(path)) {}
  DebriefStore(const DebriefStore&) = delete;
  DebriefStore& operator=(const DebriefStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Read-write, create, URI names, no library mutex, 3 s busy time-out.
  Result<common::sqlite::Connection> connect() const;

 private:
  std::filesystem::path path_;
};

// COMMIT; a commit that fails leaves nothing open behind it (rolled back, the
// rollback's own error ignored) and its error is returned.
std::expected<void, common::sqlite::Error> finish_transaction(common::sqlite::Transaction& tx);

// The label with args[name] = value.
common::TrelmLabel with_arg(common::TrelmLabel label, std::string name, std::string value);

}  // namespace debrief
