/*
 * Gathers the registrations of each command area, so one call fills a dispatcher.
 */
#include "host/commands.hpp"

namespace host {

void register_all_commands(Dispatcher& d) {
  register_config_commands(d);
  register_server_commands(d);
  register_backup_commands(d);
  register_admin_commands(d);
  register_voice_commands(d);
  register_reach_commands(d);
  register_update_command(d);
}

}  // namespace host
