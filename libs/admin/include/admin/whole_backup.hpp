#pragma once
// What a whole backup is, for every job that makes, lists, counts, prunes or
// restores one: a folder whose manifest (backup_manifest_file, its last file
// before it was named) lists every file it holds, each still there with its
// size and, asked for a restore, its digest; or, made before backups had
// one, a folder with the identity key and every store that the server makes
// at each start, each store a sound database and a copy of that store.
// Anything else under a backup's name (a folder made by hand, a copy cut
// short, a store damaged since) is no backup: it is not counted, kept or
// restored.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace admin {

// Each store in the finished copy `copy` of the data folder `data_dir` with
// its log folded in, then checked as a restore checks what it puts back:
// what a backup holds of a store is then the store alone, known sound. What
// is wrong is said of the data folder's file.
std::expected<void, std::string> settle_stores(const std::filesystem::path& copy,
                                               const std::filesystem::path& data_dir);

// Writes the manifest of the finished copy `folder`: every file below it,
// with its size and digest. The error names the file it failed on.
std::expected<void, std::string> write_manifest(const std::filesystem::path& folder);

enum class WholeCheck : std::uint8_t {
  listed,    // sizes against the manifest: a look at each file
  restored,  // and every file's digest: each read whole
};

// Why `folder` is no whole backup, in words that follow "is not a whole
// backup: "; none when it is one.
std::optional<std::string> not_whole_backup(const std::filesystem::path& folder, WholeCheck depth);

// Whether the stores of the data folder `data_dir`, just restored from
// `backup`, each open as that store: of a backup that lists what it holds,
// each file it lists is there byte for byte (its stores were checked as it
// was made); of one that does not, each store, its log folded in, checks as
// a backup's are. The error names the file.
std::expected<void, std::string> restored_stores_open(const std::filesystem::path& data_dir,
                                                      const std::filesystem::path& backup);

}  // namespace admin
