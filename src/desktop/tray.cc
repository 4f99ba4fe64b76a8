#include "desktop/tray.h"

#include <cmath>

#include "core/app_context.h"
#include "core/logger.h"

namespace orvanto {

void show_bubble(Shell& shell) {
  if (auto monitor = shell.window_monitor(kMainWindow)) {
    double scale = monitor->scale > 0 ? monitor->scale : 1.0;
    double x = (monitor->width / scale - 354.0) * 0.5;
    double y = (monitor->height / scale) * 2.0 / 3.0 - 177.0;
    (void)shell.set_window_position(kMainWindow, x, y);
    log_info(log_target::tray, "📌 reset_bubble_position: ({:.0f}, {:.0f}) logical", x, y);
  }
  (void)shell.show_window(kMainWindow);
  (void)shell.unminimize_window(kMainWindow);
  (void)shell.focus_window(kMainWindow);
  log_info(log_target::tray, "📌 show_bubble: 已 show 到初始位置");
}

void show_bubble_for_app(Shell& shell) {
  if (shell.has_window(kMainWindow)) show_bubble(shell);
}

Result<void, std::string> build_tray(App&) { return {}; }

void on_menu_event(App& app, const std::string& item_id) {
  if (item_id == "quit") app.shell.request_exit(0);
}

}  // namespace orvanto
