/*
 * Publishes a tray icon on the D-Bus session bus through the StatusNotifierItem interface, with
 * its context menu exported by a libdbusmenu server. create decodes the PNG icon, parses the
 * introspection XML, builds the menu and starts an asynchronous session bus lookup. on_bus then
 * exports the item object, requests a well-known name and watches for the watcher service.
 * register_with_watcher acts only once a connection, a settled name and a present watcher all
 * exist. Hosts read state through on_get_property and send clicks through on_method, which
 * forwards them to the stored callbacks, while the setters update Impl fields and emit change
 * signals so hosts re-read them.
 */
#include "shell/status_notifier_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include "core/logger.h"

namespace orvanto {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kTitle = "Orvanto";
// Upper bound for the asynchronous RegisterStatusNotifierItem call; a watcher that never answers
// ends in a logged warning rather than a call that stays pending.
constexpr int kWatcherCallTimeoutMs = 5000;
// Object-data key under which each menu entry keeps its own copy of the MenuItem id, read back
// when that entry is activated.
constexpr const char* kItemIdKey = "orvanto-id";

// Only the first interface of this XML is exported, in on_bus; the property names here must match
// those answered by on_get_property, and any method not handled in on_method is refused.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// An array of zero (iiay) tuples, returned for pixmap properties the item never sets; the result
// is a floating reference, so the enclosing variant or the property reply takes it over.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Wraps the single ARGB image as a one-element a(iiay) array; g_variant_new_fixed_array copies the
// bytes, so the variant does not depend on the IconPixmap outliving it.
GVariant* pixmaps_of(const IconPixmap& icon) {
  GVariant* bytes =
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1);
  GVariant* one = g_variant_new("(ii@ay)", icon.width, icon.height, bytes);
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

}  // namespace

// Decodes PNG bytes and repacks every pixel into the alpha, red, green, blue byte order of
// StatusNotifierItem pixmaps, with rows packed and no padding. An error returns the loader's
// message, or a fixed text when the loader set none.
Result<IconPixmap, std::string> icon_pixmap_from_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return fail(std::string("no PNG loader"));
  GError* error = nullptr;
  // Both write and close must succeed; the finished pixbuf may appear only at close, and close is
  // skipped when write already failed.
  bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()),
                                        png.size(), &error) &&
                gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    std::string text = error != nullptr ? error->message : "not a picture";
    if (error != nullptr) g_error_free(error);
    // When write failed, close has not run yet, so it is called here without an error pointer
    // before the loader is released.
    if (!loaded) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return fail(std::move(text));
  }
  // Creates a new pixbuf with an alpha channel that this function owns; only after that copy
  // exists may the loader, which owns pixbuf, be released.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);
  // The repacking loop assumes 8-bit samples in four channels, so any other layout is refused
  // rather than misread.
  if (rgba == nullptr || gdk_pixbuf_get_bits_per_sample(rgba) != 8 ||
      gdk_pixbuf_get_n_channels(rgba) != 4) {
    if (rgba != nullptr) g_object_unref(rgba);
    return fail(std::string("unsupported picture format"));
  }
  IconPixmap icon;
  icon.width = gdk_pixbuf_get_width(rgba);
  icon.height = gdk_pixbuf_get_height(rgba);
  // Rows may be padded, so row y starts at y * stride and not at y * width * 4.
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // Output is tightly packed: a 16 by 16 icon gives 16 * 16 * 4 = 1024 bytes.
  icon.argb.resize(static_cast<std::size_t>(icon.width) * icon.height * 4);
  std::size_t out = 0;
  for (int y = 0; y < icon.height; ++y) {
    const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < icon.width; ++x) {
      const guchar* p = row + x * 4;  // R, G, B, A
      // Source order is R, G, B, A and output order is A, R, G, B, so a pixel 10, 20, 30, 255 is
      // written as 255, 10, 20, 30.
      icon.argb[out++] = static_cast<char>(p[3]);
      icon.argb[out++] = static_cast<char>(p[0]);
      icon.argb[out++] = static_cast<char>(p[1]);
      icon.argb[out++] = static_cast<char>(p[2]);
    }
  }
  g_object_unref(rgba);
  return icon;
}

// All item state, shared by the public setters and the GLib callbacks, which receive this Impl as
// their user data.
struct StatusNotifierItem::Impl {
  std::string id;
  std::string tooltip;
  IconPixmap icon;
  Callbacks callbacks;

  // Shared by the bus lookup and the watcher registration so that the destructor can stop both
  // with one cancel.
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  // A zero id means that step was not reached; the destructor releases only nonzero ids.
  guint object_registration = 0;
  guint name_owner = 0;
  guint watcher_watch = 0;
  // The name sent to the watcher: first the connection's unique name, then the well-known name
  // once it is acquired.
  std::string bus_name;
  bool name_settled = false;  // owned, or lost (then the unique name stands in)
  bool watcher_present = false;
  // Keeps the no-host message to one log line, however often the watcher disappears.
  bool told_no_watcher = false;

  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  std::vector<std::string> menu_ids;  // per position; empty for separators

  // Cancels first, so a pending bus lookup or watcher call finishes as cancelled; those callbacks
  // check for cancellation before touching Impl, and the register callback never reads its data.
  // Name watch and ownership are dropped before the object is unregistered and the connection they
  // use is released.
  ~Impl() {
    g_cancellable_cancel(cancellable);
    if (watcher_watch != 0) g_bus_unwatch_name(watcher_watch);
    if (name_owner != 0) g_bus_unown_name(name_owner);
    if (connection != nullptr && object_registration != 0) {
      g_dbus_connection_unregister_object(connection, object_registration);
    }
    if (connection != nullptr) g_object_unref(connection);
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (menu_server != nullptr) g_object_unref(menu_server);
    if (menu_root != nullptr) g_object_unref(menu_root);
    g_object_unref(cancellable);
  }

  // Does nothing before on_bus has exported the object, so setters called earlier only change the
  // stored fields, which hosts read at their first property query.
  void emit(const char* signal, GVariant* parameters = nullptr) {
    if (connection == nullptr || object_registration == 0) return;
    g_dbus_connection_emit_signal(connection, nullptr, kItemPath, kItemInterface, signal,
                                  parameters, nullptr);
  }

  void fill_menu(const std::vector<MenuItem>& items);
  void register_with_watcher();

  static void on_bus(GObject*, GAsyncResult* result, gpointer data);
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                        gpointer data);
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError** error, gpointer data);
};

// When the new ids equal menu_ids in the same order, only the labels of existing entries change;
// otherwise every child of the root is removed and the menu is rebuilt. Activating an entry reads
// the id stored on it and passes it to on_menu, and separators get no handler.
void StatusNotifierItem::Impl::fill_menu(const std::vector<MenuItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.id);
  // The child list is only read here, never freed.
  GList* children = dbusmenu_menuitem_get_children(menu_root);
  if (ids == menu_ids) {
    // Same entries: only texts change, and hosts keep the menu they show.
    std::size_t position = 0;
    for (GList* child = children; child != nullptr; child = child->next, ++position) {
      // Same ids mean the same count and the same separator positions, so items[position] lines up
      // with each child.
      if (!items[position].separator()) {
        dbusmenu_menuitem_property_set(DBUSMENU_MENUITEM(child->data), DBUSMENU_MENUITEM_PROP_LABEL,
                                       items[position].text.c_str());
      }
    }
    return;
  }
  // Children are copied out first because deleting them changes the list being walked.
  std::vector<DbusmenuMenuitem*> old;
  for (GList* child = children; child != nullptr; child = child->next) {
    old.push_back(DBUSMENU_MENUITEM(child->data));
  }
  for (auto* child : old) dbusmenu_menuitem_child_delete(menu_root, child);
  for (const auto& item : items) {
    DbusmenuMenuitem* entry = dbusmenu_menuitem_new();
    if (item.separator()) {
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(entry, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      dbusmenu_menuitem_property_set_bool(entry, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      g_object_set_data_full(G_OBJECT(entry), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      // The lambda captures nothing, so it converts to a plain function pointer; the id is read
      // from the entry when it is activated, not from the item list.
      g_signal_connect(entry, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(+[](DbusmenuMenuitem* chosen, guint, gpointer data) {
                         auto* impl = static_cast<Impl*>(data);
                         const char* chosen_id = static_cast<const char*>(
                             g_object_get_data(G_OBJECT(chosen), kItemIdKey));
                         if (chosen_id != nullptr && impl->callbacks.on_menu)
                           impl->callbacks.on_menu(chosen_id);
                       }),
                       this);
    }
    dbusmenu_menuitem_child_append(menu_root, entry);
    // The root holds the entry after child_append, so the reference from dbusmenu_menuitem_new is
    // released here.
    g_object_unref(entry);
  }
  // Stored only after the rebuild, so the next call compares against the menu that is actually
  // shown.
  menu_ids = std::move(ids);
}

// Called from every callback that sets one of the three conditions, so whichever of name and
// watcher arrives last triggers registration, and a watcher that reappears triggers it again.
// NO_AUTO_START keeps the bus from launching a watcher that is not running.
void StatusNotifierItem::Impl::register_with_watcher() {
  if (connection == nullptr || !watcher_present || !name_settled) return;
  g_dbus_connection_call(
      connection, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kWatcherCallTimeoutMs, cancellable,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
          g_variant_unref(reply);
          log_info(log_target::tray, "tray icon registered with the status notifier watcher");
          return;
        }
        // Cancellation comes only from the destructor, so it is not logged.
        if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          log_warn(log_target::tray, "tray icon registration failed: {}", error->message);
        }
        g_error_free(error);
        (void)data;
      },
      this);
}

// Continues create once the session bus is available; each step runs only if the previous one
// succeeded.
void StatusNotifierItem::Impl::on_bus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  if (connection == nullptr) {
    if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      log_warn(log_target::tray, "no session bus, the tray icon is not shown: {}", error->message);
    }
    g_error_free(error);
    return;
  }
  auto* impl = static_cast<Impl*>(data);
  // Impl takes over the connection reference returned by g_bus_get_finish, and the destructor
  // releases it.
  impl->connection = connection;
  // The item's methods are served on this connection only: the user's own session bus.
  static const GDBusInterfaceVTable vtable = {
      &Impl::on_method, &Impl::on_get_property, nullptr, {}};
  // Exports the single parsed interface at kItemPath with this Impl as user data; on failure no
  // name is requested and no watcher is looked for.
  impl->object_registration = g_dbus_connection_register_object(
      connection, kItemPath, impl->node->interfaces[0], &vtable, impl, nullptr, &error);
  if (impl->object_registration == 0) {
    log_warn(log_target::tray, "tray icon export failed: {}", error->message);
    g_error_free(error);
    return;
  }
  // The unique name is the fallback identity if the well-known name cannot be had.
  impl->bus_name = g_dbus_connection_get_unique_name(connection);
  // For process id 4242 this asks for org.kde.StatusNotifierItem-4242-1; DO_NOT_QUEUE makes a name
  // that is already taken fail at once instead of waiting.
  std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  impl->name_owner = g_bus_own_name_on_connection(
      connection, wanted.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      +[](GDBusConnection*, const gchar* name, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->bus_name = name;
        impl->name_settled = true;
        impl->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        // Lost or never had it: the unique name identifies the item just as well.
        auto* impl = static_cast<Impl*>(data);
        // A name that was acquired and then lost keeps bus_name as the well-known name, and the
        // item is not registered again.
        if (impl->name_settled) return;
        impl->name_settled = true;
        impl->register_with_watcher();
      },
      impl, nullptr);
  impl->watcher_watch = g_bus_watch_name_on_connection(
      connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // Each appearance of the watcher registers again, since a restarted watcher does not know
        // the item.
        impl->watcher_present = true;
        impl->register_with_watcher();
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        impl->watcher_present = false;
        if (!impl->told_no_watcher) {
          impl->told_no_watcher = true;
          log_info(log_target::tray,
                   "no tray host on the session bus yet; the tray icon registers when one appears");
        }
      },
      impl, nullptr);
}

// Activate maps to LeftRelease; SecondaryActivate, ContextMenu and Scroll all map to Other, and
// any other name gets an unknown-method error and no callback. The reply goes out before on_click
// runs, so the host is not kept waiting on the callback.
void StatusNotifierItem::Impl::on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                         const gchar* method, GVariant*,
                                         GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::string name = method;
  TrayClick click;
  if (name == "Activate") {
    click = TrayClick::LeftRelease;
  } else if (name == "SecondaryActivate" || name == "ContextMenu" || name == "Scroll") {
    // The host shows the exported menu itself on a right click.
    click = TrayClick::Other;
  } else {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (impl->callbacks.on_click) impl->callbacks.on_click(click);
}

// Values are built on every query from the current Impl fields, which is why the setters only
// store and signal. Icon names are empty strings, so hosts use IconPixmap; in ToolTip the stored
// text fills the title slot, with empty icon name, no pixmaps and an empty description.
GVariant* StatusNotifierItem::Impl::on_get_property(GDBusConnection*, const gchar*, const gchar*,
                                                    const gchar*, const gchar* property,
                                                    GError** error, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  std::string name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(impl->id.c_str());
  if (name == "Title") return g_variant_new_string(kTitle);
  if (name == "Status") return g_variant_new_string("Active");
  if (name == "WindowId") return g_variant_new_int32(0);
  if (name == "IconThemePath" || name == "IconName" || name == "OverlayIconName" ||
      name == "AttentionIconName" || name == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (name == "IconPixmap") return pixmaps_of(impl->icon);
  if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return empty_pixmaps();
  if (name == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), impl->tooltip.c_str(), "");
  if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusNotifierItem::~StatusNotifierItem() = default;

// Returns an error before anything is placed on the bus if the PNG or the XML is bad. The raw
// pointer passed to g_bus_get stays valid after the unique_ptr is moved, because moving it does
// not move the Impl.
Result<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    const TraySpec& spec, Callbacks callbacks) {
  auto icon = icon_pixmap_from_png(spec.icon_png);
  if (!icon) return fail("invalid tray icon png: " + icon.error());
  auto impl = std::make_unique<Impl>();
  impl->id = spec.id;
  impl->tooltip = spec.tooltip;
  impl->icon = std::move(*icon);
  impl->callbacks = std::move(callbacks);
  GError* error = nullptr;
  impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
  if (impl->node == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return fail(std::move(text));
  }
  // The menu is built before the server is created, so the layout is complete when it is first
  // exported.
  impl->menu_root = dbusmenu_menuitem_new_with_id(0);
  impl->fill_menu(spec.menu);
  // The menu server finds the session bus on its own, asynchronously.
  impl->menu_server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(impl->menu_server, impl->menu_root);
  Impl* raw = impl.get();
  g_bus_get(G_BUS_TYPE_SESSION, raw->cancellable, &Impl::on_bus, raw);
  return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

// Always succeeds; no item signal is sent because the menu is served by the dbusmenu server, not
// by this object.
Result<void, std::string> StatusNotifierItem::set_menu(const std::vector<MenuItem>& menu) {
  impl_->fill_menu(menu);
  return {};
}

// Stores the text, then signals NewToolTip; before the object is exported the signal is skipped
// and the text is read at the first query.
Result<void, std::string> StatusNotifierItem::set_tooltip(const std::string& tooltip) {
  impl_->tooltip = tooltip;
  impl_->emit("NewToolTip");
  return {};
}

// A PNG that does not decode leaves the current icon in place and returns the decode error.
Result<void, std::string> StatusNotifierItem::set_icon(const std::string& png) {
  auto icon = icon_pixmap_from_png(png);
  if (!icon) return fail(std::move(icon.error()));
  impl_->icon = std::move(*icon);
  impl_->emit("NewIcon");
  return {};
}

}  // namespace orvanto
