// The commands that read and change the settings: get_config, update_config,
// select_storage_folder and set_auto_start.
#pragma once

#include "desktop/commands.h"

namespace orvanto {

// What the login entry starts the program with.
inline constexpr const char* kStartAtLoginArgument = "--hidden";

Task<CommandReply> get_config_command(App& app, CommandArgs args);
Task<CommandReply> update_config_command(App& app, CommandArgs args);
Task<CommandReply> select_storage_folder_command(App& app, CommandArgs args);
Task<CommandReply> set_auto_start_command(App& app, CommandArgs args);

}  // namespace orvanto
