/*
 * Runs the server as a child process: prepares the folder and environment, spawns it, collects its
 * output, polls its health, and restarts it after a crash within a limit. start() holds the child
 * in a local until it has outlived the settle time, then moves it into child_, which the other
 * methods go by. Detached threads read the output pipes and share the log buffer and a counter
 * with the object. An exit noticed by status() leaves its text in exit_detail_ for a later
 * supervise(). The methods take no lock around these members, so their calls must not overlap.
 */
#include "host_core/server_process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "host_core/backups.hpp"
#include "host_core/lan.hpp"
#include "host_core/probes.hpp"
#include "host_core/server_env.hpp"
#include "platform/file_protection.hpp"
#include "platform/process.hpp"
#include "text.hpp"

namespace host_core {

namespace {

using namespace std::chrono_literals;

constexpr int spawn_attempts = 8;
constexpr auto spawn_backoff = 200ms;
constexpr auto settle_time = 500ms;
// A server that never answers holds start() for about 10 x 500 + 9 x 300 = 7700 ms when each check
// uses up its timeout.
constexpr int health_tries = 10;
constexpr auto health_timeout = 500ms;
constexpr auto health_pause = 300ms;
constexpr std::size_t startup_tail_lines = 6;
// How long an exit waits for the readers to take the last lines of output.
constexpr auto reader_drain_limit = 2s;

}  // namespace

// The output readers of the current child, so an exit can wait for its last lines.
struct ServerProcess::Readers {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void finished() {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  }
  // The limit matters when a process started by the server still holds the pipe open: end of file
  // then does not come, and the wait gives up.
  void wait_drained() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, reader_drain_limit, [&] { return running <= 0; });
  }
};

// The thread takes over fd and closes it at end of file or on a read error. If the thread cannot
// be created, the std::system_error leaves fd open for the caller to close. The done callback runs
// after the last line is pushed, so whoever it wakes finds the output in the buffer.
void spawn_log_reader(LogBuffer logs, std::string level, int fd, std::function<void()> done) {
  std::thread([logs = std::move(logs), level = std::move(level), fd, done = std::move(done)] {
    std::string pending;
    bool capturing = true;
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!capturing) continue;  // drained and discarded, so the child never meets a closed pipe
      pending.append(buf, static_cast<std::size_t>(n));
      // A read may end in the middle of a line. From "one\ntw" the loop logs "one" and keeps "tw"
      // in pending, where the next read can complete it.
      std::size_t start = 0;
      for (;;) {
        const auto nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        std::string_view line(pending.data() + start, nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Checked per line and not per read, since a read can split a multi-byte character. One
        // line that fails ends logging for this stream; the lines before it stay.
        if (!common::is_valid_utf8(line)) {
          capturing = false;
          break;
        }
        logs.push(level, std::string(line));
        start = nl + 1;
      }
      if (!capturing) {
        pending.clear();
        pending.shrink_to_fit();
      } else {
        pending.erase(0, start);
      }
    }
    // Output that stops without a newline still yields its last line, often the one that explains
    // an exit.
    if (capturing && !pending.empty() && common::is_valid_utf8(pending)) logs.push(level, std::move(pending));
    ::close(fd);
    if (done) done();
  }).detach();
}

// For a host at /opt/app/bin/host the candidate is looked up in /opt/app. lstat examines the entry
// itself, so a symbolic link counts even if its target is gone; start() follows the link with stat
// and reports that case.
std::optional<std::filesystem::path> find_server_exe(const std::filesystem::path& host_exe) {
  const auto candidate = host_exe.parent_path().parent_path() / std::string(platform::server_program_file());
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0) return std::nullopt;
  return candidate;
}

ServerProcess::ServerProcess()
    : sleep_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      clock_([] { return std::chrono::steady_clock::now(); }),
      tie_([](const platform::Child& child) { return platform::child_job::assign(child); }),
      health_tries_(health_tries) {}

ServerProcess::~ServerProcess() = default;

// The call that sees the exit also clears child_, records the event and keeps the text in
// exit_detail_, so the next call returns StatusStopped. A failed poll says nothing sure about the
// child, so child_ is kept and stop() can still end it.
ServerStatus ServerProcess::status() {
  if (!child_) return StatusStopped{};
  if (poll_fault_) return StatusExited{"status check failed: " + *poll_fault_};
  const auto polled = child_->try_wait();
  if (!polled) return StatusExited{"status check failed: " + polled.error()};
  if (!*polled) {
    const auto up = started_at_ ? std::chrono::duration_cast<std::chrono::seconds>(clock_() - *started_at_).count() : 0;
    // A negative count would turn into a huge uptime in the unsigned conversion, so it is shown as
    // 0.
    return StatusRunning{static_cast<std::uint32_t>(child_->pid()), static_cast<std::uint64_t>(up < 0 ? 0 : up)};
  }
  std::string detail = "Server exited with " + platform::describe_exit(**polled);
  child_.reset();
  started_at_.reset();
  exit_detail_ = detail;
  events_.record("exited", detail);
  return StatusExited{std::move(detail)};
}

// Blocks through the settle time and the health checks. Success means the process is running, not
// that it passed a health check; the last report line tells which. The failure paths after the
// spawn leave no running child behind.
std::expected<StartReport, std::string> ServerProcess::start(const HostConfig& config,
                                                             const std::filesystem::path& program) {
  if (std::holds_alternative<StatusRunning>(status())) return std::unexpected(std::string("Server is already running."));
  // Forgotten before the checks that follow, so that a refused start does not leave an old crash
  // for supervise() to act on.
  exit_detail_.reset();
  if (const auto problems = config.validate(); !problems.empty()) return std::unexpected(detail::join(problems, " "));
  if (auto port = port_check(config.port); !port) return std::unexpected(port.error());
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return std::unexpected(fmt::format("Server program missing: {}",
                                                                            common::shown(program)));
  if (auto made = platform::create_private_dirs(config.data_dir); !made)
    return std::unexpected(fmt::format("data dir: {}", made.error()));
  // A restore cut short (the host killed, the power lost) is finished, or
  // undone from its safety copy, before anything serves the folder.
  if (const auto finished = finish_unfinished_restore(
          config.data_dir, real_file_ops(), [&](const std::string& text) { events_.record("restoreWaiting", text); });
      !finished) {
    events_.record("startFailed", finished.error());
    return std::unexpected(finished.error());
  } else if (*finished) {
    events_.record("restoreFinished", **finished);
  }

  StartReport report{fmt::format("Server program: {}", common::shown(program)),
                     fmt::format("Data folder: {}", common::one_line(config.data_dir)),
                     fmt::format("Bind: {}", bind_address(config))};

  std::optional<tls_probe::ProbeTarget> target;
  if (config.tls) {
    // Prepared before the spawn, so an unusable certificate setting ends the start while there is
    // no process to stop.
    auto prepared = tls_probe::prepare_probe(*config.tls);
    if (!prepared) return std::unexpected(fmt::format("Secure sharing: {}", prepared.error()));
    target = std::move(*prepared);
  }

  platform::SpawnSpec spec;
  spec.program = program;
  // The server inherits the Host's environment apart from these names, and the values set next are
  // added to it.
  spec.env_remove = tls_vars_to_clear(config);
  for (auto& [name, value] : server_env(config)) spec.env_set.emplace_back(std::move(name), std::move(value));

  // A program file still open for writing (just copied in) refuses to run for
  // a moment; that error alone is retried.
  std::expected<platform::Child, platform::SpawnError> spawned = std::unexpected(platform::SpawnError{});
  for (int attempt = 1; attempt <= spawn_attempts; ++attempt) {
    spawned = platform::Spawner::shared().spawn(spec);
    if (spawned || spawned.error().code != ETXTBSY) break;
    // The pause grows with each attempt: 200 ms, 400 ms and so on up to 1600 ms, 7200 ms in all
    // when every attempt meets the busy file.
    sleep_(spawn_backoff * attempt);
  }
  if (!spawned) return std::unexpected(fmt::format("Failed to start the server: {}", spawned.error().text));
  auto child = std::make_unique<platform::Child>(std::move(*spawned));

  // Shared ownership, because the detached readers can outlive this call and the ServerProcess
  // itself.
  auto readers = std::make_shared<Readers>();
  for (auto [fd, level] : {std::pair{child->take_stdout(), "info"}, std::pair{child->take_stderr(), "error"}}) {
    if (fd < 0) continue;
    {
      std::lock_guard lock(readers->mu);
      // Counted before the thread exists. Counting inside the thread would let wait_drained() see
      // zero and return before a reader had begun.
      ++readers->running;
    }
    try {
      spawn_log_reader(logs_, level, fd, [readers] { readers->finished(); });
    } catch (const std::system_error& e) {
      // Without a reader the child would write into a pipe nobody drains.
      ::close(fd);
      // The callback of a thread that never ran cannot take its count back, so it is done here.
      readers->finished();
      (void)child->kill();
      (void)child->wait();
      return std::unexpected(fmt::format("Failed to start the server: could not start an output reader: {}", e.what()));
    }
  }

  if (auto tied = tie_(*child); !tied) {
    // Tying can fail just because the child has already exited. Such a child needs no tying, and
    // the check after the settle time reports its exit as the real reason.
    const auto polled = child->try_wait();
    if (!(polled && *polled)) {
      (void)child->kill();
      (void)child->wait();
      events_.record("startFailed", fmt::format("Server could not be tied to the Host's lifetime: {}", tied.error()));
      return std::unexpected(fmt::format(
          "Failed to start the server: it could not be tied to the Host's lifetime ({}), so it was stopped rather "
          "than left able to outlive the Host.",
          tied.error()));
    }
  }

  // Gives a server that fails at once the time to do so. The child is still a local here, so an
  // early exit returns without touching child_ or started_at_.
  sleep_(settle_time);
  if (const auto polled = child->try_wait(); polled && *polled) {
    // A backup or restore that took the data folder's lock since the check
    // above is why, not a fault of the server.
    if (const auto busy = data_folder_busy(config.data_dir)) {
      const std::string text = start_refused_as_busy(config.data_dir, *busy);
      events_.record("startFailed", text);
      return std::unexpected(text);
    }
    const auto exit = platform::describe_exit(**polled);
    events_.record("startFailed", fmt::format("Server exited immediately: {}", exit));
    return std::unexpected(fmt::format("Server exited before staying online: {} — see the logs.", exit));
  }

  const auto pid = child->pid();
  // From here status() and stop() see the child; the certificate branch below relies on that to
  // stop it.
  child_ = std::move(child);
  started_at_ = clock_();
  // Lifts the pause set by a crash loop. The entries in restarts_ stay, so recent automatic
  // restarts still count against the limit.
  restart_paused_ = false;

  bool healthy = false;
  std::optional<std::string> last_error;
  for (int i = 0; i < health_tries_; ++i) {
    const auto check = check_health(config.port, target, health_timeout);
    if (check) {
      healthy = true;
      break;
    }
    last_error = check.error();
    // A certificate that does not validate stays so: polling on changes nothing.
    if (target && is_certificate_error(*last_error)) break;
    if (i + 1 < health_tries_) sleep_(health_pause);
  }

  // Asked again even after a passed check, because the server can answer once and then exit.
  if (const auto polled = child_->try_wait(); polled && *polled) {
    const auto exit = platform::describe_exit(**polled);
    child_.reset();
    started_at_.reset();
    // The exit can be seen before the readers have taken the last output. Without this wait the
    // tail could lack the very message that explains the failure.
    readers->wait_drained();
    const auto lines = logs_.snapshot();
    // Of 20 lines, those from index 14 on are kept. With 4 lines the unsigned subtraction would
    // wrap, so the tail starts at 0.
    const std::size_t from = lines.size() > startup_tail_lines ? lines.size() - startup_tail_lines : 0;
    std::vector<std::string> tail;
    for (std::size_t i = from; i < lines.size(); ++i) tail.push_back(lines[i].line);
    events_.record("startFailed", fmt::format("Server exited during startup: {}", exit));
    return std::unexpected(fmt::format("Server exited during startup: {} — see the logs.\n{}", exit, detail::join(tail, "\n")));
  }

  std::string health_line;
  if (healthy) {
    health_line = target ? health_passed_tls_line : health_passed_line;
  } else if (target && last_error && is_certificate_error(*last_error)) {
    const bool expired = is_certificate_expired(*last_error);
    events_.record("tlsProbeFailed",
                   expired ? fmt::format("The server's certificate has expired (or is not valid yet); the start was "
                                         "refused: {}",
                                         *last_error)
                           : fmt::format("The server's certificate did not validate for the public name; the start "
                                         "was refused: {}",
                                         *last_error));
    (void)stop();
    // stop() has emptied child_ and exit_detail_, so supervise() takes this refusal for a
    // deliberate stop and does not start the server again.
    events_.record("startFailed", fmt::format("Secure sharing: the certificate did not validate: {}", *last_error));
    if (expired)
      return std::unexpected(fmt::format(
          "Secure sharing: the certificate has expired (or is not valid yet): {}. Renew or replace it under Server "
          "Profile > \"Who can connect?\" (a certificate this Host made can only be replaced, and every device must "
          "then trust the new file again).",
          *last_error));
    return std::unexpected(fmt::format(
        "The server started, but its certificate did not validate for the public name: {}. Fix the certificate, key "
        "or public name under Server Profile > \"Who can connect?\", then start again.",
        *last_error));
  } else if (target && last_error) {
    // Any other TLS failure may pass with time, so the server is left running and the error goes
    // into the report.
    events_.record("tlsProbeFailed",
                   fmt::format("The server is running, but its TLS health check has not passed: {}", *last_error));
    health_line = fmt::format("Server process is running, but the TLS health check has not passed: {}", *last_error);
  } else {
    health_line = "Server process is running, but the health check has not passed yet.";
  }
  report.push_back(std::move(health_line));
  events_.record("started", fmt::format("Server started (pid {}) on {}", pid, bind_address(config)));
  return report;
}

// Succeeds when there is nothing to stop. exit_detail_ is cleared even then, so a crash noticed
// earlier is not followed by an automatic restart after a deliberate stop. Waiting after the kill
// reaps the child.
std::expected<void, std::string> ServerProcess::stop() {
  exit_detail_.reset();
  if (!child_) return {};
  auto child = std::move(child_);
  (void)child->kill();
  (void)child->wait();
  started_at_.reset();
  events_.record("stopped", "Server stopped.");
  return {};
}

std::expected<StartReport, std::string> ServerProcess::restart(const HostConfig& config,
                                                               const std::filesystem::path& program) {
  // Checked while the old server still runs, so an invalid configuration costs no downtime. The
  // port, folder and TLS checks in start() come after the stop, and a failure there leaves the
  // server down.
  if (const auto problems = config.validate(); !problems.empty()) {
    auto refused = fmt::format("Restart refused; the server keeps running as it is: {}", detail::join(problems, " "));
    events_.record("restartRefused", refused);
    return std::unexpected(std::move(refused));
  }
  if (auto stopped = stop(); !stopped) return std::unexpected(stopped.error());
  events_.record("restarting", "Restarting server…");
  auto started = start(config, program);
  if (!started) {
    auto failed = fmt::format("Restart failed: the server was stopped and did not start again: {}", started.error());
    events_.record("restartFailed", failed);
    return std::unexpected(std::move(failed));
  }
  return started;
}

// Handles at most one exit per call and blocks while start() runs.
SupervisionOutcome ServerProcess::supervise(const HostConfig& config, const std::filesystem::path& program,
                                            RestartPolicy policy) {
  if (!config.auto_restart || restart_paused_) {
    // An exit already noticed while restarts are off or paused is dropped, so switching them on
    // later does not act on it.
    exit_detail_.reset();
    return SupervisionNothing{};
  }
  std::string detail;
  const auto polled = status();
  if (std::holds_alternative<StatusRunning>(polled)) return SupervisionNothing{};
  if (const auto* exited = std::get_if<StatusExited>(&polled)) {
    detail = exited->detail;
  } else {
    // Another caller's status() may have consumed the exit first. exit_detail_ then tells a crash
    // from a server that was stopped or never started.
    if (!exit_detail_) return SupervisionNothing{};
    detail = *exit_detail_;
  }
  exit_detail_.reset();

  // Only restarts inside the window count, oldest first. With a limit of 3 in 60 s and restarts at
  // 0, 10 and 20 s, a crash at 50 s pauses; one at 61 s finds the first entry gone and restarts.
  const auto now = clock_();
  while (!restarts_.empty() && now - restarts_.front() > policy.window) restarts_.pop_front();
  if (restarts_.size() < policy.max_restarts) {
    // Entered before the attempt, so a failed start uses up the allowance too.
    restarts_.push_back(now);
    events_.record("recovering", fmt::format("Server exited unexpectedly ({}) — restarting automatically.", detail));
    auto started = start(config, program);
    if (started) {
      events_.record("recovered", "Server recovered automatically after a crash.");
      return SupervisionRecovered{detail};
    }
    events_.record("recoveryFailed", fmt::format("Automatic restart failed: {}", started.error()));
    return SupervisionFailed{started.error()};
  }
  // Stays set until a start() gets past the settle time.
  restart_paused_ = true;
  const auto window_secs = static_cast<std::uint64_t>(policy.window.count());
  events_.record("crashLoop", fmt::format("Server crashed repeatedly ({} restarts in {}s) — automatic restart paused. "
                                          "Check the logs, then start it manually.",
                                          restarts_.size(), window_secs));
  return SupervisionCrashLoop{restarts_.size(), window_secs};
}

}  // namespace host_core
