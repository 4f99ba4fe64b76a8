// Bringing the dashboard to the front: the show_dashboard_window command and the same step for
// the tray's menu.
#pragma once

#include <optional>
#include <string>

#include "desktop/commands.h"

namespace orvanto {

// Shows, focuses and unminimizes the window "dashboard" where the bubble covers none of it, then sends "dashboard-nav" with `nav`
// (when given) and "dashboard-refresh" to every window. A missing dashboard is no error; show
// and focus failures are returned. Call it on the UI thread.
Result<void, std::string> show_dashboard(Shell& shell, const std::optional<std::string>& nav);

Task<CommandReply> show_dashboard_window_command(App& app, CommandArgs args);

}  // namespace orvanto
