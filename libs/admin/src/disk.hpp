#pragma once
// Which disk a folder is on: its file system's id, the device it is
// attached as, and the other attached disks that carry the same id (a
// whole-disk copy, or a snapshot of the volume, attached beside it).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace admin {

// A disk as its file system names it: by its own id where it gives one
// (ext4 takes it from its UUID, so the same on any device the disk is
// attached as; btrfs mixes in the subvolume), else by the device number.
// `from_device`: an id the file system makes of the device number (xfs),
// which is another once the disk is attached elsewhere.
struct DiskId {
  enum class By { fsid, dev };
  By by = By::dev;
  std::uint64_t value = 0;
  bool from_device = false;
  bool operator==(const DiskId& other) const { return by == other.by && value == other.value; }
};

// Why a look at a disk could not be made: the system's errno, and at what
// (a mount point, the mount table). `table`: what of the mount table kept
// it from being made, where that did.
struct DiskLookFailed {
  enum class Table { none, unread, garbled, no_mount_of_folder };
  int err = 0;
  std::string at;
  Table table = Table::none;
  std::size_t line = 0;  // garbled: the number of the line that is no mount
};

// What kept the look from being made, with a way on, in words: a mount the
// job cannot reach, or the mount table, which cannot be read, is garbled or
// holds no mount that `folder` is on.
std::string unlooked_in_words(const DiskLookFailed& failed, const std::filesystem::path& folder);

// Whether `err` says the system does not let this job make the call (a
// sandbox's filter that does not know it answers EPERM, which a look at a
// path never gives; an older kernel ENOSYS), not that the folder cannot be
// looked at.
bool call_refused(int err);

// The disk of the folder at `path`, attached as `device` (its st_dev).
std::expected<DiskId, DiskLookFailed> disk_id_of(const std::filesystem::path& path, std::uint64_t device);

// The mount table this process sees.
inline constexpr const char* mount_info = "/proc/self/mountinfo";

// One line of the mount table: the device it is attached as, where, of what type.
struct Mount {
  std::uint64_t device = 0;
  std::string target;
  std::string type;
};

// A field of the table as the kernel escapes it (a space, tab, line break
// or backslash as a backslash and three octal digits), undone.
std::string unescaped(std::string_view field);
// One line of the table; none where the line is not one.
std::optional<Mount> mount_in(std::string_view line);
// What kept a mount table from being read: the system's errno, or, for a
// line that is no mount, EINVAL and that line's number (from 1).
struct TableUnread {
  int err = 0;
  std::size_t line = 0;
};
// The table in `file`, in the order the mounts were made.
std::expected<std::vector<Mount>, TableUnread> mount_table(const std::filesystem::path& file);
// The mount that `path` (resolved) is on, by the table's paths alone: the
// last made of those on the deepest folder that holds it, which is the one
// seen there.
const Mount* mount_holding(std::span<const Mount> table, const std::string& path);
// Whether `mount` may carry a file system id such as that of a disk of type
// `own_type`: a mount on a block device, whatever its type's name (the ext4
// driver reads ext2 and ext3 disks too, with the same id), or one of that
// very type; never a FUSE mount (fuse, fuseblk, fuse.*), whatever its
// device (fuseblk's is a block device's): its id never comes from a disk's
// superblock. Network mounts of another type and FUSE mounts are never
// looked at, so none that does not answer holds a job up.
bool may_carry_an_id_like(const Mount& mount, std::string_view own_type);

// The mount points of the other attached disks that carry `id`, among the
// mounts that may carry it (may_carry_an_id_like the type `path`, resolved,
// is on), on a device other than `device`: a bind mount of the same file
// system, or the same subvolume mounted twice, is no other disk. A table
// that cannot be read, is garbled or holds no mount that `path` is on is an
// error (`table` says which), never "no other disk".
std::expected<std::vector<std::filesystem::path>, DiskLookFailed> other_disks_with(
    const std::filesystem::path& path, const DiskId& id, std::uint64_t device,
    const std::filesystem::path& table_file = mount_info);

}  // namespace admin
