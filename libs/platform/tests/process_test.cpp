/*
 * Starts real shell children through the shared Spawner and checks their environment, pipes, exit
 * status, signals and process group. The usual path is spawn, take the output descriptors, read
 * them to the end, then wait for the status. Timing matters in several tests, so they wait for
 * output or poll instead of assuming that a child has got somewhere.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

namespace platform {
namespace {

// Reads until end of file, retries when a signal interrupts, and closes the descriptor, so the
// caller must not close it again. It blocks for as long as any process holds the write end open.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

SpawnSpec shell(std::string script) { return {.program = "/bin/sh", .args = {"-c", std::move(script)}}; }

TEST(Process, EnvironmentPipesAndExitCode) {
  ::setenv("QV_PROC_INHERITED", "kept", 1);
  ::setenv("QV_PROC_REMOVED", "gone", 1);
  ::setenv("qv_proc_removed", "other case stays", 1);
  // The script's read finishes with an empty x, hence the bare "stdin:" line; it would hang on an
  // input left open without data.
  auto spec = shell("echo \"$QV_PROC_INHERITED|$QV_PROC_REMOVED|$qv_proc_removed|$QV_PROC_SET|$(pwd)\"; "
                    "echo err >&2; read x; echo \"stdin:$x\"; exit 3");
  spec.env_remove = {"QV_PROC_REMOVED"};
  // When a name is set twice the later value wins, so the script prints "second".
  spec.env_set = {{"QV_PROC_SET", "first"}, {"QV_PROC_SET", "second"}};
  spec.cwd = "/tmp";
  auto child = Spawner::shared().spawn(spec);
  ASSERT_TRUE(child) << child->pid();
  EXPECT_TRUE(child_job::assign(*child));
  // Reading stdout to its end first works because the script writes only a few bytes to stderr; a
  // child that filled the stderr pipe would block and never close stdout.
  EXPECT_EQ(drain(child->take_stdout()), "kept||other case stays|second|/tmp\nstdin:\n");
  EXPECT_EQ(drain(child->take_stderr()), "err\n");
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (ExitStatus{false, 3}));
  EXPECT_EQ(describe_exit(*status), "exit code: 3");
  // Reaped once; later polls keep answering the same status.
  EXPECT_EQ(child->try_wait().value(), std::optional<ExitStatus>(ExitStatus{false, 3}));
}

TEST(Process, KillEndsTheChildAndItsGroup) {
  // The shell prints the process id of its background sleep, then stays alive in wait, so both
  // processes are running when the kill comes.
  auto child = Spawner::shared().spawn(shell("sleep 60 & echo $!; wait"));
  ASSERT_TRUE(child);
  int out = child->take_stdout();
  std::string line;
  char c = 0;
  while (::read(out, &c, 1) == 1 && c != '\n') line += c;
  const pid_t grandchild = std::stoi(line);
  EXPECT_FALSE(child->try_wait().value().has_value());
  ASSERT_TRUE(child->kill());
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(describe_exit(*status), "signal 9 (SIGKILL)");
  ::close(out);
  // The grandchild was in the child's group and got the same signal.
  for (int i = 0; i < 500 && ::kill(grandchild, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Signal 0 only probes for existence. A killed process still answers until it is reaped, so the
  // loop above allows up to 500 waits of 10 ms, about 5 seconds.
  EXPECT_NE(::kill(grandchild, 0), 0);
}

TEST(Process, ExecFailuresComeBackWithTheirError) {
  const auto missing = Spawner::shared().spawn({.program = "/nonexistent/quorvane"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(missing.error().text, "No such file or directory");
  auto bad_dir = shell("true");
  bad_dir.cwd = "/nonexistent-folder";
  const auto no_cwd = Spawner::shared().spawn(bad_dir);
  ASSERT_FALSE(no_cwd);
  // A missing working folder gives the same code as a missing program, so the code alone does not
  // tell them apart.
  EXPECT_EQ(no_cwd.error().code, ENOENT);
}

TEST(Process, ChildOutlivesTheThreadThatAskedForIt) {
  std::optional<Child> child;
  std::thread([&] {
    auto c = Spawner::shared().spawn(shell("sleep 60"));
    if (c) child.emplace(std::move(*c));
  }).join();
  ASSERT_TRUE(child);
  // On Linux a parent-death signal follows the thread that forked, not the whole process. The
  // pause gives such a signal time to arrive after the join.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(child->try_wait().value().has_value());
  ASSERT_TRUE(child->kill());
  EXPECT_TRUE(child->wait());
}

TEST(Process, TheTieCheckRefusesAChildInTheHostsGroup) {
  // A plain fork shares the test's process group, so killing its group
  // would not reach it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  // A failed fork returns -1, and kill with -1 would signal every process the user may reach, so
  // the test stops here first.
  ASSERT_GT(pid, 0);
  const Child plain(pid, -1, -1, -1);
  const auto refused = child_job::assign(plain);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Asserted only after the child is killed and reaped, so a failure leaves no paused process
  // behind.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the child is not in a process group of its own");
  EXPECT_FALSE(child_job::assign(Child()));
}

TEST(Process, ExitTexts) {
  EXPECT_EQ(describe_exit({false, 0}), "exit code: 0");
  EXPECT_EQ(describe_exit({true, SIGSEGV}), "signal 11 (SIGSEGV)");
  EXPECT_EQ(describe_exit({true, SIGTERM}), "signal 15 (SIGTERM)");
}

}  // namespace
}  // namespace platform
