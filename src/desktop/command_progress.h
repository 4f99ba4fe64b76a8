// The command that reads the transfer progress: bubble_snapshot.
#pragma once

#include "desktop/commands.h"

namespace orvanto {

Task<CommandReply> bubble_snapshot_command(App& app, CommandArgs args);

}  // namespace orvanto
