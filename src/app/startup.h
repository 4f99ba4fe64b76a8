// The start-up spine: builds the application around a shell, runs the setup hook in its fixed
// order, turns close requests into hiding, and says goodbye on the LAN at exit.
#pragma once

#include <string>

#include "core/app_state.h"
#include "core/result.h"
#include "core/shell.h"

namespace orvanto {

// Blocks SIGTERM and SIGINT in every thread (a watcher thread turns them into the quit path) and
// ignores SIGPIPE. Call first thing in main, before any thread exists.
void prepare_process_signals();

// Runs the program with this shell until it quits; ends the process (never returns).
[[noreturn]] void run(Shell& shell);

// The setup hook: every shared object, in order. An error text ends start-up.
Result<void, std::string> setup_hook(App& app);

// Listener of the pages' "locale-changed": "effective" when it is a string, else "locale".
void on_locale_changed(const std::string& payload_json);

}  // namespace orvanto
