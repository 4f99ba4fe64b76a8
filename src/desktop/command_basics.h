// The commands that need nothing but the program itself: greet, get_app_info,
// random_device_name and system_device_name.
#pragma once

#include "desktop/commands.h"

namespace orvanto {

// The one-word label of this shell inside greet's reply and the app description.
inline constexpr const char* kShellLabel = "Desktop";

CommandReply greet_command(App& app, const CommandArgs& args);
CommandReply get_app_info_command(App& app, const CommandArgs& args);
CommandReply random_device_name_command(App& app, const CommandArgs& args);
CommandReply system_device_name_command(App& app, const CommandArgs& args);

}  // namespace orvanto
