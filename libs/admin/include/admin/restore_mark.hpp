#pragma once
// The mark a restore of a whole data folder leaves in it while the folder is
// neither the data from before nor the backup: written before the folder is
// cleared, removed once the restore, or its rollback, is checked. While it is
// there the server does not start on the folder, and the host finishes the
// restore first.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "wire/schema.hpp"

namespace admin {

struct RestoreMark {
  std::string backup;       // the backup's folder name in "backups"
  std::string safety_copy;  // the folder name in "backups" of the data from before
  std::uint64_t files = 0;  // the backup's files and their bytes when the restore began
  std::uint64_t bytes = 0;
  friend bool operator==(const RestoreMark&, const RestoreMark&) = default;
};

// Whether a name read from a mark is one folder directly in "backups": never a
// path that leads elsewhere.
bool is_plain_folder_name(std::string_view name);

// The most a mark may hold: far more than any mark (two folder names and
// two counts), far less than a job minds reading.
inline constexpr std::uint64_t restore_mark_max_bytes = 64 * 1024;

// The mark of `data`, if any. An unreadable or malformed mark is an error (its
// path and why): the folder is not known to be whole. So is anything in its
// place that is no file or link to one, named as what it is. So is one whose backup
// is no "host-backup-" folder or whose safety copy no ".restore-aside-" one
// (data_folder.hpp). So is one bigger than restore_mark_max_bytes, never read.
std::expected<std::optional<RestoreMark>, std::string> read_restore_mark(const std::filesystem::path& data);

// The mark's file contents. Its writer puts them in place atomically and
// durably (restore_mark_staging, then a rename) before the folder changes.
std::string restore_mark_text(const RestoreMark& mark);

// Where the data from before a restore into `data` is, as the backups folder
// shows it now: one sentence naming each ".restore-aside-" folder there (a
// folder, not a link), or saying that there is none. For a mark that cannot
// be read, which would have named one.
std::string safety_copies_there(const std::filesystem::path& data);

// Where the backups folder of `data` cannot be reached (backups_folder's
// refusal), the sentence that says that the backup and safety copy `mark`
// names are there and to mend it before restoring again, its end left to
// the caller (`restore_again`): "Its backup and the safety copy <copy> of
// the data from before it cannot be reached: <why>. Mend that first, so
// that <data>/backups leads to the folder that holds them; then restore
// <backup> again in the host's Backups screen"; where they are reached but
// the folder holds another data folder's backups, "… are in a folder that
// holds another data folder's backups: <why>. Mend that first; then …".
// Where they are the backups of the folder this one is a copy of, restoring
// again here cannot finish it (`restore_again` false): the sentence says the
// restore cut short is that folder's, to finish it there and copy it again.
// None where the folder is this one's.
struct MarkedBackupsAway {
  std::string text;
  bool restore_again = true;
};
std::optional<MarkedBackupsAway> marked_backups_unreachable(const std::filesystem::path& data,
                                                           const RestoreMark& mark);

// The words for a copy of `original` whose mark names a restore into the
// original that did not finish: "this folder is a copy of it, made before
// that restore finished, so the restore cut short is <original>'s: finish it
// there (…), then copy <original> again".
std::string restore_cut_short_in(const std::filesystem::path& original, const RestoreMark& mark);

// Where this job may not read the backup `mark` names (a look at it refused,
// or it may not be read into), which the host then neither lists nor
// finishes the restore from: "Its backup cannot be read (<why>), so …: let
// this job's user read <backup>, then", before the way to restore it again.
// None where it may.
std::optional<std::string> marked_backup_unread(const std::filesystem::path& data, const RestoreMark& mark);

// The one line the server prints when it will not start on a marked folder:
// what to do to finish the restore, or to put the data from before back from
// the safety copy. Where its backup cannot be read by this job (a look at it
// refused, or it may not be read into), the host neither lists it nor
// finishes from it: the line says so, and to let this job read it first.
std::string unfinished_restore_line(const std::filesystem::path& data, const RestoreMark& mark);
// The same when the mark itself cannot be read.
std::string unreadable_restore_mark_line(const std::filesystem::path& data, std::string_view why);

}  // namespace admin

template <>
struct wire::Schema<admin::RestoreMark> {
  using M = admin::RestoreMark;
  static constexpr std::string_view name = "RestoreMark";
  static constexpr auto fields =
      std::tuple{wire::field("backup", &M::backup), wire::field("safetyCopy", &M::safety_copy),
                 wire::field("files", &M::files), wire::field("bytes", &M::bytes)};
};
