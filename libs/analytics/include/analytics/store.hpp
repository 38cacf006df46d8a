#pragma once
// The analytics store over analytics.db: the policy, the stored report
// snapshots and the daily adoption counts per method family, plus the
// adoption counters still in memory. The handle keeps the path, the counters
// behind one lock and an atomic copy of the policy's telemetry flag; every
// operation that touches the file opens its own connection, and every write
// of more than one statement runs in one transaction.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/records.hpp"
#include "common/sqlite.hpp"
#include "migrate/migrate.hpp"
#include "operations/error.hpp"

namespace analytics {

// The store errors of the server; the kinds raised here are Invalid (policy
// checks) and Storage.
using AnalyticsError = operations::OpsError;

template <class T>
using Result = std::expected<T, AnalyticsError>;

// The family every call is counted under when its own is not served.
inline constexpr std::string_view kOtherFamily = "other";

// The store's migration list ("analytics-baseline") and its one step.
std::span<const migrate::Migration> migrations();
std::expected<void, common::sqlite::Error> apply_baseline(common::sqlite::Connection& db);

// Calls and failed calls of one (day, family).
struct AdoptionCount {
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
};

class AnalyticsStore {
 public:
  // Creates the folder, migrates the file, makes the handle and sets the
  // telemetry flag from the stored policy (off when it cannot be read).
  // served_families: the method families the server serves; a call of any
  // other family is counted as "other".
  static std::expected<std::shared_ptr<AnalyticsStore>, migrate::MigrateError> open(
      const std::filesystem::path& path, std::span<const std::string_view> served_families = {});

  AnalyticsStore(std::filesystem::path path, std::span<const std::string_view> served_families);
  AnalyticsStore(const AnalyticsStore&) = delete;
  AnalyticsStore& operator=(const AnalyticsStore&) = delete;

  const std::filesystem::path& path() const { return path_; }

  bool telemetry_enabled() const { return telemetry_.load(std::memory_order_relaxed); }
  // The family a method name counts under: the text before its first "."
  // (the whole name without one) when the server serves it, else "other".
  std::string_view family_of(std::string_view method) const;

  // The counters still in memory, in (day, family) order; for tests and
  // diagnostics.
  std::vector<AnalyticsAdoptionRow> pending_counts() const;

 private:
  friend Result<AnalyticsPolicy> set_policy(AnalyticsStore&, const AnalyticsPolicy&, std::string_view,
                                            std::string_view);
  friend void record_call(AnalyticsStore&, std::string_view, bool, std::string_view) noexcept;
  friend Result<std::uint64_t> flush_adoption(AnalyticsStore&);
  friend Result<std::uint64_t> clear_all(AnalyticsStore&);

  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const std::string_view ad = a.first, af = a.second, bd = b.first, bf = b.second;
      return ad != bd ? ad < bd : af < bf;
    }
  };
  using Counters = std::map<std::pair<std::string, std::string>, AdoptionCount, KeyLess>;

  void discard_counters();

  std::filesystem::path path_;
  std::set<std::string, std::less<>> served_;
  std::atomic<bool> telemetry_{false};
  mutable std::mutex counters_mutex_;
  Counters counters_;
  // Raised by every discard, so a flush that failed puts its counts back
  // only when nothing was discarded meanwhile.
  std::uint64_t discards_ = 0;
};

// Read-write, create, URI names, no library mutex, 3 s busy time-out.
Result<common::sqlite::Connection> connect(const AnalyticsStore& store);

// The stored policy; the default one when none is stored or its text does
// not read.
Result<AnalyticsPolicy> load_policy(const AnalyticsStore& store);

// Checks minCohort (1–1000) then retentionDays (0–3650), stores the policy
// with the stored revision plus one, `by` and `at`, and only then switches
// the telemetry flag; switching it off discards the unflushed counters.
Result<AnalyticsPolicy> set_policy(AnalyticsStore& store, const AnalyticsPolicy& policy, std::string_view by,
                                   std::string_view at);

inline bool telemetry_enabled(const AnalyticsStore& store) { return store.telemetry_enabled(); }

// Counts one dispatched call under (the date of `at`, its family) while
// telemetry is on. Memory only; cannot fail.
void record_call(AnalyticsStore& store, std::string_view method, bool failed, std::string_view at) noexcept;

// Adds every counter to its day's row in one transaction and gives the
// number of counters written; 0 without touching the file when there are
// none. On failure nothing is written and the counts go back into memory.
Result<std::uint64_t> flush_adoption(AnalyticsStore& store);

// The newest days first, families ascending within a day; days × 40 rows at
// most (days 0 counts as 1, more than 366 as 366).
Result<std::vector<AnalyticsAdoptionRow>> list_adoption(const AnalyticsStore& store, std::uint64_t days);

// Stores the report and its text carrying the new row's id, in one
// transaction; gives the report with that snapshotId.
Result<AnalyticsReport> save_snapshot(const AnalyticsStore& store, const AnalyticsReport& report,
                                      std::string_view by);

// The newest `limit` snapshots (0 counts as 1, more than 200 as 200), oldest
// first.
Result<AnalyticsTrend> list_trend(const AnalyticsStore& store, std::uint64_t limit);

// Deletes, in one transaction, the snapshots computed before now − retention
// and the adoption rows of days before that date; retention 0 keeps all.
// Gives the number of rows deleted.
Result<std::uint64_t> purge_expired(const AnalyticsStore& store, std::string_view now);

// Deletes every snapshot and adoption row in one transaction, then the
// in-memory counters; the policy stays. Gives the number of rows deleted.
Result<std::uint64_t> clear_all(AnalyticsStore& store);

}  // namespace analytics
