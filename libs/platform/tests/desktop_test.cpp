/*
 * Checks desktop services against the real process: folders taken from the environment, the
 * program's path, the local clock, the computer name and the handing of arguments between
 * instances. Environment values are set through ScopedEnv before the call under test. The instance
 * test claims one name several times in this process and waits for the callback to deliver the
 * later arguments.
 */
#include "platform/desktop.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

using support::ScopedEnv;

TEST(DesktopFolders, XdgVariablesThenHome) {
  struct Case {
    const char* xdg_config;
    const char* xdg_data;
    std::string config;
    std::string data;
  };
  const std::vector<Case> cases{
      {"/x/conf", "/x/data", "/x/conf/app.id", "/x/data/app.id"},
      {nullptr, nullptr, "/home/me/.config/app.id", "/home/me/.local/share/app.id"},
      // Relative values are not valid base folders.
      {"rel/conf", "", "/home/me/.config/app.id", "/home/me/.local/share/app.id"},
  };
  // Home stays fixed while the two XDG values change, so the fallback paths are known.
  ScopedEnv home("HOME", "/home/me");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    ScopedEnv conf("XDG_CONFIG_HOME", c.xdg_config);
    ScopedEnv data("XDG_DATA_HOME", c.xdg_data);
    EXPECT_EQ(user_config_dir("app.id").value(), c.config);
    EXPECT_EQ(user_data_dir("app.id").value(), c.data);
  }
}

TEST(DesktopFolders, ProgramAndResources) {
  const auto program = program_path();
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(program->filename(), "platform_tests");
  // No share folder beside the test build: the program's own folder.
  EXPECT_EQ(resource_dir("quorvane-host-test-none").value(), program->parent_path());
}

TEST(LocalClock, OffsetOfTheZone) {
  const std::time_t t = 1'700'000'000;
  {
    // The C library keeps zone data from its last reading of TZ, so tzset must follow the change.
    ScopedEnv tz("TZ", "UTC");
    ::tzset();
    EXPECT_EQ(local_seconds(t), 1'700'000'000);
  }
  {
    // POSIX zone text: two hours east of UTC.
    ScopedEnv tz("TZ", "XYZ-2");
    ::tzset();
    // The sign in POSIX zone text counts west of UTC, so -2 adds 2 * 3600 = 7200 seconds.
    EXPECT_EQ(local_seconds(t), 1'700'000'000 + 7200);
  }
  ::tzset();
}

TEST(ComputerName, IsNotEmpty) {
  const auto name = computer_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
}

TEST(SingleInstance, LaterStartsHandTheirArgumentsToTheFirst) {
  // The process id keeps test runs going on at the same time from claiming each other's name.
  const std::string name = "qv-test-instance-" + std::to_string(::getpid());
  auto first = SingleInstance::claim(name, {"host"}, "/");
  ASSERT_TRUE(first.has_value()) << first.error();
  // Index 0 holds the claimed instance, which the get<0> below needs; index 1 means the arguments
  // went to the one already running.
  ASSERT_EQ(first->index(), 0u);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> seen;
  std::move(std::get<0>(*first)).listen([&](std::vector<std::string> args, std::filesystem::path cwd) {
    std::lock_guard lock(mu);
    seen.emplace_back(std::move(args), std::move(cwd));
    cv.notify_all();
  });

  for (const auto& args : std::vector<std::vector<std::string>>{{"host", "--quit-for-update"}, {"host", "", "a b"}}) {
    const auto second = SingleInstance::claim(name, args, "/work/here");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->index(), 1u);
  }
  // The predicate is checked under the lock, so a callback that ran before the wait is not missed,
  // and seen stays locked while it is read.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen[0].first, (std::vector<std::string>{"host", "--quit-for-update"}));
  EXPECT_EQ(seen[0].second, "/work/here");
  EXPECT_EQ(seen[1].first, (std::vector<std::string>{"host", "", "a b"}));

  // Another name is another instance.
  const auto other = SingleInstance::claim(name + "-other", {}, "/");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->index(), 0u);
}

}  // namespace
}  // namespace platform
