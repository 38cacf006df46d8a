/*
 * Replaces the server program on disk and goes back to the old one if the new one does not prove
 * healthy. update_server runs the steps in a fixed order: check the new file, stop, back up, set
 * the old program aside, copy, start, judge health. The old program stays beside the new one until
 * the health check has passed, and that is what makes the rollback possible. File and start steps
 * go through retry helpers with growing pauses, and the caller can supply both the sleeper and the
 * file operations.
 */
#include "host_core/update.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "common/fs.hpp"

namespace host_core {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// These pairs feed waits that grow with the attempt number, so raising a count lengthens the total
// wait faster than in proportion.
constexpr int io_attempts = 10;
constexpr auto io_backoff = 120ms;
constexpr int start_attempts = 6;
constexpr auto start_backoff = 250ms;
constexpr auto stop_settle = 300ms;

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

// Lines are compared whole, so a health line with any other wording counts as not healthy and
// sends update_server into the rollback.
bool reports_health(const StartReport& report) {
  return std::ranges::any_of(report, [](const std::string& line) {
    return line == health_passed_line || line == health_passed_tls_line;
  });
}

}  // namespace

// A cheap plausibility check made before anything is stopped or moved. stat follows symbolic
// links, so a link to a regular file passes.
std::expected<void, std::string> check_server_program(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot read {}: {}", common::shown(path), std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a file", common::shown(path)));
  if (static_cast<std::uintmax_t>(st.st_size) < min_server_program_bytes)
    return std::unexpected(fmt::format("{} is only {} bytes — that is not a Quorvane server build", common::shown(path),
                                       static_cast<std::uintmax_t>(st.st_size)));
  return {};
}

// Runs op until it succeeds, ten times at most, and returns the last error. The waits are 120, 240
// and so on up to 1200 ms, 6.6 seconds in all when every try fails, since the last failure is
// followed by a wait too. op must be repeatable after a partial failure.
std::expected<void, std::string> retry_io(const std::function<std::expected<void, std::string>()>& op,
                                          const Sleeper& sleep) {
  std::expected<void, std::string> last;
  for (int n = 1; n <= io_attempts; ++n) {
    last = op();
    if (last) return last;
    sleep(io_backoff * n);
  }
  return last;
}

// Same scheme as retry_io with six tries and waits of 250 to 1500 ms, 5.25 seconds in all. Success
// means only that start returned a report; whether the server is healthy is for the caller to
// judge.
std::expected<StartReport, std::string> start_with_retry(ServerProcess& server, const HostConfig& config,
                                                         const fs::path& program, const Sleeper& sleep) {
  std::expected<StartReport, std::string> last = std::unexpected(std::string());
  for (int n = 1; n <= start_attempts; ++n) {
    last = server.start(config, program);
    if (last) return last;
    sleep(start_backoff * n);
  }
  return last;
}

// Replaces the last extension: "server.exe" at 1700000000 becomes "server.old-1700000000", and a
// plain "server" gets the same result. Staying in the same directory lets a rename do the move
// without copying between file systems.
fs::path aside_path(const fs::path& program, std::uint64_t unix_secs) {
  const std::string name = program.filename().string();
  const auto dot = name.rfind('.');
  const std::string aside = dot == std::string::npos ? fmt::format("{}.old-{}", name, unix_secs)
                                                     : fmt::format("{}old-{}", name.substr(0, dot + 1), unix_secs);
  return program.parent_path() / aside;
}

// Failures end in the report, never in a separate error: the outcome is "updated", "rolledBack" or
// "failed", and steps tell the story in order.
UpdateReport update_server(ServerProcess& server, const HostConfig& config, const fs::path& current,
                           const fs::path& new_program, const UpdateOptions& options) {
  FileOps& ops = options.ops != nullptr ? *options.ops : real_file_ops();
  const Sleeper sleep = options.sleep ? options.sleep : real_sleeper();
  UpdateReport report;
  auto finish = [&](std::string outcome, std::string step) {
    report.steps.push_back(std::move(step));
    report.outcome = std::move(outcome);
    return report;
  };

  if (auto checked = check_server_program(new_program); !checked) return finish("failed", "Update refused: " + checked.error());

  // Asked before the stop, because the early failure paths restart the server only if it was
  // running at this point.
  const bool was_running = std::holds_alternative<StatusRunning>(server.status());
  if (was_running) {
    if (auto stopped = server.stop(); !stopped) return finish("failed", "Could not stop the server: " + stopped.error());
    report.steps.emplace_back("Server stopped for the update.");
    sleep(stop_settle);
  }

  // The backup comes after the stop and before any program file moves, so if it fails the old
  // program is still in its place.
  if (config.backups.before_update) {
    auto backup = backup_now(config.data_dir, false, ops);
    if (!backup) {
      if (was_running) (void)server.start(config, current);
      // The backup's own "Backup failed: " is already said by this line.
      std::string_view why = backup.error();
      if (why.starts_with(backup_failed_prefix)) why.remove_prefix(backup_failed_prefix.size());
      return finish("failed", "Backup failed — update aborted, server restarted unchanged: " + std::string(why));
    }
    report.steps.push_back(fmt::format("Backup created: {}.", backup->id));
    report.backup_id = backup->id;
  }

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const fs::path aside = aside_path(current, now < 0 ? 0 : static_cast<std::uint64_t>(now));
  // Once this rename succeeds there is no program at current until the copy is done, so a failed
  // install has to rename the old one back.
  if (auto moved = retry_io([&] { return ops.rename(current, aside); }, sleep); !moved) {
    if (was_running) (void)start_with_retry(server, config, current, sleep);
    return finish("failed", "Could not set the current server program aside: " + moved.error());
  }

  // Copy and chmod form one retried operation, so a failed chmod repeats the copy as well.
  auto installed = retry_io(
      [&]() -> std::expected<void, std::string> {
        if (auto copied = ops.copy_file(new_program, current); !copied) return copied;
        // The copy keeps at most the source's mode; a program must be runnable.
        if (::chmod(current.c_str(), 0755) != 0) return std::unexpected(std::string(std::strerror(errno)));
        return {};
      },
      sleep);
  if (!installed) {
    (void)retry_io([&] { return ops.rename(aside, current); }, sleep);
    if (was_running) (void)start_with_retry(server, config, current, sleep);
    return finish("failed", "Could not install the new server program (previous restored): " + installed.error());
  }
  report.steps.emplace_back("New server program installed.");

  const auto started = start_with_retry(server, config, current, sleep);
  // Only a healthy start gives up the old program. A failure to delete it is ignored, since the
  // update itself has worked.
  if (started && reports_health(*started)) {
    (void)ops.remove_file(aside);
    return finish("updated", "New server started and passed its health check.");
  }
  report.steps.push_back(started ? std::string("New server started but never became healthy — rolling back.")
                                 : fmt::format("New server failed to start ({}) — rolling back.", started.error()));

  (void)server.stop();
  sleep(stop_settle);
  (void)retry_io([&] { return ops.remove_file(current); }, sleep);
  // If this fails, the copy set aside is the only old program left, so the message names its path.
  if (auto restored = retry_io([&] { return ops.rename(aside, current); }, sleep); !restored)
    return finish("failed", fmt::format("ROLLBACK COULD NOT RESTORE THE OLD PROGRAM: {}. The previous executable is "
                                        "preserved at {} — copy it back manually.",
                                        restored.error(), common::shown(aside)));
  if (auto again = start_with_retry(server, config, current, sleep); !again)
    return finish("failed", "Rollback restored the old program but it did not start: " + again.error());
  return finish("rolledBack", "Rolled back — the previous server version is running again.");
}

}  // namespace host_core
