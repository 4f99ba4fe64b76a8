// The phone API's server from the command interface: get_server_status, start_server and
// stop_server.
#pragma once

#include "desktop/commands.h"

namespace orvanto {

Task<CommandReply> get_server_status_command(App& app, CommandArgs args);
Task<CommandReply> start_server_command(App& app, CommandArgs args);
Task<CommandReply> stop_server_command(App& app, CommandArgs args);

}  // namespace orvanto
