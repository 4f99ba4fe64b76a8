"""The desktop commands through the real start-up (the harness) in a temporary HOME: replies byte
for byte, error texts, events and their order, and what reaches the desktop (opener, file manager,
login entry, folder chooser)."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import LiveHarness  # noqa: E402

HARNESS = os.environ["ORVANTO_HARNESS"]
ASSETS = os.path.join(os.path.dirname(__file__), "..", "assets", "images")
HERE = os.path.dirname(os.path.abspath(__file__))

RECORDING_OPENER = """#!/bin/sh
# Records its arguments, one per line, then an end marker.
for a in "$@"; do printf '%s\\n' "$a"; done >> "$OPENER_LOG"
echo --- >> "$OPENER_LOG"
"""

# Like xdg-open where nothing can open the target: the shell's complaints about what it tried,
# then its own verdict, and status 3.
FAILING_OPENER = RECORDING_OPENER + """echo "/usr/bin/xdg-open: 882: www-browser: not found" >&2
echo "xdg-open: no method available for opening '$1'" >&2
exit 3
"""

# Like xdg-open running a file manager in the foreground: it stays while the handler runs.
STAYING_OPENER = RECORDING_OPENER + """exec sleep 30
"""


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def host_device_name():
    name = socket.gethostname()
    while name.endswith(".local"):
        name = name[: -len(".local")]
    return name.strip()


class Live(LiveHarness):
    """A running harness that answers folder choosers and collects every line it writes."""

    def __init__(self, test, config=None, phones=None, env=None, pick_answers=(), harness=HARNESS):
        super().__init__(harness, env=env, on_line=self._on_line)
        test.addCleanup(self.close)
        os.makedirs(os.path.dirname(self.run.config_path), exist_ok=True)
        if config is not None:
            base = {"serverPort": 8765, "storagePath": "", "deviceName": "Study PC",
                    "autoDeviceName": "old-host", "folderMode": "album", "autoStart": False,
                    "deviceId": "7a1c0d52-3f1e-4b7a-9c55-0e8f5d2a9b11",
                    "authToken": "0123456789ab4def8123456789abcdef", "storageBookmark": None}
            base.update(config)
            with open(self.run.config_path, "w", encoding="utf-8") as f:
                json.dump(base, f)
        if phones is not None:
            with open(os.path.join(os.path.dirname(self.run.config_path), "paired_phones.json"), "w") as f:
                json.dump(phones, f)
        self.saved_at_event = []
        self.pick_answers = list(pick_answers)
        self.next_id = 0
        self.start()
        self.wait_for(lambda line: line.get("shell") == "ready")
        test.addCleanup(self.quit)

    def _on_line(self, line):
        if line.get("shell") == "pick-folder" and self.pick_answers:
            answer = dict(self.pick_answers.pop(0))
            answer["pick-folder"] = line["id"]
            self.run.send(answer)
        if line.get("event") == "config-updated":
            # What config.json holds when the event is seen: the save comes first.
            with open(self.run.config_path, encoding="utf-8") as f:
                self.saved_at_event.append(json.load(f))

    def call(self, command, args=None):
        """Invokes and returns (ok, value or error, the lines written since the invocation)."""
        self.next_id += 1
        ident = "c%d" % self.next_id
        start = self.shell.count()
        self.run.send({"invoke": command, "args": args if args is not None else {}, "id": ident})
        reply = self.wait_for(lambda line: line.get("reply") == ident)
        since = self.shell.since(start)
        return reply["ok"], reply.get("value") if reply["ok"] else reply["error"], since

    def ok(self, command, args=None):
        ok, value, _ = self.call(command, args)
        if not ok:
            raise AssertionError("%s failed: %s" % (command, value))
        return value

    def error(self, command, args=None):
        ok, value, _ = self.call(command, args)
        if ok:
            raise AssertionError("%s succeeded: %r" % (command, value))
        return value

    def config_file(self):
        with open(self.run.config_path, encoding="utf-8") as f:
            return json.load(f)

    def quit(self):
        if self.run.process.poll() is None:
            self.run.send({"menu": "quit"})
            try:
                self.run.process.stdin.close()
            except OSError:
                pass
            try:
                self.run.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.run.process.kill()
        self.log = self.run.process.stdout.read()


class Fixture:
    """A storage folder: files as a phone stores them, and a few that no phone sent."""

    def __init__(self, test):
        self.dir = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.storage = os.path.join(self.dir, "storage")
        os.makedirs(self.storage)

    def file(self, rel, data=b"x", mtime=None):
        path = os.path.join(self.storage, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        time.sleep(0.02)  # creation times a few milliseconds apart
        if mtime is not None:
            os.utime(path, (mtime, mtime))
        return path


class RecordingOpener:
    """An xdg-open first on PATH that writes down what it was asked to open."""

    def __init__(self, test, script=RECORDING_OPENER):
        self.dir = tempfile.mkdtemp()
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.log = os.path.join(self.dir, "calls")
        path = os.path.join(self.dir, "xdg-open")
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
        self.env = {"PATH": self.dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                    "OPENER_LOG": self.log}

    def calls(self, count, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            calls = []
            if os.path.exists(self.log):
                with open(self.log) as f:
                    text = f.read()
                calls = [c.strip("\n").split("\n") for c in text.split("---\n") if c.strip("\n")]
            if len(calls) >= count or time.monotonic() > deadline:
                return calls
            time.sleep(0.05)


class ConfigCommands(unittest.TestCase):
    def test_get_and_update_config_reply_the_record_and_announce_it_after_the_save(self):
        live = Live(self, config={"serverPort": 8765})
        before = live.ok("get_config")
        self.assertEqual(list(before), ["serverPort", "storagePath", "deviceName", "autoDeviceName",
                                        "folderMode", "autoStart", "deviceId", "authToken",
                                        "storageBookmark"])
        system_name = host_device_name()
        cases = [
            # deviceName, storagePath, folderMode -> deviceName, autoDeviceName, folderMode
            ("  Study PC  ", "  /srv/Photos ", "Album", "Study PC", None, "device"),
            ("Den", "", "date", "Den", None, "date"),
            ("   ", "/p", " date", system_name, system_name, "device"),
            ("", "/p", "album", system_name, system_name, "album"),
            ("X", "/p", "", "X", None, "device"),
        ]
        current_auto = before["autoDeviceName"]
        for name, path, mode, want_name, want_auto, want_mode in cases:
            ok, value, lines = live.call("update_config", {"deviceName": name, "storagePath": path,
                                                           "folderMode": mode})
            self.assertTrue(ok, value)
            if want_auto is None:  # kept as it was
                want_auto = current_auto
            current_auto = want_auto
            expected = dict(before, deviceName=want_name, autoDeviceName=want_auto,
                            storagePath=path, folderMode=want_mode)
            self.assertEqual(compact(value), compact(expected))
            events = [l for l in lines if l.get("event") == "config-updated"]
            self.assertEqual(events, [{"shell": "emit", "to": "*", "event": "config-updated",
                                       "payload": expected}])
            self.assertEqual(live.saved_at_event[-1], expected)
            self.assertEqual(compact(live.ok("get_config")), compact(expected))

    def test_a_failed_save_changes_nothing_and_sends_no_event(self):
        live = Live(self, config={})
        before = live.ok("get_config")
        on_disk = live.config_file()
        # The temporary file's place is taken by a folder: the save cannot write it.
        os.makedirs(live.run.config_path + ".tmp")
        ok, error, lines = live.call("update_config", {"deviceName": "New", "storagePath": "/x",
                                                       "folderMode": "date"})
        self.assertFalse(ok)
        self.assertTrue(error.startswith("I/O error: "), error)
        self.assertFalse([l for l in lines if l.get("event") == "config-updated"])
        self.assertEqual(live.ok("get_config"), before)
        self.assertEqual(live.config_file(), on_disk)

    def test_select_storage_folder_asks_the_chooser_and_keeps_the_choice(self):
        chosen = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, chosen, True)
        live = Live(self, config={},
                    pick_answers=[{"path": None}, {"closed": True}, {"path": chosen}, {"path": "/b"}])
        live.ok("update_config", {"deviceName": "a", "storagePath": " ", "folderMode": "album"})
        # Cancelled, then a chooser that never answered, then a choice.
        self.assertIsNone(live.ok("select_storage_folder"))
        self.assertEqual(live.error("select_storage_folder"), "Dialog channel closed before completing")
        self.assertEqual(live.ok("get_config")["storagePath"], " ")
        self.assertEqual(live.ok("select_storage_folder"), chosen)
        self.assertEqual(live.ok("get_config")["storagePath"], chosen)
        self.assertEqual(live.config_file()["storagePath"], chosen)
        self.assertEqual(live.ok("select_storage_folder"), "/b")
        starts = [l["start"] for l in live.lines if l.get("shell") == "pick-folder"]
        titles = {l["title"] for l in live.lines if l.get("shell") == "pick-folder"}
        # A path of blanks counts as set and is handed over as it is.
        self.assertEqual(starts, [" ", " ", " ", chosen])
        # In the system's language (C: English, as the pages take it).
        self.assertEqual(titles, {"Choose storage folder"})

    def test_select_storage_folder_without_a_folder_opens_at_the_system_default(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder, True)
        live = Live(self, config={"storagePath": folder}, pick_answers=[{"path": None}])
        live.ok("update_config", {"deviceName": "a", "storagePath": "", "folderMode": "album"})
        self.assertIsNone(live.ok("select_storage_folder"))
        self.assertEqual([l["start"] for l in live.lines if l.get("shell") == "pick-folder"], [None])


class StartAtLogin(unittest.TestCase):
    def entry_path(self, home):
        return os.path.join(home, ".config", "autostart", "com.kestrune.app.desktop")

    def parsed_exec(self, path):
        from gi.repository import GLib
        key_file = GLib.KeyFile()
        key_file.load_from_file(path, GLib.KeyFileFlags.NONE)
        self.assertEqual(key_file.get_string("Desktop Entry", "Type"), "Application")
        command = key_file.get_string("Desktop Entry", "Exec")
        ok, argv = GLib.shell_parse_argv(command.replace("%%", "%"))
        return argv

    def test_the_login_entry_runs_this_program_hidden_and_goes_on_disable(self):
        # The program lives in a folder whose name needs every kind of quoting.
        odd = tempfile.mkdtemp(prefix='odd "q" $v `t` \\ %f ', dir=os.path.dirname(HARNESS))
        self.addCleanup(shutil.rmtree, odd, True)
        program = os.path.join(odd, "orvanto-harness")
        try:
            os.link(HARNESS, program)
        except OSError:
            shutil.copy2(HARNESS, program)
        live = Live(self, config={}, harness=program)
        entry = self.entry_path(live.home)
        self.assertIsNone(live.ok("set_auto_start", {"enabled": True}))
        self.assertEqual(self.parsed_exec(entry), [program, "--hidden"])
        self.assertEqual(os.stat(entry).st_mode & 0o777, 0o644)
        self.assertIs(live.config_file()["autoStart"], True)
        self.assertIs(live.ok("get_config")["autoStart"], True)
        self.assertIsNone(live.ok("set_auto_start", {"enabled": False}))
        self.assertFalse(os.path.exists(entry))
        self.assertIs(live.config_file()["autoStart"], False)
        # Disabling twice is no failure.
        self.assertIsNone(live.ok("set_auto_start", {"enabled": False}))
        self.assertEqual(os.listdir(os.path.dirname(entry)), [])

    def test_a_failing_entry_leaves_the_setting_alone(self):
        live = Live(self, config={})
        # The autostart folder's place is taken by a file.
        with open(os.path.join(live.home, ".config", "autostart"), "w") as f:
            f.write("not a folder")
        error = live.error("set_auto_start", {"enabled": True})
        self.assertTrue(error.startswith("Auto-start error: "), error)
        self.assertIs(live.ok("get_config")["autoStart"], False)
        self.assertIs(live.config_file()["autoStart"], False)


class StorageCommands(unittest.TestCase):
    def make_tree(self):
        fx = Fixture(self)
        fx.file("a.jpg", b"1")
        fx.file("Pixel 8/abc__IMG_1.jpg", b"22", mtime=1700000000)
        fx.file("c.PARTIAL", b"333")
        fx.file(".partial", b"4444")
        fx.file("Pixel 8/abc__d.jpg.partial", b"55555")
        fx.file("2025_Phone_Album (My Phone)/def__IMG_2.jpg", b"666666", mtime=1700000100)
        with open(os.path.join(ASSETS, "photo_400x300.jpg"), "rb") as f:
            fx.file("My Phone/jpg__photo.jpg", f.read(), mtime=1700000200)
        outside = os.path.join(fx.dir, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "big.bin"), "wb") as f:
            f.write(b"z" * 1000)
        os.symlink(os.path.join(outside, "big.bin"), os.path.join(fx.storage, "link.bin"))
        os.symlink(outside, os.path.join(fx.storage, "linked-folder"))
        return fx

    def test_storage_stats_count_every_file_but_uploads_in_progress(self):
        fx = self.make_tree()
        jpeg = os.path.getsize(os.path.join(fx.storage, "My Phone/jpg__photo.jpg"))
        live = Live(self, config={"storagePath": fx.storage})
        self.assertEqual(compact(live.ok("get_storage_stats")),
                         '{"totalFiles":6,"totalSize":%d}' % (1 + 2 + 3 + 4 + 6 + jpeg))
        for path, expected in ((os.path.join(fx.storage, "a.jpg"), '{"totalFiles":1,"totalSize":1}'),
                               ("   ", '{"totalFiles":0,"totalSize":0}'),
                               (os.path.join(fx.dir, "missing"), '{"totalFiles":0,"totalSize":0}'),
                               (os.path.join(fx.storage, "linked-folder"), '{"totalFiles":1,"totalSize":1000}')):
            live.ok("update_config", {"deviceName": "a", "storagePath": path, "folderMode": "album"})
            self.assertEqual(compact(live.ok("get_storage_stats")), expected, path)

    def test_rebuild_recent_and_thumbnails(self):
        fx = self.make_tree()
        live = Live(self, config={"storagePath": fx.storage})
        self.assertEqual(live.ok("rebuild_index"), 3)
        recent = live.ok("recent_received", {"limit": 10000})
        self.assertEqual([r["assetId"] for r in recent], ["jpg", "def", "abc"])
        self.assertEqual(compact(recent[2]),
                         '{"assetId":"abc","name":"IMG_1.jpg","clientName":"Pixel 8","size":2,'
                         '"receivedMs":%d}' % recent[2]["receivedMs"])
        self.assertEqual(recent[1]["clientName"], "My Phone")
        for limit, ids in ((0, ["jpg"]), (2, ["jpg", "def"])):
            self.assertEqual([r["assetId"] for r in live.ok("recent_received", {"limit": limit})], ids)
        url = live.ok("thumb_data_url", {"assetId": "jpg"})
        self.assertTrue(url.startswith("data:image/jpeg;base64,/9j/"), url[:40])
        self.assertIsNone(live.ok("thumb_data_url", {"assetId": "nope"}))
        self.assertIsNone(live.ok("thumb_data_url", {"assetId": "abc"}))  # not a picture
        # The index follows the folder configured now.
        moved = os.path.join(fx.dir, "moved")
        os.rename(fx.storage, moved)
        self.assertIsNone(live.ok("thumb_data_url", {"assetId": "jpg"}))
        self.assertEqual(live.ok("rebuild_index"), 0)
        self.assertEqual(live.ok("recent_received", {"limit": 5}), [])
        live.ok("update_config", {"deviceName": "a", "storagePath": moved, "folderMode": "album"})
        self.assertEqual(live.ok("rebuild_index"), 3)

    def test_entries_that_lead_out_of_the_storage_folder_are_neither_shown_nor_previewed(self):
        fx = self.make_tree()
        opener = RecordingOpener(self)
        live = Live(self, config={"storagePath": fx.storage}, env=opener.env)
        self.assertEqual(live.ok("rebuild_index"), 3)
        # Another storage folder whose phone folder is a link to a folder elsewhere.
        other = os.path.join(fx.dir, "other")
        os.makedirs(other)
        os.symlink(os.path.join(fx.storage, "My Phone"), os.path.join(other, "My Phone"))
        live.ok("update_config", {"deviceName": "a", "storagePath": other, "folderMode": "album"})
        self.assertIsNone(live.ok("thumb_data_url", {"assetId": "jpg"}))
        self.assertEqual(live.error("reveal_asset", {"assetId": "jpg"}),
                         "Storage path does not exist: " + os.path.join(other, "My Phone/jpg__photo.jpg"))
        self.assertEqual(opener.calls(1, timeout=1), [])


class FolderCommands(unittest.TestCase):
    def test_folders_are_opened_and_files_never_launched(self):
        fx = Fixture(self)
        fx.file("Pixel 8/abc__IMG_1.jpg", mtime=1700000000)
        fx.file("2025_Phone_Album (My Phone)/def__IMG_2.jpg", mtime=1700000100)
        document = fx.file("notes.txt")
        opener = RecordingOpener(self)
        live = Live(self, config={"storagePath": fx.storage}, env=opener.env)
        live.ok("rebuild_index")
        expected = []
        self.assertIsNone(live.ok("open_storage_folder"))
        expected.append([fx.storage])
        self.assertIsNone(live.ok("open_phone_folder", {"name": "My Phone"}))
        expected.append([os.path.join(fx.storage, "2025_Phone_Album (My Phone)")])
        self.assertIsNone(live.ok("open_phone_folder", {"name": "Pixel 8"}))
        expected.append([os.path.join(fx.storage, "Pixel 8")])
        # With no file manager on the bus, a revealed file's folder is opened.
        self.assertIsNone(live.ok("reveal_asset", {"assetId": "abc"}))
        expected.append([os.path.join(fx.storage, "Pixel 8")])
        # A storage folder that names a document: its folder is opened, the document never.
        live.ok("update_config", {"deviceName": "a", "storagePath": document, "folderMode": "album"})
        self.assertIsNone(live.ok("open_storage_folder"))
        expected.append([fx.storage])
        # The opener is not waited for: its calls may land in any order.
        self.assertEqual(sorted(opener.calls(len(expected))), sorted(expected))

        errors = [
            ("reveal_asset", {"assetId": "zzz"}, "unknown assetId"),
            ("open_phone_folder", {"name": "pixel 8"}, "该手机还没有备份过文件"),
        ]
        for path, command, error in (
                ("   ", "open_storage_folder", "Storage path is not configured"),
                ("", "open_storage_folder", "Storage path is not configured"),
                (os.path.join(fx.dir, "gone"), "open_storage_folder",
                 "Storage path does not exist: " + os.path.join(fx.dir, "gone"))):
            errors.append((command, {}, error, path))
        # A file named relative to the working folder (the harness runs in HOME) has no parent
        # to fall back on when no file manager answers.
        with open(os.path.join(live.home, "alone.txt"), "w") as f:
            f.write("x")
        errors.append(("open_storage_folder", {}, "Failed to launch file manager: no parent dir",
                       "alone.txt"))
        for case in errors:
            command, args, error = case[:3]
            if len(case) == 4:
                live.ok("update_config", {"deviceName": "a", "storagePath": case[3], "folderMode": "album"})
            self.assertEqual(live.error(command, args), error, case)
        os.remove(os.path.join(fx.storage, "Pixel 8/abc__IMG_1.jpg"))
        live.ok("update_config", {"deviceName": "a", "storagePath": fx.storage, "folderMode": "album"})
        self.assertEqual(live.error("reveal_asset", {"assetId": "abc"}),
                         "Storage path does not exist: " + os.path.join(fx.storage, "Pixel 8/abc__IMG_1.jpg"))
        self.assertEqual(len(opener.calls(len(expected), timeout=0.5)), len(expected))

    def test_the_opener_is_watched_and_its_failure_reported(self):
        fx = Fixture(self)
        fx.file("2025_Phone_Album (My Phone)/abc__IMG_1.jpg")
        folder = os.path.join(fx.storage, "2025_Phone_Album (My Phone)")
        # With no file manager on the bus, revealing a file opens its folder.
        commands = [("open_storage_folder", {}, fx.storage),
                    ("open_phone_folder", {"name": "My Phone"}, folder),
                    ("reveal_asset", {"assetId": "abc"}, folder)]
        for script, fails in ((FAILING_OPENER, True), (RECORDING_OPENER, False)):
            opener = RecordingOpener(self, script)
            live = Live(self, config={"storagePath": fx.storage}, env=opener.env)
            live.ok("rebuild_index")
            for command, args, target in commands:
                with self.subTest(command=command, fails=fails):
                    ok, value, _ = live.call(command, args)
                    if fails:
                        self.assertEqual((ok, value), (False, "Failed to launch file manager: xdg-open: "
                                                              "no method available for opening '%s'" % target))
                    else:
                        self.assertEqual((ok, value), (True, None))
            self.assertEqual(opener.calls(3), [[target] for _, _, target in commands])
            if fails:
                # The tray's and the context menu's item log the same failure.
                live.send({"menu": "open_folder"})
                wanted = ("[app_lib::tray][ERROR] open_storage_folder failed: Failed to launch file manager: "
                          "xdg-open: no method available for opening '%s'" % fx.storage)
                deadline = time.monotonic() + 20
                while time.monotonic() < deadline and wanted not in self.read(live.run.log_path):
                    time.sleep(0.05)
                self.assertIn(wanted, self.read(live.run.log_path))
            live.quit()

    def test_an_opener_that_stays_while_its_handler_runs_counts_as_opened(self):
        fx = Fixture(self)
        opener = RecordingOpener(self, STAYING_OPENER)
        live = Live(self, config={"storagePath": fx.storage}, env=opener.env)
        self.assertIsNone(live.ok("open_storage_folder"))
        self.assertEqual(opener.calls(1), [[fx.storage]])

    @staticmethod
    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_a_file_manager_on_the_session_bus_shows_the_file(self):
        if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
            self.skipTest("needs a private session bus (run under dbus-run-session)")
        fx = Fixture(self)
        stored = fx.file("My Phone/abc__IMG 1#.jpg")
        opener = RecordingOpener(self)
        calls = os.path.join(opener.dir, "show-items")
        service = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_file_manager.py"), calls],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(service.wait, 10)
        self.addCleanup(service.terminate)
        self.assertEqual(service.stdout.readline().strip(), "ready")
        live = Live(self, config={"storagePath": fx.storage}, env=opener.env)
        live.ok("rebuild_index")
        self.assertIsNone(live.ok("reveal_asset", {"assetId": "abc"}))
        with open(calls) as f:
            self.assertEqual(json.loads(f.readline()),
                             [["file://" + urllib.request.pathname2url(stored)], ""])
        self.assertEqual(opener.calls(1, timeout=0.5), [])


class DashboardWindow(unittest.TestCase):
    def test_show_dashboard_window_orders_its_steps(self):
        live = Live(self, config={})
        for args, nav in (({"nav": "pair"}, ["pair"]), ({}, []), ({"nav": None}, []), ({"nav": ""}, [""])):
            ok, value, lines = live.call("show_dashboard_window", args)
            self.assertTrue(ok, value)
            self.assertIsNone(value)
            steps = [(l.get("shell"), l.get("window") or l.get("event"), l.get("payload"))
                     for l in lines if "reply" not in l]
            expected = [("show", "dashboard", None), ("focus", "dashboard", None),
                        ("unminimize", "dashboard", None)]
            expected += [("emit", "dashboard-nav", n) for n in nav]
            expected += [("emit", "dashboard-refresh", None)]
            self.assertEqual(steps, expected, args)


def add_addresses():
    """Gives the private network a few addresses (only when it holds nothing but loopback)."""
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    if [l.split(":")[1].strip() for l in links.splitlines()] != ["lo"]:
        return False
    commands = [["ip", "link", "add", "v0", "type", "veth", "peer", "name", "v1"],
                ["ip", "addr", "add", "192.168.7.10/24", "dev", "v0"],
                ["ip", "addr", "add", "10.1.2.3/8", "dev", "v0"],
                ["ip", "addr", "add", "172.16.0.5/16", "dev", "v0"],
                ["ip", "addr", "add", "192.168.9.20/24", "dev", "v1"],
                ["ip", "addr", "add", "10.9.9.9/8", "dev", "v1"],
                ["ip", "link", "set", "v0", "up"], ["ip", "link", "set", "v1", "up"]]
    for command in commands:
        if subprocess.run(command, capture_output=True).returncode != 0:
            return False
    return True


class Pairing(unittest.TestCase):
    def test_local_info_and_a_pairing_code_that_decodes_to_its_payload(self):
        with_addresses = add_addresses()
        live = Live(self, config={"deviceName": 'Study "PC" 书房'})
        info = live.ok("get_local_info")
        self.assertEqual(list(info), ["port", "ips", "hostname", "wifiSSID", "ipEntries"])
        self.assertEqual(info["port"], 8765)
        self.assertEqual(info["ips"], [e["ip"] for e in info["ipEntries"]])
        for entry in info["ipEntries"]:
            self.assertEqual(list(entry), ["ip", "adapter"])
        if with_addresses:
            self.assertEqual(len(info["ips"]), 5)
        result = live.ok("get_pairing_qr")
        self.assertEqual(list(result), ["svg", "payload"])
        payload = result["payload"]
        expected = compact({"app": "kestrune", "deviceId": "7a1c0d52-3f1e-4b7a-9c55-0e8f5d2a9b11",
                            "ips": info["ips"][:3], "name": 'Study "PC" 书房', "port": 8765,
                            "protocol": "v2", "token": "0123456789ab4def8123456789abcdef"})
        self.assertEqual(payload, expected)
        self.assertEqual(live.ok("get_pairing_qr")["payload"], payload)
        svg = result["svg"]
        self.assertTrue(svg.startswith('<?xml version="1.0" encoding="UTF-8"?>\n<svg '), svg[:60])
        for part in ('version="1.1"', 'shape-rendering="crispEdges"', 'fill="#fff"', 'fill="#000"'):
            self.assertIn(part, svg)
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        with open(os.path.join(work, "code.svg"), "w", encoding="utf-8") as f:
            f.write(svg)
        subprocess.run(["vips", "svgload", os.path.join(work, "code.svg"), os.path.join(work, "code.png")],
                       check=True)
        decoded = subprocess.run(["zbarimg", "-q", "--raw", "-Sbinary", os.path.join(work, "code.png")],
                                 capture_output=True, check=True).stdout
        self.assertEqual(decoded.rstrip(b"\n"), payload.encode("utf-8"))
        live.quit()
        log = live.log
        self.assertIn("get_pairing_qr: ips=%d payload_len=%d" % (len(info["ips"][:3]), len(payload.encode())), log)
        self.assertIn("get_pairing_qr: ok svg_len=%d" % len(svg.encode()), log)
        self.assertNotIn("0123456789ab4def8123456789abcdef", log)
        self.assertNotIn(payload, log)


class ServerControl(unittest.TestCase):
    def health(self, port):
        with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=5) as r:
            return r.status

    def status(self, live, running, timeout=15):
        deadline = time.monotonic() + timeout
        while True:
            value = live.ok("get_server_status")
            if value["running"] is running or time.monotonic() > deadline:
                return value
            time.sleep(0.05)

    def test_status_start_and_stop(self):
        live = Live(self, config={"serverPort": 8765})
        self.assertEqual(compact(self.status(live, True)),
                         '{"running":true,"port":8765,"deviceName":"Study PC"}')
        self.assertTrue(live.error("start_server", {"port": 8765}).startswith("I/O error: "))
        self.assertEqual(self.health(8765), 200)
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            free = s.getsockname()[1]
        self.assertIsNone(live.ok("start_server", {"port": free}))
        self.assertEqual(self.health(free), 200)
        self.assertEqual(live.ok("get_server_status")["port"], 8765)
        self.assertIsNone(live.ok("stop_server"))
        self.assertIsNone(live.ok("stop_server"))
        self.assertIs(self.status(live, False)["running"], False)
        with self.assertRaises(OSError):
            self.health(free)
        self.assertEqual(live.config_file()["serverPort"], 8765)


class PairedPhones(unittest.TestCase):
    def test_list_note_and_forget(self):
        phones = [{"deviceId": d, "name": n, "appVersion": None, "note": None,
                   "firstSeenMs": 1, "lastSeenMs": seen}
                  for d, n, seen in (("a", "A", 1000), ("b", "B", 3000), ("c", "C", 2000))]
        live = Live(self, config={}, phones=phones)
        self.assertEqual([p["deviceId"] for p in live.ok("device_stats")], ["b", "c", "a"])
        self.assertEqual(compact(live.ok("device_stats")[0]),
                         '{"deviceId":"b","name":"B","appVersion":null,"note":null,'
                         '"firstSeenMs":1,"lastSeenMs":3000}')
        self.assertIsNone(live.ok("set_phone_note", {"deviceId": "a", "note": "  desk  "}))
        self.assertIsNone(live.ok("set_phone_note", {"deviceId": "c", "note": "   "}))
        self.assertIsNone(live.ok("set_phone_note", {"deviceId": "A", "note": "no such"}))
        notes = {p["deviceId"]: p["note"] for p in live.ok("device_stats")}
        self.assertEqual(notes, {"a": "desk", "b": None, "c": None})
        self.assertTrue(live.error("set_phone_note", {"deviceId": "a"}).startswith(
            "invalid args `note` for command `set_phone_note`: "))
        self.assertIsNone(live.ok("forget_phone", {"deviceId": "zzz"}))
        self.assertIsNone(live.ok("forget_phone", {"deviceId": "b"}))
        self.assertEqual([p["deviceId"] for p in live.ok("device_stats")], ["c", "a"])
        with open(os.path.join(os.path.dirname(live.run.config_path), "paired_phones.json")) as f:
            self.assertEqual(sorted(p["deviceId"] for p in json.load(f)), ["a", "c"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
