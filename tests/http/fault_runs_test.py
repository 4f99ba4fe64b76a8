"""Uploads under faults, through the real program (the harness): killed at random points, and
writing to a full disk.

Run inside a private network namespace (tests/support/in_private_network.sh); the full-disk case
mounts a small tmpfs in a further private user and mount namespace of its own.
"""
import http.client
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import HarnessRun  # noqa: E402

HARNESS = os.environ["ORVANTO_HARNESS"]
PORT = 28766
TOKEN = "feedfacefeedfacefeedfacefeedface"
API = "/api/orvanto/v2"


def request(method, path, body=None, headers=None, timeout=30):
    """One request on a fresh connection; gives (status, body bytes)."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        reply = connection.getresponse()
        return reply.status, reply.read()
    finally:
        connection.close()


def prepare(files):
    offer = {"info": {"alias": "Pixel 8", "deviceId": "pixel-1"}, "files": files}
    status, body = request("POST", API + "/prepare-upload", json.dumps(offer),
                           {"Content-Type": "application/json"})
    assert status == 200, (status, body)
    return json.loads(body)


def upload(session, key, data):
    token = session["files"][key]
    return request("POST", f"{API}/upload?sessionId={session['sessionId']}&fileId={key}&token={token}",
                   data)


def stored_files(store):
    """{relative path: bytes} of every file below the storage folder."""
    found = {}
    for folder, _, names in os.walk(store):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, store)] = f.read()
    return found


class Receiver:
    """The harness over a storage folder; `wrap` runs it inside another command."""

    def __init__(self, root, store, wrap=()):
        self.harness = HarnessRun(HARNESS, home=os.path.join(root, "home"))
        os.makedirs(os.path.dirname(self.harness.config_path), exist_ok=True)
        with open(self.harness.config_path, "w", encoding="utf-8") as f:
            json.dump({"serverPort": PORT, "storagePath": store, "folderMode": "album",
                       "authToken": TOKEN, "deviceName": "Studio PC"}, f)
        self.log = open(os.path.join(root, "log.txt"), "a")
        self.process = subprocess.Popen([*wrap, HARNESS], cwd=root, env=self.harness.env,
                                        stdin=subprocess.PIPE, stdout=self.log,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if request("GET", "/health", timeout=2)[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        self.kill()
        raise AssertionError("the server did not come up")

    def kill(self):
        """kill -9 of the whole process group (the wrapper and the program)."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=30)
        self.process.stdin.close()
        self.log.close()

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=30)
        self.log.close()


class FaultRuns(unittest.TestCase):
    def setUp(self):
        self.run_dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.run_dir.cleanup)
        self.root = self.run_dir.name
        self.store = os.path.join(self.root, "store")
        os.makedirs(self.store)

    def test_kill_at_random_points_of_uploads(self):
        seed = int(os.environ.get("FAULT_SEED", str(random.randrange(1 << 30))))
        rng = random.Random(seed)
        contents = {f"F{i}": rng.randbytes(rng.choice([1000, 300_000, 3_000_000]))
                    for i in range(8)}
        files = {f"k{i}": {"id": f"F{i}", "fileName": f"IMG_{i}.jpg", "size": len(data)}
                 for i, data in enumerate(contents.values())}
        for round_number in range(5):
            with self.subTest(seed=seed, round=round_number):
                receiver = Receiver(self.root, self.store)
                try:
                    session = prepare(files)
                    pending = [k for k in files if k in session["files"]]

                    def send_all():
                        for key in pending:
                            try:
                                upload(session, key, contents[files[key]["id"]])
                            except OSError:
                                return  # the receiver is gone

                    sender = threading.Thread(target=send_all, daemon=True)
                    sender.start()
                    time.sleep(rng.uniform(0.0, 0.4))
                finally:
                    receiver.kill()
                sender.join(timeout=30)

                # No final file has wrong bytes.
                on_disk = stored_files(self.store)
                finals = {path: data for path, data in on_disk.items()
                          if not path.endswith(".partial")}
                for path, data in finals.items():
                    asset = os.path.basename(path).split("__")[0]
                    self.assertEqual(data, contents[asset], path)

                # After a restart the index is exactly what the folder holds.
                receiver = Receiver(self.root, self.store)
                try:
                    status, body = request("GET", API + "/files?offset=0&limit=500",
                                           headers={"x-kestrune-token": TOKEN})
                    self.assertEqual(status, 200)
                    listed = {entry["assetId"]: entry["size"] for entry in json.loads(body)["files"]}
                    expected = {os.path.basename(path).split("__")[0]: len(data)
                                for path, data in finals.items()}
                    self.assertEqual(listed, expected)
                finally:
                    receiver.stop()

    def test_a_full_disk_answers_500_and_keeps_the_session_and_server_usable(self):
        if shutil.which("unshare") is None:
            self.skipTest("unshare is missing")
        # A 2 MiB tmpfs over the storage folder, seen only by the program.
        mount = ("mount -t tmpfs -o size=2m tmpfs \"$0\" && exec \"$@\"")
        wrap = ["unshare", "-rm", "sh", "-c", mount, self.store]
        receiver = Receiver(self.root, self.store, wrap=wrap)
        try:
            big = os.urandom(3 * 1024 * 1024)
            session = prepare({"big": {"id": "B1", "fileName": "big.mp4", "size": len(big)},
                               "small": {"id": "S1", "fileName": "small.jpg", "size": 5}})
            status, body = upload(session, "big", big)
            self.assertEqual(status, 500)
            self.assertEqual(body.decode(), "write: No space left on device (os error 28)")

            # Nothing half-written stays, and the same session still takes a file that fits.
            # The program's own view of the folder (its mount namespace) through /proc.
            seen = stored_files(f"/proc/{receiver.process.pid}/root{self.store}")
            self.assertEqual(seen, {})
            status, body = upload(session, "small", b"small")
            self.assertEqual((status, json.loads(body)), (200, {"ok": True, "size": 5}))
            self.assertEqual(request("GET", "/health")[0], 200)
        finally:
            receiver.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
