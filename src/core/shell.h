// What the program needs of its application shell (windows, events, tray, menus, notifications,
// the UI event loop), written once so the start-up runs against the desktop shell and against
// the headless shell of the test harness alike. Nothing here knows a toolkit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_context.h"
#include "core/json.h"
#include "core/result.h"

namespace orvanto {

// One reply to one command invocation: a JSON value, or an error text.
struct CommandReply {
  bool ok = true;
  Json value;         // the result when ok
  std::string error;  // the error text when not ok

  static CommandReply success(Json value) { return {true, std::move(value), {}}; }
  static CommandReply failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// A command call as the shell hands it over: name, arguments, calling window, one-shot reply.
struct CommandInvocation {
  std::string name;
  Json args;                      // normally an object
  bool args_are_bytes = false;    // the call carried raw bytes instead of JSON arguments
  std::string window;             // label of the calling window
  std::function<void(CommandReply)> reply;  // must be called exactly once; any thread
};

struct MenuItem {
  std::string id;  // empty for a separator
  std::string text;
  bool separator() const { return id.empty(); }
};

struct MonitorInfo {
  int width = 0;   // physical pixels
  int height = 0;  // physical pixels
  double scale = 1.0;
};

// A rectangle on the screen in logical pixels.
struct ScreenRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// Where a window is on the screen.
struct WindowFrame {
  ScreenRect frame;      // the outer frame, decorations included; while hidden, where showing
                         // the window would put it
  ScreenRect work_area;  // the usable part (panels left out) of the window's monitor
  bool visible = false;
};

struct TraySpec {
  std::string id;
  std::string icon_png;  // PNG bytes
  std::string tooltip;
  std::vector<MenuItem> menu;
};

enum class TrayClick { LeftRelease, LeftDoubleClick, Other };

// The program's reactions to what happens in the shell. All of them run on the UI thread.
struct ShellHandlers {
  // Runs once when the event loop is ready. An error ends the program.
  std::function<Result<void, std::string>()> setup;
  // A window asked to close.
  std::function<void(const std::string& window)> on_close_requested;
  // A menu item was chosen (tray menu or a context menu).
  std::function<void(const std::string& item_id)> on_menu;
  // The tray icon was clicked.
  std::function<void(TrayClick)> on_tray_click;
  // A page invoked a command. Returns false when the name is unknown (the shell then replies
  // "Command {} not found").
  std::function<bool(CommandInvocation)> on_command;
  // The event loop has ended with this code: runs on the UI thread before the shell lets go of
  // its windows and pages, so the program can let go of the network first.
  std::function<void(int code)> on_exit;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates the context's windows (hidden, in order, each loading its page), runs the event loop
  // until request_exit and returns the exit code. Calls handlers.setup once the loop is ready.
  virtual int run(const AppContext& context, ShellHandlers handlers) = 0;
  // Asks the event loop to end with this code. Any thread.
  virtual void request_exit(int code) = 0;
  // Runs work on the UI thread. Any thread; never waits.
  virtual void post_to_ui(std::function<void()> work) = 0;

  // Events to pages; any thread. Events leave in the order they were sent.
  virtual Result<void, std::string> emit(std::string_view event, const Json& payload) = 0;
  virtual Result<void, std::string> emit_to(std::string_view window, std::string_view event,
                                            const Json& payload) = 0;

  // Windows, by label. UI thread.
  virtual bool has_window(std::string_view window) const = 0;
  virtual Result<void, std::string> show_window(std::string_view window) = 0;
  virtual Result<void, std::string> hide_window(std::string_view window) = 0;
  virtual Result<void, std::string> focus_window(std::string_view window) = 0;
  virtual Result<void, std::string> unminimize_window(std::string_view window) = 0;
  virtual Result<void, std::string> set_window_position(std::string_view window, double x,
                                                        double y) = 0;
  virtual std::optional<MonitorInfo> window_monitor(std::string_view window) const = 0;
  // Where the window is. Shells without real windows know nothing: nothing overlaps there.
  virtual std::optional<WindowFrame> window_frame(std::string_view window) const {
    (void)window;
    return std::nullopt;
  }
  // From now on `window` yields to `active`: whenever `active` becomes the active window,
  // `window` stops being kept above the others and `active` is raised over it; `window` is kept
  // above again as soon as `active` is hidden or the user goes to another window.
  virtual Result<void, std::string> lower_while_active(std::string_view window,
                                                       std::string_view active) {
    (void)window;
    (void)active;
    return {};
  }

  // Tray and menus. UI thread.
  virtual Result<void, std::string> create_tray(const TraySpec& spec) = 0;
  virtual Result<void, std::string> set_tray_menu(const std::vector<MenuItem>& menu) = 0;
  virtual Result<void, std::string> set_tray_tooltip(const std::string& tooltip) = 0;
  virtual Result<void, std::string> set_tray_icon(const std::string& icon_png) = 0;
  virtual Result<void, std::string> popup_menu(std::string_view window,
                                               const std::vector<MenuItem>& menu) = 0;

  // A desktop notification. Any thread.
  virtual Result<void, std::string> notify(const std::string& title, const std::string& body) = 0;

  // The system's folder chooser (folders only, no owner window), opened at `start_folder` when
  // one is given. Blocks the calling thread until the user closes it, so call it from the
  // blocking pool, never from the UI thread: the chooser itself runs there. Gives the chosen
  // folder, nothing when cancelled, or an error when the chooser could not run to its end.
  virtual Result<std::optional<std::string>, std::string> pick_folder(
      const std::string& title, const std::optional<std::string>& start_folder) = 0;

  // Listeners of events that pages send ("locale-changed"). The payload is the JSON text.
  using PageEventListener = std::function<void(const std::string& payload_json)>;
  void listen(const std::string& event, PageEventListener listener);
  // Delivers a page's event to the program's listeners. Called by shells on the UI thread.
  void deliver_page_event(const std::string& event, const std::string& payload_json);

 private:
  std::mutex listeners_mutex_;
  std::multimap<std::string, PageEventListener> listeners_;
};

}  // namespace orvanto
