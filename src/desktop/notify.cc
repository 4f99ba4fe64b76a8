#include "desktop/notify.h"

#include <atomic>

#include "core/app_state.h"

namespace orvanto {
namespace {
std::atomic<App*> notification_app{nullptr};
}  // namespace

void set_notification_app(App& app) {
  App* expected = nullptr;
  notification_app.compare_exchange_strong(expected, &app);
}

void notify_error(const std::string&, const std::string&) {}

}  // namespace orvanto
