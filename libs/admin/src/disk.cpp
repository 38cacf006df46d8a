#include "disk.hpp"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/core.h>

#include "common/fs.hpp"

namespace admin {

namespace fs = std::filesystem;

namespace {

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

// A mount table of ten thousand mounts is about a megabyte.
constexpr std::size_t kMountTableMaxBytes = 32 * 1024 * 1024;

}  // namespace

// A field as the kernel writes it: space, tab, line break and backslash as
// three octal digits after a backslash.
std::string unescaped(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i > 3) {
      unsigned value = 0;
      const auto [end, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      if (ec == std::errc() && end == field.data() + i + 4 && value < 256) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// "<id> <parent> <major>:<minor> <root> <mount point> <options> [<optional
// fields>] - <type> <source> <super options>"; none where the line is not so.
std::optional<Mount> mount_in(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t from = 0; from <= line.size();) {
    const auto space = line.find(' ', from);
    const auto end = space == std::string_view::npos ? line.size() : space;
    fields.push_back(line.substr(from, end - from));
    from = end + 1;
  }
  const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
  if (fields.size() < 6 || dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 2)
    return std::nullopt;
  const std::string_view number = fields[2];
  const auto colon = number.find(':');
  unsigned major = 0;
  unsigned minor = 0;
  if (colon == std::string_view::npos) return std::nullopt;
  const auto [major_end, major_ec] = std::from_chars(number.data(), number.data() + colon, major);
  const auto [minor_end, minor_ec] = std::from_chars(number.data() + colon + 1, number.data() + number.size(), minor);
  if (major_ec != std::errc() || minor_ec != std::errc() || major_end != number.data() + colon ||
      minor_end != number.data() + number.size())
    return std::nullopt;
  return Mount{static_cast<std::uint64_t>(::makedev(major, minor)), unescaped(fields[4]), unescaped(*(dash + 1))};
}

std::expected<std::vector<Mount>, TableUnread> mount_table(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(TableUnread{errno != 0 ? errno : EIO});
  std::vector<Mount> mounts;
  std::size_t read = 0;
  for (std::string line; std::getline(in, line);) {
    read += line.size() + 1;
    if (read > kMountTableMaxBytes) return std::unexpected(TableUnread{EFBIG});
    auto mount = mount_in(line);
    if (!mount) return std::unexpected(TableUnread{EINVAL, mounts.size() + 1});
    mounts.push_back(std::move(*mount));
  }
  if (in.bad()) return std::unexpected(TableUnread{EIO});
  return mounts;
}

namespace {

// Whether `target` is `path` or a folder it lies in, by whole names.
bool holds(const std::string& target, const std::string& path) {
  if (!path.starts_with(target)) return false;
  return path.size() == target.size() || target.ends_with('/') || path[target.size()] == '/';
}

}  // namespace

const Mount* mount_holding(std::span<const Mount> table, const std::string& path) {
  const Mount* own = nullptr;
  for (const Mount& mount : table)
    if (holds(mount.target, path) && (!own || mount.target.size() >= own->target.size())) own = &mount;
  return own;
}

namespace {

// FUSE's types, with a subtype after a dot where the driver names one.
bool fuse(std::string_view type) {
  return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.") || type.starts_with("fuseblk.");
}

}  // namespace

bool may_carry_an_id_like(const Mount& mount, std::string_view own_type) {
  // A FUSE driver's id is none read from a disk, even on a block device,
  // and a daemon that does not answer would hold the look up for good.
  if (fuse(mount.type)) return false;
  return mount.type == own_type || ::major(mount.device) != 0;
}

bool call_refused(int err) { return err == EPERM || err == ENOSYS; }

std::string unlooked_in_words(const DiskLookFailed& failed, const fs::path& folder) {
  const std::string table = fmt::format("the mount table ({})", common::shown(failed.at));
  switch (failed.table) {
    case DiskLookFailed::Table::unread:
      return fmt::format("{} cannot be read: {}; let this job read it, with /proc mounted where it runs", table,
                         std::strerror(failed.err));
    case DiskLookFailed::Table::garbled:
      return fmt::format("{} is garbled: its line {} is no mount; let this job read the kernel's own, with /proc "
                         "mounted as proc where it runs",
                         table, failed.line);
    case DiskLookFailed::Table::no_mount_of_folder:
      // What a chroot whose root is no mount point shows: only the mounts made inside it.
      return fmt::format("{} holds no mount that {} is on, as in a chroot whose root is not a mount point; run "
                         "this job where that mount is seen, or bind-mount the chroot's root on itself before "
                         "entering it",
                         table, common::shown(folder));
    case DiskLookFailed::Table::none:
      break;
  }
  return fmt::format("{}: {}; let this job reach that mount, or run it as a user who may", common::shown(failed.at),
                     std::strerror(failed.err));
}

std::expected<DiskId, DiskLookFailed> disk_id_of(const fs::path& path, std::uint64_t device) {
  const auto id = fsid_halves(path);
  if (!id) return std::unexpected(DiskLookFailed{id.error(), path.native()});
  if (id->hi == 0 && id->lo == 0) return DiskId{DiskId::By::dev, device, false};
  return DiskId{DiskId::By::fsid, (std::uint64_t{id->hi} << 32) | id->lo, id->lo == 0 && id->hi == kernel_encoded(device)};
}

std::expected<std::vector<fs::path>, DiskLookFailed> other_disks_with(const fs::path& path, const DiskId& id,
                                                                      std::uint64_t device, const fs::path& table_file) {
  const auto failed = [](int err, std::string at) { return std::unexpected(DiskLookFailed{err, std::move(at)}); };
  // Device numbers are not shared by two attached disks.
  if (id.by == DiskId::By::dev || id.from_device) return std::vector<fs::path>{};
  const auto table = mount_table(table_file);
  if (!table)
    return std::unexpected(DiskLookFailed{table.error().err, table_file.native(),
                                          table.error().line != 0 ? DiskLookFailed::Table::garbled
                                                                  : DiskLookFailed::Table::unread,
                                          table.error().line});
  // The mount the folder is on, told by the table's paths alone: no mount
  // point is looked at to find it.
  const Mount* own = mount_holding(*table, path.native());
  if (!own)
    return std::unexpected(DiskLookFailed{ENOENT, table_file.native(), DiskLookFailed::Table::no_mount_of_folder});
  const std::string type = own->type;
  std::vector<fs::path> others;
  for (const Mount& mount : *table) {
    if (!may_carry_an_id_like(mount, type)) continue;
    // A bind mount of this very file system.
    if (mount.device == device) continue;
    const char* target = mount.target.c_str();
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
