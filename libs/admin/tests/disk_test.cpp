// The reading of the mount table that tells which other attached disks may
// carry a folder's file system id.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include "../src/disk.hpp"
#include "support/process.hpp"
#include "support/unanswered_fuse.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A line of a mount table as the kernel writes it, the mount point escaped
// by the caller.
std::string line(int id, const char* device, const std::string& target, const char* type) {
  return std::to_string(id) + " 1 " + device + " / " + target + " rw,relatime shared:1 - " + type + " /dev/x rw\n";
}

std::vector<admin::Mount> table_of(const std::string& text) {
  std::vector<admin::Mount> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const auto nl = text.find('\n', from);
    const auto mount = admin::mount_in(std::string_view(text).substr(from, nl - from));
    EXPECT_TRUE(mount) << text.substr(from, nl - from);
    if (mount) out.push_back(*mount);
    from = nl + 1;
  }
  return out;
}

TEST(MountTable, EscapesAreUndoneWhereverTheyAreInAField) {
  const struct {
    const char* field;
    const char* target;
  } cases[] = {
      {"/m/data\\040", "/m/data "},         // at the very end: a mount point ending in a space
      {"\\040/m", " /m"},                   // at the very start
      {"/m/copy\\040of\\040it", "/m/copy of it"},
      {"/m/tab\\011", "/m/tab\t"},
      {"/m/back\\134slash", "/m/back\\slash"},
      {"/m/line\\012", "/m/line\n"},
      {"/m/not\\04", "/m/not\\04"},         // too short to be one
      {"/m/not\\999", "/m/not\\999"},       // no octal number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(admin::unescaped(c.field), c.target);
    const auto mount = admin::mount_in(line(20, "8:1", c.field, "ext4"));
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->target, c.target);
    EXPECT_EQ(mount->type, "ext4");
    EXPECT_EQ(mount->device, ::makedev(8, 1));
  }
}

// The mount a folder is on is the last made of those on the deepest folder
// that holds it by whole names: a disk mounted over a tmpfs is the one seen
// there, and a mount point that only begins the folder's path by name holds
// nothing of it.
TEST(MountTable, TheMountAFolderIsOnIsTheLastMadeOnTheDeepestFolderHoldingIt) {
  const struct {
    const char* label;
    std::string table;
    const char* path;
    const char* type;  // of the mount it is on; empty: none
  } cases[] = {
      {"a disk mounted over a tmpfs", line(20, "0:1", "/", "ext4") + line(21, "0:30", "/m", "tmpfs") +
                                          line(22, "7:0", "/m", "ext2"),
       "/m/data", "ext2"},
      {"a tmpfs mounted over a disk", line(20, "0:1", "/", "ext4") + line(22, "7:0", "/m", "ext2") +
                                          line(21, "0:30", "/m", "tmpfs"),
       "/m/data", "tmpfs"},
      {"a mount point that only begins the path by name", line(20, "0:1", "/", "btrfs") + line(21, "7:1", "/m/dat", "xfs"),
       "/m/data", "btrfs"},
      {"a mount point that is the path", line(20, "0:1", "/", "btrfs") + line(21, "7:1", "/m/data", "xfs"), "/m/data",
       "xfs"},
      {"a mount point ending in a space", line(20, "0:1", "/", "btrfs") + line(21, "7:1", "/m/data\\040", "xfs"),
       "/m/data /x", "xfs"},
      {"the same mount point without its space", line(20, "0:1", "/", "btrfs") + line(21, "7:1", "/m/data\\040", "xfs"),
       "/m/data/x", "btrfs"},
      {"nothing holds it", line(21, "7:1", "/m", "xfs"), "/n/data", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto table = table_of(c.table);
    const admin::Mount* own = admin::mount_holding(table, c.path);
    if (*c.type == '\0') {
      EXPECT_EQ(own, nullptr);
    } else {
      ASSERT_NE(own, nullptr);
      EXPECT_EQ(own->type, c.type);
    }
  }
}

// Every mount on a block device may carry the id, whatever its type's name
// (an ext2 disk's whole copy mounted as ext4 has the same id); of the
// others (no device: network, memory), only those of the folder's own
// type. No FUSE mount does, whatever its device (a FUSE driver of NTFS or
// exFAT mounts a USB disk's block device) and whatever the folder's type.
TEST(MountTable, EveryMountOnABlockDeviceAndThoseOfTheFoldersTypeMayCarryItsId) {
  const struct {
    const char* device;
    const char* type;
    const char* own;
    bool looked_at;
  } cases[] = {
      {"7:0", "ext4", "ext2", true}, {"7:0", "ext2", "ext4", true},   {"8:3", "ext3", "ext4", true},
      {"259:1", "xfs", "ext4", true}, {"0:52", "nfs4", "ext4", false}, {"0:53", "fuse.sshfs", "ext4", false},
      {"0:40", "btrfs", "btrfs", true}, {"0:40", "btrfs", "ext4", false}, {"0:30", "tmpfs", "tmpfs", true},
      {"8:17", "vfat", "ext4", true},  {"8:18", "btrfs", "xfs", true},
      {"8:17", "fuseblk", "ext4", false}, {"7:2", "fuseblk", "fuseblk", false},
      {"8:18", "fuseblk.ntfs-3g", "ext4", false}, {"7:3", "fuse", "ext4", false},
      {"7:4", "fuse.sshfs", "btrfs", false}, {"0:53", "fuse.sshfs", "fuse.sshfs", false},
      {"0:54", "fuse", "fuse", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " on " + c.device + " for a folder on " + c.own);
    const auto mount = admin::mount_in(line(30, c.device, "/m", c.type));
    ASSERT_TRUE(mount);
    EXPECT_EQ(admin::may_carry_an_id_like(*mount, c.own), c.looked_at);
  }
}

// A mount table that cannot be read, holds a line that is no mount, or
// holds no mount of the folder, is never taken for one with no other disk
// in it, and is named as what is wrong with it, with a way on that fits.
TEST(MountTable, ATableThatCannotBeReadIsNeverNoOtherDisk) {
  support::TempDir dir;
  const admin::DiskId id{admin::DiskId::By::fsid, 0x1234, false};
  const fs::path data = dir.path();
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  using Table = admin::DiskLookFailed::Table;
  const struct {
    const char* label;
    const char* file;
    std::optional<std::string> text;  // none: no file there
    Table table;
    int err;
    std::size_t line;
    std::string words;  // after the table's name
  } cases[] = {
      {"not there", "not-there", std::nullopt, Table::unread, ENOENT, 0,
       " cannot be read: No such file or directory; let this job read it, with /proc mounted where it runs"},
      {"a line that is no mount", "garbled", line(20, "0:1", "/", "ext4") + "this is no mount\n", Table::garbled,
       EINVAL, 2,
       " is garbled: its line 2 is no mount; let this job read the kernel's own, with /proc mounted as proc where "
       "it runs"},
      {"a line cut short", "cut", line(20, "0:1", "/", "ext4") + line(21, "7:1", "/m", "ext4").substr(0, 20),
       Table::garbled, EINVAL, 2,
       " is garbled: its line 2 is no mount; let this job read the kernel's own, with /proc mounted as proc where "
       "it runs"},
      {"no mount of the folder", "elsewhere", line(21, "7:1", "/nowhere-near", "ext4"), Table::no_mount_of_folder,
       ENOENT, 0,
       " holds no mount that " + data.string() +
           " is on, as in a chroot whose root is not a mount point; run this job where that mount is seen, or "
           "bind-mount the chroot's root on itself before entering it"},
      {"nothing in it", "empty", std::string(), Table::no_mount_of_folder, ENOENT, 0,
       " holds no mount that " + data.string() +
           " is on, as in a chroot whose root is not a mount point; run this job where that mount is seen, or "
           "bind-mount the chroot's root on itself before entering it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path table = dir / c.file;
    if (c.text) std::ofstream(table) << *c.text;
    const auto others = admin::other_disks_with(data, id, st.st_dev, table);
    ASSERT_FALSE(others) << others->size() << " other disks";
    EXPECT_EQ(others.error().at, table.string());
    EXPECT_EQ(others.error().table, c.table);
    EXPECT_EQ(others.error().err, c.err);
    EXPECT_EQ(others.error().line, c.line);
    EXPECT_EQ(admin::unlooked_in_words(others.error(), data), "the mount table (" + table.string() + ")" + c.words);
  }
}

// A FUSE mount on a block device (a FUSE driver of NTFS or exFAT mounts a
// USB disk's) whose daemon does not answer is never looked at: the look
// for other disks with a folder's id ends, and names it nowhere.
TEST(MountTable, AFuseMountOnABlockDeviceThatDoesNotAnswerHoldsNoLookUpAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount a FUSE file system in a mount namespace of its own";
  support::TempDir dir;
  const fs::path usb = dir / "usb-disk";
  const support::UnansweredFuse fuse(usb, dir / "usb.img");
  if (!fuse.why().empty()) GTEST_SKIP() << fuse.why();
  const fs::path data = dir / "data";
  fs::create_directories(data);
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  const auto said = fuse.in_its_mounts(
      [&]() -> std::string {
        const auto table = admin::mount_table(admin::mount_info);
        if (!table) return "the mount table: " + std::string(std::strerror(table.error().err));
        const admin::Mount* seen = admin::mount_holding(*table, usb.string());
        if (!seen || seen->target != usb.string()) return "no mount at " + usb.string();
        if (seen->type != "fuseblk" || ::major(seen->device) == 0) return "a mount of " + seen->type;
        // An id of a disk's own, so that every mount that may carry it is looked at.
        const admin::DiskId id{admin::DiskId::By::fsid, 0x1234, false};
        auto others = admin::other_disks_with(data, id, st.st_dev);
        // Another test's mount, gone between the table's reading and its
        // look, is asked about again.
        for (int again = 0; again < 5 && !others && others.error().at != usb.string(); ++again)
          others = admin::other_disks_with(data, id, st.st_dev);
        if (!others) return "not looked at: " + admin::unlooked_in_words(others.error(), data);
        for (const auto& other : *others)
          if (other == usb) return "named as another disk";
        return "looked at";
      },
      std::chrono::minutes(3));
  ASSERT_TRUE(said) << "the look did not end";
  EXPECT_EQ(*said, "looked at");
}

// xfs makes its id of the device a disk is attached as, ext4 takes its own
// from its UUID: only the one of its own tells a disk attached elsewhere.
TEST(DiskId, AnIdMadeOfTheDeviceIsToldFromOneOfTheDisksOwnAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to mount file systems of its own";
  const struct {
    const char* type;
    const char* size;  // xfs takes no smaller disk
    bool from_device;
  } cases[] = {{"xfs", "320M", true}, {"ext4", "64M", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    support::TempDir dir;
    const fs::path image = dir / "disk.img";
    const fs::path at = dir / "disk";
    fs::create_directories(at);
    support::ProcessOptions o;
    o.binary = "/bin/sh";
    o.args = {"-c", "PATH=/usr/sbin:/sbin:/usr/bin:/bin; truncate -s " + std::string(c.size) + " '" + image.string() +
                        "' && mkfs." + c.type + " -q '" + image.string() + "' && mount -o loop '" + image.string() +
                        "' '" + at.string() + "'"};
    const auto made = support::run(std::move(o));
    if (made.code != 0) GTEST_SKIP() << "no " << c.type << " disk could be mounted here: " << made.err;
    struct stat st {};
    ASSERT_EQ(::stat(at.c_str(), &st), 0);
    const auto id = admin::disk_id_of(at, st.st_dev);
    ::umount2(at.c_str(), MNT_DETACH);
    ASSERT_TRUE(id) << id.error().err;
    EXPECT_EQ(id->by, admin::DiskId::By::fsid);
    EXPECT_EQ(id->from_device, c.from_device);
  }
}

}  // namespace
