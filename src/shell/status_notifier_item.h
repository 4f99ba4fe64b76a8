// The tray icon as a StatusNotifierItem of our own on the session bus, with its menu exported
// over the dbusmenu protocol. Panels of most Linux desktops show it; without a panel it stays
// exported and registers as soon as a watcher appears.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/shell.h"

namespace orvanto {

// The icon as the item protocol carries it: ARGB32 pixels in network byte order.
struct IconPixmap {
  int width = 0;
  int height = 0;
  std::string argb;
};

// Decodes PNG bytes into the item's pixel format; an error text when they are not a picture.
Result<IconPixmap, std::string> icon_pixmap_from_png(const std::string& png);

class StatusNotifierItem {
 public:
  struct Callbacks {
    std::function<void(TrayClick)> on_click;                  // UI thread
    std::function<void(const std::string& item_id)> on_menu;  // UI thread
  };

  // Exports the item on the session bus (asynchronously: a missing bus, watcher or host never
  // waits or fails here). UI thread.
  static Result<std::unique_ptr<StatusNotifierItem>, std::string> create(const TraySpec& spec,
                                                                         Callbacks callbacks);
  ~StatusNotifierItem();

  Result<void, std::string> set_menu(const std::vector<MenuItem>& menu);
  Result<void, std::string> set_tooltip(const std::string& tooltip);
  Result<void, std::string> set_icon(const std::string& png);

  struct Impl;

 private:
  explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanto
