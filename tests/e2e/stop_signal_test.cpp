// A stop by SIGTERM or SIGINT of the server and of each command that holds
// the data folder's lock: it ends the process at once, the first process of
// a pid namespace included, with the lock file's line emptied; a signal the
// process started with ignored stays ignored.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "held_commands.hpp"
#include "read_seam.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace stop_signal_test {

using e2e::Command;
using e2e::Folder;
using e2e::held_command;
using e2e::kCommands;
using e2e::slurp;

// Run by root, so that they run wherever the tests run as root.
constexpr const char* kPidNamespaceNeedsRoot =
    "needs root: an ordinary user makes a pid namespace only in a user namespace, which many systems refuse";

support::ProcessOptions server_options(const Folder& f) {
  support::ProcessOptions o;
  o.binary = QV_SERVER_BIN;
  o.env = {{"QUORVANE_DATA", f.data.string()},
           {"QUORVANE_BIND", "127.0.0.1:" + std::to_string(support::free_port())}};
  return o;
}

// Each command stopped mid-way, its lock held and its line written, ends
// by the signal at once and leaves the lock file empty.
TEST(StopSignals, EachCommandStoppedMidwayEmptiesItsLine) {
  for (const Command& c : kCommands)
    for (const int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(c.name) + ", signal " + std::to_string(sig));
      Folder f;
      e2e::ReadSeam seam;
      seam.hold_only(c.read);
      support::Process p(held_command(f, c, seam));
      ASSERT_TRUE(e2e::ReadSeam::paused(p, c.read)) << p.err();
      const std::string line = slurp(f.lock);
      ASSERT_TRUE(line.starts_with(std::to_string(p.pid()) + " " + c.name + " ")) << line;
      ASSERT_EQ(::kill(p.pid(), sig), 0);
      EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), -sig) << "not ended by the signal: " << p.err();
      EXPECT_EQ(slurp(f.lock), "") << "the stop left its line";
    }
}

// Started with SIGINT ignored (a script's background job), the server and
// each command keep it ignored: the server still serves and ends on
// SIGTERM, emptying its line; a command held mid-way runs to its end.
TEST(StopSignals, ASigintIgnoredFromTheStartStaysIgnored) {
  {
    SCOPED_TRACE("the server");
    Folder f;
    support::ProcessOptions o = server_options(f);
    const std::string port = o.env["QUORVANE_BIND"]->substr(10);
    o.ignored_signals = {SIGINT};
    support::Process p(std::move(o));
    ASSERT_TRUE(p.wait_for_output("listening on")) << p.err();
    ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    ASSERT_TRUE(support::eventually([&] { return !support::signal_waits(p.pid(), SIGINT); }));
    EXPECT_FALSE(p.wait_exit(std::chrono::milliseconds(0)).has_value()) << "ended by the ignored SIGINT";
    const auto reply = support::http_get("127.0.0.1", static_cast<unsigned short>(std::stoi(port)), "/health");
    EXPECT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), -SIGTERM) << p.err();
    EXPECT_EQ(slurp(f.lock), "");
  }
  for (const Command& c : kCommands) {
    SCOPED_TRACE(c.name);
    Folder f;
    e2e::ReadSeam seam;
    seam.hold_only(c.read);
    support::ProcessOptions o = held_command(f, c, seam);
    o.ignored_signals = {SIGINT};
    support::Process p(std::move(o));
    ASSERT_TRUE(e2e::ReadSeam::paused(p, c.read)) << p.err();
    ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
    // Were it not ignored, it would end the process before the hold goes.
    ASSERT_TRUE(support::eventually([&] { return !support::signal_waits(p.pid(), SIGINT); }));
    seam.release();
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 0) << p.err();
    EXPECT_TRUE(p.out().starts_with(c.done)) << p.out() << p.err();
    EXPECT_EQ(slurp(f.lock), "");
  }
}

// The server as the first process of a pid namespace of its own, as in a
// container without an init, where a signal of the default action is not
// delivered: a stop still ends it, at once, its line emptied.
TEST(StopSignals, TheServerAsTheFirstProcessOfAPidNamespaceEndsOnAStop) {
  if (::geteuid() != 0) GTEST_SKIP() << kPidNamespaceNeedsRoot;
  if (const auto refused = support::pid_namespace_refused(QV_SERVER_BIN)) GTEST_SKIP() << *refused;
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    Folder f;
    support::ProcessOptions o = server_options(f);
    o.pid_namespace = true;
    support::Process p(std::move(o));
    ASSERT_TRUE(p.wait_for_output("listening on")) << p.err();
    const std::string line = slurp(f.lock);
    ASSERT_TRUE(line.starts_with("1 server ")) << "not the namespace's first process: " << line;
    ASSERT_EQ(::kill(p.pid(), sig), 0);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 128 + sig) << "not ended by the stop: " << p.err();
    EXPECT_EQ(slurp(f.lock), "");
  }
}

// A stop sent as early as the start lets one in: the server and each
// command as the first process of a pid namespace, held by the seam at the
// start of the program, before anything is taken. The stop ends it, and it
// leaves no line (nor a lock file); a SIGINT it started with ignored stays
// ignored there, and it then starts and ends by SIGTERM as before.
TEST(StopSignals, AStopAtTheVeryStartEndsTheFirstProcessOfAPidNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << kPidNamespaceNeedsRoot;
  if (const auto refused = support::pid_namespace_refused(QV_SERVER_BIN)) GTEST_SKIP() << *refused;
  struct Run {
    std::string name;
    std::vector<std::string> (*args)(const Folder&);
    const char* done;  // what its output holds once it has got going
  };
  std::vector<Run> runs{{"the server", [](const Folder&) { return std::vector<std::string>{}; }, "listening on"}};
  for (const Command& c : kCommands) runs.push_back({c.name, c.args, c.done});
  for (const Run& run : runs)
    for (const int sig : {SIGTERM, SIGINT, 0}) {
      // 0: SIGINT, which it started with ignored, then SIGTERM once going.
      SCOPED_TRACE(run.name + ", signal " + std::to_string(sig));
      Folder f;
      const fs::path hold = f.dir / "start-hold";
      { std::ofstream(hold) << "hold"; }
      support::ProcessOptions o = server_options(f);
      o.args = run.args(f);
      o.env["QUORVANE_TEST_START_HOLD"] = hold.string();
      o.pid_namespace = true;
      if (sig == 0) o.ignored_signals = {SIGINT};
      support::Process p(std::move(o));
      ASSERT_TRUE(p.wait_for_output("[start] held")) << p.err();
      if (sig != 0) {
        ASSERT_EQ(::kill(p.pid(), sig), 0);
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 128 + sig) << "not ended by the stop: " << p.err();
        EXPECT_FALSE(fs::exists(f.lock)) << slurp(f.lock);
        continue;
      }
      // Sent to the one that passes it on (outside the namespace) while the
      // program is held; whenever it reaches the program, it is ignored.
      ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
      ASSERT_TRUE(support::eventually([&] { return !support::signal_waits(p.pid(), SIGINT); }));
      fs::remove(hold);
      ASSERT_TRUE(p.wait_for_output(run.done)) << "ended by the ignored SIGINT: " << p.err();
      if (run.name == "the server") {
        ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 128 + SIGTERM) << p.err();
      } else {
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(60)), 0) << p.err();
      }
      EXPECT_EQ(slurp(f.lock), "");
    }
}

}  // namespace stop_signal_test
