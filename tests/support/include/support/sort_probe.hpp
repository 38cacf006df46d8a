#pragma once
// Counts, for every statement a store runs on connections opened while the
// probe lives, how often it sorted its rows (a temporary b-tree for ORDER BY
// or GROUP BY): a read whose index serves its order sorts nothing. The
// store's own statements are seen as they are, however the store builds them.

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
  int sorts_of(std::string_view part) const {
    std::lock_guard lock(mu());
    int found = -1;
    for (const auto& [text, n] : sorts())
      if (text.find(part) != std::string::npos) found = std::max(found, 0) + n;
    return found;
  }
  void clear() {
    std::lock_guard lock(mu());
    sorts().clear();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::map<std::string, int>& sorts() {
    static std::map<std::string, int> m;
    return m;
  }
  static int profiled(unsigned, void*, void* stmt, void*) {
    auto* st = static_cast<sqlite3_stmt*>(stmt);
    const int n = sqlite3_stmt_status(st, SQLITE_STMTSTATUS_SORT, 1);
    const char* text = sqlite3_sql(st);
    std::lock_guard lock(mu());
    sorts()[text ? text : ""] += n;
    return 0;
  }
  static int install(sqlite3* db, const char**, const void*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &profiled, nullptr);
    return SQLITE_OK;
  }
};

}  // namespace support
