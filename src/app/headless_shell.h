// A shell without a display: every shell operation is reported as one JSON line, and commands,
// page events, menu and tray clicks arrive as JSON lines. The test harness runs the real
// start-up against it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "core/shell.h"

namespace orvanto {

class HeadlessShell final : public Shell {
 public:
  // `input_fd` is read line by line (end of input means quit); lines go to `output_fd`.
  HeadlessShell(int input_fd, int output_fd);

  int run(const AppContext& context, ShellHandlers handlers) override;
  void request_exit(int code) override;
  void post_to_ui(std::function<void()> work) override;

  Result<void, std::string> emit(std::string_view event, const Json& payload) override;
  Result<void, std::string> emit_to(std::string_view window, std::string_view event,
                                    const Json& payload) override;

  bool has_window(std::string_view window) const override;
  Result<void, std::string> show_window(std::string_view window) override;
  Result<void, std::string> hide_window(std::string_view window) override;
  Result<void, std::string> focus_window(std::string_view window) override;
  Result<void, std::string> unminimize_window(std::string_view window) override;
  Result<void, std::string> set_window_position(std::string_view window, double x,
                                                double y) override;
  std::optional<MonitorInfo> window_monitor(std::string_view window) const override;

  Result<void, std::string> create_tray(const TraySpec& spec) override;
  Result<void, std::string> set_tray_menu(const std::vector<MenuItem>& menu) override;
  Result<void, std::string> set_tray_tooltip(const std::string& tooltip) override;
  Result<void, std::string> set_tray_icon(const std::string& icon_png) override;
  Result<void, std::string> popup_menu(std::string_view window,
                                       const std::vector<MenuItem>& menu) override;
  Result<void, std::string> notify(const std::string& title, const std::string& body) override;
  Result<std::optional<std::string>, std::string> pick_folder(
      const std::string& title, const std::optional<std::string>& start_folder) override;

  // The documentation of the line formats, for --help.
  static const char* line_formats();

 private:
  void report(Json line);
  Result<void, std::string> window_op(std::string_view op, std::string_view window);
  void handle_input_line(const std::string& line);
  void read_input();

  int input_fd_;
  int output_fd_;
  std::mutex output_mutex_;

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<std::function<void()>> queue_;
  bool exit_requested_ = false;
  int exit_code_ = 0;

  void answer_folder_pick(const Json& input);

  std::map<std::string, bool, std::less<>> windows_;  // label -> visible (UI thread)

  // Folder choosers waiting for their answer line, by the id their report line carried.
  using PickAnswer = Result<std::optional<std::string>, std::string>;
  std::mutex picks_mutex_;
  std::uint64_t next_pick_id_ = 1;
  std::map<std::uint64_t, std::promise<PickAnswer>> picks_;
  bool tray_created_ = false;
  ShellHandlers handlers_;
};

}  // namespace orvanto
