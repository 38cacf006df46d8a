// A test's temporary folder goes with everything in it, folders the test
// closed to its owner too, however the test ended; a link in it is not
// followed.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace temp_dir_e2e {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

TEST(TempDir, FoldersATestClosedGoWithTheRest) {
  support::TempDir elsewhere("qv-elsewhere");
  const fs::path outside = elsewhere / "closed";
  fs::create_directory(outside);
  ::chmod(outside.c_str(), 0555);
  fs::path gone;
  {
    support::TempDir dir("qv-closed");
    gone = dir.path();
    // Folders within folders, each with a file, closed from the inside out.
    for (const mode_t mode : {0555, 0500, 0300, 0000}) {
      char name[16];
      std::snprintf(name, sizeof name, "outer-%04o", static_cast<unsigned>(mode));
      const fs::path outer = dir / name;
      const fs::path inner = outer / "inner";
      fs::create_directories(inner);
      std::ofstream(inner / "file") << "file";
      std::ofstream(outer / "file") << "file";
      ASSERT_EQ(::chmod(inner.c_str(), mode), 0);
      ASSERT_EQ(::chmod(outer.c_str(), mode), 0);
    }
    fs::create_directory_symlink(outside, dir / "link");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  }
  EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_EQ(mode_of(outside), 0555u) << "the link was followed";
}

// A copy of a program that another user may run, made first in a child of
// the test (which ends with _exit), goes with that child, or lies in the
// folder of copies of this process, which goes as it ends: no folder of
// copies is left behind in the temporary directory, and the copies the
// child made take no name this process gives later.
TEST(ProgramCopies, OneMadeInAChildGoesWithItAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to copy a program for another account to run";
  support::TempDir dir;
  const fs::path program = dir / "tool";
  std::ofstream(program) << "#!/bin/sh\n";
  const std::string childs =
      support::in_child([&] { return support::runnable_by_ordinary_user(program).parent_path().parent_path().string(); });
  ASSERT_TRUE(fs::path(childs).filename().string().starts_with("qv-programs")) << childs;
  // One made here stays for this process's later calls.
  const fs::path here = support::runnable_by_ordinary_user(program);
  EXPECT_TRUE(fs::exists(here));
  EXPECT_EQ(support::runnable_by_ordinary_user(program), here);
  EXPECT_TRUE(!fs::exists(childs) || fs::path(childs) == here.parent_path().parent_path()) << childs << " was left";
}

}  // namespace temp_dir_e2e
