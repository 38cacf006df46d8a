#pragma once
// Names in a server's data folder that every copy of the folder must know.

#include <array>
#include <string_view>

#include "common/staged_name.hpp"

namespace admin {

// The file whose exclusive lock the folder's one writer holds (the server for
// its whole life, the command line's backup, restore and import, the host's
// backup, restore and finishing). It is the
// lock, not data: copies of the folder leave it out and a restore never
// removes or replaces it.
inline constexpr std::string_view data_lock_file = "quorvane-server.lock";

// What holds the folder's lock, in the word its lock file names the holder
// with (platform::lock_file_naming_holder).
inline constexpr std::string_view holder_server = "server";
inline constexpr std::string_view holder_cli_backup = "backup";
inline constexpr std::string_view holder_cli_restore = "restore";
inline constexpr std::string_view holder_cli_import = "import";
inline constexpr std::string_view holder_host_backup = "host-backup";
inline constexpr std::string_view holder_host_restore = "host-restore";
inline constexpr std::string_view holder_host_finishing = "host-finishing";

// Whether `kind` is one of the words above.
constexpr bool known_holder(std::string_view kind) {
  for (const std::string_view known : {holder_server, holder_cli_backup, holder_cli_restore, holder_cli_import,
                                       holder_host_backup, holder_host_restore, holder_host_finishing})
    if (kind == known) return true;
  return false;
}

// The holder of that word in words, for refusals; a word this build does not
// know (or none: an older holder) is "another program".
constexpr std::string_view holder_words(std::string_view kind) {
  if (kind == holder_server) return "a running server";
  if (kind == holder_cli_backup) return "the command line's backup";
  if (kind == holder_cli_restore) return "the command line's restore";
  if (kind == holder_cli_import) return "the command line's import";
  if (kind == holder_host_backup) return "the desktop host's backup";
  if (kind == holder_host_restore) return "the desktop host's restore";
  if (kind == holder_host_finishing) return "the desktop host finishing a restore";
  return "another program";
}

// The databases that the command line's backup copies and its restore puts
// back, in that order.
inline constexpr std::array<std::string_view, 2> core_stores = {"auth.db", "messaging.db"};

// The files the server reads from the folder that are no store: its
// identity key, its look, its audit log and the one before, the voice room
// ledger, and each provider's token in "secrets". Where one of them is, there
// must be a file (or a link to one): the server refuses, or passes over,
// anything else.
inline constexpr std::array<std::string_view, 5> server_files = {"identity.key", "server.json", "admin-audit.jsonl",
                                                                 "admin-audit.jsonl.1", "voice-rooms.json"};
inline constexpr std::string_view provider_secrets_folder = "secrets";

// Whether `rel`, a path below the data folder in generic form, is the place
// of one of the server's own files.
constexpr bool is_server_file(std::string_view rel) {
  for (const std::string_view file : server_files)
    if (rel == file) return true;
  if (!rel.starts_with(provider_secrets_folder) || rel.size() <= provider_secrets_folder.size() ||
      rel[provider_secrets_folder.size()] != '/')
    return false;
  const std::string_view name = rel.substr(provider_secrets_folder.size() + 1);
  return name.size() > 5 && name.ends_with(".json") && name.find('/') == std::string_view::npos;
}

// The mark of a restore of the whole folder that has not ended
// (restore_mark.hpp). Like the lock it is no data: copies leave it out and
// clearing the folder keeps it.
inline constexpr std::string_view restore_mark_file = "restore-unfinished.json";
// Where the mark is written before it is renamed into place.
inline constexpr std::string_view restore_mark_staging = "restore-unfinished.json.tmp";

// The data folder's own id, random, made by the first job that writes into
// its backups folder. Like the lock it is no data: copies leave it out, and
// clearing and restoring the folder keep it, so that a folder moved or
// restored keeps its backups.
inline constexpr std::string_view data_folder_id_file = "data-folder-id";

// In the backups folder: the id of the data folder whose backups it holds,
// and the path that folder was last at (for messages only). A dot name: no
// listing shows it.
inline constexpr std::string_view backups_owner_file = ".data-folder-owner";

// The id staged by a first claim cut short before it took its name
// (common::write_new): no data either, removed by the next claim.
constexpr bool is_staged_id(std::string_view name) { return common::is_staged_new(name, data_folder_id_file); }

// At the top of a backup: the list of every file it holds, its size and
// digest, written as a backup's last file before it is named
// (whole_backup.hpp). No data either: never copied into a data folder.
inline constexpr std::string_view backup_manifest_file = "backup-manifest";

// What every copy of the folder leaves out at its top and a restore, its
// safety copy and its rollback never touch: the backups, the lock, the mark
// and the id, a staged one too, and a backup's manifest.
constexpr bool left_alone_at_top(std::string_view name) {
  return name == "backups" || name == data_lock_file || name == restore_mark_file || name == data_folder_id_file ||
         is_staged_id(name) || name == backup_manifest_file;
}

// The folders in "backups" that a mark may name: a whole-folder backup, and
// a restore's safety copy of the data from before.
inline constexpr std::string_view backup_folder_prefix = "host-backup-";
inline constexpr std::string_view safety_copy_prefix = ".restore-aside-";

// A restore copies each database beside its store under the store's name and
// this suffix, and folds a log into it there, before it goes in place.
inline constexpr std::string_view restore_staging_suffix = ".tmp";

// Whether `name` is what a restore that did not finish left at the top of the
// data folder: a staged copy of a core store, or a log of one, or a mark
// never put in place. It holds no data of the folder: the server's start
// removes it and no backup copies it.
constexpr bool is_restore_leftover(std::string_view name) {
  if (name == restore_mark_staging) return true;
  for (const std::string_view store : core_stores) {
    if (!name.starts_with(store)) continue;
    std::string_view rest = name.substr(store.size());
    if (!rest.starts_with(restore_staging_suffix)) continue;
    rest.remove_prefix(restore_staging_suffix.size());
    if (rest.empty() || rest == "-wal" || rest == "-shm" || rest == "-journal") return true;
  }
  return false;
}

}  // namespace admin
