"""A stand-in panel and notification daemon for tests, on the session bus: it owns
org.kde.StatusNotifierWatcher (items register with it) and org.freedesktop.Notifications
(notifications are recorded, not shown). Every event is one JSON line on standard output.

Run with Debian's /usr/bin/python3 (python3-gi)."""
import json
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>"""

items = []
next_id = [1]
pending = {"names": 2}


def say(**record):
    sys.stdout.write(json.dumps(record, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def watcher_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        items.append(service)
        say(registered=service, sender=sender)
        invocation.return_value(None)
    elif method == "RegisterStatusNotifierHost":
        invocation.return_value(None)
    else:
        invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)


def watcher_property(connection, sender, path, interface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}.get(name)


def notifications_call(connection, sender, path, interface, method, params, invocation):
    if method == "Notify":
        app, _, icon, summary, body, _, _, timeout = params.unpack()
        say(notify={"app": app, "summary": summary, "body": body})
        invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
        next_id[0] += 1
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("fake", "tests", "1", "1.2")))
    else:
        invocation.return_value(None)


def acquired(connection, name):
    pending["names"] -= 1
    if pending["names"] == 0:
        say(ready=True)


def lost(connection, name):
    say(error="could not own " + name)
    sys.exit(1)


def main():
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
    notifications = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
    connection.register_object("/StatusNotifierWatcher", watcher, watcher_call, watcher_property, None)
    connection.register_object("/org/freedesktop/Notifications", notifications, notifications_call, None, None)
    for name in ("org.kde.StatusNotifierWatcher", "org.freedesktop.Notifications"):
        Gio.bus_own_name_on_connection(connection, name, Gio.BusNameOwnerFlags.DO_NOT_QUEUE, acquired, lost)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
