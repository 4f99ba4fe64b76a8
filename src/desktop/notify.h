// Error notifications on the desktop.
#pragma once

#include <string>

namespace orvanto {

struct App;

// Set once by the setup hook; later calls keep the first application.
void set_notification_app(App& app);
// Shows a desktop notification when the application is set.
void notify_error(const std::string& title, const std::string& body);

}  // namespace orvanto
