#pragma once
// Command bodies, registered with the dispatcher by family.

#include "host/dispatcher.hpp"

namespace host {

// server_status and host_events.
void register_status_commands(Dispatcher& dispatcher);

}  // namespace host
