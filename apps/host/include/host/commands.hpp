#pragma once
// Command bodies, registered with the dispatcher by family.

#include "host/dispatcher.hpp"

namespace host {

void register_config_commands(Dispatcher& dispatcher);
void register_server_commands(Dispatcher& dispatcher);
void register_backup_commands(Dispatcher& dispatcher);
void register_admin_commands(Dispatcher& dispatcher);
void register_voice_commands(Dispatcher& dispatcher);
void register_reach_commands(Dispatcher& dispatcher);
void register_update_command(Dispatcher& dispatcher);

// Every command of the table.
void register_all_commands(Dispatcher& dispatcher);

}  // namespace host
