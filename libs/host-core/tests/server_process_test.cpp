/*
 * Drives ServerProcess against real child processes: shell scripts written into a temporary
 * folder, and the built server itself. What a call did is read from its returned report or error,
 * from status(), and from the event log and log buffer, whose order and exact texts are part of
 * what is checked. Pauses, clock, tie check and poll failures can be replaced through setters,
 * which must be called before the step they are to affect. Output reaches the log buffer from a
 * separate reader, so tests poll for lines instead of expecting them at once. Other tests cover
 * the log reader alone, the search for the server program, the JSON form of a status and the
 * server's end when its host is killed.
 */
#include "host_core/server_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "host_core/certs.hpp"
#include "platform/process.hpp"
#include "wire/entry.hpp"
#include "wire/writer.hpp"
#include <nlohmann/json.hpp>
#include "support/no_file.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include <fmt/core.h>

namespace host_core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path server_bin = QV_SERVER_BIN;
// Up to a minute of /health polls: the sanitizer build of the server may need
// that long to answer on a machine whose every core is busy.
constexpr int busy_machine_health_tries = 200;

// The admin port is picked as a free one too, because the derived value, one above the server's
// port, might be in use on the test machine.
HostConfig test_config(const support::TempDir& dir) {
  auto config = HostConfig::fresh("Test", (dir / "data").string());
  config.registration = RegistrationOpen{};
  config.port = support::free_port();
  config.admin_port = support::free_port();
  return config;
}

fs::path write_script(const fs::path& path, const std::string& body) {
  // The stream is a temporary, so the file is closed by the end of this statement. Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::vector<std::string> kinds(const EventLog& log) {
  std::vector<std::string> out;
  for (const auto& e : log.snapshot()) out.push_back(e.kind);
  return out;
}

using support::eventually;

// Both the level and the whole line must match; a line that merely contains the text does not
// count.
bool has_line(const LogBuffer& logs, std::string_view level, std::string_view text) {
  for (const auto& l : logs.snapshot())
    if (l.level == level && l.line == text) return true;
  return false;
}

// Sleeps only through the settle time, so retries and pauses cost nothing.
struct RecordingSleeper {
  // Shared with the function get() returns, so a test can read the pauses after handing that
  // function to a ServerProcess.
  std::shared_ptr<std::vector<std::chrono::milliseconds>> seen = std::make_shared<std::vector<std::chrono::milliseconds>>();
  // Must be set before get(), which copies it.
  std::function<void()> on_first;
  Sleeper get() {
    return [seen = seen, first = on_first](std::chrono::milliseconds d) {
      // Runs before the pause is recorded, since an empty list is what marks the first call.
      if (seen->empty() && first) first();
      seen->push_back(d);
      // 500 ms is the settle time after a spawn. It is really slept so that a child that ends at
      // once has ended by the time it is looked at; the 200 ms and 300 ms pauses are only
      // recorded.
      if (d == 500ms) std::this_thread::sleep_for(d);
    };
  }
};

// Gives -1 unless the status is running, so comparing with 0 also checks the state.
pid_t running_pid(ServerProcess& process) {
  const auto s = process.status();
  const auto* r = std::get_if<StatusRunning>(&s);
  return r ? static_cast<pid_t>(r->pid) : -1;
}

TEST(ServerProcess, StartsStopsAndCapturesBothStreams) {
  support::TempDir dir;
  const auto config = test_config(dir);
  // The wrapper writes one line to each stream, then becomes the real server.
  const auto program =
      write_script(dir / "server.sh", "echo 'hello out'; echo 'hello err' >&2; exec '" + server_bin.string() + "'");
  ServerProcess process;
  process.set_health_tries(busy_machine_health_tries);
  const auto report = process.start(config, program);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, (StartReport{"Server program: " + program.string(), "Data folder: " + config.data_dir,
                                  "Bind: 127.0.0.1:" + std::to_string(config.port), "Health check passed."}));
  // The script ends in exec, which keeps the process id, so this is the id of the real server and
  // not of a shell around it.
  const auto pid = running_pid(process);
  ASSERT_GT(pid, 0);
  const auto events = process.events().snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "started");
  EXPECT_EQ(events[0].message, fmt::format("Server started (pid {}) on 127.0.0.1:{}", pid, config.port));
  EXPECT_TRUE(eventually([&] { return has_line(process.logs(), "info", "hello out"); }));
  EXPECT_TRUE(eventually([&] { return has_line(process.logs(), "error", "hello err"); }));
  // The data folder the host makes is private.
  EXPECT_EQ(fs::status(config.data_dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // A second start is refused without an event: the log still holds the single "started".
  const auto again = process.start(config, program);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Server is already running.");
  EXPECT_EQ(process.events().snapshot().size(), 1u);

  // A restart with problems leaves the running server alone.
  auto broken = config;
  // A name of spaces alone counts as no name.
  broken.server_name = " ";
  const auto refused = process.restart(broken, program);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Restart refused; the server keeps running as it is: Give the server a name.");
  EXPECT_EQ(running_pid(process), pid);

  const auto restarted = process.restart(config, program);
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_NE(running_pid(process), pid);
  ASSERT_TRUE(process.stop());
  EXPECT_TRUE(std::holds_alternative<StatusStopped>(process.status()));
  // Traced: the first start gives "started", the broken restart "restartRefused", the good one
  // "stopped", "restarting" and "started", and the final stop "stopped".
  EXPECT_EQ(kinds(process.events()),
            (std::vector<std::string>{"started", "restartRefused", "stopped", "restarting", "started", "stopped"}));
  // A second stop has nothing to stop and records nothing.
  ASSERT_TRUE(process.stop());
  EXPECT_EQ(process.events().snapshot().size(), 6u);
}

TEST(ServerProcess, RefusalsBeforeAnySpawn) {
  support::TempDir dir;
  const auto good = test_config(dir);
  // The script creates this file first thing, so its absence shows that no child was ever run.
  const auto marker = dir / "spawned";
  const auto program = write_script(dir / "server.sh", "touch '" + marker.string() + "'; sleep 60");

  // A listener on the loopback address only still holds the port.
  unsigned short held_port = 0;
  const int held = support::loopback_listener(held_port);
  ASSERT_GE(held, 0);

  struct Case {
    std::string name;
    std::function<void(HostConfig&, fs::path&)> change;
    std::string error_start;
  };
  // Several problems are joined by a space into one error, as in the first case. Only the start of
  // each error is compared, because the held port's text goes on with details from the system. In
  // the last case the line break and the escape byte in the name must come out as \n and \x1b,
  // which keeps the error on one line.
  const std::vector<Case> cases{
      {"problems", [](HostConfig& c, fs::path&) { c.server_name = ""; c.port = 80; },
       "Give the server a name. Port 80 is a privileged port"},
      {"held port", [&](HostConfig& c, fs::path&) { c.port = held_port; c.bind_lan = false; },
       fmt::format("Port {} is already in use. Pick a different port in Setup, or close the other app using it. "
                   "Details: ",
                   held_port)},
      {"missing program", [&](HostConfig&, fs::path& p) { p = dir / "nope"; },
       "Server program missing: " + (dir / "nope").string()},
      {"missing program whose name holds a line break", [&](HostConfig&, fs::path& p) { p = dir / "no\npe\x1b"; },
       "Server program missing: " + (dir / "no").string() + "\\npe\\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copies and uses a new ServerProcess, so no case sees the state of
    // another.
    auto config = good;
    auto path = program;
    c.change(config, path);
    ServerProcess process;
    const auto started = process.start(config, path);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(c.error_start)) << started.error();
    EXPECT_TRUE(process.events().snapshot().empty());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(std::holds_alternative<StatusStopped>(process.status()));
  }
  ::close(held);
}

TEST(ServerProcess, ProgramHeldOpenForWritingStartsOnALaterAttempt) {
  support::TempDir dir;
  const auto config = test_config(dir);
  const auto program = write_script(dir / "server.sh", "sleep 60");
  // While this descriptor is open, Linux fails an attempt to execute the script with "text file
  // busy". The first pause closes it, so the attempt after that pause can succeed.
  int writer = ::open(program.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  RecordingSleeper sleeper;
  sleeper.on_first = [&] { ::close(writer); };
  ServerProcess process;
  process.set_sleeper(sleeper.get());
  const auto report = process.start(config, program);
  ASSERT_TRUE(report) << report.error();
  ASSERT_FALSE(sleeper.seen->empty());
  EXPECT_EQ(sleeper.seen->front(), 200ms);  // the first back-off, then the settle
  EXPECT_EQ((*sleeper.seen)[1], 500ms);
  // Nothing answers the health check: a start with a warning.
  EXPECT_EQ(report->back(), "Server process is running, but the health check has not passed yet.");
  EXPECT_EQ(kinds(process.events()), std::vector<std::string>{"started"});
  // Nine pauses fit ten health polls with one pause between each two and none after the last. They
  // are only recorded, so the failed polls cost almost no time.
  EXPECT_EQ(std::count(sleeper.seen->begin(), sleeper.seen->end(), 300ms), 9);
  ASSERT_TRUE(process.stop());
}

// A server that ends at once because something took the data folder's lock
// after the host looked (here a program the script leaves holding it, in
// its own process): the host says the folder is busy and who holds it, the
// process the system names, in the words of its line when it wrote one,
// not that the server failed.
TEST(ServerProcess, AServerEndedByAFolderTakenMeanwhileIsToldAsBusy) {
  const struct {
    const char* label;
    bool named;  // the holder names itself in the lock file as a restore does
  } cases[] = {{"a holder that names itself", true}, {"a holder that writes nothing", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const auto config = test_config(dir);
    const fs::path held = dir / "held";
    const std::string lock = (fs::path(config.data_dir) / "quorvane-server.lock").string();
    // Runs in the inner shell and writes its own id, the word restore and a token into the lock
    // file. From this line the host can say "the command line's restore"; without it, only the
    // process id is told.
    const std::string name = c.named ? "printf \"%s restore 0123456789abcdef\\n\" $$ > \"" + lock + "\"; " : "";
    // With -F flock does not fork, and the inner shell later becomes sleep through exec, so the id
    // written down is that of the process holding the lock. The id goes to a .tmp file that is
    // then renamed, so the waiting script never sees a half-written one. The holder's output goes
    // to /dev/null; otherwise it would keep the server's output pipes open after the script has
    // exited.
    const auto program = write_script(
        dir / "taken.sh", "flock -n -F '" + lock + "' sh -c '" + name + "echo $$ > \"" + held.string() + ".tmp\"; mv \"" +
                              held.string() + ".tmp\" \"" + held.string() + "\"; exec sleep 60' >/dev/null 2>&1 &\n"
                              "while [ ! -e '" + held.string() + "' ]; do sleep 0.01; done\nexit 1");
    ServerProcess process;
    const auto started = process.start(config, program);
    std::ifstream pid_file(held);
    pid_t holder = 0;
    pid_file >> holder;
    // Done before any assertion so that a failing test leaves no holder behind. The check matters:
    // if no id was read, holder is 0, and kill with 0 signals the test's own process group.
    if (holder > 0) ::kill(holder, SIGKILL);
    ASSERT_GT(holder, 0);
    ASSERT_FALSE(started);
    const std::string who = c.named ? fmt::format("the command line's restore, process {}, is using it", holder)
                                    : fmt::format("process {} is using it (a server, or a backup or restore of it)", holder);
    EXPECT_EQ(started.error(),
              fmt::format("Server not started: {} is busy ({}). Start it again once that has ended.", config.data_dir, who));
    const auto events = process.events().snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "startFailed");
    EXPECT_EQ(events[0].message, started.error());
  }
}

// A start can fail at two stages with different words: the child is already gone after the settle
// time, or it ends later while the health check is being polled.
TEST(ServerProcess, ExitsDuringStartAreFailures) {
  support::TempDir dir;
  const auto config = test_config(dir);
  {
    ServerProcess process;
    // Ends well within the 500 ms settle time, so the error says "before staying online" and
    // quotes no log lines.
    const auto started = process.start(config, write_script(dir / "quick.sh", "exit 3"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Server exited before staying online: exit code: 3 — see the logs.");
    const auto events = process.events().snapshot();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "startFailed");
    EXPECT_EQ(events[0].message, "Server exited immediately: exit code: 3");
    EXPECT_TRUE(std::holds_alternative<StatusStopped>(process.status()));
  }
  {
    ServerProcess process;
    // The one second sleep outlasts the settle time, so the exit falls into the health polls. The
    // error then carries the last six log lines, here line5 to line10 of ten; the event has the
    // first sentence only.
    const auto started = process.start(
        config, write_script(dir / "late.sh", "for i in 1 2 3 4 5 6 7 8 9 10; do echo line$i; done; sleep 1; exit 3"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(),
              "Server exited during startup: exit code: 3 — see the logs.\nline5\nline6\nline7\nline8\nline9\nline10");
    EXPECT_EQ(kinds(process.events()), std::vector<std::string>{"startFailed"});
    EXPECT_EQ(process.events().snapshot()[0].message, "Server exited during startup: exit code: 3");
    // A failed start is never taken for a crash.
    EXPECT_TRUE(std::holds_alternative<SupervisionNothing>(process.supervise(config, dir / "late.sh", {})));
  }
}

TEST(ServerProcess, OutputLines) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // A carriage return is cut only directly before a line feed, so "b\r\n" gives "b" while "c\rd"
  // stays whole. Empty lines are kept, a last line needs no line feed, and 20000 bytes stay one
  // line. A line that is not valid UTF-8 ends the capture: it is dropped, and so is everything
  // after it, such as "after".
  const std::vector<Case> cases{
      {"a\n\nb\r\nc\rd\ntail", {"a", "", "b", "c\rd", "tail"}},
      {"", {}},
      {std::string(20000, 'x') + "\n", {std::string(20000, 'x')}},
      {"ok\n\xff\xfe bad\nafter\n", {"ok"}},
      {"ok\nunfinished \xff", {"ok"}},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    LogBuffer logs(100);
    std::promise<void> done;
    // The callback must run exactly once, at the end of the stream: without it the wait below
    // never ends, and a second set_value would throw.
    spawn_log_reader(logs, "info", fds[0], [&] { done.set_value(); });
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fds[1]);
    // The reader is finished with the stream only now. Taking the snapshot earlier could miss
    // lines.
    done.get_future().wait();
    std::vector<std::string> got;
    for (const auto& l : logs.snapshot()) {
      EXPECT_EQ(l.level, "info");
      got.push_back(l.line);
    }
    EXPECT_EQ(got, c.lines);
  }
}

TEST(ServerProcess, AnInvalidLineDoesNotEndTheChild) {
  support::TempDir dir;
  const auto config = test_config(dir);
  // After the invalid line the child keeps writing to the same stream; it must
  // not meet a closed pipe.
  const auto program = write_script(dir / "noisy.sh",
                                    "printf 'good\\n\\377bad\\n'; i=0; while [ $i -lt 3000 ]; do echo more$i; "
                                    "i=$((i+1)); done; echo 'err after' >&2; sleep 60");
  RecordingSleeper sleeper;
  ServerProcess process;
  process.set_sleeper(sleeper.get());
  ASSERT_TRUE(process.start(config, program));
  EXPECT_TRUE(eventually([&] { return has_line(process.logs(), "error", "err after"); }));
  EXPECT_TRUE(std::holds_alternative<StatusRunning>(process.status()));
  EXPECT_TRUE(has_line(process.logs(), "info", "good"));
  // The stream is no longer logged after the invalid line, although the child can go on writing to
  // it.
  EXPECT_FALSE(has_line(process.logs(), "info", "more0"));
  ASSERT_TRUE(process.stop());
}

TEST(ServerProcess, SupervisionRestartsAndPausesACrashLoop) {
  support::TempDir dir;
  const auto config = test_config(dir);
  ServerProcess process;
  process.set_health_tries(busy_machine_health_tries);
  ASSERT_TRUE(process.start(config, server_bin));
  // The default policy allows three restarts within 300 seconds, the two numbers the crash loop
  // outcome and its message repeat below.
  const RestartPolicy policy{};

  auto kill_and_see = [&] {
    const auto pid = running_pid(process);
    EXPECT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    // The signal takes effect a moment later, so the status is polled until the death is seen;
    // supervise() then has an exit to act on.
    EXPECT_TRUE(eventually([&] { return !std::holds_alternative<StatusRunning>(process.status()); }));
  };
  // Uses up the allowance: each of these three crashes is answered with a restart, and the next
  // one is not.
  for (int i = 0; i < 3; ++i) {
    kill_and_see();
    const auto outcome = process.supervise(config, server_bin, policy);
    ASSERT_EQ(outcome, SupervisionOutcome(SupervisionRecovered{"Server exited with signal 9 (SIGKILL)"}));
  }
  auto events = process.events().snapshot();
  // The first round alone gives five events: started, exited, recovering, started, recovered.
  // Later rounds add more, hence the lower bound.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[1].kind, "exited");
  EXPECT_EQ(events[1].message, "Server exited with signal 9 (SIGKILL)");
  EXPECT_EQ(events[2].kind, "recovering");
  EXPECT_EQ(events[2].message,
            "Server exited unexpectedly (Server exited with signal 9 (SIGKILL)) — restarting automatically.");
  EXPECT_EQ(events[3].kind, "started");
  EXPECT_EQ(events[4].kind, "recovered");
  EXPECT_EQ(events[4].message, "Server recovered automatically after a crash.");

  // The fourth crash within the window, with three restarts already counted, so supervision pauses
  // instead of starting the server again.
  kill_and_see();
  EXPECT_EQ(process.supervise(config, server_bin, policy), SupervisionOutcome(SupervisionCrashLoop{3, 300}));
  EXPECT_EQ(process.events().snapshot().back().message,
            "Server crashed repeatedly (3 restarts in 300s) — automatic restart paused. Check the logs, then start it "
            "manually.");
  // The pause is reported once; asking again finds nothing to do, and the server stays stopped.
  EXPECT_TRUE(std::holds_alternative<SupervisionNothing>(process.supervise(config, server_bin, policy)));
  EXPECT_TRUE(std::holds_alternative<StatusStopped>(process.status()));

  // A manual start clears the pause; a forgotten exit is not restarted.
  ASSERT_TRUE(process.start(config, server_bin));
  kill_and_see();
  process.forget_exit();
  EXPECT_TRUE(std::holds_alternative<SupervisionNothing>(process.supervise(config, server_bin, policy)));
  EXPECT_TRUE(std::holds_alternative<StatusStopped>(process.status()));

  // Past the window the history no longer counts.
  auto now = std::chrono::steady_clock::now() + 301s;
  process.set_clock([&] { return now; });
  ASSERT_TRUE(process.start(config, server_bin));
  kill_and_see();
  EXPECT_TRUE(std::holds_alternative<SupervisionRecovered>(process.supervise(config, server_bin, policy)));
  ASSERT_TRUE(process.stop());
}

TEST(ServerProcess, AChildThatCannotBeTiedIsNeverKept) {
  support::TempDir dir;
  const auto config = test_config(dir);
  const auto pid_file = dir / "pid";
  const auto program = write_script(dir / "s.sh", "echo $$ > '" + pid_file.string() + "'; sleep 60");
  ServerProcess process;
  // Stands in for the check that the child will die with the host. Its failure must end the child,
  // since one that is not tied could outlive the host and keep the port and the data folder.
  process.set_tie_check([&](const platform::Child&) -> std::expected<void, std::string> {
    // The child has written its id before the check answers.
    eventually([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; });
    return std::unexpected(std::string("not in a group of its own"));
  });
  const auto refused = process.start(config, program);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to start the server: it could not be tied to the Host's lifetime (not in a group of its own), so it "
            "was stopped rather than left able to outlive the Host.");
  const auto events = process.events().snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "startFailed");
  EXPECT_EQ(events[0].message, "Server could not be tied to the Host's lifetime: not in a group of its own");
  std::ifstream in(pid_file);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // Signal 0 sends nothing and only asks whether the process exists. A dead child that nobody has
  // waited for would still be found, so a failure here shows that it was reaped as well.
  EXPECT_NE(::kill(child, 0), 0);  // killed and reaped

  // A child that already ended is reported as the exit it was.
  ServerProcess quick;
  quick.set_tie_check([](const platform::Child&) -> std::expected<void, std::string> {
    // Gives the script time to exit before the check fails. The exit code then explains the
    // failure better than the tie does, so the error is the one of an early exit.
    std::this_thread::sleep_for(200ms);
    return std::unexpected(std::string("gone"));
  });
  const auto exited = quick.start(config, write_script(dir / "q.sh", "exit 4"));
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error(), "Server exited before staying online: exit code: 4 — see the logs.");
}

TEST(ServerProcess, AStatusPollThatFailsKeepsTheChild) {
  support::TempDir dir;
  const auto config = test_config(dir);
  RecordingSleeper sleeper;
  ServerProcess process;
  process.set_sleeper(sleeper.get());
  ASSERT_TRUE(process.start(config, write_script(dir / "s.sh", "sleep 60")));
  process.set_poll_fault("Input/output error");
  // A failed poll says nothing certain about the child. The status shows the trouble as an exit,
  // but no "exited" event is recorded and the child is kept, so once the fault is gone it is
  // running again and can be stopped.
  EXPECT_EQ(process.status(), ServerStatus(StatusExited{"status check failed: Input/output error"}));
  EXPECT_EQ(kinds(process.events()), std::vector<std::string>{"started"});
  process.set_poll_fault(std::nullopt);
  EXPECT_TRUE(std::holds_alternative<StatusRunning>(process.status()));
  ASSERT_TRUE(process.stop());
  EXPECT_EQ(kinds(process.events()), (std::vector<std::string>{"started", "stopped"}));
}

TEST(ServerProcess, TlsStartValidatesTheCertificate) {
  support::TempDir dir;
  // The set is made for the name my-pc.local and the loopback address; the second half of the test
  // keeps these files and only asks for another name.
  const auto made = certs::create_set(dir / "secure-sharing", "my-pc.local", {"127.0.0.1"}, false);
  ASSERT_TRUE(made) << made.error();
  auto config = test_config(dir);
  config.tls = made->tls;
  {
    ServerProcess process;
    process.set_health_tries(busy_machine_health_tries);
    const auto report = process.start(config, server_bin);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->back(), health_passed_tls_line);
    ASSERT_TRUE(process.stop());
  }
  // A name the certificate does not carry: refused, and no child is left.
  config.tls->name = "other-pc.local";
  ServerProcess process;
  process.set_health_tries(busy_machine_health_tries);
  auto pauses = std::make_shared<int>(0);
  // Counts the pauses between health polls but really sleeps each one, unlike RecordingSleeper,
  // because the real server needs the time to come up and answer.
  process.set_sleeper([pauses](std::chrono::milliseconds d) {
    if (d == 300ms) ++*pauses;
    std::this_thread::sleep_for(d);
  });
  const auto refused = process.start(config, server_bin);
  ASSERT_FALSE(refused);
  // The first certificate failure ends the polls: it would not change.
  EXPECT_LT(*pauses, busy_machine_health_tries - 1);
  EXPECT_TRUE(refused.error().starts_with("The server started, but its certificate did not validate for the public name: "))
      << refused.error();
  // The order shows the clean-up: the probe fails, the child is stopped, and only then is the
  // start recorded as failed.
  EXPECT_EQ(kinds(process.events()), (std::vector<std::string>{"tlsProbeFailed", "stopped", "startFailed"}));
  EXPECT_TRUE(std::holds_alternative<StatusStopped>(process.status()));
}

// A certificate or key of secure sharing far too big to be one, or no file
// (a named pipe: never waited on), ends the start in one sentence naming
// it, before anything is spawned: read whole, it would take more memory
// than the machine has, or wait for good.
TEST(ServerProcess, ATlsFileFarTooBigOrNoFileEndsTheStartNamingIt) {
  // 4 << 30 is 4294967296, the size the expected sentences quote. Growing the file with
  // resize_file normally writes no data, so it costs almost no disk space.
  constexpr std::uintmax_t huge = std::uintmax_t{4} << 30;
  // Far less than a whole read of such a file takes, as on a machine without it.
  constexpr std::uint64_t budget = std::uint64_t{512} << 20;
  const struct {
    const char* label;
    bool key;  // else the certificate
    std::function<void(const fs::path& at)> put;
    std::string said;  // {f}: the file
  } cases[] = {
      {"a certificate of 4 GiB", false, [&](const fs::path& at) { fs::resize_file(at, huge); },
       "Secure sharing: certificate file {f} is 4294967296 bytes, far more than a certificate chain ever holds (at "
       "most 1048576), so it is not read"},
      {"a key of 4 GiB", true, [&](const fs::path& at) { fs::resize_file(at, huge); },
       "Secure sharing: key file {f} is 4294967296 bytes, far more than a private key ever holds (at most 1048576), "
       "so it is not read"},
      {"a key that is a named pipe", true,
       [](const fs::path& at) {
         fs::remove(at);
         // An assertion inside a lambda leaves only the lambda, so the loop below checks
         // HasFatalFailure() after calling put.
         ASSERT_FALSE(support::make_no_file(support::NoFile::named_pipe, at));
       },
       "Secure sharing: key file {f} is a named pipe, not a file"},
      {"a certificate that is a link to /dev/zero", false,
       [](const fs::path& at) {
         fs::remove(at);
         fs::create_symlink("/dev/zero", at);
       },
       "Secure sharing: certificate file {f} is a link to /dev/zero, which is a device, not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    support::TempDir dir;
    const auto made = certs::create_set(dir / "secure-sharing", "my-pc.local", {"127.0.0.1"}, false);
    ASSERT_TRUE(made) << made.error();
    auto config = test_config(dir);
    config.tls = made->tls;
    // Only one of the pair is spoilt and the other stays as made, so the error has to name the
    // right file and the right kind.
    const fs::path file = c.key ? made->tls.key_path : made->tls.cert_path;
    c.put(file);
    if (HasFatalFailure()) return;
    const auto marker = dir / "spawned";
    const auto program = write_script(dir / "server.sh", "touch '" + marker.string() + "'; sleep 60");
    const std::string said = support::with_memory_budget(budget, [&] {
      // Started on another thread so that the wait below can time out; a direct call stuck on the
      // pipe would hang the whole test.
      auto started = std::async(std::launch::async, [&] {
        ServerProcess process;
        const auto report = process.start(config, program);
        return report ? std::string("started") : report.error();
      });
      // A guard only: a read held at the pipe is let go by opening its other
      // end, and fails the test instead of hanging it.
      if (started.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        // Without O_NONBLOCK, opening a pipe for writing waits for a reader; with it, the open
        // fails at once when nobody is reading.
        const int other = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (other >= 0) ::close(other);
        return "waited at " + file.string() + ": " + started.get();
      }
      return started.get();
    });
    std::string line = c.said;
    // The placeholder is three characters long, and the path replaces it because the folder
    // differs on each run.
    line.replace(line.find("{f}"), 3, file.string());
    EXPECT_EQ(said, line);
    EXPECT_FALSE(fs::exists(marker)) << "a server was started";
  }
}

TEST(ServerProcess, FindsTheServerTwoFoldersAboveTheHost) {
  support::TempDir dir;
  fs::create_directories(dir / "app" / "bin");
  // This file is never created: the search works from the path alone, taking the server from the
  // folder above the one the host is in. The server's content does not matter either, as a
  // one-letter file is found.
  const auto host = dir / "app" / "bin" / "quorvane-host";
  EXPECT_FALSE(find_server_exe(host));
  std::ofstream(dir / "app" / "quorvane-server") << "x";
  EXPECT_EQ(find_server_exe(host), dir / "app" / "quorvane-server");
}

TEST(ServerProcess, StatusJson) {
  // The whole text is compared, so the key order counts too: keys come out alphabetically, which
  // puts "state" in the middle here and last for an exit.
  EXPECT_EQ(wire::to_text(wire::write_value<ServerStatus>(StatusRunning{42, 7})),
            R"({"pid":42,"state":"running","uptimeSecs":7})");
  EXPECT_EQ(wire::to_text(wire::write_value<ServerStatus>(StatusStopped{})), R"({"state":"stopped"})");
  EXPECT_EQ(wire::to_text(wire::write_value<ServerStatus>(StatusExited{"Server exited with exit code: 3"})),
            R"({"detail":"Server exited with exit code: 3","state":"exited"})");
}

TEST(ServerProcess, TheServerEndsWithItsHost) {
  // As subreaper this test inherits the server when its host dies.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  support::TempDir dir;
  const auto port = support::free_port();
  support::ProcessOptions options;
  options.binary = QV_TIE_HARNESS;
  options.args = {server_bin.string(), (dir / "data").string(), std::to_string(port)};
  support::Process host(options);
  ASSERT_TRUE(host.wait_for_output("\n", 30s)) << host.err();
  // The harness prints the id of the server it started, which is the only way this test learns it.
  const pid_t server = std::stoi(host.out());
  // The thread that started it has ended; the server still runs.
  EXPECT_EQ(::kill(server, 0), 0);
  ::kill(host.pid(), SIGKILL);
  EXPECT_TRUE(host.wait_exit(20s).has_value());
  int status = 0;
  pid_t reaped = 0;
  // Until the host is dead and the server has been handed over and has ended, waitpid does not
  // return its id, so the call is repeated.
  EXPECT_TRUE(eventually([&] {
    reaped = ::waitpid(server, &status, WNOHANG);
    return reaped == server;
  }));
  // Ended by a signal and not by an exit of its own: the server had no part in its end, which came
  // with the death of the host.
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace host_core
