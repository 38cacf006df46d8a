// A test's temporary folder goes with everything in it, folders the test
// closed to its owner too, however the test ended; a link in it is not
// followed.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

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

}  // namespace temp_dir_e2e
