#include "disk.hpp"

#include <libmount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace admin {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMountInfo = "/proc/self/mountinfo";

struct FsidHalves {
  std::uint32_t hi = 0;
  std::uint32_t lo = 0;
};

std::expected<FsidHalves, int> fsid_halves(const fs::path& path) {
  struct statfs sfs {};
  if (::statfs(path.c_str(), &sfs) != 0) return std::unexpected(errno);
  return FsidHalves{static_cast<std::uint32_t>(sfs.f_fsid.__val[0]), static_cast<std::uint32_t>(sfs.f_fsid.__val[1])};
}

// The kernel's own 32-bit form of a device number, which file systems that
// make their id of the device put in its first half.
std::uint32_t kernel_encoded(std::uint64_t device) {
  const auto major = static_cast<std::uint32_t>(::major(device));
  const auto minor = static_cast<std::uint32_t>(::minor(device));
  return (minor & 0xffu) | (major << 8) | ((minor & ~0xffu) << 12);
}

struct MountTableFree {
  void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct MountIterFree {
  void operator()(libmnt_iter* iter) const { mnt_free_iter(iter); }
};

}  // namespace

bool disk_unasked(int err) { return err == EPERM || err == ENOSYS; }

std::expected<DiskId, DiskLookFailed> disk_id_of(const fs::path& path, std::uint64_t device) {
  const auto id = fsid_halves(path);
  if (!id) return std::unexpected(DiskLookFailed{id.error(), path.native()});
  if (id->hi == 0 && id->lo == 0) return DiskId{DiskId::By::dev, device, false};
  return DiskId{DiskId::By::fsid, (std::uint64_t{id->hi} << 32) | id->lo, id->lo == 0 && id->hi == kernel_encoded(device)};
}

std::expected<std::vector<fs::path>, DiskLookFailed> other_disks_with(const fs::path& path, const DiskId& id,
                                                                      std::uint64_t device) {
  const auto failed = [](int err, std::string at) { return std::unexpected(DiskLookFailed{err, std::move(at)}); };
  // Device numbers are not shared by two attached disks.
  if (id.by == DiskId::By::dev || id.from_device) return std::vector<fs::path>{};
  std::unique_ptr<libmnt_table, MountTableFree> table(mnt_new_table());
  std::unique_ptr<libmnt_iter, MountIterFree> iter(mnt_new_iter(MNT_ITER_FORWARD));
  if (!table || !iter) return failed(ENOMEM, kMountInfo);
  if (const int rc = mnt_table_parse_file(table.get(), kMountInfo); rc != 0)
    return failed(rc < 0 ? -rc : EINVAL, kMountInfo);
  // The mount the folder is on, told by the table's paths alone: no mount
  // point is looked at to find it.
  libmnt_fs* own = mnt_table_find_mountpoint(table.get(), path.c_str(), MNT_ITER_BACKWARD);
  const char* own_type = own ? mnt_fs_get_fstype(own) : nullptr;
  if (!own_type) return failed(ENOENT, kMountInfo);
  const std::string type = own_type;
  std::vector<fs::path> others;
  libmnt_fs* mount = nullptr;
  while (mnt_table_next_fs(table.get(), iter.get(), &mount) == 0) {
    const char* mount_type = mnt_fs_get_fstype(mount);
    const char* target = mnt_fs_get_target(mount);
    if (!mount_type || !target || type != mount_type) continue;
    // A bind mount of this very file system.
    if (mnt_fs_get_devno(mount) == device) continue;
    const auto theirs = fsid_halves(target);
    if (!theirs) return failed(theirs.error(), target);
    if (((std::uint64_t{theirs->hi} << 32) | theirs->lo) != id.value) continue;
    // The same subvolume mounted again is on the same device as the folder.
    struct stat st {};
    if (::stat(target, &st) != 0) return failed(errno, target);
    if (static_cast<std::uint64_t>(st.st_dev) == device) continue;
    others.emplace_back(target);
  }
  return others;
}

}  // namespace admin
