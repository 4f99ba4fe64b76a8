// Baseline for the memory bench: two WebKitGTK views with the shell's settings (one shared web
// context with persistent storage, the second view sharing the first one's web process, the
// transparent 354 x 354 bubble shown and composited with its layers painted on the CPU, the
// 900 x 620 window hidden and unaccelerated), loading the built UI from disk over app://.
// Nothing else: no backend, no tray.
//   bare_two_views <built UI folder> <data folder>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>
#include <string>

static std::string ui_folder;

static void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  std::ifstream in(ui_folder + path, std::ios::binary);
  if (!in) in.open(ui_folder + "/index.html", std::ios::binary), path = "/index.html";
  std::ostringstream body;
  body << in.rdbuf();
  // The body moves to a heap string owned by the GBytes, whose free function deletes it when the
  // last reference to the bytes goes, so the data outlives this function.
  std::string* bytes = new std::string(body.str());
  GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(data));
  // The type comes from the final path, which is /index.html after a fallback. For example,
  // /assets/app.js gives text/javascript, and anything not ending in .js, .css or .png is sent as
  // text/html.
  const char* type = path.ends_with(".js")    ? "text/javascript"
                     : path.ends_with(".css") ? "text/css"
                     : path.ends_with(".png") ? "image/png"
                                              : "text/html";
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the references this function took itself.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Every message posted to the "shell" handler gets the same failure reply, so the UI's calls are
// answered with no backend behind them. Returning TRUE tells WebKit this handler supplies the
// reply.
static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":false,\"e\":\"bare\"}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// Each view gets its own content manager and settings. The view holds its own references to both,
// so the local ones are dropped. When related is given, the view is built from it rather than from
// the context.
static WebKitWebView* make_view(WebKitWebContext* context, WebKitWebView* related, bool composited) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The detailed signal name routes only the "shell" handler's messages to on_message.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "shell", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::shell", G_CALLBACK(on_message), nullptr);
  WebKitSettings* settings = webkit_settings_new();
  // Only the composited view may use hardware acceleration; the other never does.
  webkit_settings_set_hardware_acceleration_policy(
      settings, composited ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GObject* view = related == nullptr
                      ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", content, "settings", settings, nullptr))
                      : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                              "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  return WEBKIT_WEB_VIEW(view);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    g_printerr("usage: bare_two_views <built UI folder> <data folder>\n");
    return 2;
  }
  ui_folder = argv[1];
  // X11 is tried first, with any other backend as a fallback; this has to come before gtk_init
  // opens the display.
  gdk_set_allowed_backends("x11,*");
  gtk_init(nullptr, nullptr);
  // FALSE keeps any value already set in the environment.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // Persistent data and cache go into separate subfolders of the second argument.
  std::string data = std::string(argv[2]) + "/data", cache = std::string(argv[2]) + "/cache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // The document-viewer cache model keeps caching to a minimum.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "app", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");

  GtkWidget* dashboard = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(dashboard), 900, 620);
  WebKitWebView* dashboard_view = make_view(context, nullptr, false);
  gtk_container_add(GTK_CONTAINER(dashboard), GTK_WIDGET(dashboard_view));
  gtk_widget_show(GTK_WIDGET(dashboard_view));
  // The window is realized but never shown, so its view exists and loads without appearing on
  // screen.
  gtk_widget_realize(dashboard);
  webkit_web_view_load_uri(dashboard_view, "app://localhost/index.html#/dashboard");

  GtkWidget* bubble = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(bubble), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(bubble), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(bubble), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(bubble), TRUE);
  // An RGBA visual, when the screen offers one, and an app-paintable window let the clear
  // background show through; without that visual the bubble stays opaque.
  GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(bubble));
  if (visual != nullptr) gtk_widget_set_visual(bubble, visual);
  gtk_widget_set_app_paintable(bubble, TRUE);
  WebKitWebView* bubble_view = make_view(context, dashboard_view, true);
  gtk_widget_set_size_request(GTK_WIDGET(bubble_view), 354, 354);
  // A fully transparent page background, so only what the page draws is visible.
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(bubble_view, &clear);
  gtk_container_add(GTK_CONTAINER(bubble), GTK_WIDGET(bubble_view));
  gtk_widget_show_all(bubble);
  webkit_web_view_load_uri(bubble_view, "app://localhost/index.html");

  // Closing the bubble or a SIGTERM ends the main loop. The signal source removes itself because
  // it only needs to fire once.
  g_signal_connect(bubble, "delete-event", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean { gtk_main_quit(); return G_SOURCE_REMOVE; }, nullptr);
  gtk_main();
  return 0;
}
