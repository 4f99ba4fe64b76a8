"""The tray for real: the program's StatusNotifierItem and menu on a private session bus, seen by a
stand-in panel, and the failed start's notification seen by a stand-in notification daemon.

Run inside a private network namespace, under xvfb-run and dbus-run-session (see
extra_tests.cmake). A screenshot of the bubble's context menu is kept in ORVANTO_ARTIFACTS."""
import json
import os
import queue
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from gi.repository import Gio, GLib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from x_display import map_state, program_env, x_output  # noqa: E402

PROGRAM = os.environ["ORVANTO_PROGRAM"]
X_INPUT = os.environ["ORVANTO_X_INPUT"]
ARTIFACTS = os.environ["ORVANTO_ARTIFACTS"]
HERE = os.path.dirname(os.path.abspath(__file__))
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"

JA_MENU = ["メインウインドウを開く", "ウィジェットを隠す", "", "バックアップフォルダを開く", "", "終了"]


def bubble_window():
    for line in x_output("xwininfo", "-root", "-children").splitlines():
        match = re.match(r'\s*(0x[0-9a-f]+) "Orvanto": \("orvanto" "Orvanto"\)\s+354x354', line)
        if match:
            return match.group(1)
    return None


def poll(what, predicate, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = what()
        if predicate(value):
            return value
        time.sleep(0.2)
    raise AssertionError("gave up waiting; last value %r" % (value,))


BARE_BUS_CONFIG = """<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>"""


class Services:
    """The stand-in panel and notification daemon, with their JSON lines."""

    def __init__(self, env=None):
        self.process = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "fake_desktop_services.py")],
                                        stdout=subprocess.PIPE, text=True, encoding="utf-8", env=env)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self.next(lambda l: l.get("ready"))

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(json.loads(raw))

    def next(self, predicate, seconds=60, program=None):
        """The first line so far that matches, waiting for more when none does."""
        deadline = time.monotonic() + seconds
        while True:
            for line in self.seen:
                if predicate(line):
                    return line
            if time.monotonic() >= deadline:
                break
            try:
                self.seen.append(self.lines.get(timeout=0.2))
            except queue.Empty:
                pass
        raise AssertionError("the stand-in services saw nothing matching" +
                             ("; program console:\n" + program.console() if program else ""))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        self.process.stdout.close()


class Program:
    def __init__(self, home, bus=None):
        self.out_path = os.path.join(home, "console-%d.txt" % time.monotonic_ns())
        env = program_env(home, "ja_JP.UTF-8")
        if bus:
            env["DBUS_SESSION_BUS_ADDRESS"] = bus
        self.out = open(self.out_path, "w")
        self.process = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL, stdout=self.out,
                                        stderr=subprocess.STDOUT, cwd=home)

    def console(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.out.close()


class Item:
    """The program's item as a panel sees it."""

    def __init__(self, bus, service):
        self.bus = bus
        self.service = service

    def call(self, path, interface, method, args, reply=None):
        return self.bus.call_sync(self.service, path, interface, method, args,
                                  GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE,
                                  10000, None).unpack()

    def prop(self, name):
        return self.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                         GLib.Variant("(ss)", (ITEM, name)), "(v)")[0]

    def menu(self):
        """[(id, label or "" for a separator)] of the exported menu."""
        path = self.prop("Menu")
        _, layout = self.call(path, MENU, "GetLayout", GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        entries = []
        for child in layout[2]:
            item_id, props, _ = child
            entries.append((item_id, "" if props.get("type") == "separator" else props.get("label")))
        return path, entries

    def click(self, path, item_id):
        self.call(path, MENU, "Event", GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("i", 0), 0)))


class TrayOnTheBus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)

    @classmethod
    def tearDownClass(cls):
        cls.compositor.terminate()
        cls.compositor.wait()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="orvanto-tray-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        if self._testMethodName.startswith("test_without"):
            return
        self.services = Services()
        self.addCleanup(self.services.stop)

    def take_port(self):
        taken = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        taken.bind(("0.0.0.0", 8765))
        taken.listen(1)
        self.addCleanup(taken.close)

    def start(self):
        program = Program(self.home)
        self.addCleanup(program.kill)
        registered = self.services.next(lambda l: "registered" in l)
        return program, Item(self.bus, registered["registered"])

    def test_item_menu_clicks_context_menu_and_quit(self):
        program, item = self.start()
        self.assertEqual(item.prop("Id"), "orvanto-tray")
        # In the system's language from the start, as the pages are.
        tooltip = poll(lambda: item.prop("ToolTip"), lambda t: t[2] == "Orvanto 待機中")
        # The pages have started (the dashboard has asked for its pairing code): the bubble's
        # page takes the right click below.
        poll(program.console, lambda text: "get_pairing_qr: ok" in text)
        self.assertEqual(tooltip[3], "")
        pixmaps = item.prop("IconPixmap")
        self.assertEqual([(w, h, len(data)) for w, h, data in pixmaps], [(72, 72, 72 * 72 * 4)])
        path, entries = item.menu()
        self.assertEqual([label for _, label in entries], JA_MENU)
        ids = dict(zip(["show_dashboard", "toggle_bubble", "-", "open_folder", "--", "quit"],
                       [item_id for item_id, _ in entries]))

        # Hidden from the menu, shown again by a left click (Activate).
        bubble = poll(bubble_window, lambda w: w is not None)
        poll(lambda: map_state(bubble), lambda s: s == "IsViewable")
        item.click(path, ids["toggle_bubble"])
        poll(lambda: map_state(bubble), lambda s: s == "IsUnMapped")
        poll(lambda: item.menu()[1][1][1], lambda text: text == "ウィジェットを表示")
        item.call("/StatusNotifierItem", ITEM, "Activate", GLib.Variant("(ii)", (0, 0)))
        poll(lambda: map_state(bubble), lambda s: s == "IsViewable")

        # Calls a host would never make are refused or ignored; the program carries on.
        for method, args in (("Event", GLib.Variant("(isvu)", (987654, "clicked", GLib.Variant("i", 0), 0))),
                             ("Event", GLib.Variant("(isvu)", (-1, "clicked", GLib.Variant("s", "x"), 0)))):
            with self.assertRaises(GLib.Error):
                item.call(path, MENU, method, args)
        with self.assertRaises(GLib.Error):
            item.call("/StatusNotifierItem", ITEM, "Activate", GLib.Variant("(s)", ("x",)))
        self.assertIsNone(program.process.poll())

        # The bubble's context menu, opened with a real right click on it.
        info = x_output("xwininfo", "-id", bubble)
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1)) + 177
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1)) + 177
        before = set(x_output("xwininfo", "-root", "-children").splitlines())
        subprocess.run([X_INPUT, "right-click", str(x), str(y)], check=True, timeout=30)

        def menu_windows():
            lines = set(x_output("xwininfo", "-root", "-children").splitlines()) - before
            return [l for l in lines if re.search(r"\d+x\d+\+", l)]
        poll(menu_windows, lambda windows: len(windows) > 0)
        time.sleep(0.5)  # let the menu draw before the picture is taken
        os.makedirs(ARTIFACTS, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "context-menu.png")],
                       check=True, timeout=60)
        # Its entries take the tray menu's path: the second one hides the bubble.
        subprocess.run([X_INPUT, "keys", "Down", "Down", "Return"], check=True, timeout=30)
        poll(lambda: map_state(bubble), lambda s: s == "IsUnMapped")
        poll(lambda: item.menu()[1][1][1], lambda text: text == "ウィジェットを表示")

        # Quit from the tray's menu: exit code 0, and the goodbye leaves first.
        item.click(path, ids["quit"])
        self.assertEqual(program.process.wait(timeout=60), 0)
        self.assertIn("已发送 goodbye", program.console())

    def test_failed_start_is_notified_and_the_icon_turns_red(self):
        self.take_port()
        program, item = self.start()
        notified = self.services.next(lambda l: "notify" in l, program=program)["notify"]
        # In the system's language (Japanese here), as the pages are.
        self.assertEqual(notified["summary"], "Orvanto を起動できませんでした")
        self.assertRegex(notified["body"],
                         r"^HTTP サービスを起動できませんでした\(ポート 8765 が使用中の可能性があります\): I/O error: .+")
        poll(lambda: item.prop("ToolTip")[2], lambda t: t == "Orvanto エラー")
        (w, h, data), = item.prop("IconPixmap")
        # The folder's front at (14, 55): red now.
        a, r, g, b = data[(55 * 72 + 14) * 4:(55 * 72 + 14) * 4 + 4]
        self.assertEqual(a, 255)
        self.assertGreater(r, 150)
        self.assertLess(b, 100)
        program.process.send_signal(signal.SIGTERM)
        self.assertEqual(program.process.wait(timeout=60), 0)

    def test_without_panel_or_notification_daemon_start_up_goes_on(self):
        config = os.path.join(self.home, "bare-session.conf")
        with open(config, "w") as f:
            f.write(BARE_BUS_CONFIG)
        daemon = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(daemon.wait)
        self.addCleanup(daemon.terminate)
        address = daemon.stdout.readline().strip()
        daemon.stdout.close()
        self.take_port()
        program = Program(self.home, bus=address)
        self.addCleanup(program.kill)
        # The failed notification is logged; start-up and the bubble carry on.
        poll(program.console, lambda text: "notify_error show failed: " in text and
             "no tray host on the session bus yet" in text)
        bubble = poll(bubble_window, lambda w: w is not None)
        poll(lambda: map_state(bubble), lambda s: s == "IsViewable")
        # A panel that comes later gets the item, already in its error state.
        services = Services(env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address))
        self.addCleanup(services.stop)
        item = Item(Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None), services.next(lambda l: "registered" in l, program=program)["registered"])
        self.assertEqual(poll(lambda: item.prop("ToolTip")[2], lambda t: t == "Orvanto エラー"), "Orvanto エラー")
        program.process.send_signal(signal.SIGTERM)
        self.assertEqual(program.process.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
