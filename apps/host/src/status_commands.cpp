#include "host/commands.hpp"

namespace host {

void register_status_commands(Dispatcher& dispatcher) {
  dispatcher.register_body("server_status", [](App& app, const Args&) -> Reply {
    auto server = app.state().server.lock();
    return declared_reply(server->status());
  });
  dispatcher.register_body("host_events", [](App& app, const Args&) -> Reply {
    return declared_reply(app.state().event_log.snapshot());
  });
}

}  // namespace host
