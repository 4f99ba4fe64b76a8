// The desktop shell: GTK 3 windows holding WebKitGTK views, the app:// asset host, the page
// bridge, the tray and desktop notifications. The toolkit stays behind this header.
#pragma once

#include <memory>

#include "core/shell.h"

namespace orvanto {

// Implements the abstract Shell over GTK and WebKitGTK; every toolkit object lives in Impl, so
// code that includes this header needs only core/shell.h and <memory>.
class GtkShell final : public Shell {
 public:
  GtkShell();
  // Declared here and defined where Impl is complete, because destroying a unique_ptr to an
  // incomplete type does not compile.
  ~GtkShell() override;

  int run(const AppContext& context, ShellHandlers handlers) override;
  void request_exit(int code) override;
  void post_to_ui(std::function<void()> work) override;

  // emit addresses pages without naming a window and emit_to addresses one named window; both
  // report failure as error text in the Result rather than by throwing.
  Result<void, std::string> emit(std::string_view event, const Json& payload) override;
  Result<void, std::string> emit_to(std::string_view window, std::string_view event,
                                    const Json& payload) override;

  // Windows are named by string throughout; has_window lets a caller test a name before using the
  // Result-returning window calls.
  bool has_window(std::string_view window) const override;
  Result<void, std::string> show_window(std::string_view window) override;
  Result<void, std::string> hide_window(std::string_view window) override;
  Result<void, std::string> focus_window(std::string_view window) override;
  Result<void, std::string> unminimize_window(std::string_view window) override;
  Result<void, std::string> set_window_position(std::string_view window, double x,
                                                double y) override;
  // These two queries return nullopt rather than an error when there is no answer.
  std::optional<MonitorInfo> window_monitor(std::string_view window) const override;
  std::optional<WindowFrame> window_frame(std::string_view window) const override;
  Result<void, std::string> lower_while_active(std::string_view window,
                                               std::string_view active) override;

  Result<void, std::string> create_tray(const TraySpec& spec) override;
  Result<void, std::string> set_tray_menu(const std::vector<MenuItem>& menu) override;
  Result<void, std::string> set_tray_tooltip(const std::string& tooltip) override;
  Result<void, std::string> set_tray_icon(const std::string& icon_png) override;
  Result<void, std::string> popup_menu(std::string_view window,
                                       const std::vector<MenuItem>& menu) override;
  Result<void, std::string> notify(const std::string& title, const std::string& body) override;
  // In gtk_folder_picker.cc.
  Result<std::optional<std::string>, std::string> pick_folder(
      const std::string& title, const std::optional<std::string>& start_folder) override;

  // Declared in the public section so that helpers outside the class can name GtkShell::Impl,
  // while its definition stays out of this header.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanto
