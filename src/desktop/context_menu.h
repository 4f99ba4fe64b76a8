// The show_context_menu command: the tray's menu popped up at the pointer over the calling
// window, kept in the context-menu slot until the next one replaces it.
#pragma once

#include <optional>
#include <vector>

#include "core/runtime.h"
#include "core/shell.h"
#include "desktop/command_args.h"

namespace orvanto {

Task<CommandReply> show_context_menu_command(App& app, CommandArgs args);

// The menu last popped up, if any.
std::optional<std::vector<MenuItem>> context_menu_slot();

}  // namespace orvanto
