// The tray icon and menu, their texts in the UI language, the tray state, and showing and
// hiding the progress bubble window.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/result.h"
#include "core/shell.h"

namespace orvanto {

enum class TrayState : std::uint8_t { Idle = 0, Active = 1, Error = 2 };

// "Idle", "Active" or "Error".
std::string_view tray_state_name(TrayState state);

inline constexpr std::string_view kTrayId = "orvanto-tray";

// The six entries of the tray and context menus in the current UI language; the toggle's text
// follows the bubble-visible flag.
std::vector<MenuItem> build_menu();
// The tooltip of a state in the current UI language.
std::string tray_tooltip(TrayState state);

// Builds the tray icon with its menu and installs the language-change refresh; an error ends
// start-up.
Result<void, std::string> build_tray(App& app);
// Rebuilds the tray's menu and tooltip in the current UI language, once the tray exists.
void refresh_tray_language();

// Places the bubble window "main" at its start position, shows and focuses it.
void show_bubble(Shell& shell);
// Shows the bubble when the window exists.
void show_bubble_for_app(Shell& shell);
// The bubble was hidden from the menu: clears the flag and turns the toggle to its show text.
void mark_bubble_hidden();
bool bubble_visible();

// Switches the icon and tooltip to the state's; only once the tray exists. Any thread.
void set_tray_state(TrayState state);
TrayState tray_state();

// A click on the tray icon: a left click shows the bubble, never hides it.
void on_tray_icon_event(App& app, TrayClick click);
// Every menu choice, of the tray menu and of context menus.
void on_menu_event(App& app, const std::string& item_id);

// Forgets the tray, the flag and the state (tests).
void reset_tray_for_tests();

}  // namespace orvanto
