/*
 * Sends an error to log forwarding, shows it as a desktop notification through the registered
 * application, and sets the tray to its error state. The application pointer is atomic and set at
 * most once until the test reset clears it.
 */
#include "desktop/notify.h"

#include <fmt/format.h>

#include <atomic>

#include "core/app_state.h"
#include "core/log_forwarding.h"
#include "core/logger.h"
#include "core/shell.h"
#include "desktop/tray.h"

namespace orvanto {
namespace {
std::atomic<App*> notification_app{nullptr};
}  // namespace

void set_notification_app(App& app) {
  App* expected = nullptr;
  // The exchange stores only while the pointer is still null, so a second call keeps the first
  // application.
  notification_app.compare_exchange_strong(expected, &app);
}

void notify_error(const std::string& title, const std::string& body) {
  NoticeTexts texts{title, body};
  notify_error(texts, texts);
}

void notify_error(const NoticeTexts& recorded, const NoticeTexts& shown) {
  const std::string& title = recorded.title;
  const std::string& body = recorded.body;
  // The record is forwarded even before the application is set; the function then only logs a
  // warning and leaves the tray alone.
  log_sink_send_record("error", "notify", fmt::format("{}: {}", title, body));
  App* app = notification_app.load();
  if (app == nullptr) {
    log_warn(log_target::notify, "notify not initialized, skip notify_error: {} - {}", title, body);
    return;
  }
  if (auto result = app->shell.notify(shown.title, shown.body); !result) {
    log_error(log_target::notify, "notify_error show failed: {} | original: {} - {}",
              result.error(), title, body);
  }
  // Reached even when showing the notification failed.
  set_tray_state(TrayState::Error);
}

void reset_notification_app_for_tests() { notification_app.store(nullptr); }

}  // namespace orvanto
