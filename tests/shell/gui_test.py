"""The real program on a virtual display: both windows, the page bridge, close and quit.

Run inside a private network namespace, under xvfb-run and a private dbus-run-session (see
extra_tests.cmake). A screenshot is kept in ORVANTO_ARTIFACTS."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from x_display import map_state, program_env, program_windows, x_output  # noqa: E402

PROGRAM = os.environ["ORVANTO_PROGRAM"]
CLOSER = os.environ["ORVANTO_X_CLOSE"]
ARTIFACTS = os.environ["ORVANTO_ARTIFACTS"]
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gui_page_probe.js")


class Run:
    """One run of the program with its console on a file."""

    def __init__(self, home):
        self.home = home
        self.out_path = os.path.join(home, "console-%d.txt" % time.monotonic_ns())
        env = program_env(home, "zh_TW.UTF-8", ORVANTO_TEST_PAGE_SCRIPT=PROBE)
        self.out = open(self.out_path, "w")
        self.process = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=subprocess.STDOUT, cwd=home)

    def console(self):
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def probe(self, label, what):
        """The probe's lines of one page about one thing."""
        prefix = "PROBE %s %s " % (label, what)
        return [line.split(prefix, 1)[1] for line in self.console().split("\n") if prefix in line]

    def wait_for(self, label, what, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            lines = self.probe(label, what)
            if lines:
                return lines
            if self.process.poll() is not None:
                raise AssertionError("program ended early:\n" + self.console())
            time.sleep(0.2)
        raise AssertionError("no %s %s from the page:\n%s" % (label, what, self.console()))

    def quit(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=60)
        self.out.close()
        return code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.out.close()


class DesktopShell(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        cls.compositor.terminate()
        cls.compositor.wait()

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="orvanto-gui-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)

    def start(self):
        run = Run(self.home)
        self.addCleanup(run.kill)
        return run

    def test_windows_bridge_close_and_quit(self):
        run = self.start()
        for label in ("main", "dashboard"):
            run.wait_for(label, "address")
        windows = program_windows()
        self.assertEqual(set(windows), {"main", "dashboard"}, x_output("xwininfo", "-root", "-children"))

        # "main": shown, 354 x 354, frameless, transparent, above the others, no taskbar button,
        # not resizable; "dashboard": created hidden, 900 x 620, at least 720 x 520.
        main, dashboard = windows["main"], windows["dashboard"]
        deadline = time.monotonic() + 20
        while map_state(main) != "IsViewable" and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(map_state(main), "IsViewable")
        self.assertEqual(map_state(dashboard), "IsUnMapped")
        main_info = x_output("xwininfo", "-id", main)
        self.assertIn("Width: 354", main_info)
        self.assertIn("Height: 354", main_info)
        self.assertIn("Depth: 32", main_info)
        main_props = x_output("xprop", "-id", main)
        self.assertRegex(main_props, r"_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_ABOVE")
        self.assertRegex(main_props, r"_NET_WM_STATE\(ATOM\) = .*_NET_WM_STATE_SKIP_TASKBAR")
        self.assertRegex(main_props, r"_MOTIF_WM_HINTS\(_MOTIF_WM_HINTS\) = 0x2, 0x0, 0x0")
        self.assertIn("program specified minimum size: 354 by 354", main_props)
        self.assertIn("program specified maximum size: 354 by 354", main_props)
        self.assertIn('WM_NAME(STRING) = "Orvanto"', main_props)
        self.assertRegex(main_props, r"_NET_WM_ICON\(CARDINAL\) = \s*Icon \(32 x 32\)")
        dashboard_info = x_output("xwininfo", "-id", dashboard)
        self.assertIn("Width: 900", dashboard_info)
        self.assertIn("Height: 620", dashboard_info)
        dashboard_props = x_output("xprop", "-id", dashboard)
        self.assertIn("program specified minimum size: 720 by 520", dashboard_props)
        self.assertNotIn("program specified maximum size", dashboard_props)
        self.assertNotIn("_MOTIF_WM_HINTS", dashboard_props)

        # Both pages: the round trip of a command, the texts of refusals, an event that one page
        # sends reaching every page, the system language, and the page kept after navigations.
        for label in ("main", "dashboard"):
            greet = json.loads(run.wait_for(label, "greet")[0])
            self.assertEqual(greet, {"ok": True, "v": "Hello, %s! Welcome to Orvanto (Desktop Version)" % label})
            self.assertEqual(json.loads(run.wait_for(label, "unknown")[0]),
                             {"ok": False, "e": "Command no_such_command not found"})
            self.assertEqual(json.loads(run.wait_for(label, "badargs")[0]), {
                "ok": False,
                "e": "invalid args `limit` for command `recent_received`: command recent_received "
                     "missing required key limit"})
            self.assertEqual(json.loads(run.wait_for(label, "settitle")[0]), {
                "ok": False, "e": "shell operation window.set_title is not allowed for window %s" % label})
            self.assertEqual(run.wait_for(label, "language"), ["zh-TW"])
            # One web storage for both pages.
            self.assertEqual(run.wait_for(label, "stored"), ["null"])
            self.assertEqual(run.wait_for(label, "shared"), ['"seen"'])
            events = [json.loads(line) for line in run.wait_for(label, "event")]
            deadline = time.monotonic() + 20
            while not any(e["event"] == "probe-ping" for e in events) and time.monotonic() < deadline:
                time.sleep(0.2)
                events = [json.loads(line) for line in run.probe(label, "event")]
            self.assertIn({"event": "probe-ping",
                           "payload": {"from": "main", "text": "'\"</script>\u2028"}}, events)
        self.assertEqual(run.probe("main", "address"), ["app://localhost/index.html"])
        self.assertEqual(run.probe("dashboard", "address"), ["app://localhost/index.html#/dashboard"])
        self.assertEqual(set(program_windows()), {"main", "dashboard"}, "no window was opened")

        os.makedirs(ARTIFACTS, exist_ok=True)
        subprocess.run(["import", "-window", "root", os.path.join(ARTIFACTS, "shell-gui.png")],
                       check=True, timeout=60)

        # A close request hides the window; the program stays.
        subprocess.run([CLOSER, main], check=True, timeout=30)
        deadline = time.monotonic() + 20
        while map_state(main) != "IsUnMapped" and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(map_state(main), "IsUnMapped")
        time.sleep(1)
        self.assertIsNone(run.process.poll())
        self.assertEqual(set(program_windows()), {"main", "dashboard"})
        # Losing the focus reaches the window's own page only.
        focus = {"event": "shell:window-focus", "payload": False}
        deadline = time.monotonic() + 20
        while focus not in [json.loads(l) for l in run.probe("main", "event")] and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIn(focus, [json.loads(line) for line in run.probe("main", "event")])
        self.assertNotIn("shell:window-focus",
                         [json.loads(line)["event"] for line in run.probe("dashboard", "event")])

        # SIGTERM goes through the exit handling (the goodbye on the LAN) and ends with 0.
        self.assertEqual(run.quit(), 0)
        self.assertIn("goodbye", run.console())

        # The pages' web storage survives the restart.
        second = self.start()
        self.assertEqual(second.wait_for("main", "stored"), ['"seen"'])
        self.assertEqual(second.quit(), 0)


if __name__ == "__main__":
    unittest.main()
