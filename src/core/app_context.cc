/*
 * Builds the fixed AppContext: the identity plus two window definitions, the resizable dashboard
 * and the frameless progress bubble, in creation order. find_window looks up a definition by its
 * label.
 */
#include "core/app_context.h"

namespace orvanto {

// Linear scan returning the first match or null; the pointer is valid only while windows is
// unchanged.
const WindowDefinition* AppContext::find_window(const std::string& label) const {
  for (const auto& window : windows) {
    if (window.label == label) return &window;
  }
  return nullptr;
}

AppContext build_app_context() {
  AppContext context;
  context.identity = {kProductName, "1.0.6", kBundleIdentifier};

  WindowDefinition dashboard;
  dashboard.label = kDashboardWindow;
  dashboard.page = "index.html#/dashboard";
  dashboard.title = kProductName;
  dashboard.size = {900, 620};
  dashboard.min_size = WindowSize{720, 520};

  // The progress bubble: a frameless transparent square above every other window.
  WindowDefinition bubble;
  bubble.label = kMainWindow;
  bubble.page = "index.html";
  bubble.title = kProductName;
  bubble.size = {354, 354};
  // Fields not set here keep WindowDefinition's defaults, so the bubble starts hidden and
  // centered.
  bubble.resizable = false;
  bubble.decorations = false;
  bubble.transparent = true;
  bubble.always_on_top = true;
  bubble.skip_taskbar = true;
  bubble.shadow = false;
  bubble.accept_first_mouse = true;

  context.windows = {dashboard, bubble};
  return context;
}

}  // namespace orvanto
