#include "common/fs.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qv-fs-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FsTest, WriteAtomicReplacesAndLeavesNoTemp) {
  const auto target = dir_ / "server.json";
  ASSERT_TRUE(common::write_atomic(target, "first").has_value());
  ASSERT_TRUE(common::write_atomic(target, "second").has_value());
  EXPECT_EQ(common::read_file(target).value(), "second");
  EXPECT_FALSE(fs::exists(dir_ / "server.json.tmp"));
}

TEST_F(FsTest, SecretFilesAreOwnerOnly) {
  const auto target = dir_ / "identity.key";
  ASSERT_TRUE(common::write_atomic(target, std::string("\0\x01", 2), {.secret = true}).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(common::read_file(target).value().size(), 2u);
}

TEST_F(FsTest, ErrorsCarryTheSystemReason) {
  auto missing = common::read_file(dir_ / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ENOENT);
  auto bad = common::write_atomic(dir_ / "no-such-dir" / "f", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
}

}  // namespace
