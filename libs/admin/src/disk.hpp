#pragma once
// Which disk a folder is on: its file system's id, the device it is
// attached as, and the other attached disks that carry the same id (a
// whole-disk copy, or a snapshot of the volume, attached beside it).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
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
// (a mount point, the mount table).
struct DiskLookFailed {
  int err = 0;
  std::string at;
};

// Whether `err` says the system does not let this job make the call (a
// sandbox's filter that does not know it answers EPERM, which a look at a
// path never gives; an older kernel ENOSYS), not that the folder cannot be
// looked at.
bool call_refused(int err);

// The disk of the folder at `path`, attached as `device` (its st_dev).
std::expected<DiskId, DiskLookFailed> disk_id_of(const std::filesystem::path& path, std::uint64_t device);

// The mount points of the other attached disks that carry `id`, of the file
// system type `path` (resolved) is on, on a device other than `device`: a
// bind mount of the same file system, or the same subvolume mounted twice,
// is no other disk. Only mounts of that type are looked at, so one of
// another kind (a network mount that does not answer) never holds the job up.
std::expected<std::vector<std::filesystem::path>, DiskLookFailed> other_disks_with(
    const std::filesystem::path& path, const DiskId& id, std::uint64_t device);

}  // namespace admin
