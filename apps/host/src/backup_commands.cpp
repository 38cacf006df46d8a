// Backing up now (online through the server while it runs, a copy while it
// is stopped), listing, restoring and the backups summary.

#include <variant>

#include <nlohmann/json.hpp>

#include "command_support.hpp"
#include "common/text.hpp"
#include "host/commands.hpp"
#include "host_core/admin_client.hpp"
#include "host_core/backups.hpp"

namespace host {

using namespace cmd;

namespace {

constexpr std::string_view stop_voice_first =
    "Stop voice before restoring; the voice services keep files in the data folder open.";

// Raised while a backup or restore runs, whatever the outcome.
class InProgress {
 public:
  // A count and not a flag, so one piece of work ending does not hide another still under way. The
  // destructor lowers it on early returns and exceptions alike. Copying is deleted because a copy
  // would lower the count a second time for a single raise.
  explicit InProgress(HostState& st) : st_(st) { ++st_.in_progress; }
  ~InProgress() { --st_.in_progress; }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;

 private:
  HostState& st_;
};

// Reads a count from the server's answer without ever failing: a missing key, a negative number, a
// fraction or a text gives 0. So 4096 gives 4096, while -1 and 40.5 give 0. The signed branch
// accepts a non-negative value that the JSON library holds as signed.
std::uint64_t whole_number(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object()) return 0;
  const auto it = answer.find(key);
  if (it == answer.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

Reply backup_now_cmd(App& app, const Args&) {
  auto config = saved_config(app);
  if (!config) return fail(std::move(config.error()));
  auto& st = app.state();
  // Counted only once a saved configuration is in hand, so a command that fails before this point
  // never shows as work in progress.
  InProgress counted(st);
  host_core::BackupInfo made;
  if (server_running(st)) {
    const auto port = config->effective_admin_port();
    if (!port) return fail(std::string(no_admin_channel));
    auto answer = admin_client::backup(*port);
    if (!answer) return fail(std::move(answer.error()));
    // The backup already exists when the answer is read, so an answer without a text id does not
    // fail the command; the id just stays unset.
    if (answer->is_object() && answer->contains("id") && (*answer)["id"].is_string())
      made.id = (*answer)["id"].get<std::string>();
    made.at_ms = whole_number(*answer, "atMs");
    made.bytes = whole_number(*answer, "bytes");
  } else {
    auto copied = host_core::backup_now(config->data_dir, false);
    if (!copied) return fail(std::move(copied.error()));
    made = std::move(*copied);
  }
  record(st, "backup", "Backup created: " + common::one_line(made.id));
  // Pruning comes after the new backup has succeeded, so a failed attempt returns earlier and
  // costs no old backup. An event is recorded only if something was removed.
  const auto removed = host_core::prune_backups(config->data_dir, config->backups.keep_last);
  if (!removed.empty()) record(st, "backupPrune", "Pruned " + std::to_string(removed.size()) + " old backup(s).");
  return declared_reply(made);
}

Reply list_backups_cmd(App& app, const Args&) {
  auto config = saved_config(app);
  if (!config) return fail(std::move(config.error()));
  return declared_reply(host_core::list_backups(config->data_dir));
}

Reply restore_backup_cmd(App& app, const Args& args) {
  auto config = saved_config(app);
  if (!config) return fail(std::move(config.error()));
  auto& st = app.state();
  InProgress counted(st);
  // Records the failure and answers with the same text, so the event log and the page agree. A
  // missing saved configuration fails before this and leaves no event.
  const auto refuse = [&](std::string text) {
    record(st, "restoreFailed", text);
    return fail(std::move(text));
  };
  // Voice blocks a restore if it is wanted or if either service is running, so it counts even when
  // only one of the two conditions holds. The locks here are taken one after another, none inside
  // another.
  const bool wanted = *st.voice_wanted.lock();
  bool voice_runs = false;
  {
    auto voice = st.voice.lock();
    voice_runs = std::holds_alternative<host_core::StatusRunning>(voice->livekit().status()) ||
                 std::holds_alternative<host_core::StatusRunning>(voice->coturn().status());
  }
  if (wanted || voice_runs) return refuse(std::string(stop_voice_first));
  bool running = false;
  {
    // The status check and forget_exit share one lock, so the status cannot change between them.
    // The block must end before the restore starts: record takes the server lock itself, both in
    // refuse and in the waiting callback.
    auto server = st.server.lock();
    running = std::holds_alternative<host_core::StatusRunning>(server->status());
    if (!running) server->forget_exit();
  }
  const auto& id = args.text("id");
  // A running server is not refused here; the flag is handed to restore_backup, whose error then
  // goes through refuse.
  const auto restored = host_core::restore_backup(config->data_dir, id, running, host_core::real_file_ops(),
                                                  [&](const std::string& text) { record(st, "restoreWaiting", text); });
  if (!restored) return refuse(restored.error());
  // What could not be cleaned up afterwards is said with it.
  record(st, "restore", "Backup restored: " + common::one_line(id) + (restored->empty() ? "" : " " + *restored));
  return null_reply();
}

Reply backups_overview_cmd(App& app, const Args&) {
  auto config = saved_config(app);
  if (!config) return fail(std::move(config.error()));
  auto summary = host_core::backups_summary(config->data_dir);
  BackupsOverview out;
  out.count = summary.backups.size();
  out.free_bytes = summary.free_bytes;
  // Takes the front entry as the latest, which relies on the summary listing the newest backup
  // first. With no backups the field keeps its default.
  if (!summary.backups.empty()) out.last_backup_ms = summary.backups.front().at_ms;
  out.settings = config->backups;
  out.backups_refused = std::move(summary.refused);
  return sorted_reply(out);
}

}  // namespace

void register_backup_commands(Dispatcher& d) {
  d.register_body("backup_now", backup_now_cmd);
  d.register_body("list_backups", list_backups_cmd);
  d.register_body("restore_backup", restore_backup_cmd);
  d.register_body("backups_overview", backups_overview_cmd);
}

}  // namespace host
