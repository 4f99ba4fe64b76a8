// The paired-phone table from the command interface: device_stats, set_phone_note and
// forget_phone.
#pragma once

#include "desktop/commands.h"

namespace orvanto {

Task<CommandReply> device_stats_command(App& app, CommandArgs args);
Task<CommandReply> set_phone_note_command(App& app, CommandArgs args);
Task<CommandReply> forget_phone_command(App& app, CommandArgs args);

}  // namespace orvanto
