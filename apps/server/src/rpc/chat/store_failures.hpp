#pragma once
// Chat store failures as the operator sees them. Clients only ever get the
// store's fixed text; the database's own text goes to standard error here,
// one line per burst so a broken store does not flood the log.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "messaging/store.hpp"
#include "rpc/core/error.hpp"

namespace ws {

// Decides which failures are worth a line. A burst is a run of the same
// failure (same key) that opens with a line; repeats within `quiet` of that
// line belong to it and print nothing, the first one after it opens the next.
class FailureBursts {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kQuiet{60};

  // Tests pass their own clock; the default is the steady clock.
  explicit FailureBursts(Clock clock = {}, std::chrono::seconds quiet = kQuiet);

  // True when a failure with this key opens a burst (its line is due).
  bool opens_burst(const std::string& key);

 private:
  Clock clock_;
  std::chrono::seconds quiet_;
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> opened_;  // key → time of its last line
};

// "[chat] <operation> failed: <database>: <text>" on standard error for a
// storage failure of the store at `store_path`, once per burst of the same
// database and text (a process-wide FailureBursts). Validation and not-found
// errors are the caller's answer, not a failure, and print nothing.
void report_chat_store_failure(const std::filesystem::path& store_path, std::string_view operation,
                               const messaging::Error& error);

// The same line, decided by `bursts` and written to `out` (the seam the
// process-wide form uses).
void report_chat_store_failure(FailureBursts& bursts, std::FILE* out, const std::filesystem::path& store_path,
                               std::string_view operation, const messaging::Error& error);

// What a member's request gets for an error of the shared chat store in the
// data folder: 400 with the store's text (the fixed one for a storage
// failure, which is reported first).
rpc::RpcError chat_store_refusal(const std::filesystem::path& data_dir, std::string_view operation,
                                 const messaging::Error& error);

}  // namespace ws
