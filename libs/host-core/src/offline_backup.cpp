// The offline backup of a stopped server's data folder.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "admin/backup.hpp"
#include "admin/data_folder.hpp"
#include "admin/restore_mark.hpp"
#include "admin/whole_backup.hpp"
#include "backups_internal.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "host_core/backups.hpp"
#include "host_core/event_log.hpp"

namespace host_core {

namespace fs = std::filesystem;
using namespace detail;

std::expected<BackupInfo, std::string> backup_now(const fs::path& data_given, bool server_running, FileOps& ops) {
  if (server_running)
    return std::unexpected(std::string("Stop the server before backing up — a live database can produce a torn copy."));
  const auto reached = admin::data_folder_reached(data_given);
  if (!reached) return std::unexpected(fmt::format("Backup not made: {}. Nothing was changed.", reached.error()));
  const fs::path& data_dir = *reached;
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return std::unexpected(fmt::format("Backup not made: {}: {}. Nothing was changed.", common::shown(data_dir),
                                         sys_text(errno)));
    return std::unexpected(std::string("Nothing to back up yet — the data folder does not exist."));
  }
  if (const auto theirs = refused_as_root(data_dir))
    return std::unexpected(fmt::format("Backup not made: {}. Nothing was changed.", *theirs));
  // No restore, and no server started outside the host, changes the folder
  // while it is copied.
  const auto hold = hold_data_folder(data_dir, Holding::backup, ops);
  if (!hold) {
    if (hold.error().held)
      return std::unexpected(fmt::format("Backup not made: {} is busy ({}). Nothing was changed; back up again once "
                                         "that has ended.",
                                         common::shown(data_dir), hold.error().text));
    return std::unexpected(fmt::format("Backup not made: could not lock the data folder ({}). Nothing was changed.",
                                       hold.error().text));
  }
  // A partly restored folder is no data to keep.
  const auto unfinished = hold->restore_mark();
  if (!unfinished)
    return std::unexpected(fmt::format("Backup not made: a restore into {} did not finish and its mark cannot be read "
                                       "({}), so the folder may be partly restored. {}",
                                       common::shown(data_dir), unfinished.error(), admin::safety_copies_there(data_dir)));
  if (*unfinished) {
    // Its restore again is refused while its backups cannot be reached.
    if (const auto away = admin::marked_backups_unreachable(data_dir, **unfinished))
      return std::unexpected(fmt::format("Backup not made: a restore into {} has not finished. {}{}",
                                         common::shown(data_dir),
                                         away->text,
                                         away->restore_again
                                             ? ", or start the server from the host, to finish it first."
                                             : "."));
    // One it cannot read it neither lists nor finishes from.
    if (const auto unread = admin::marked_backup_unread(data_dir, **unfinished))
      return std::unexpected(fmt::format("Backup not made: a restore into {} has not finished. {} start the server "
                                         "from the host, or restore {} again, to finish it first.",
                                         common::shown(data_dir), *unread, common::one_line((*unfinished)->backup)));
    return std::unexpected(fmt::format("Backup not made: a restore into {} has not finished. Start the server from the "
                                       "host, or restore {} again, to finish it first.",
                                       common::shown(data_dir), common::one_line((*unfinished)->backup)));
  }
  const auto failed = [](const std::string& why, std::string_view kept) {
    return std::unexpected(fmt::format("{}{}. {}", backup_failed_prefix, why, kept));
  };
  constexpr std::string_view nothing_kept = "Nothing was kept.";
  const auto folder = admin::backups_folder(data_dir, /*make=*/true, ops);
  if (!folder) return failed(folder.error(), nothing_kept);
  const fs::path& backups = *folder;
  const std::uint64_t started_ms = now_ms();
  // Built under a hidden name, locked until it ends: the listing never shows
  // it, and only once this backup is gone may another backup's sweep take it.
  auto work = admin::make_work_folder(backups, admin::host_work_stem, ops);
  if (!work) return failed(work.error(), nothing_kept);
  // What became of the work folder, said after why the backup failed: its
  // paths are no longer there once it is removed.
  auto discard = [&]() -> std::string {
    const auto removed = ops.remove_tree(work->path);
    if (removed || !common::is_there(work->path).value_or(true)) return std::string(nothing_kept);
    return fmt::format("What was copied, {}, could not be removed ({}); the next backup removes it.",
                       common::shown(work->path), removed.error());
  };
  if (auto copied = admin::copy_backup_tree_with(data_dir, work->path, ops); !copied)
    return failed(copied.error(), discard());
  // Whole by the rule its listing takes it by: the identity key and each
  // store a whole backup holds in the copy, a key the server starts with.
  if (auto not_whole = admin::copy_not_whole(work->path, data_dir)) return failed(*not_whole, discard());
  // Each store checked as its restore will check it, and the whole listed,
  // so that no listing, pruning or restore takes a damaged copy for a backup.
  if (auto settled = admin::settle_stores(work->path, data_dir); !settled)
    return failed(settled.error(), discard());
  const auto ms = admin::publish_backup(
      work->path, backups, started_ms, [](std::uint64_t n) { return fmt::format("{}{}", backup_prefix, n); }, ops);
  if (!ms) {
    if (ms.error().at == admin::PublishFailed::At::flushed)
      return failed(fmt::format("the copy of {} could not be flushed to disk: {}", common::shown(data_dir),
                                ms.error().text),
                    discard());
    return failed(ms.error().text, discard());
  }
  BackupInfo info;
  info.id = fmt::format("{}{}", backup_prefix, *ms);
  info.at_ms = *ms;
  info.bytes = dir_size(backups / info.id);
  return info;
}

}  // namespace host_core
