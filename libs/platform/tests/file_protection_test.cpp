/*
 * Exercises the file protection object on real files in a temporary directory, checking permission
 * modes on disk as well as the exact error and description texts. The tests set a known mode or
 * owner, then look at what verify, restrict, describe and check_before_narrowing report. Expected
 * strings are compared whole, so a change of wording in the implementation has to be matched here.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <fmt/core.h>

#include "platform/file_protection.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

// Uses lstat so that a symbolic link would report its own mode, not its target's. The mask drops
// the file type bits: a regular file's 0100600 becomes 0600. A failed lstat is recorded but does
// not stop the test, and the zeroed struct then yields 0.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(FileProtection, NarrowsFolderAndFileAndVerifiesThem) {
  support::TempDir dir;
  const auto& fp = file_protection();
  const auto folder = dir / "secrets";
  // The mode given at creation depends on the umask, so the chmod afterwards pins it to the 0755
  // quoted in the expected error.
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0755);
  const auto wide = fp.verify(folder);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), fmt::format("file protection: {} is open to group or others (mode 0755)", folder.string()));
  ASSERT_TRUE(fp.restrict(folder, ProtectedKind::Folder));
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_TRUE(fp.verify(folder));

  const auto file = folder / "uex.json";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0644);
  const auto open = fp.verify(file);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error(), fmt::format("file protection: {} is open to group or others (mode 0644)", file.string()));
  EXPECT_EQ(fp.describe(file),
            fmt::format("posix mode (NOT RESTRICTED - group or others have access): 0644 owner uid {}", ::geteuid()));
  ASSERT_TRUE(fp.restrict(file, ProtectedKind::File));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(fp.describe(file),
            fmt::format("posix mode (protected, only this service's account): 0600 owner uid {}", ::geteuid()));
  // Looked at for an account it should be another's.
  EXPECT_EQ(fp.describe(file, ::geteuid() + 1),
            fmt::format("posix mode (protected, BUT NOT THE EXPECTED ACCOUNT): 0600 owner uid {}", ::geteuid()));
  EXPECT_EQ(fp.describe(folder / "missing.json"), "posix mode: could not be read");
}

TEST(FileProtection, LinksAndSpecialFilesAreNeverFollowedOrAccepted) {
  support::TempDir dir;
  const auto& fp = file_protection();
  const auto target = dir / "target";
  std::ofstream(target) << "x";
  ::chmod(target.c_str(), 0644);
  const auto link = dir / "link";
  std::filesystem::create_symlink(target, link);
  const auto fifo = dir / "fifo";
  // With 0600 there are no group or other bits to object to, so verify can reject the fifo only
  // for its type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  for (const auto& p : {link, fifo}) {
    const auto r = fp.restrict(p, ProtectedKind::File);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), fmt::format("file protection: {} is a symbolic link or not a regular file, so nothing was changed",
                                     p.string()));
    EXPECT_FALSE(fp.verify(p));
    EXPECT_FALSE(fp.check_before_narrowing(p));
  }
  // Had restrict followed the link, the target would now be 0600.
  EXPECT_EQ(mode_of(target), 0644u);  // the link's target was not touched

  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "dirlink");
  const auto r = fp.restrict(dir / "dirlink", ProtectedKind::Folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("file protection: {} is a symbolic link or not a directory, so nothing was changed",
                                   (dir / "dirlink").string()));
  // A path that does not exist yet passes this check, and so does a regular file still at 0644: a
  // wide mode is no obstacle here, unlike in verify.
  EXPECT_TRUE(fp.check_before_narrowing(dir / "missing"));
  EXPECT_TRUE(fp.check_before_narrowing(target));
}

TEST(FileProtection, FileOfAnotherAccountIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another uid";
  support::TempDir dir;
  const auto& fp = file_protection();
  const auto file = dir / "uex.json";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0600);
  // The mode stays 0600, which leaves the owner as the reason for verify to fail. The number needs
  // no matching account, since chown takes any uid from root.
  ASSERT_EQ(::chown(file.c_str(), 4242, 4242), 0);
  const auto r = fp.verify(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("file protection: {} belongs to uid 4242, not to this service's account (uid 0)",
                                   file.string()));
  EXPECT_EQ(fp.describe(file), "posix mode (protected, BUT NOT THE EXPECTED ACCOUNT): 0600 owner uid 4242");
  // Root's look at a file that should be that account's.
  EXPECT_EQ(fp.describe(file, 4242), "posix mode (protected, only this service's account): 0600 owner uid 4242");
}

}  // namespace
}  // namespace platform
