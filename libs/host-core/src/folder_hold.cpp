// The data folder's hold: its lock, and what this process does under it.
#include <unistd.h>

#include <map>
#include <mutex>

#include <fmt/core.h>

#include "admin/data_folder.hpp"
#include "admin/restore_mark.hpp"
#include "admin/root_writes.hpp"
#include "backups_internal.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "platform/file_lock.hpp"
#include "platform/users.hpp"

namespace host_core {

namespace fs = std::filesystem;

namespace detail {

namespace {

// What this process does on which data folder while it holds the folder's
// lock: another thread (the keeper's scheduled backup beside a restore asked
// from the screen) is told that, not only a process id.
std::mutex holdings_mu;
std::map<std::string, Holding> holdings;

// The folder resolved whole: through a link at any level of its path, with
// or without a slash after it, one folder is one key.
std::string holding_key(const fs::path& data_dir) {
  std::error_code ec;
  fs::path whole = fs::weakly_canonical(data_dir, ec);
  if (ec) whole = data_dir;
  whole = whole.lexically_normal();
  while (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
  return whole.string();
}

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

// The word the lock file names each holding with.
std::string_view holding_kind(Holding what) {
  switch (what) {
    case Holding::backup:
      return admin::holder_host_backup;
    case Holding::restore:
      return admin::holder_host_restore;
    case Holding::finishing:
      return admin::holder_host_finishing;
  }
  return {};
}

// What this process does on the folder, if it holds the folder's lock.
std::optional<std::string> own_holding(const fs::path& data_dir, const std::optional<std::int64_t>& holder) {
  if (!holder || *holder != ::getpid()) return std::nullopt;
  std::lock_guard lock(holdings_mu);
  if (const auto found = holdings.find(holding_key(data_dir)); found != holdings.end())
    return holding_text(found->second);
  return std::nullopt;
}

// Who holds the folder's lock, in the host's words: what this process does
// there, or else the holder the file names.
std::string holder_text(const std::optional<std::string>& ours, const std::optional<std::int64_t>& holder,
                        std::string_view kind) {
  if (ours) return *ours;
  if (admin::known_holder(kind)) {
    if (holder) return fmt::format("{}, process {}, is using it", admin::holder_words(kind), *holder);
    return fmt::format("{} is using it", admin::holder_words(kind));
  }
  if (holder) return fmt::format("process {} is using it (a server, or a backup or restore of it)", *holder);
  return "another program is using it (a server, or a backup or restore of it)";
}

}  // namespace

FolderHold::FolderHold(platform::FileLock lock, fs::path data_dir, Holding what)
    : lock_(std::move(lock)), data_dir_(std::move(data_dir)), key_(holding_key(data_dir_)) {
  std::lock_guard guard(holdings_mu);
  holdings[key_] = what;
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

std::expected<std::optional<admin::RestoreMark>, std::string> FolderHold::restore_mark() const {
  return admin::read_restore_mark(data_dir_);
}

std::optional<std::string> refused_as_root(const fs::path& data_dir) {
  const auto theirs = admin::anothers_folder_for_root(data_dir, "the host");
  if (!theirs) return std::nullopt;
  if (theirs->not_its_own) return theirs->line;
  // The host is no command: its data folder is its setup's, in the account it runs in.
  const auto name = platform::account_name(theirs->owner);
  if (theirs->backups)
    return fmt::format("{}; {}", theirs->line,
                       admin::give_back(*theirs, name ? "start the desktop host as that user" : ""));
  if (!name && platform::has_account(theirs->owner))
    return fmt::format("{0}; its name, {1}, is an earlier account's, which a sign-in by that name reaches, so no "
                       "desktop can be signed in to as uid {2} to start the desktop host in: set a data folder of "
                       "your own in Server Profile \xE2\x80\xBA Core setup",
                       theirs->line, common::one_line(platform::user_name(theirs->owner)), theirs->owner);
  if (!name)
    return fmt::format("{}; this system has no account of uid {} to start the desktop host in: set a data folder of "
                       "your own in Server Profile \xE2\x80\xBA Core setup",
                       theirs->line, theirs->owner);
  return fmt::format("{}; start the desktop host as {} instead, signed in to the desktop as that user, with {} as its "
                     "data folder in Server Profile \xE2\x80\xBA Core setup, or set a data folder of your own there",
                     theirs->line, common::one_line(*name), common::shown(data_dir));
}

std::expected<FolderHold, HoldRefusal> hold_data_folder(const fs::path& data_dir, Holding what, FileOps& ops) {
  const fs::path lock_path = data_dir / admin::data_lock_file;
  ops.before_locking(data_dir);
  auto lock = platform::lock_file_naming_holder(lock_path, holding_kind(what));
  if (lock) return FolderHold(std::move(*lock), data_dir, what);
  if (lock.error().kind == platform::LockError::Kind::held) {
    const auto& holder = lock.error().holder;
    const auto ours = own_holding(data_dir, holder);
    return std::unexpected(
        HoldRefusal{true, ours.has_value(), holder, lock.error().holder_kind,
                    holder_text(ours, holder, lock.error().holder_kind)});
  }
  return std::unexpected(HoldRefusal{false, false, {}, {}, fmt::format("{}: {}", common::shown(lock_path),
                                                                       lock.error().text)});
}

}  // namespace detail

using namespace detail;

std::optional<std::string> data_folder_busy(const fs::path& data_dir) {
  // Looked at, never taken: a backup or restore starting this instant must
  // not find the lock held by the look.
  const auto holder = platform::lock_holder(data_dir / admin::data_lock_file);
  if (!holder || !*holder) return std::nullopt;
  std::optional<std::int64_t> pid;
  if ((*holder)->pid > 0) pid = (*holder)->pid;
  return holder_text(own_holding(data_dir, pid), pid, (*holder)->kind);
}

std::string start_refused_as_busy(const fs::path& data_dir, std::string_view who) {
  return fmt::format("Server not started: {} is busy ({}). Start it again once that has ended.",
                     common::shown(data_dir), who);
}

}  // namespace host_core
