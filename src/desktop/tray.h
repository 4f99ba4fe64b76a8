// The tray icon and menu, and showing the progress bubble window.
#pragma once

#include <string>

#include "core/app_state.h"
#include "core/result.h"
#include "core/shell.h"

namespace orvanto {

// Places the bubble window "main" at its start position, shows and focuses it.
void show_bubble(Shell& shell);
// Shows the bubble when the window exists.
void show_bubble_for_app(Shell& shell);

// Builds the tray icon with its menu; an error ends start-up.
Result<void, std::string> build_tray(App& app);

// Every menu choice, of the tray menu and of context menus.
void on_menu_event(App& app, const std::string& item_id);

}  // namespace orvanto
