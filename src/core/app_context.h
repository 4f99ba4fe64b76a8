// The program's fixed identity and its two window definitions, handed to the shell at start.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvanto {

struct AppIdentity {
  std::string product_name;  // names the log file and the windows' titles
  std::string version;
  std::string identifier;    // names the per-user settings and data folders
};

struct WindowSize {
  int width = 0;
  int height = 0;
};

struct WindowDefinition {
  std::string label;
  std::string page;  // address inside the embedded UI
  std::string title;
  WindowSize size;
  std::optional<WindowSize> min_size;
  bool centered = true;
  bool visible_at_start = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool accept_first_mouse = false;
};

struct AppContext {
  AppIdentity identity;
  std::vector<WindowDefinition> windows;  // created in this order at start

  const WindowDefinition* find_window(const std::string& label) const;
};

inline constexpr const char* kProductName = "Orvanto";
inline constexpr const char* kBundleIdentifier = "com.kestrune.app";
inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kDashboardWindow = "dashboard";

// Builds the context; constant data only, so it cannot fail.
AppContext build_app_context();

}  // namespace orvanto
