// What a program leaves running as it ends is given to the test, which waits
// for it to end, or ends it, before the folder it writes in goes.

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/fs.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace adopted_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program that ends at once and leaves a child behind, which writes `late`
// once a line comes through the pipe `go`.
support::ProcessOptions leaves_a_writer(const support::TempDir& dir) {
  return {.binary = "/bin/sh",
          .args = {"-c", R"((read line < "$0"; echo "$line" > "$1") &)", (dir / "go").string(),
                   (dir / "late").string()}};
}

bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

struct Adopted : ::testing::Test {
  support::TempDir dir{"qv-adopted"};
  void SetUp() override {
    support::adopt_orphans();
    ASSERT_EQ(::mkfifo((dir / "go").c_str(), 0600), 0);
  }
  // What a failed case left is ended before its folder goes.
  ~Adopted() override { (void)support::adopted_ended(0ms); }
};

TEST_F(Adopted, WhatAProgramLeftRunningIsWaitedForAndReaped) {
  ASSERT_EQ(support::run(leaves_a_writer(dir)).code, 0);
  const auto left = support::adopted();
  ASSERT_EQ(left.size(), 1u);

  std::ofstream(dir / "go") << "written after its program ended\n";
  EXPECT_TRUE(support::adopted_ended());
  EXPECT_EQ(common::read_file(dir / "late").value_or(""), "written after its program ended\n");
  EXPECT_TRUE(support::adopted().empty());
  EXPECT_TRUE(gone(left[0]));
}

TEST_F(Adopted, OneThatDoesNotEndIsKilledAndReaped) {
  ASSERT_EQ(support::run(leaves_a_writer(dir)).code, 0);
  const auto left = support::adopted();
  ASSERT_EQ(left.size(), 1u);

  // Nothing ever comes through the pipe.
  EXPECT_FALSE(support::adopted_ended(200ms));
  EXPECT_TRUE(support::adopted().empty());
  EXPECT_TRUE(gone(left[0]));
  EXPECT_FALSE(fs::exists(dir / "late"));
}

// A Process still running is the test's own: it is neither waited for nor ended.
TEST_F(Adopted, AProgramTheTestStartedIsNotCounted) {
  support::Process running({.binary = "/bin/sleep", .args = {"infinity"}});
  EXPECT_TRUE(support::adopted().empty());
  EXPECT_TRUE(support::adopted_ended(0ms));
  EXPECT_EQ(::kill(running.pid(), 0), 0);
  running.terminate();
  EXPECT_EQ(running.wait_exit(), -SIGTERM);
}

}  // namespace adopted_e2e
