// The data folder's hold: its lock, and what this process does under it.
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/core.h>

#include "admin/data_folder.hpp"
#include "backups_internal.hpp"
#include "platform/file_lock.hpp"

namespace host_core {

namespace fs = std::filesystem;

namespace detail {

namespace {

// What this process does on which data folder while it holds the folder's
// lock: another thread (the keeper's scheduled backup beside a restore asked
// from the screen) is told that, not only a process id, and its pruning
// leaves the backup under restore alone.
std::mutex holdings_mu;
std::map<std::string, Held> holdings;

std::string holding_key(const fs::path& data_dir) { return data_dir.lexically_normal().string(); }

std::string holding_text(Holding what) {
  switch (what) {
    case Holding::backup:
      return "this host is backing it up";
    case Holding::restore:
      return "this host is restoring a backup into it";
    case Holding::finishing:
      return "this host is finishing a restore into it";
  }
  return {};
}

// What this process does on the folder, if it holds the folder's lock.
std::optional<std::string> own_holding(const fs::path& data_dir, const std::optional<std::int64_t>& holder) {
  if (!holder || *holder != ::getpid()) return std::nullopt;
  std::lock_guard lock(holdings_mu);
  if (const auto found = holdings.find(holding_key(data_dir)); found != holdings.end())
    return holding_text(found->second.what);
  return std::nullopt;
}

// Who holds a lock that `lock_file` found held, in the host's words: what
// this process does there, or else the holder the file names.
std::string holder_text(const std::optional<std::string>& ours, const std::optional<std::int64_t>& holder) {
  if (ours) return *ours;
  if (holder) return fmt::format("process {} is using it (a server, or a backup or restore of it)", *holder);
  return "another program is using it (a server, or a backup or restore of it)";
}

}  // namespace

FolderHold::FolderHold(platform::FileLock lock, std::string key, Held held)
    : lock_(std::move(lock)), key_(std::move(key)) {
  std::lock_guard guard(holdings_mu);
  holdings[key_] = std::move(held);
}

void FolderHold::copying_from(const std::string& backup) {
  std::lock_guard guard(holdings_mu);
  holdings[key_].backup = backup;
}

FolderHold::~FolderHold() {
  if (key_.empty()) return;
  // Forgotten before the lock goes, so that no one is told of it after.
  {
    std::lock_guard guard(holdings_mu);
    holdings.erase(key_);
  }
  lock_ = platform::FileLock();
}

std::expected<FolderHold, HoldRefusal> hold_data_folder(const fs::path& data_dir, Holding what,
                                                        std::string backup) {
  const fs::path lock_path = data_dir / admin::data_lock_file;
  auto lock = platform::lock_file_naming_holder(lock_path);
  if (lock) return FolderHold(std::move(*lock), holding_key(data_dir), Held{what, std::move(backup)});
  if (lock.error().kind == platform::LockError::Kind::held) {
    const auto& holder = lock.error().holder;
    const auto ours = own_holding(data_dir, holder);
    return std::unexpected(HoldRefusal{true, ours.has_value(), holder, holder_text(ours, holder)});
  }
  return std::unexpected(HoldRefusal{false, false, {}, fmt::format("{}: {}", lock_path.string(), lock.error().text)});
}

std::optional<std::string> backup_copied_from(const fs::path& data_dir) {
  std::lock_guard lock(holdings_mu);
  if (const auto found = holdings.find(holding_key(data_dir)); found != holdings.end() && !found->second.backup.empty())
    return found->second.backup;
  return std::nullopt;
}

}  // namespace detail

using namespace detail;

std::optional<std::string> data_folder_busy(const fs::path& data_dir) {
  const fs::path lock_path = data_dir / admin::data_lock_file;
  auto lock = platform::lock_file(lock_path);
  if (lock || lock.error().kind != platform::LockError::Kind::held) return std::nullopt;
  const auto& holder = lock.error().holder;
  return holder_text(own_holding(data_dir, holder), holder);
}

std::string start_refused_as_busy(const fs::path& data_dir, std::string_view who) {
  return fmt::format("Server not started: {} is busy ({}). Start it again once that has ended.", data_dir.string(), who);
}

}  // namespace host_core
