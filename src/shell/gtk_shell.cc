#include "shell/gtk_shell.h"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <libnotify/notify.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/logger.h"
#include "desktop/commands.h"
#include "platform/app_folders.h"
#include "shell/asset_table.h"
#include "shell/bridge.h"
#include "shell/page_grants.h"
#include "shell/status_notifier_item.h"
#include "shell/window_shape.h"

namespace orvanto {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBridgeHandler = "shell";
// Only for the GUI test: a script file run in every page, and the page console on stdout.
constexpr const char* kTestPageScriptVariable = "ORVANTO_TEST_PAGE_SCRIPT";

// The bridge's own refusal texts.
constexpr const char* kForeignPageText = "bridge calls are accepted only from the program's pages";
constexpr const char* kNotTextText = "bridge message is not a text";
constexpr const char* kNoWindowText = "window not found";

// Room for a window manager's frame around a decorated window that has not been shown yet:
// side borders and a title bar as most themes draw them.
constexpr GtkBorder kUsualDecorations{4, 4, 32, 4};

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The locale the system's messages use: LC_ALL, else LC_MESSAGES, else LANG.
std::string system_locale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string value = environment(name);
    if (!value.empty()) return value;
  }
  return {};
}

GdkPixbuf* window_icon() {
  auto png = embedded_window_icon_png();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

// One window with its web view.
struct View {
  GtkShell::Impl* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  std::set<std::string, std::less<>> listening;  // events this page asked for (UI thread)
  GdkEvent* last_press = nullptr;                // the last button press on the view
  bool press_released = true;
  bool keep_above = false;         // the window's own setting
  std::string yields_to;           // when set: not kept above while that window is active
  std::optional<WindowSize> disc;  // cut to this disc where no compositor shows through
  // The decorations around the window, as last seen while it was shown.
  std::optional<GtkBorder> frame_margins;
};

// A page's pending reply: finished once on the UI thread.
class PendingReply {
 public:
  PendingReply(GtkShell::Impl* owner, WebKitScriptMessageReply* reply, JSCContext* context);
  ~PendingReply();
  // Any thread; only the first call counts.
  void send(std::string text);

 private:
  GtkShell::Impl* owner_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> sent_{false};
};

struct GtkShell::Impl {
  explicit Impl(GtkShell& shell) : self(shell) {}

  GtkShell& self;
  ShellHandlers handlers;
  const AppContext* context = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<View>> views;
  std::string test_page_script;

  // The one ordered queue onto the UI thread: events, replies and posted work leave in the
  // order they were put in, whichever thread put them.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
  std::atomic<bool> exit_requested{false};
  std::atomic<bool> closing{false};  // the views are being torn down at exit
  std::atomic<int> exit_code{0};

  std::unique_ptr<StatusNotifierItem> tray;
  GtkWidget* popup = nullptr;  // the last context menu, kept until the next one

  void post(std::function<void()> work) {
    std::lock_guard lock(queue_mutex);
    queue.push_back(std::move(work));
    if (!drain_scheduled) {
      drain_scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, this, nullptr);
    }
  }

  static gboolean drain(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(impl->queue_mutex);
      batch.swap(impl->queue);
      impl->drain_scheduled = false;
    }
    if (impl->closing.load()) return G_SOURCE_REMOVE;
    for (auto& work : batch) work();
    return G_SOURCE_REMOVE;
  }

  View* find(std::string_view label) const {
    for (const auto& view : views) {
      if (view->label == label) return view.get();
    }
    return nullptr;
  }

  // Hands an event to the pages that listen to it (all windows, or only `only`). UI thread.
  void deliver_to_pages(std::string_view event, const Json& payload, const View* only = nullptr) {
    std::string script;
    for (const auto& view : views) {
      if (only != nullptr && view.get() != only) continue;
      if (view->listening.find(event) == view->listening.end()) continue;
      if (script.empty()) script = event_script(event, payload);
      webkit_web_view_evaluate_javascript(view->web_view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }

  void create_web_context();
  void shut_down_web_processes();
  void create_window(const WindowDefinition& definition, GdkPixbuf* icon);
  void handle_message(View& view, const std::string& text, std::shared_ptr<PendingReply> reply);
  Result<void, std::string> window_operation(View& view, const std::string& op);
  GtkWidget* build_menu(const std::vector<MenuItem>& items);
};

PendingReply::PendingReply(GtkShell::Impl* owner, WebKitScriptMessageReply* reply,
                           JSCContext* context)
    : owner_(owner),
      reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

PendingReply::~PendingReply() {
  // The last holder may be a runtime thread; WebKit objects are only touched on the UI thread.
  WebKitScriptMessageReply* reply = reply_;
  JSCContext* context = context_;
  bool answered = sent_.load();
  owner_->post([reply, context, answered] {
    if (!answered) {
      std::string text = bridge_reply_text(CommandReply::failure("no reply"));
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

void PendingReply::send(std::string text) {
  if (sent_.exchange(true)) return;
  WebKitScriptMessageReply* reply = reply_;
  JSCContext* context = context_;
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  owner_->post([reply, context, text = std::move(text)] {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

namespace {

void serve_app_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_page(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown host");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(embedded_ui_assets(), path == nullptr ? "" : path);
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // Links, scripts and dropped files alike: a view only ever shows the program's pages.
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (uri != nullptr && navigation_allowed(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no page opens a window of its own
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document starts without listeners of its own.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<View*>(data)->listening.clear();
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* view = static_cast<View*>(data);
  if (event->type == GDK_BUTTON_PRESS) {
    if (view->last_press != nullptr) gdk_event_free(view->last_press);
    view->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(event));
    view->press_released = false;
  }
  return FALSE;
}

gboolean on_button_release(GtkWidget*, GdkEventButton*, gpointer data) {
  static_cast<View*>(data)->press_released = true;
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* view = static_cast<View*>(data);
  // Windows are never destroyed while the program runs; the program decides (it hides).
  if (view->owner->handlers.on_close_requested) view->owner->handlers.on_close_requested(view->label);
  return TRUE;
}

// `view` became the active window: the windows that yield to it stop being kept above, and it
// is raised over them (a window that is no longer kept above may still lie above it).
void lower_windows_yielding_to(const View& view) {
  bool lowered = false;
  for (const auto& other : view.owner->views) {
    if (other->yields_to != view.label) continue;
    gtk_window_set_keep_above(GTK_WINDOW(other->window), FALSE);
    lowered = true;
  }
  if (lowered) gdk_window_raise(gtk_widget_get_window(view.window));
}

// `view` stopped being the active window or was hidden: the windows that yield to it are kept
// above again.
void lift_windows_yielding_to(const View& view) {
  for (const auto& other : view.owner->views) {
    if (other->yields_to != view.label) continue;
    gtk_window_set_keep_above(GTK_WINDOW(other->window), other->keep_above);
  }
}

// Whether the program holds the pointer or the keyboard: one of its menus or a page's dropdown is
// open. GTK counts a window as inactive while its popup has the grab, though the user is still
// working in it.
bool own_popup_open(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  if (seat == nullptr) return false;
  for (GdkDevice* device : {gdk_seat_get_pointer(seat), gdk_seat_get_keyboard(seat)}) {
    if (device != nullptr && gdk_display_device_is_grabbed(display, device)) return true;
  }
  return false;
}

void on_unmap(GtkWidget*, gpointer data) { lift_windows_yielding_to(*static_cast<View*>(data)); }

// The outer frame of a shown window; the decorations around it are kept for when it is hidden.
GdkRectangle remember_frame(View& view) {
  GdkWindow* gdk_window = gtk_widget_get_window(view.window);
  GdkRectangle outer;
  gdk_window_get_frame_extents(gdk_window, &outer);
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gdk_window, &x, &y);
  int width = gdk_window_get_width(gdk_window);
  int height = gdk_window_get_height(gdk_window);
  view.frame_margins = GtkBorder{static_cast<gint16>(x - outer.x),
                                 static_cast<gint16>(outer.x + outer.width - x - width),
                                 static_cast<gint16>(y - outer.y),
                                 static_cast<gint16>(outer.y + outer.height - y - height)};
  return outer;
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  if (gtk_widget_get_mapped(widget)) (void)remember_frame(*static_cast<View*>(data));
  return FALSE;
}

// Without a compositor the transparent corners of the bubble would be drawn black: the window
// takes the disc's outline then, for drawing and for the pointer alike.
void apply_disc_outline(View& view) {
  GdkScreen* screen = gtk_widget_get_screen(view.window);
  if (gdk_screen_is_composited(screen)) {
    gtk_widget_shape_combine_region(view.window, nullptr);
    gtk_widget_input_shape_combine_region(view.window, nullptr);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const auto& row : disc_outline(view.disc->width, view.disc->height, kBubbleDiscRadius)) {
    cairo_rectangle_int_t span{row.x_begin, row.y, row.x_end - row.x_begin, 1};
    cairo_region_union_rectangle(region, &span);
  }
  gtk_widget_shape_combine_region(view.window, region);
  gtk_widget_input_shape_combine_region(view.window, region);
  cairo_region_destroy(region);
}

void on_composited_changed(GdkScreen*, gpointer data) {
  apply_disc_outline(*static_cast<View*>(data));
}

void on_active_changed(GObject* window, GParamSpec*, gpointer data) {
  auto* view = static_cast<View*>(data);
  bool active = gtk_window_is_active(GTK_WINDOW(window));
  if (active) {
    lower_windows_yielding_to(*view);
  } else if (!own_popup_open(view->window)) {
    lift_windows_yielding_to(*view);
  }
  view->owner->post([view, active] {
    view->owner->deliver_to_pages("shell:window-focus", Json(active), view);
  });
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<View*>(data);
  auto pending = std::make_shared<PendingReply>(view->owner, reply, jsc_value_get_context(value));
  // The main frame must show one of the program's pages; the navigation policy keeps every
  // frame of the view on them, so no other page's code can reach the handler.
  const char* uri = webkit_web_view_get_uri(view->web_view);
  if (uri == nullptr || !is_app_page(uri)) {
    pending->send(bridge_reply_text(CommandReply::failure(kForeignPageText)));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    pending->send(bridge_reply_text(CommandReply::failure(kNotTextText)));
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message = text == nullptr ? std::string() : std::string(text);
  g_free(text);
  view->owner->handle_message(*view, message, std::move(pending));
  return TRUE;
}

}  // namespace

void GtkShell::Impl::handle_message(View& view, const std::string& text,
                                    std::shared_ptr<PendingReply> reply) {
  auto parsed = parse_bridge_message(text);
  if (!parsed) {
    reply->send(bridge_reply_text(CommandReply::failure(std::move(parsed.error()))));
    return;
  }
  BridgeMessage& message = *parsed;
  std::string operation = bridge_operation(message);
  if (!operation.empty()) {
    if (auto allowed = check_page_operation(operation, view.label); !allowed) {
      reply->send(bridge_reply_text(CommandReply::failure(std::move(allowed.error()))));
      return;
    }
  }

  if (auto* invoke = std::get_if<BridgeInvoke>(&message)) {
    CommandInvocation invocation;
    invocation.name = invoke->command;
    invocation.args = std::move(invoke->args);
    invocation.window = view.label;
    invocation.reply = [reply](CommandReply answer) { reply->send(bridge_reply_text(answer)); };
    std::string name = invocation.name;
    bool known = handlers.on_command && handlers.on_command(std::move(invocation));
    if (!known) {
      reply->send(bridge_reply_text(CommandReply::failure(command_not_found_text(name))));
    }
    return;
  }
  if (auto* emit = std::get_if<BridgeEmit>(&message)) {
    // Every page, the sender included, then the program's own listeners; in queue order.
    post([this, event = emit->event, payload = std::move(emit->payload)] {
      deliver_to_pages(event, payload);
      self.deliver_page_event(event, to_compact_json(payload));
    });
    reply->send(bridge_reply_text(CommandReply::success(nullptr)));
    return;
  }
  if (auto* listen = std::get_if<BridgeListen>(&message)) {
    if (listen->listen) {
      view.listening.insert(listen->event);
    } else {
      view.listening.erase(listen->event);
    }
    reply->send(bridge_reply_text(CommandReply::success(nullptr)));
    return;
  }
  auto& op = std::get<BridgeWindowOp>(message);
  auto done = window_operation(view, op.op);
  reply->send(bridge_reply_text(done ? CommandReply::success(nullptr)
                                     : CommandReply::failure(std::move(done.error()))));
}

Result<void, std::string> GtkShell::Impl::window_operation(View& view, const std::string& op) {
  GtkWindow* window = GTK_WINDOW(view.window);
  if (op == "start_dragging") {
    // Moves with the press that is still held; a press already released moves nothing.
    if (view.last_press == nullptr || view.press_released) return {};
    const GdkEventButton& press = view.last_press->button;
    gtk_window_begin_move_drag(window, static_cast<gint>(press.button),
                               static_cast<gint>(press.x_root), static_cast<gint>(press.y_root),
                               press.time);
    return {};
  }
  if (op == "toggle_maximize") {
    if (gtk_window_is_maximized(window)) {
      gtk_window_unmaximize(window);
    } else {
      gtk_window_maximize(window);
    }
    return {};
  }
  return fail(std::string("unknown window operation ") + op);
}

void GtkShell::Impl::create_web_context() {
  fs::path data_folder;
  if (auto local = platform::local_app_data_dir()) {
    data_folder = *local / context->identity.identifier / "webview";
  }
  fs::path cache_folder = fs::path(g_get_user_cache_dir()) / context->identity.identifier / "webview";
  // Both pages share one origin and this one persistent store, so their web storage is shared
  // and outlives the process.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_folder.empty() ? nullptr : data_folder.c_str(),
      "base-cache-directory", cache_folder.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context, "app", serve_app_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  std::string language = bcp47_language_tag(system_locale());
  if (!language.empty()) {
    const gchar* languages[] = {language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(web_context, languages);
  }
}

// The web storage of the pages is written by WebKit's own processes, which finish their writes
// when their views and context go away. The program ends with _Exit right after run() returns,
// so the views and the context are released here and their processes get a moment to end.
void GtkShell::Impl::shut_down_web_processes() {
  // Work still queued is for pages that are going away; nothing may reach a view from now on.
  closing.store(true);
  for (auto& view : views) {
    g_signal_handlers_disconnect_by_data(view->content_manager, view.get());
    g_signal_handlers_disconnect_by_data(view->web_view, view.get());
    g_signal_handlers_disconnect_by_data(view->window, view.get());
    g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(view->window), view.get());
    gtk_widget_destroy(view->window);
  }
  if (web_context != nullptr) g_object_unref(web_context);
  web_context = nullptr;
  const pid_t self_pid = getpid();
  auto children_left = [self_pid] {
    for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      long parent = 0;
      rest >> state >> parent;
      if (parent == self_pid && state != 'Z') return true;
    }
    return false;
  };
  gint64 deadline = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
  while (g_get_monotonic_time() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!children_left()) break;
    g_usleep(20 * 1000);
  }
}

void GtkShell::Impl::create_window(const WindowDefinition& definition, GdkPixbuf* icon) {
  auto view = std::make_unique<View>();
  view->owner = this;
  view->label = definition.label;

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(widget);
  view->window = widget;
  gtk_window_set_title(window, definition.title.c_str());
  gtk_window_set_default_size(window, definition.size.width, definition.size.height);
  if (definition.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = definition.min_size->width;
    geometry.min_height = definition.min_size->height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window, definition.resizable);
  gtk_window_set_decorated(window, definition.decorations);
  gtk_window_set_keep_above(window, definition.always_on_top);
  view->keep_above = definition.always_on_top;
  gtk_window_set_skip_taskbar_hint(window, definition.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, definition.skip_taskbar);
  if (definition.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (icon != nullptr) gtk_window_set_icon(window, icon);
  if (definition.transparent) {
    // Needs a compositor to show through; without one the corners are drawn black.
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget));
    if (visual != nullptr) gtk_widget_set_visual(widget, visual);
    gtk_widget_set_app_paintable(widget, TRUE);
  }

  view->content_manager = webkit_user_content_manager_new();
  if (!test_page_script.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        test_page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(view->content_manager, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(view->content_manager,
                                                                         kBridgeHandler, nullptr);
  g_signal_connect(view->content_manager, "script-message-with-reply-received::shell",
                   G_CALLBACK(on_script_message), view.get());

  WebKitSettings* settings = webkit_settings_new();
  // Unaccelerated drawing is the cheapest, but WebKit keeps such a page's picture and blends
  // each update over it: on a transparent page the half-transparent parts (the bubble's glow)
  // would add up frame by frame into an opaque band. A transparent page is composited, every
  // frame drawn whole onto a cleared surface.
  webkit_settings_set_hardware_acceleration_policy(
      settings, definition.transparent ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                       : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (!test_page_script.empty()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  // Every view after the first shares the first one's web process.
  GtkWidget* web_view =
      views.empty()
          ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                    "user-content-manager", view->content_manager, "settings",
                                    settings, nullptr))
          : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", views.front()->web_view,
                                    "user-content-manager", view->content_manager, "settings",
                                    settings, nullptr));
  g_object_unref(settings);
  view->web_view = WEBKIT_WEB_VIEW(web_view);
  if (!definition.resizable) {
    // A window that cannot be resized takes its child's size request.
    gtk_widget_set_size_request(web_view, definition.size.width, definition.size.height);
  }
  if (definition.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view->web_view, &clear);
  }
  g_signal_connect(web_view, "decide-policy", G_CALLBACK(on_decide_policy), view.get());
  g_signal_connect(web_view, "create", G_CALLBACK(on_create_web_view), view.get());
  g_signal_connect(web_view, "load-changed", G_CALLBACK(on_load_changed), view.get());
  g_signal_connect(web_view, "button-press-event", G_CALLBACK(on_button_press), view.get());
  g_signal_connect(web_view, "button-release-event", G_CALLBACK(on_button_release), view.get());
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), view.get());
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_changed), view.get());
  g_signal_connect(widget, "unmap", G_CALLBACK(on_unmap), view.get());
  if (definition.decorations) {
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), view.get());
  }

  gtk_container_add(GTK_CONTAINER(widget), web_view);
  gtk_widget_show(web_view);
  if (definition.transparent) {
    // The one transparent window is the bubble, whose page draws the disc.
    view->disc = definition.size;
    apply_disc_outline(*view);
    g_signal_connect(gtk_widget_get_screen(widget), "composited-changed",
                     G_CALLBACK(on_composited_changed), view.get());
  }
  // Realized but hidden: the window exists (and knows its monitor) before anyone shows it.
  gtk_widget_realize(widget);
  if (definition.min_size) {
    // GTK writes its size hints only when it maps the window; the hidden one carries them too.
    GdkGeometry geometry{};
    geometry.min_width = definition.min_size->width;
    geometry.min_height = definition.min_size->height;
    gdk_window_set_geometry_hints(gtk_widget_get_window(widget), &geometry, GDK_HINT_MIN_SIZE);
  }
  webkit_web_view_load_uri(view->web_view, page_address(definition.page).c_str());
  views.push_back(std::move(view));
}

GtkWidget* GtkShell::Impl::build_menu(const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = item.separator() ? gtk_separator_menu_item_new()
                                        : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator()) {
      g_object_set_data_full(G_OBJECT(entry), "orvanto-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         std::string id = static_cast<const char*>(
                             g_object_get_data(G_OBJECT(chosen), "orvanto-id"));
                         if (impl->handlers.on_menu) impl->handlers.on_menu(id);
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

GtkShell::GtkShell() : impl_(std::make_unique<Impl>(*this)) {}
GtkShell::~GtkShell() = default;

int GtkShell::run(const AppContext& context, ShellHandlers handlers) {
  // X11 first: keep-above and placement of the bubble need it (XWayland serves it too).
  gdk_set_allowed_backends("x11,*");
  if (!gtk_init_check(nullptr, nullptr)) {
    log_error(log_target::app, "cannot open the display");
    return 1;
  }
  impl_->context = &context;
  impl_->handlers = std::move(handlers);

  // A thread that the JavaScript engine starts while the library loads, before main() blocks
  // the quit signals, would otherwise take SIGTERM and end the process without the exit
  // handling; a handler makes every thread's delivery lead to the same quit.
  for (int quit_signal : {SIGTERM, SIGINT}) {
    g_unix_signal_add(quit_signal, +[](gpointer data) -> gboolean {
      static_cast<GtkShell*>(data)->request_exit(0);
      return G_SOURCE_CONTINUE;
    }, this);
  }

  std::string script_file = environment(kTestPageScriptVariable);
  if (!script_file.empty()) {
    std::ifstream in(script_file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    impl_->test_page_script = text.str();
    log_warn(log_target::app, "test page script active");
  }

  // The transparent page is composited (see create_window). Its layers are painted on the CPU
  // all the same: where GL is software (virtual machines, remote desktops) painting them with GL
  // costs more than twice the CPU while the bubble's glow breathes. Set before the web process
  // starts, which reads it; a value of the user's own stays.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  impl_->create_web_context();
  GdkPixbuf* icon = window_icon();
  for (const auto& definition : context.windows) impl_->create_window(definition, icon);
  if (icon != nullptr) g_object_unref(icon);

  Impl* impl = impl_.get();
  impl->post([impl] {
    if (impl->handlers.setup) (void)impl->handlers.setup();
  });
  if (!impl->exit_requested.load()) gtk_main();
  if (impl->handlers.on_exit) impl->handlers.on_exit(impl->exit_code.load());
  impl->shut_down_web_processes();
  return impl->exit_code.load();
}

void GtkShell::request_exit(int code) {
  if (!impl_->exit_requested.exchange(true)) impl_->exit_code.store(code);
  impl_->post([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void GtkShell::post_to_ui(std::function<void()> work) { impl_->post(std::move(work)); }

Result<void, std::string> GtkShell::emit(std::string_view event, const Json& payload) {
  Impl* impl = impl_.get();
  impl->post([impl, event = std::string(event), payload] { impl->deliver_to_pages(event, payload); });
  return {};
}

Result<void, std::string> GtkShell::emit_to(std::string_view window, std::string_view event,
                                            const Json& payload) {
  // Pages listen to an event whatever window it is addressed to.
  if (impl_->context != nullptr && impl_->context->find_window(std::string(window)) == nullptr) {
    return fail(std::string(kNoWindowText));
  }
  return emit(event, payload);
}

bool GtkShell::has_window(std::string_view window) const { return impl_->find(window) != nullptr; }

Result<void, std::string> GtkShell::show_window(std::string_view window) {
  View* view = impl_->find(window);
  if (view == nullptr) return fail(std::string(kNoWindowText));
  gtk_widget_show(view->window);
  return {};
}

Result<void, std::string> GtkShell::hide_window(std::string_view window) {
  View* view = impl_->find(window);
  if (view == nullptr) return fail(std::string(kNoWindowText));
  gtk_widget_hide(view->window);
  return {};
}

Result<void, std::string> GtkShell::focus_window(std::string_view window) {
  View* view = impl_->find(window);
  if (view == nullptr) return fail(std::string(kNoWindowText));
  gtk_window_present(GTK_WINDOW(view->window));
  return {};
}

Result<void, std::string> GtkShell::unminimize_window(std::string_view window) {
  View* view = impl_->find(window);
  if (view == nullptr) return fail(std::string(kNoWindowText));
  gtk_window_deiconify(GTK_WINDOW(view->window));
  return {};
}

Result<void, std::string> GtkShell::set_window_position(std::string_view window, double x, double y) {
  View* view = impl_->find(window);
  if (view == nullptr) return fail(std::string(kNoWindowText));
  gtk_window_move(GTK_WINDOW(view->window), static_cast<gint>(x), static_cast<gint>(y));
  return {};
}

std::optional<MonitorInfo> GtkShell::window_monitor(std::string_view window) const {
  View* view = impl_->find(window);
  if (view == nullptr) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(view->window);
  GdkWindow* gdk_window = gtk_widget_get_window(view->window);
  GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                              : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle geometry;
  gdk_monitor_get_geometry(monitor, &geometry);
  int scale = gdk_monitor_get_scale_factor(monitor);
  return MonitorInfo{geometry.width * scale, geometry.height * scale, static_cast<double>(scale)};
}

std::optional<WindowFrame> GtkShell::window_frame(std::string_view window) const {
  View* view = impl_->find(window);
  if (view == nullptr) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(view->window);
  if (gdk_window == nullptr) return std::nullopt;
  WindowFrame frame;
  frame.visible = gtk_widget_get_mapped(view->window);
  if (frame.visible) {
    GdkRectangle outer = remember_frame(*view);
    frame.frame = {static_cast<double>(outer.x), static_cast<double>(outer.y),
                   static_cast<double>(outer.width), static_cast<double>(outer.height)};
  } else {
    // Where showing it would put it: GTK's own answer for a hidden window, with the
    // decorations last seen around it (before the first showing, room for a usual title bar).
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(GTK_WINDOW(view->window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(view->window), &width, &height);
    GtkBorder margins{0, 0, 0, 0};
    if (view->frame_margins) {
      margins = *view->frame_margins;
    } else if (gtk_window_get_decorated(GTK_WINDOW(view->window))) {
      margins = kUsualDecorations;
    }
    frame.frame = {static_cast<double>(x), static_cast<double>(y),
                   static_cast<double>(width + margins.left + margins.right),
                   static_cast<double>(height + margins.top + margins.bottom)};
  }
  GdkDisplay* display = gtk_widget_get_display(view->window);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(display, gdk_window);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  frame.work_area = {static_cast<double>(area.x), static_cast<double>(area.y),
                     static_cast<double>(area.width), static_cast<double>(area.height)};
  return frame;
}

Result<void, std::string> GtkShell::lower_while_active(std::string_view window,
                                                       std::string_view active) {
  View* lowered = impl_->find(window);
  View* above = impl_->find(active);
  if (lowered == nullptr || above == nullptr) return fail(std::string(kNoWindowText));
  lowered->yields_to = above->label;
  if (gtk_window_is_active(GTK_WINDOW(above->window))) lower_windows_yielding_to(*above);
  return {};
}

Result<void, std::string> GtkShell::create_tray(const TraySpec& spec) {
  if (impl_->tray != nullptr) return fail(std::string("the tray exists already"));
  Impl* impl = impl_.get();
  StatusNotifierItem::Callbacks callbacks;
  callbacks.on_click = [impl](TrayClick click) {
    if (impl->handlers.on_tray_click) impl->handlers.on_tray_click(click);
  };
  callbacks.on_menu = [impl](const std::string& id) {
    if (impl->handlers.on_menu) impl->handlers.on_menu(id);
  };
  auto item = StatusNotifierItem::create(spec, std::move(callbacks));
  if (!item) return fail(std::move(item.error()));
  impl_->tray = std::move(*item);
  return {};
}

Result<void, std::string> GtkShell::set_tray_menu(const std::vector<MenuItem>& menu) {
  if (impl_->tray == nullptr) return fail(std::string("no tray"));
  return impl_->tray->set_menu(menu);
}

Result<void, std::string> GtkShell::set_tray_tooltip(const std::string& tooltip) {
  if (impl_->tray == nullptr) return fail(std::string("no tray"));
  return impl_->tray->set_tooltip(tooltip);
}

Result<void, std::string> GtkShell::set_tray_icon(const std::string& icon_png) {
  if (impl_->tray == nullptr) return fail(std::string("no tray"));
  return impl_->tray->set_icon(icon_png);
}

Result<void, std::string> GtkShell::popup_menu(std::string_view window,
                                               const std::vector<MenuItem>& menu) {
  View* view = impl_->find(window);
  if (view == nullptr) return fail(std::string(kNoWindowText));
  if (impl_->popup != nullptr) gtk_widget_destroy(impl_->popup);
  impl_->popup = impl_->build_menu(menu);
  gtk_menu_attach_to_widget(GTK_MENU(impl_->popup), view->window, nullptr);
  gtk_menu_popup_at_pointer(GTK_MENU(impl_->popup), view->last_press);
  return {};
}

Result<void, std::string> GtkShell::notify(const std::string& title, const std::string& body) {
  static std::once_flag started;
  std::call_once(started, [this] {
    notify_init(impl_->context != nullptr ? impl_->context->identity.product_name.c_str() : "Orvanto");
  });
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(notification, &error);
  g_object_unref(notification);
  if (!shown) {
    std::string text = error != nullptr ? error->message : "notification not shown";
    if (error != nullptr) g_error_free(error);
    return fail(std::move(text));
  }
  return {};
}

}  // namespace orvanto
