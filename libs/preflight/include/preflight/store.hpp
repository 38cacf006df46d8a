#pragma once
// The readiness store over preflight.db: requirements, overrides, recorded
// runs, the match policy and the match counters. One connection per call; the
// start-run cursor lives in memory only.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"
#include "operations/error.hpp"
#include "preflight/records.hpp"

namespace preflight {

template <class T>
using Result = std::expected<T, operations::OpsError>;

// The store's migration list ("preflight-baseline") and its one step: the
// tables and indexes of preflight.db, each created only when missing.
std::span<const migrate::Migration> migrations();
std::expected<void, common::sqlite::Error> baseline_schema(common::sqlite::Connection& db);

class PreflightStore {
 public:
  // Creates the folder, migrates the file and makes the handle.
  static std::expected<std::shared_ptr<PreflightStore>, migrate::MigrateError> open(
      const std::filesystem::path& path);

  explicit PreflightStore(std::filesystem::path path) : path_(std::move(path)) {}
  PreflightStore(const PreflightStore&) = delete;
  PreflightStore& operator=(const PreflightStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Read-write, create, URI names, no library mutex, 3 s busy time-out.
  Result<common::sqlite::Connection> connect() const;

  // The stored policy; the default one when none is stored or it is unreadable.
  Result<MatchPolicy> policy() const;
  Result<MatchPolicy> set_policy(MatchPolicy policy, std::string_view by, std::string_view at);

  Result<std::vector<PreflightRequirement>> list_requirements(std::string_view operation_id) const;
  Result<std::optional<PreflightRequirement>> requirement(std::string_view id) const;
  Result<std::vector<PreflightRequirement>> requirements_for_qualification(std::string_view qualification_id) const;
  // The requirements of all those operations in one read (for counting: no
  // order is promised across operations).
  Result<std::vector<PreflightRequirement>> requirements_of_operations(
      std::span<const std::string> operation_ids) const;
  Result<PreflightRequirement> upsert_requirement(PreflightRequirement requirement, std::string_view by,
                                                  std::string_view at);
  Result<void> remove_requirement(std::string_view operation_id, std::string_view requirement_id);

  Result<std::vector<PreflightOverride>> list_overrides(std::string_view operation_id, bool include_revoked) const;
  Result<PreflightOverride> set_override(std::string_view operation_id, std::string_view finding_id,
                                         std::string_view reason, std::string_view by, std::string_view at);
  Result<void> revoke_override(std::string_view operation_id, std::string_view finding_id, std::string_view by,
                               std::string_view at);

  // Stores the result under its operation's next version and returns it with
  // that version set.
  Result<PreflightResult> record_run(PreflightResult result);
  Result<std::vector<PreflightRunSummary>> list_runs(std::string_view operation_id) const;
  // None when the run is missing or its stored text does not read back.
  Result<std::optional<PreflightResult>> run_result(std::string_view operation_id, std::int64_t version) const;
  Result<std::int64_t> count_start_runs(std::string_view operation_id) const;
  Result<bool> has_start_run(std::string_view operation_id) const;

  Result<MatchStats> match_stats() const;
  Result<MatchStats> record_match_feedback(bool accepted, std::string_view at);

  // The last operations change the start-run sweep has examined.
  std::optional<std::uint64_t> start_cursor() const;
  void set_start_cursor(std::uint64_t seq);

 private:
  std::filesystem::path path_;
  mutable std::mutex cursor_mutex_;
  std::optional<std::uint64_t> start_cursor_;
};

}  // namespace preflight
