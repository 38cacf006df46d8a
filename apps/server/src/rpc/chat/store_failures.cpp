/*
 * Turns chat store errors into replies for the caller and, for storage failures, into log lines
 * limited to one per burst. chat_store_refusal reports through the process-wide FailureBursts,
 * then answers with the error's message alone; the detail goes only to the log.
 */
#include "rpc/chat/store_failures.hpp"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "rpc/seams/channel_checks.hpp"

namespace ws {

FailureBursts::FailureBursts(Clock clock, std::chrono::seconds quiet)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })), quiet_(quiet) {}

bool FailureBursts::opens_burst(const std::string& key) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  // Bursts that are over are forgotten, so many distinct failures over a
  // long run do not pile up here.
  std::erase_if(opened_, [&](const auto& entry) { return now - entry.second >= quiet_; });
  // try_emplace leaves an existing time alone, so repeats do not prolong a burst. With 60 seconds
  // of quiet, failures at 0, 30 and 59 print once, and one at 60 finds its entry erased and prints
  // again.
  return opened_.try_emplace(key, now).second;
}

void report_chat_store_failure(FailureBursts& bursts, std::FILE* out, const std::filesystem::path& store_path,
                               std::string_view operation, const messaging::Error& error) {
  if (error.kind != messaging::ErrorKind::storage) return;
  const std::string database = common::shown(messaging::database_path(store_path));
  const std::string& text = error.detail.empty() ? error.message : error.detail;
  // The operation is not part of the key, so two methods hitting the same failure share one line,
  // which names the first.
  if (!bursts.opens_burst(database + '\n' + text)) return;
  const std::string line = common::lossy_utf8(fmt::format("[chat] {} failed: {}: {}\n", operation, database, text));
  std::fputs(line.c_str(), out);
}

void report_chat_store_failure(const std::filesystem::path& store_path, std::string_view operation,
                               const messaging::Error& error) {
  static FailureBursts bursts;
  report_chat_store_failure(bursts, stderr, store_path, operation, error);
}

rpc::RpcError chat_store_refusal(const std::filesystem::path& data_dir, std::string_view operation,
                                 const messaging::Error& error) {
  report_chat_store_failure(chat_store_path(data_dir), operation, error);
  return rpc::RpcError::make(400, error.message);
}

}  // namespace ws
