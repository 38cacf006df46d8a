#pragma once
// Counts, for every statement a store runs on connections opened while the
// probe lives, how often it sorted its rows (a temporary b-tree for ORDER BY
// or GROUP BY), how many steps it took through a whole table scan and how
// many virtual-machine steps it took in all: a read whose index serves its
// order sorts nothing, one that seeks scans nothing, and one that reads only
// its rows takes steps in proportion to them.
// The store's own statements are seen as they are, however it builds them.

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace support {

class SortProbe {
 public:
  SortProbe() {
    std::lock_guard lock(mu());
    sorts().clear();
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(&install));
  }
  ~SortProbe() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&install)); }
  SortProbe(const SortProbe&) = delete;
  SortProbe& operator=(const SortProbe&) = delete;

  // The sorts of the statements whose text holds `part`; -1 when none ran.
  int sorts_of(std::string_view part) const { return sum_of(part, &Counts::sorts); }
  // Their steps through whole-table scans; -1 when none ran.
  int scans_of(std::string_view part) const { return sum_of(part, &Counts::scans); }
  // Their statement steps; -1 when none ran.
  int steps_of(std::string_view part) const { return sum_of(part, &Counts::steps); }
  void clear() {
    std::lock_guard lock(mu());
    sorts().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  struct Counts {
    int sorts = 0;
    int scans = 0;
    int steps = 0;
  };
  static std::map<std::string, Counts>& sorts() {
    static std::map<std::string, Counts> m;
    return m;
  }
  int sum_of(std::string_view part, int Counts::*which) const {
    std::lock_guard lock(mu());
    int found = -1;
    for (const auto& [text, n] : sorts())
      if (text.find(part) != std::string::npos) found = std::max(found, 0) + n.*which;
    return found;
  }
  static int profiled(unsigned, void*, void* stmt, void*) {
    auto* st = static_cast<sqlite3_stmt*>(stmt);
    const int n = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_SORT, 1);
    const int scanned = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1);
    const int stepped = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_VM_STEP, 1);
    const char* text = sqlite3_sql(st);
    std::lock_guard lock(mu());
    Counts& counts = sorts()[text ? text : ""];
    counts.sorts += n;
    counts.scans += scanned;
    counts.steps += stepped;
    return 0;
  }
  static int install(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &profiled, nullptr);
    return SQLITE_OK;
  }
};

// A base that puts the probe first: listed before a store's fixture, it is
// made before the store opens, so every connection of the store carries it.
struct Probed {
  SortProbe probe;
};

}  // namespace support
