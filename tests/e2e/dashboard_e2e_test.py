"""The dashboard for real: the program on a virtual display, its bubble's pair button clicked with
xdotool, the pairing code read back from a screenshot, and a phone's upload through the HTTP API
showing up in the overview with its thumbnail.

Run inside a private network namespace, under xvfb-run and a private dbus-run-session (see
extra_tests.cmake). Screenshots are kept in ORVANTO_ARTIFACTS."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from x_display import ProgramRun, poll, program_window_ids, window_info, write_config  # noqa: E402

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


class DashboardForReal(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvanto-e2e-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.store = os.path.join(self.root, "store")
        os.makedirs(self.store)
        home = os.path.join(self.root, "home")
        write_config(home, {"serverPort": PORT, "storagePath": self.store, "folderMode": "album",
                            "authToken": TOKEN, "deviceName": "Studio PC",
                            "deviceId": "5a0c7e1e-0000-4000-8000-00000000e2e0"})
        self.compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_compositor)
        self.program = ProgramRun(PROGRAM, home, PROBE, cwd=self.root)
        self.addCleanup(self.program.stop)
        os.makedirs(ARTIFACTS, exist_ok=True)

    def stop_compositor(self):
        self.compositor.terminate()
        self.compositor.wait()

    def shoot(self, window, name):
        path = os.path.join(ARTIFACTS, name)
        run("import", "-window", window, path)
        return path

    def test_pair_then_receive(self):
        self.program.wait_probe("main", "pairbutton")
        windows = program_window_ids()
        poll(lambda: window_info(windows["main"])[4] == "IsViewable", "the bubble to show")
        self.assertEqual(window_info(windows["dashboard"])[4], "IsUnMapped")

        # The bubble's pair button shows the dashboard on its pairing page with the code.
        pair_button = lambda: json.loads(self.program.probe("main", "pairbutton"))
        self.program.click_to_show(windows["main"], pair_button, windows["dashboard"])
        self.program.wait_probe("dashboard", "page", lambda v: v == "pair")
        self.program.wait_probe("dashboard", "qr", lambda v: v == "1")
        payload = json.loads(self.program.wait_probe("dashboard", "payload"))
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

        nav = json.loads(self.program.wait_probe("dashboard", "nav"))
        self.program.click(windows["dashboard"], nav[0])
        self.program.wait_probe("dashboard", "page", lambda v: v == "overview")
        tiles = self.program.wait_probe("dashboard", "tiles",
                                lambda v: any(t["name"] == "photo.jpg" and t["thumb"] == "data:image/jpeg;base64,"
                                              and t["shown"] for t in json.loads(v)), seconds=30)
        self.assertEqual([t["name"] for t in json.loads(tiles)], ["photo.jpg"])
        self.shoot(windows["dashboard"], "dashboard-overview-after-upload.png")


if __name__ == "__main__":
    unittest.main()
