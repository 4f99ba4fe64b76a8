/*
 * Drives the program without a display: input lines read from one descriptor become work on a UI
 * queue, and every shell operation becomes one compact JSON line on another descriptor. run
 * reports the configured windows, calls the setup hook and then starts a detached reader thread,
 * after which it loops over the queue guarded by queue_mutex_ until request_exit sets the exit
 * flag. The reader splits input on newlines and posts each line, so commands, events, menu, tray
 * and close lines are all handled on the loop's thread. pick_folder blocks its caller on a
 * promise, keyed by id, until answer_folder_pick or end of input sets it. Every output line goes
 * through report, whose lock keeps lines from different threads whole.
 */
#include "app/headless_shell.h"

#include <unistd.h>

#include <thread>

#include "core/json_reader.h"

namespace orvanto {
namespace {

// A separator becomes the string "-" and any other item an [id, text] pair, for example
// [["open","Open"],"-",["quit","Quit"]].
Json menu_to_json(const std::vector<MenuItem>& menu) {
  Json items = Json::array();
  for (const auto& item : menu) {
    items.push_back(item.separator() ? Json("-") : Json::array({item.id, item.text}));
  }
  return items;
}

}  // namespace

// The --help text; it has to match what handle_input_line accepts and what the report calls write.
const char* HeadlessShell::line_formats() {
  return R"(Lines read (one JSON object per line):
  {"invoke":"<command>","args":{...},"window":"main","id":<any>}   a page invokes a command
  {"emit":"<event>","payload":<json>,"window":"main"}                a page emits an event
  {"menu":"<item id>"}                                               a menu item is chosen ("quit" ends)
  {"tray":"click"|"double-click"|"right-click"}                      the tray icon is clicked
  {"close":"<window>"}                                               a window asks to close
  {"pick-folder":<id>,"path":"<folder>"|null}                        answers a folder chooser (null: cancelled)
  {"pick-folder":<id>,"closed":true}                                 the folder chooser ended without an answer
Lines written (one JSON object per line):
  {"shell":"ready"}                                                  the setup hook has returned
  {"shell":"window","window":"<label>","page":"<page>","width":W,"height":H}   created at start (hidden)
  {"shell":"show"|"hide"|"focus"|"unminimize","window":"<label>"}
  {"shell":"position","window":"<label>","x":X,"y":Y}
  {"shell":"emit","to":"*"|"<label>","event":"<event>","payload":<json>}
  {"shell":"notify","title":"...","body":"..."}
  {"shell":"tray","op":"create"|"menu"|"tooltip"|"icon",...}
  {"shell":"popup-menu","window":"<label>","items":[["id","text"],"-",...]}
  {"shell":"pick-folder","id":<id>,"title":"...","start":"<folder>"|null}   a folder chooser waits
  {"reply":<id>,"ok":true,"value":<json>} or {"reply":<id>,"ok":false,"error":"..."}
  {"shell":"exit","code":N}                                          the event loop has ended
The headless monitor is 1920 x 1080 physical pixels at scale 1.)";
}

HeadlessShell::HeadlessShell(int input_fd, int output_fd)
    : input_fd_(input_fd), output_fd_(output_fd) {}

// The JSON is serialized before the lock is taken, so the lock covers only the write. The loop
// handles partial writes, and a zero or failed write drops the rest of the line without a report.
void HeadlessShell::report(Json line) {
  std::string text = to_compact_json(line);
  text.push_back('\n');
  std::lock_guard lock(output_mutex_);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(output_fd_, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Every configured window starts hidden in windows_. setup runs and "ready" is reported before the
// reader starts, so no input line is handled until setup has returned.
int HeadlessShell::run(const AppContext& context, ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  for (const auto& window : context.windows) {
    windows_[window.label] = false;
    report({{"shell", "window"},
            {"window", window.label},
            {"page", window.page},
            {"width", window.size.width},
            {"height", window.size.height}});
  }
  if (handlers_.setup) (void)handlers_.setup();
  report({{"shell", "ready"}});
  // The detached reader captures this, so the shell must outlive it; it only queues lines, and the
  // loop below runs them.
  std::thread([this] { read_input(); }).detach();

  while (true) {
    std::function<void()> work;
    {
      std::unique_lock lock(queue_mutex_);
      // Exit wins over queued work: once exit is requested, items still in the queue are not run.
      queue_ready_.wait(lock, [this] { return exit_requested_ || !queue_.empty(); });
      if (exit_requested_) break;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // The work runs outside the lock, so it can post more work or request exit without
    // deadlocking.
    work();
  }
  if (handlers_.on_exit) handlers_.on_exit(exit_code_);
  report({{"shell", "exit"}, {"code", exit_code_}});
  return exit_code_;
}

// Only the first request sets the code. For example, request_exit(3) followed by request_exit(0)
// still exits with 3.
void HeadlessShell::request_exit(int code) {
  std::lock_guard lock(queue_mutex_);
  if (!exit_requested_) exit_code_ = code;
  exit_requested_ = true;
  queue_ready_.notify_all();
}

void HeadlessShell::post_to_ui(std::function<void()> work) {
  std::lock_guard lock(queue_mutex_);
  queue_.push_back(std::move(work));
  queue_ready_.notify_all();
}

// Reads in 64 KiB chunks and posts each complete line. A line can span reads, so a tail with no
// newline waits in pending for the next read.
void HeadlessShell::read_input() {
  std::string pending;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(input_fd_, buffer, sizeof buffer);
    // An interrupted read is retried; end of input or any other error ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      post_to_ui([this, line] { handle_input_line(line); });
    }
  }
  // A final line with no trailing newline is still handled.
  if (!pending.empty()) post_to_ui([this, pending] { handle_input_line(pending); });
  // Nobody is left to answer a waiting folder chooser.
  {
    std::lock_guard lock(picks_mutex_);
    // Every waiting promise is set before the map is cleared, so each pick_folder caller returns
    // with a failure instead of blocking.
    for (auto& [id, waiting] : picks_) waiting.set_value(fail(std::string("input closed")));
    picks_.clear();
  }
  // End of input means quit, through the same exit handling as the menu's quit.
  post_to_ui([this] { request_exit(0); });
}

// Blank lines are ignored. Parsing without exceptions turns malformed text into a discarded value,
// which is reported as an input error. The first matching key wins, in the order invoke, emit,
// menu, tray, pick-folder, close, and window defaults to kMainWindow.
void HeadlessShell::handle_input_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  Json input = Json::parse(line, nullptr, false);
  if (input.is_discarded() || !input.is_object()) {
    report({{"shell", "input-error"}, {"error", "not a JSON object"}});
    return;
  }
  std::string window = input.value("window", std::string(kMainWindow));
  if (input.contains("invoke") && input["invoke"].is_string()) {
    // The id is echoed exactly as given, as any JSON value, or as null when it is missing.
    Json id = input.contains("id") ? input["id"] : Json(nullptr);
    std::string name = input["invoke"].get<std::string>();
    // The shared flag lets only the first reply through, whether the handler or the not-found path
    // below sends it; every copy of the callback shares the flag.
    auto replied = std::make_shared<std::atomic<bool>>(false);
    CommandInvocation invocation;
    invocation.name = name;
    invocation.args = input.contains("args") ? input["args"] : Json::object();
    invocation.window = window;
    invocation.reply = [this, id, replied](CommandReply reply) {
      if (replied->exchange(true)) return;  // one reply per invocation
      if (reply.ok) {
        report({{"reply", id}, {"ok", true}, {"value", reply.value}});
      } else {
        report({{"reply", id}, {"ok", false}, {"error", reply.error}});
      }
    };
    // A copy is kept before the invocation moves into the handler, so the not-found failure can
    // still be sent when on_command is missing or returns false.
    auto reply = invocation.reply;
    bool known = handlers_.on_command && handlers_.on_command(std::move(invocation));
    if (!known) reply(CommandReply::failure("Command " + name + " not found"));
  } else if (input.contains("emit") && input["emit"].is_string()) {
    std::string event = input["emit"].get<std::string>();
    Json payload = input.contains("payload") ? input["payload"] : Json(nullptr);
    // A page's event reaches every page, the sender included, and the program's listeners.
    (void)emit(event, payload);
    deliver_page_event(event, to_compact_json(payload));
  } else if (input.contains("menu") && input["menu"].is_string()) {
    if (handlers_.on_menu) handlers_.on_menu(input["menu"].get<std::string>());
  } else if (input.contains("tray") && input["tray"].is_string()) {
    std::string click = input["tray"].get<std::string>();
    // "click" maps to LeftRelease and "double-click" to LeftDoubleClick; "right-click" and any
    // other text become Other.
    TrayClick kind = click == "click"          ? TrayClick::LeftRelease
                     : click == "double-click" ? TrayClick::LeftDoubleClick
                                               : TrayClick::Other;
    if (handlers_.on_tray_click) handlers_.on_tray_click(kind);
  } else if (input.contains("pick-folder")) {
    answer_folder_pick(input);
  } else if (input.contains("close") && input["close"].is_string()) {
    std::string label = input["close"].get<std::string>();
    // A close request for an unknown label is dropped without any report.
    if (has_window(label) && handlers_.on_close_requested) handlers_.on_close_requested(label);
  } else {
    report({{"shell", "input-error"}, {"error", "unknown line"}});
  }
}

// A broadcast is reported with "to":"*" and cannot fail here.
Result<void, std::string> HeadlessShell::emit(std::string_view event, const Json& payload) {
  report({{"shell", "emit"}, {"to", "*"}, {"event", event}, {"payload", payload}});
  return {};
}

Result<void, std::string> HeadlessShell::emit_to(std::string_view window, std::string_view event,
                                                 const Json& payload) {
  report({{"shell", "emit"}, {"to", window}, {"event", event}, {"payload", payload}});
  return {};
}

bool HeadlessShell::has_window(std::string_view window) const {
  return windows_.find(window) != windows_.end();
}

// An unknown window fails before any line is written. Only show and hide change the stored
// visibility; focus and unminimize are reported without changing it.
Result<void, std::string> HeadlessShell::window_op(std::string_view op, std::string_view window) {
  auto it = windows_.find(window);
  if (it == windows_.end()) return fail(std::string("window not found"));
  if (op == "show") it->second = true;
  if (op == "hide") it->second = false;
  report({{"shell", op}, {"window", window}});
  return {};
}

Result<void, std::string> HeadlessShell::show_window(std::string_view w) { return window_op("show", w); }
Result<void, std::string> HeadlessShell::hide_window(std::string_view w) { return window_op("hide", w); }
Result<void, std::string> HeadlessShell::focus_window(std::string_view w) { return window_op("focus", w); }
Result<void, std::string> HeadlessShell::unminimize_window(std::string_view w) {
  return window_op("unminimize", w);
}

Result<void, std::string> HeadlessShell::set_window_position(std::string_view window, double x,
                                                             double y) {
  if (!has_window(window)) return fail(std::string("window not found"));
  report({{"shell", "position"}, {"window", window}, {"x", x}, {"y", y}});
  return {};
}

std::optional<MonitorInfo> HeadlessShell::window_monitor(std::string_view window) const {
  if (!has_window(window)) return std::nullopt;
  // Every known window reports the same fixed monitor: 1920 x 1080 at scale 1.
  return MonitorInfo{1920, 1080, 1.0};
}

// The icon is reported by its byte count, not its bytes, which keeps the line short.
Result<void, std::string> HeadlessShell::create_tray(const TraySpec& spec) {
  tray_created_ = true;
  report({{"shell", "tray"},
          {"op", "create"},
          {"id", spec.id},
          {"tooltip", spec.tooltip},
          {"iconBytes", spec.icon_png.size()},
          {"menu", menu_to_json(spec.menu)}});
  return {};
}

Result<void, std::string> HeadlessShell::set_tray_menu(const std::vector<MenuItem>& menu) {
  report({{"shell", "tray"}, {"op", "menu"}, {"menu", menu_to_json(menu)}});
  return {};
}

Result<void, std::string> HeadlessShell::set_tray_tooltip(const std::string& tooltip) {
  report({{"shell", "tray"}, {"op", "tooltip"}, {"tooltip", tooltip}});
  return {};
}

Result<void, std::string> HeadlessShell::set_tray_icon(const std::string& icon_png) {
  report({{"shell", "tray"}, {"op", "icon"}, {"iconBytes", icon_png.size()}});
  return {};
}

Result<void, std::string> HeadlessShell::popup_menu(std::string_view window,
                                                    const std::vector<MenuItem>& menu) {
  report({{"shell", "popup-menu"}, {"window", window}, {"items", menu_to_json(menu)}});
  return {};
}

Result<void, std::string> HeadlessShell::notify(const std::string& title, const std::string& body) {
  report({{"shell", "notify"}, {"title", title}, {"body", body}});
  return {};
}

}  // namespace orvanto

namespace orvanto {

// Blocks the calling thread until an answer line or end of input sets the promise. The promise is
// registered before the report line goes out, so an answer cannot arrive for an id that is not yet
// waiting. Ids start at 1 and rise with each call.
Result<std::optional<std::string>, std::string> HeadlessShell::pick_folder(
    const std::string& title, const std::optional<std::string>& start_folder) {
  std::uint64_t id = 0;
  std::future<PickAnswer> answer;
  {
    std::lock_guard lock(picks_mutex_);
    id = next_pick_id_++;
    answer = picks_[id].get_future();
  }
  report({{"shell", "pick-folder"},
          {"id", id},
          {"title", title},
          {"start", json_or_null(start_folder)}});
  return answer.get();
}

// The answer is checked before locking: the id must be an unsigned number and the path a string or
// null. "closed":true overrides any path; a null path means cancelled and gives an empty optional.
// Each id is answered once and then erased, so a repeated answer reports that no chooser has that
// id.
void HeadlessShell::answer_folder_pick(const Json& input) {
  const Json& id = input["pick-folder"];
  const Json path = input.contains("path") ? input["path"] : Json(nullptr);
  bool closed = input.contains("closed") && input["closed"] == true;
  if (!id.is_number_unsigned() || !(path.is_string() || path.is_null())) {
    report({{"shell", "input-error"}, {"error", "bad pick-folder answer"}});
    return;
  }
  std::lock_guard lock(picks_mutex_);
  auto waiting = picks_.find(id.get<std::uint64_t>());
  if (waiting == picks_.end()) {
    report({{"shell", "input-error"}, {"error", "no folder chooser with this id"}});
    return;
  }
  if (closed) {
    waiting->second.set_value(fail(std::string("the folder chooser closed without an answer")));
  } else if (path.is_null()) {
    waiting->second.set_value(std::optional<std::string>());
  } else {
    waiting->second.set_value(std::optional<std::string>(path.get<std::string>()));
  }
  picks_.erase(waiting);
}

}  // namespace orvanto
