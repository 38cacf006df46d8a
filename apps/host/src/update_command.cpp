// Replacing the server program with a new build, with its rollback.

#include "command_support.hpp"
#include "host/commands.hpp"
#include "host_core/update.hpp"

namespace host {

using namespace cmd;

namespace {

Reply update_server_cmd(App& app, const Args& args) {
  auto config = saved_config(app);
  if (!config) return fail(std::move(config.error()));
  // A missing program ends the command here, before any lock is taken, notice shown or report
  // begun.
  const auto current = locate_server_program(app, *config);
  if (!current) return fail("Could not locate the current server program.");
  auto& st = app.state();
  host_core::UpdateReport report;
  {
    // The server lock is held for the whole update and for the write to `running`, so the two
    // change together for whoever takes this lock first. `running` is locked inside it: server
    // first, then running.
    auto server = st.server.lock();
    report = host_core::update_server(*server, *config, *current, args.text("newExePath"));
    // "rolledBack" counts here as well as "updated", since a server runs under this config after
    // either.
    if (report.outcome != "failed") *st.running.lock() = *config;
  }
  if (report.outcome == "updated")
    notify(app, "Server updated", "The new version is running and healthy.");
  else if (report.outcome == "rolledBack")
    notify(app, "Update rolled back",
           "The new build failed its health check \xE2\x80\x94 the previous version is running again.");
  else
    notify(app, "Update failed", report.steps.empty() ? std::string() : report.steps.back());
  // A failed update is still answered with its report, steps included; `fail` is kept for the two
  // checks above.
  return declared_reply(report);
}

}  // namespace

void register_update_command(Dispatcher& d) { d.register_body("update_server", update_server_cmd); }

}  // namespace host
