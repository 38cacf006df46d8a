/*
 * Reads the mark that an unfinished restore leaves in a data folder and words the messages that
 * refuse a start because of it. A mark that parses is checked once, in the reader, and the other
 * functions then join its two folder names onto paths without a further check. The refusal for a
 * readable mark tries the obstacles in turn: backups out of reach, then a backup this job may not
 * read, then the plain way to finish. When the mark itself cannot be read, its names are unknown,
 * so the backups folder is searched for safety copies instead. Nothing here changes the disk or
 * keeps state between calls.
 */
#include "admin/restore_mark.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "admin/backup.hpp"
#include "admin/data_folder.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace admin {

namespace fs = std::filesystem;

// True only for a name that stays one step below the folder it is joined to. A NUL is refused
// because a C call given the path would stop there: "a\0b" would reach "a".
bool is_plain_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

// A folder of "backups" of the given kind: its prefix and something after it,
// with nothing that leads elsewhere. A safety copy that names a backup would
// have that backup removed as the copy.
bool names_folder_of(std::string_view name, std::string_view prefix) {
  // The strict size test refuses the bare prefix. The prefix alone proves little, as one followed
  // by "/../x" also starts with it, so the plain-name test is needed as well.
  return name.size() > prefix.size() && name.starts_with(prefix) && is_plain_folder_name(name);
}

}  // namespace

// Three outcomes that callers must keep apart: an empty optional when there is no mark, a mark
// whose names have been checked, or an error when something is there that cannot be taken as a
// mark.
std::expected<std::optional<RestoreMark>, std::string> read_restore_mark(const fs::path& data) {
  const fs::path path = data / restore_mark_file;
  // Read only as a file: anything else there (a named pipe, which would
  // hold every job at its open, or a link to nothing) is a mark that cannot
  // be read, never no mark. A mark names two folders and two counts, well
  // under a kilobyte: one far bigger is not read at all, as a read of it
  // whole could take every job's memory.
  auto text = common::read_plain_file(path, common::SizeBound{.bytes = restore_mark_max_bytes, .what = "a mark"});
  if (!text) {
    // Only ENOENT counts as no restore pending; treating another failure that way would hide a
    // half-restored folder.
    if (text.error().code == ENOENT) return std::nullopt;
    return std::unexpected(std::move(text.error().message));
  }
  auto mark = wire::read_text<RestoreMark>(*text);
  if (!mark) return std::unexpected(fmt::format("{}: {}", common::shown(path), mark.error().message));
  if (!names_folder_of(mark->backup, backup_folder_prefix) || !names_folder_of(mark->safety_copy, safety_copy_prefix))
    return std::unexpected(fmt::format("{}: it names no backup and safety copy of the backups", common::shown(path)));
  return std::optional<RestoreMark>(std::move(*mark));
}

std::string restore_mark_text(const RestoreMark& mark) { return wire::write_text(mark) + "\n"; }

std::string restore_cut_short_in(const fs::path& original, const RestoreMark& mark) {
  return fmt::format("this folder is a copy of it, made before that restore finished, so the restore cut short is {0}'s: "
                     "finish it there (restore {1} again in the host's Backups screen for {0}, or start the server of "
                     "{0} from the host, which finishes it first), then copy {0} again",
                     common::shown(original), common::one_line(mark.backup));
}

// None when the backups folder can be reached. Otherwise the flag beside the text says whether
// that text ends in advice to restore again here, which unfinished_restore_line needs to close the
// sentence.
std::optional<MarkedBackupsAway> marked_backups_unreachable(const fs::path& data, const RestoreMark& mark) {
  const auto folder = backups_folder_checked(data, /*make=*/false, system_tree_ops());
  if (folder) return std::nullopt;
  const fs::path backups = data / "backups";
  // Neither this folder's own backups folder nor its id would bring them
  // back to it: they are the original's, and so is the restore.
  if (folder.error().copy_of)
    return MarkedBackupsAway{
        fmt::format("Its backup {} and the safety copy {} of the data from before it are with the backups of {}, a "
                    "data folder with the same id as this one: {}",
                    common::shown(backups / mark.backup), common::shown(backups / mark.safety_copy),
                    common::shown(*folder.error().copy_of), restore_cut_short_in(*folder.error().copy_of, mark)),
        false};
  // Tested after copy_of, whose advice sends the operator to the original folder; here the restore
  // can still be finished in this one, once the backups folder is mended.
  if (folder.error().anothers)
    return MarkedBackupsAway{
        fmt::format("Its backup {} and the safety copy {} of the data from before it are in a folder that holds "
                    "another data folder's backups: {}. Mend that first; then restore {} again in the host's "
                    "Backups screen",
                    common::shown(backups / mark.backup), common::shown(backups / mark.safety_copy), folder.error().line,
                    common::one_line(mark.backup)),
        true};
  return MarkedBackupsAway{
      fmt::format("Its backup and the safety copy {} of the data from before it cannot be reached: {}. Mend that "
                  "first, so that {} leads to the folder that holds them; then restore {} again in the host's "
                  "Backups screen",
                  common::one_line(mark.safety_copy), folder.error().line, common::shown(backups), common::one_line(mark.backup)),
      true};
}

namespace {

// Why this job may not read the backup at `backup`: the host neither lists
// nor restores one it cannot look into, nor finishes a restore from it. None
// where it may, or where nothing is there.
std::optional<std::string> backup_unread(const fs::path& backup) {
  const auto mode = common::mode_at(backup);
  // A look that fails is itself a reason the backup is unread, unlike a missing backup or
  // something that is no folder, which the next line passes over.
  if (!mode) return mode.error();
  if (!*mode || !S_ISDIR(**mode)) return std::nullopt;
  // Listing a folder needs read permission and entering it needs search permission, so both are
  // asked. AT_EACCESS asks for the effective user, where the default would be the real one.
  if (::faccessat(AT_FDCWD, backup.c_str(), R_OK | X_OK, AT_EACCESS) != 0)
    return fmt::format("{}: {}", common::shown(backup), std::strerror(errno));
  return std::nullopt;
}

}  // namespace

// The text returned stops at "then" on purpose: unfinished_restore_line continues it with the
// restore to run.
std::optional<std::string> marked_backup_unread(const fs::path& data, const RestoreMark& mark) {
  const fs::path backup = data / "backups" / mark.backup;
  const auto unread = backup_unread(backup);
  if (!unread) return std::nullopt;
  return fmt::format(
      "Its backup cannot be read ({}), so the host neither lists it nor finishes the restore from it: let this job's "
      "user read {}, then",
      *unread, common::shown(backup));
}

std::string unfinished_restore_line(const fs::path& data, const RestoreMark& mark) {
  const fs::path backups = data / "backups";
  const std::string head = fmt::format(
      "quorvane-server: FATAL: the restore of backup {} into {} did not finish, so the folder is partly restored "
      "\xE2\x80\x94 refusing to start.",
      common::shown(backups / mark.backup), common::shown(data));
  // This returns before the safety copy is offered, since that copy lies in the same unreachable
  // folder. The text has no full stop of its own; both endings supply it.
  if (const auto away = marked_backups_unreachable(data, mark))
    return fmt::format("{} {}{}", head, away->text,
                       away->restore_again ? " (the host also finishes it before it starts the server)." : ".");
  // backups/ is left out of the replacement because the safety copy lies inside it. The mark goes
  // last, so a replacement broken off halfway still leaves the folder marked as unfinished.
  const std::string from_safety_copy = fmt::format(
      "put your data from before the restore back from the safety copy {}: replace everything in {} but backups/, {} "
      "and {} with the safety copy's contents, then remove {}.",
      common::shown(backups / mark.safety_copy), common::shown(data), data_lock_file, data_folder_id_file,
      common::shown(data / restore_mark_file));
  if (const auto unread = marked_backup_unread(data, mark))
    return fmt::format(
        "{} {} restore {} again in the host's Backups screen (the host also finishes it before it starts the "
        "server); or {}",
        head, *unread, common::one_line(mark.backup), from_safety_copy);
  return fmt::format(
      "{} To finish it, restore {} again in the host's Backups screen (the host also finishes it before it starts the "
      "server); or {}",
      head, common::one_line(mark.backup), from_safety_copy);
}

std::string safety_copies_there(const fs::path& data) {
  const fs::path backups = data / "backups";
  if (const auto folder = backups_folder(data, /*make=*/false, system_tree_ops()); !folder)
    return fmt::format("Whether a \"{}\" folder in the backups holds the data from before the restore is not known: "
                       "{}. Mend that first.",
                       safety_copy_prefix, folder.error());
  std::vector<std::string> copies;
  std::error_code ec;
  fs::directory_iterator it(backups, ec);
  // A failed step sets ec and ends the loop; the check below then returns before a partial list
  // could pass for a full one.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind_ec;
    // symlink_status does not follow links, so a link to a folder is not counted. On an error it
    // gives a type other than directory, and the entry is passed over without kind_ec being read.
    if (names_folder_of(name, safety_copy_prefix) && it->symlink_status(kind_ec).type() == fs::file_type::directory &&
        !is_name_claim(it->path()))
      copies.push_back(common::shown(backups / name));
  }
  // A missing backups folder is no read failure: it falls through to the answer that no copy is
  // kept there.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fmt::format("{} cannot be read ({}), so whether a \"{}\" folder there holds the data from before the "
                       "restore is not known.",
                       common::shown(backups), ec.message(), safety_copy_prefix);
  if (copies.empty())
    return fmt::format("There is no \"{}\" folder in {}, so no copy of the data from before the restore is kept "
                       "there.",
                       safety_copy_prefix, common::shown(backups));
  // Directory order is unspecified; sorting gives the same message for the same folders.
  std::sort(copies.begin(), copies.end());
  if (copies.size() == 1) return fmt::format("The data from before the restore is in {}.", copies.front());
  std::string listed;
  // With three copies a, b and c, i = 1 puts ", " before b and i = 2 puts " and " before c, giving
  // "a, b and c".
  for (std::size_t i = 0; i < copies.size(); ++i)
    listed += (i == 0 ? "" : i + 1 == copies.size() ? " and " : ", ") + copies[i];
  return fmt::format("The data from before the restore is in one of {}.", listed);
}

std::string unreadable_restore_mark_line(const fs::path& data, std::string_view why) {
  return fmt::format(
      "quorvane-server: FATAL: a restore into {} did not finish and its mark cannot be read ({}) "
      "\xE2\x80\x94 refusing to start. {}",
      common::shown(data), why, safety_copies_there(data));
}

}  // namespace admin
