"""The dashboard for real: the program on a virtual display, its bubble's pair button clicked with
xdotool, the pairing code read back from a screenshot, and a phone's upload through the HTTP API
showing up in the overview with its thumbnail.

Run inside a private network namespace, under xvfb-run and a private dbus-run-session (see
extra_tests.cmake). Screenshots are kept in ORVANTO_ARTIFACTS."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from x_display import program_env, program_windows  # noqa: E402

PROGRAM = os.environ["ORVANTO_PROGRAM"]
ARTIFACTS = os.environ["ORVANTO_ARTIFACTS"]
HERE = os.path.dirname(os.path.abspath(__file__))
PROBE = os.path.join(HERE, "dashboard_probe.js")
PHOTO = os.path.join(HERE, "..", "assets", "images", "photo_400x300.jpg")
PORT = 28769
API = f"http://127.0.0.1:{PORT}/api/orvanto/v2"
TOKEN = "0123456789abcdef0123456789abcdef"


def run(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=60, **kw).stdout


def curl(*args):
    out = run("curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}", *args)
    body, _, status = out.rpartition("\n")
    return int(status), body


def window_info(window):
    info = run("xwininfo", "-id", window)
    x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
    y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
    return x, y, re.search(r"Map State: (\w+)", info).group(1)


def poll(check, what, seconds=60):
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.2)


class DashboardForReal(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvanto-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.store = os.path.join(self.root, "store")
        os.makedirs(self.store)
        home = os.path.join(self.root, "home")
        config_dir = os.path.join(home, ".config", "com.kestrune.app")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config.json"), "w", encoding="utf-8") as f:
            json.dump({"serverPort": PORT, "storagePath": self.store, "folderMode": "album",
                       "authToken": TOKEN, "deviceName": "Studio PC",
                       "deviceId": "5a0c7e1e-0000-4000-8000-00000000e2e0"}, f)
        self.compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_compositor)
        env = program_env(home, "en_US.UTF-8", ORVANTO_TEST_PAGE_SCRIPT=PROBE)
        self.console_path = os.path.join(self.root, "console.txt")
        self.console_file = open(self.console_path, "w")
        self.program = subprocess.Popen([PROGRAM], env=env, cwd=self.root, stdin=subprocess.DEVNULL,
                                        stdout=self.console_file, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_program)
        os.makedirs(ARTIFACTS, exist_ok=True)

    def stop_program(self):
        if self.program.poll() is None:
            self.program.send_signal(signal.SIGTERM)
            try:
                self.program.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.program.kill()
                self.program.wait()
        self.console_file.close()

    def stop_compositor(self):
        self.compositor.terminate()
        self.compositor.wait()

    def console(self):
        with open(self.console_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def probe(self, label, what):
        """The probe's latest line of one page about one thing, or None."""
        prefix = f"PROBE {label} {what} "
        lines = [l.split(prefix, 1)[1] for l in self.console().split("\n") if prefix in l]
        return lines[-1] if lines else None

    def wait_probe(self, label, what, accept=lambda v: True, seconds=60):
        def check():
            if self.program.poll() is not None:
                raise AssertionError("the program ended early:\n" + self.console())
            value = self.probe(label, what)
            return value if value is not None and accept(value) else None
        try:
            return poll(check, f"{label} {what}", seconds)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.console()[-6000:]}") from None

    def click(self, window, point):
        x, y, _ = window_info(window)
        run("xdotool", "mousemove", "--sync", str(x + point["x"]), str(y + point["y"]), "click", "1")

    def shoot(self, window, name):
        path = os.path.join(ARTIFACTS, name)
        run("import", "-window", window, path)
        return path

    def test_pair_then_receive(self):
        pair_button = json.loads(self.wait_probe("main", "pairbutton"))
        windows = poll(lambda: (w := program_windows()) and len(w) == 2 and w, "both windows")
        poll(lambda: window_info(windows["main"])[2] == "IsViewable", "the bubble to show")
        self.assertEqual(window_info(windows["dashboard"])[2], "IsUnMapped")

        # The bubble's pair button shows the dashboard on its pairing page with the code.
        # On a loaded machine the bubble may still be moving to its place when the first click
        # comes: a click that showed nothing is repeated.
        for attempt in range(3):
            self.click(windows["main"], pair_button)
            try:
                poll(lambda: window_info(windows["dashboard"])[2] == "IsViewable", "the dashboard to show", 15)
                break
            except AssertionError:
                if attempt == 2:
                    raise AssertionError("the pair button did not show the dashboard:\n" + self.console()[-6000:])
        self.wait_probe("dashboard", "page", lambda v: v == "pair")
        self.wait_probe("dashboard", "qr", lambda v: v == "1")
        payload = json.loads(self.wait_probe("dashboard", "payload"))
        self.assertEqual(json.loads(payload)["token"], TOKEN)
        # The window may take a frame or two to paint the inserted code: shoot until it reads.
        def read_code():
            shot = self.shoot(windows["dashboard"], "dashboard-pairing.png")
            decoded = subprocess.run(["zbarimg", "-q", "--raw", shot], capture_output=True, text=True, timeout=60)
            return decoded.stdout.rstrip("\n") or None
        try:
            code = poll(read_code, "a readable code in the screenshot", 20)
        except AssertionError:
            code = None
        self.assertEqual(code, payload)

        # A phone backs up one photo; the overview lists it with its thumbnail.
        status, _ = curl("-X", "POST", "-H", "Content-Type: application/json", API + "/register",
                         "--data-binary", json.dumps({"alias": "Pixel 8", "deviceId": "pixel-1", "appVersion": "1.0.6"}))
        self.assertEqual(status, 200)
        offer = {"info": {"alias": "Pixel 8", "deviceId": "pixel-1"},
                 "files": {"k1": {"id": "P1", "fileName": "photo.jpg", "size": os.path.getsize(PHOTO),
                                  "albumName": "Camera"}}}
        status, body = curl("-X", "POST", "-H", "Content-Type: application/json", API + "/prepare-upload",
                            "--data-binary", json.dumps(offer))
        self.assertEqual(status, 200, body)
        session = json.loads(body)
        status, body = curl("-X", "POST", "-T", PHOTO,
                            f"{API}/upload?sessionId={session['sessionId']}&fileId=k1&token={session['files']['k1']}")
        self.assertEqual(status, 200, body)

        nav = json.loads(self.wait_probe("dashboard", "nav"))
        self.click(windows["dashboard"], nav[0])
        self.wait_probe("dashboard", "page", lambda v: v == "overview")
        tiles = self.wait_probe("dashboard", "tiles",
                                lambda v: any(t["name"] == "photo.jpg" and t["thumb"] == "data:image/jpeg;base64,"
                                              and t["shown"] for t in json.loads(v)), seconds=30)
        self.assertEqual([t["name"] for t in json.loads(tiles)], ["photo.jpg"])
        self.shoot(windows["dashboard"], "dashboard-overview-after-upload.png")


if __name__ == "__main__":
    unittest.main()
