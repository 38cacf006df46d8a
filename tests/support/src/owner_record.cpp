/*
 * Works out by itself what identifies a data folder (disk, inode, birth time and path), the record
 * made of these, and the refusal texts for a backups folder that another data folder owns. The
 * identity helpers feed owner_record_of, and the refusals all end with the same advice from
 * ways_on. unlooked_mount goes the other way and picks a mount path out of a refusal, so its
 * search words and the wording in copy_refusal must change together.
 */
#include "support/owner_record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <fmt/core.h>

namespace support {

namespace {

// Follows symbolic links. Success does not mean that a birth time was given, so callers must check
// stx_mask as well.
bool looked_at(const std::filesystem::path& folder, struct statx& stx) {
  return ::statx(AT_FDCWD, folder.c_str(), 0, STATX_INO | STATX_BTIME, &stx) == 0;
}

// Gives "-" when the file system reports no birth time or one not after 1970. Nanoseconds are
// padded to nine digits: 1700000000 s and 5 ns give "1700000000.000000005", where an unpadded 5
// would read as half a second.
std::string birth_in(const struct statx& stx) {
  if (!(stx.stx_mask & STATX_BTIME) || stx.stx_btime.tv_sec <= 0) return "-";
  return fmt::format("{}.{:09}", static_cast<long long>(stx.stx_btime.tv_sec), stx.stx_btime.tv_nsec);
}

}  // namespace

// A folder that cannot be looked at gives a text in angle brackets, which no real birth time
// equals, so a comparison fails with the reason in view.
std::string birth_of(const std::filesystem::path& folder) {
  struct statx stx {};
  if (!looked_at(folder, stx)) return "<no folder at " + folder.string() + ">";
  return birth_in(stx);
}

// Prefers the file system's own id, which does not hang on how the disk is attached, and falls
// back to the device number when both halves of the id are zero.
std::string disk_of(const std::filesystem::path& folder) {
  struct statfs sfs {};
  if (::statfs(folder.c_str(), &sfs) != 0) return "<no file system at " + folder.string() + ">";
  const auto hi = static_cast<std::uint32_t>(sfs.f_fsid.__val[0]);
  const auto lo = static_cast<std::uint32_t>(sfs.f_fsid.__val[1]);
  // Both halves have a fixed width, so 0x1a and 0x2b give "fsid:0000001a0000002b" and different
  // pairs cannot run together into one text.
  if (hi != 0 || lo != 0) return fmt::format("fsid:{:08x}{:08x}", hi, lo);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return "<no folder at " + folder.string() + ">";
  return fmt::format("dev:{}", static_cast<unsigned long long>(st.st_dev));
}

// Builds three lines: the id; then disk, inode and birth time; then the path. With a file system
// id the second line reads like "fsid:0000001a0000002b dev:2049 131073 1700000000.000000005".
std::string owner_record_of(std::string_view id, const std::filesystem::path& folder,
                            const std::filesystem::path& recorded) {
  // Lets the id be passed as read from a file; only one newline is taken off, as the format below
  // adds its own.
  if (id.ends_with('\n')) id.remove_suffix(1);
  // Resolves links so the record holds the real path. It throws when the folder does not exist, so
  // the text below is left for a folder that resolves but cannot be looked at.
  const std::filesystem::path at = std::filesystem::canonical(folder);
  struct statx stx {};
  if (!looked_at(at, stx)) return "<no folder at " + at.string() + ">";
  // A given path replaces only the third line; disk, inode and birth time still come from the
  // folder, which allows a record whose path and identity disagree.
  const std::string path = recorded.empty() ? at.string() : recorded.string();
  std::string disk = disk_of(at);
  // Only the file system id needs the device added, as the fallback form is already "dev:" and a
  // number. Device 8:1 is written as 2049.
  if (disk.starts_with("fsid:"))
    disk += fmt::format(" dev:{}", static_cast<unsigned long long>(::makedev(stx.stx_dev_major, stx.stx_dev_minor)));
  return fmt::format("{}\n{} {} {}\n{}\n", id, disk, static_cast<unsigned long long>(stx.stx_ino), birth_in(stx),
                     path);
}

// True exactly when birth_in would give something other than "-"; a folder that cannot be looked
// at counts as false.
bool keeps_birth_times(const std::filesystem::path& folder) {
  struct statx stx {};
  return looked_at(folder, stx) && (stx.stx_mask & STATX_BTIME) && stx.stx_btime.tv_sec > 0;
}

// The advice that closes each refusal. The shared folder must exist, because canonical throws
// otherwise; the data path is printed as given.
std::string ways_on(const std::filesystem::path& data, const std::filesystem::path& shared) {
  return fmt::format(
      "give this folder a backups folder of its own, and an id of its own by moving {0}/data-folder-id away; or, if "
      "that folder is gone for good and its backups are to be this one's, move {1}/.data-folder-owner away, and run "
      "this folder's backup at once, before any other folder with the same id writes there (the first to write there "
      "takes the backups)",
      data.string(), std::filesystem::canonical(shared).string());
}

// Chooses between two refusals: the recorded folder is still there, or it is not and this one
// cannot be shown to be it. What disks holds depends on why: a mount point for the twin_disks
// kinds, a mount or the mount table with a reason for the twins_unlooked kinds. The other kinds
// ignore it.
std::string copy_refusal(const std::filesystem::path& data, const std::filesystem::path& shared,
                         const std::filesystem::path& recorded, Recorded how, std::string now_there, NotIt why,
                         const std::string& disks) {
  const std::string backups = std::filesystem::canonical(shared).string();
  // With the recorded folder still in place the two are plainly copies, so now_there, why and
  // disks play no part.
  if (how == Recorded::there)
    return fmt::format("{0}/backups leads to {1}, which holds the backups of {2}, a data folder with the same id as "
                       "this one ({0}/data-folder-id), so one of the two is a copy of the other: {3}",
                       data.string(), backups, recorded.string(), ways_on(data, shared));
  // An empty now_there stands for a path with nothing at it; callers pass words only when
  // something else is there.
  if (now_there.empty()) now_there = "nothing is at " + recorded.string() + " now";
  std::string not_it;
  // Joined to the reasons that rest on the disk's id or device, where moving the folder back
  // settles the matter.
  const std::string back = "back at " + recorded.string() + " it is the owner";
  switch (why) {
    case NotIt::another_folder:
      not_it = "is not the one recorded (it is another folder by its inode and birth time: a copy, or a folder made "
               "later in its place, is a folder of its own)";
      break;
    case NotIt::another_disk_id:
      not_it = "is not known to be the one recorded (the id of its disk is not the one recorded: a copy or a snapshot "
               "of the disk, a folder moved to another disk, or a disk given a new id; " + back + ")";
      break;
    case NotIt::disk_by_device:
      not_it = "is not known to be the one recorded (its file system tells its disk by the device number it is "
               "attached as, which is another once the disk is attached again elsewhere, and that is not the one "
               "recorded; " + back + ")";
      break;
    case NotIt::record_by_device:
      not_it = "is not known to be the one recorded (the record names the disk by a device number, as a job writes "
               "it where the file system gives no id or the system does not let it ask for one, and this folder's "
               "disk is told by an id of its own; " + back + ")";
      break;
    // The three kinds share the opening and the closing advice, and differ only in what the
    // record's device says about the two disks.
    case NotIt::twin_disks:
    case NotIt::twin_disks_neither:
    case NotIt::twin_disks_no_device:
      not_it = "is not known to be the one recorded (two attached disks carry one file system id, this folder's and "
               "the one mounted at " + disks + ": one is a whole-disk copy or a snapshot of the other's volume, and " +
               (why == NotIt::twin_disks ? "the disk mounted at " + disks +
                                               " is on the device the record names: the owner is the folder there, "
                                               "not this one"
                : why == NotIt::twin_disks_neither
                    ? "neither is on the device the record names, so neither is known to be the recorded one"
                    : "the record, written by an older build, does not name the device that tells them apart") +
               "; detach the copy, or give its file system an id of its own (ext2, ext3 and ext4: unmount it, then "
               "e2fsck -f and tune2fs -U random on its device), and run this job again)";
      break;
    // Here the search for a twin disk could not be finished. The words from "as a whole-disk copy
    // does" up to disks are the ones unlooked_mount looks for.
    case NotIt::twins_unlooked:
    case NotIt::twins_unlooked_no_device:
      not_it = std::string("is not known to be the one recorded (") +
               (why == NotIt::twins_unlooked ? "it is not on the device the record names"
                                             : "the record, written by an older build, does not name the device its "
                                               "disk was attached as") +
               ", and whether another attached disk carries its disk's id, as a whole-disk copy does, cannot be told: " +
               disks + "; " + back + ")";
      break;
    case NotIt::disk_unasked:
      not_it = "is not known to be the one recorded (the system does not let this job ask which disk a folder is on, "
               "which tells one from a copy of it on another disk)";
      break;
    case NotIt::older_record:
      not_it = "is not known to be the one recorded (the record, written by an older build, does not say when that "
               "folder was made, which tells it from a copy or a folder made later in its place)";
      break;
    case NotIt::older_disk:
      not_it = "is not known to be the one recorded (the record, written by an older build, does not say which disk "
               "that folder is on, which tells it from a folder of another disk given the same device number)";
      break;
    case NotIt::no_birth_times:
      not_it = "is not known to be the one recorded (the file system it is on keeps no birth time of folders, which "
               "tells one from a copy or a folder made later in its place)";
      break;
    case NotIt::birth_unasked:
      not_it = "is not known to be the one recorded (the system does not let this job ask for the birth time of "
               "folders, which tells one from a copy or a folder made later in its place)";
      break;
    case NotIt::record_keeps_none:
      not_it = "is not known to be the one recorded (the record keeps no birth time of that folder: its file system "
               "kept none, or the job that wrote it could not ask for one; the birth tells one from a copy or a "
               "folder made later in its place)";
      break;
  }
  return fmt::format("{0}/backups leads to {1}, which holds the backups of the data folder that was at {2}, which has "
                     "the same id as this one ({0}/data-folder-id); {3}, and this folder {4}: {5}",
                     data.string(), backups, recorded.string(), now_there, not_it, ways_on(data, shared));
}

// Finds the mount named in a twins_unlooked refusal. From "cannot be told: /mnt/b: No such device;
// back at /data it is the owner): give" it returns "/mnt/b". Nullopt means another kind of
// refusal, or one that names no mount.
std::optional<std::filesystem::path> unlooked_mount(const std::string& line) {
  constexpr std::string_view told = ", as a whole-disk copy does, cannot be told: ";
  const auto from = line.find(told);
  if (from == std::string::npos) return std::nullopt;
  const auto start = from + told.size();
  // The mount table's words name no mount.
  if (line.compare(start, 17, "the mount table (") == 0) return std::nullopt;
  const auto close = line.find("): ", start);
  // Searching backwards from the closing bracket takes the last ": ", the one before the reason,
  // so a mount path that holds ": " itself stays whole.
  const auto colon = close == std::string::npos ? std::string::npos : line.rfind(": ", close);
  // With no reason after the mount, the backward search lands on the colon of "told: ", which lies
  // before start.
  if (colon == std::string::npos || colon < start) return std::nullopt;
  return std::filesystem::path(line.substr(start, colon - start));
}

// For a recorded folder that still exists but whose backups now lead elsewhere; theirs is put in
// brackets as the detail of where.
std::string elsewhere_refusal(const std::filesystem::path& data, const std::filesystem::path& shared,
                              const std::filesystem::path& recorded, const std::string& theirs) {
  return fmt::format("{0}/backups leads to {1}, which holds the backups of the data folder at {2}, which is still "
                     "there with the same id as this one ({0}/data-folder-id), but its backups no longer lead here "
                     "({3}), and this folder is not that one: {4}",
                     data.string(), std::filesystem::canonical(shared).string(), recorded.string(), theirs,
                     ways_on(data, shared));
}

}  // namespace support
