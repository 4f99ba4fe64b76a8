"""A file manager on the session bus that writes down every ShowItems call (one JSON line each)."""
import json
import sys

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""


def main():
    log_path = sys.argv[1]
    loop = GLib.MainLoop()
    interface = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]

    def on_call(connection, sender, path, iface, method, params, invocation):
        with open(log_path, "a") as f:
            f.write(json.dumps(params.unpack()) + "\n")
        invocation.return_value(None)

    def on_bus(connection, name):
        connection.register_object("/org/freedesktop/FileManager1", interface, on_call, None, None)

    def on_name(connection, name):
        print("ready", flush=True)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1",
                     Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *a: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
