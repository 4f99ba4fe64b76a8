// Error notifications on the desktop: the failure is forwarded, shown, and the tray turns to its
// error state.
#pragma once

#include <string>

#include "desktop/desktop_texts.h"

namespace orvanto {

struct App;

// Set once by the setup hook; later calls keep the first application.
void set_notification_app(App& app);
// Forwards the failure, shows it as a desktop notification and switches the tray to its error
// state, once the application is set. Any thread; never fails towards the caller.
void notify_error(const std::string& title, const std::string& body);
// The same, where the user reads the failure in the UI language: `shown` is what the desktop
// shows, `recorded` what the forwarded record and the log lines carry.
void notify_error(const NoticeTexts& recorded, const NoticeTexts& shown);

// Unsets the application (tests).
void reset_notification_app_for_tests();

}  // namespace orvanto
