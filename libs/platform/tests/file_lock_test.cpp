#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.hpp"

namespace platform {
namespace {

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(FileLocks, SecondLockIsRefusedUntilTheFirstGoes) {
  support::TempDir dir("qv-lock");
  const auto path = dir / "host.lock";
  auto first = lock_file(path);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto second = lock_file(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockError::Kind::held);

  *first = FileLock();
  EXPECT_TRUE(lock_file(path).has_value());

  const auto unopenable = lock_file(dir / "missing" / "host.lock");
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_EQ(unopenable.error().kind, LockError::Kind::open);
  EXPECT_EQ(unopenable.error().text, "No such file or directory");
}

// Locks of two open files conflict within one process too, so the refused
// side reads this process's own id.
TEST(FileLocks, TheHolderNamesItselfAndARefusalReadsTheName) {
  support::TempDir dir("qv-lock");
  const auto path = dir / "server.lock";
  // An earlier holder's longer text must not survive under the new id.
  { std::ofstream(path) << "4194304999 left by an earlier holder\n"; }
  auto first = lock_file_naming_holder(path, "");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(contents(path), std::to_string(::getpid()) + "\n");

  const auto second = lock_file_naming_holder(path, "");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockError::Kind::held);
  EXPECT_EQ(second.error().holder, std::optional<std::int64_t>(::getpid()));
  EXPECT_EQ(contents(path), std::to_string(::getpid()) + "\n") << "a refusal writes nothing";
}

TEST(FileLocks, AHolderThatNamesNoIdIsRefusedWithoutOne) {
  for (const std::string text : {"", "not a pid\n", "-12\n", "12 and more\n", "0\n"}) {
    SCOPED_TRACE(text);
    support::TempDir dir("qv-lock");
    const auto path = dir / "server.lock";
    { std::ofstream(path) << text; }
    auto first = lock_file(path);
    ASSERT_TRUE(first.has_value()) << first.error().text;
    const auto second = lock_file_naming_holder(path, "");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LockError::Kind::held);
    EXPECT_EQ(second.error().holder, std::nullopt);
  }
}

// A folder's lock leaves nothing in it; a link in its place is not taken.
TEST(FileLocks, FolderLockIsRefusedUntilTheFirstGoes) {
  support::TempDir dir("qv-lock");
  const auto folder = dir / "work";
  std::filesystem::create_directory(folder);
  auto first = lock_folder(folder, false);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  const auto second = lock_folder(folder, false);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind, LockError::Kind::held);

  *first = FileLock();
  auto waited = lock_folder(folder, true);
  EXPECT_TRUE(waited.has_value());

  std::filesystem::create_directory_symlink(folder, dir / "link");
  std::ofstream(dir / "file") << "x";
  for (const auto& other : {dir / "link", dir / "file", dir / "missing"}) {
    const auto refused = lock_folder(other, false);
    ASSERT_FALSE(refused.has_value()) << other;
    EXPECT_EQ(refused.error().kind, LockError::Kind::open) << other;
  }
}

}  // namespace
}  // namespace platform
