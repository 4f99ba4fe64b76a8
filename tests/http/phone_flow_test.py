"""A phone's whole road through the real program (the harness), driven with curl on 127.0.0.1.

Run inside a private network namespace (tests/support/in_private_network.sh).
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import HarnessRun, parse_lines  # noqa: E402

HARNESS = os.environ["ORVANTO_HARNESS"]
ASSETS = os.path.join(os.path.dirname(__file__), "..", "assets", "images")
PORT = 28765
BASE = f"http://127.0.0.1:{PORT}"
TOKEN = "feedfacefeedfacefeedfacefeedface"
API = BASE + "/api/orvanto/v2"


def curl(*args, data=None):
    """Runs curl; gives (status, body bytes, headers text)."""
    with tempfile.NamedTemporaryFile() as headers, tempfile.NamedTemporaryFile() as body:
        cmd = ["curl", "-sS", "--max-time", "60", "-o", body.name, "-D", headers.name,
               "-w", "%{http_code}", *args]
        if data is not None:
            cmd += ["--data-binary", data]
        result = subprocess.run(cmd, capture_output=True, text=True, check=True)
        return int(result.stdout), read_bytes(body.name), read_bytes(headers.name).decode()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def post_json(url, value, content_type="application/json"):
    text = value if isinstance(value, str) else json.dumps(value)
    return curl("-X", "POST", "-H", f"Content-Type: {content_type}", url, data=text)


def read_back(path):
    return curl("-H", f"x-kestrune-token: {TOKEN}", API + path)


def jpeg_size(data):
    """(width, height) from a JPEG's frame header."""
    at = 2
    while at < len(data):
        marker, length = data[at + 1], int.from_bytes(data[at + 2:at + 4], "big")
        if 0xC0 <= marker <= 0xC3:
            return int.from_bytes(data[at + 7:at + 9], "big"), int.from_bytes(data[at + 5:at + 7], "big")
        at += 2 + length
    return None


class PhoneFlow(unittest.TestCase):
    def setUp(self):
        self.run_dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.run_dir.cleanup)
        self.root = self.run_dir.name
        self.store = os.path.join(self.root, "store")
        self.phone = os.path.join(self.root, "phone")
        os.makedirs(os.path.join(self.store, "Old Phone", "Album"))
        os.makedirs(self.phone)
        # One of the offered files is on the PC already.
        with open(os.path.join(self.store, "Old Phone", "Album", "HELD__held.jpg"), "wb") as f:
            f.write(b"held")
        self.harness = HarnessRun(HARNESS, home=os.path.join(self.root, "home"))
        os.makedirs(os.path.dirname(self.harness.config_path))
        with open(self.harness.config_path, "w", encoding="utf-8") as f:
            json.dump({"serverPort": PORT, "storagePath": self.store, "folderMode": "album",
                       "authToken": TOKEN, "deviceName": "Studio PC"}, f)
        self.out = open(os.path.join(self.root, "log.txt"), "w+")
        self.err = open(os.path.join(self.root, "shell.txt"), "w+")
        self.process = subprocess.Popen([HARNESS], cwd=self.root, env=self.harness.env,
                                        stdin=subprocess.PIPE, stdout=self.out, stderr=self.err)
        self.addCleanup(self.stop)
        for _ in range(300):
            try:
                if curl(BASE + "/health")[0] == 200:
                    return
            except subprocess.CalledProcessError:
                pass
            time.sleep(0.05)
        self.fail("the server did not come up")

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait(timeout=30)
        self.out.close()
        self.err.close()

    def shell_lines(self):
        self.err.flush()
        with open(self.err.name, encoding="utf-8") as f:
            return parse_lines(f.read())

    def phone_file(self, name, source=None, data=None):
        path = os.path.join(self.phone, name)
        if source:
            shutil.copyfile(os.path.join(ASSETS, source), path)
        else:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def upload(self, session, key, path, token=None):
        token = token or session["files"][key]
        return curl("-X", "POST", "-T", path,
                    f"{API}/upload?sessionId={session['sessionId']}&fileId={key}&token={token}")

    def test_a_phone_backs_up_and_reads_back(self):
        status, body, _ = curl(BASE + "/health")
        self.assertEqual((status, json.loads(body)["ok"]), (200, True))
        status, body, _ = curl(API + "/info")
        self.assertEqual(json.loads(body)["port"], PORT)
        status, body, _ = post_json(API + "/register",
                                    {"alias": "Pixel 8", "deviceId": "pixel-1", "appVersion": "1.0.6"})
        self.assertEqual((status, json.loads(body)["peerOutdated"]), (200, False))

        photo = self.phone_file("photo.jpg", source="photo_400x300.jpg")
        clip = self.phone_file("clip.mp4", source="clip_320x240.mp4")
        offer = {"info": {"alias": "Pixel 8", "deviceId": "pixel-1"},
                 "files": {"k-held": {"id": "HELD", "fileName": "held.jpg", "size": 4},
                           "k-photo": {"id": "P1", "fileName": "photo.jpg", "size": os.path.getsize(photo),
                                       "mtimeMs": 1723000000000, "albumName": "Trips: 2024"},
                           "k-clip": {"id": "V1", "fileName": "clip.mp4", "size": os.path.getsize(clip)}}}
        status, body, _ = post_json(API + "/prepare-upload", offer)
        session = json.loads(body)
        self.assertEqual(status, 200)
        self.assertEqual(sorted(session["files"]), ["k-clip", "k-photo"])
        self.assertEqual(session["totalOnPc"], 1)

        status, body, _ = self.upload(session, "k-photo", photo)
        self.assertEqual((status, json.loads(body)["size"]), (200, os.path.getsize(photo)))
        stored_photo = os.path.join(self.store, "Pixel 8", "Trips 2024", "P1__photo.jpg")
        self.assertEqual(read_bytes(stored_photo), read_bytes(photo))
        self.assertEqual(int(os.stat(stored_photo).st_mtime), 1723000000)

        status, body, _ = self.upload(session, "k-clip", clip)
        self.assertEqual(status, 200)
        year = time.gmtime().tm_year
        self.assertTrue(os.path.exists(
            os.path.join(self.store, f"{year}_Phone_Album (Pixel 8)", "V1__clip.mp4")))
        # The last file ended the session and told the dashboard.
        status, body, _ = self.upload(session, "k-clip", clip)
        self.assertEqual((status, body), (404, b"session_not_found"))
        time.sleep(0.2)
        events = [l for l in self.shell_lines() if l.get("shell") == "emit"]
        self.assertIn(("dashboard", "dashboard-refresh"), [(e["to"], e["event"]) for e in events])
        self.assertIn("receiving", [e["payload"].get("state") for e in events if e["event"] == "bubble-status"])

        status, body, _ = post_json(API + "/prepare-upload", offer)
        self.assertEqual(json.loads(body), {"files": {}, "sessionId": "", "totalOnPc": 3})

        status, body, _ = read_back("/files")
        listing = json.loads(body)
        self.assertEqual(listing["total"], 3)
        self.assertEqual(sorted(f["name"] for f in listing["files"]), ["clip.mp4", "held.jpg", "photo.jpg"])
        status, body, headers = read_back("/download?assetId=P1")
        self.assertEqual(status, 200)
        self.assertEqual(body, read_bytes(photo))
        self.assertIn('filename="P1__photo.jpg"', headers)
        status, body, headers = read_back("/thumb?assetId=P1")
        self.assertEqual(status, 200)
        self.assertEqual(jpeg_size(body), (256, 192))
        status, body, _ = read_back("/thumb?assetId=V1")
        self.assertEqual((status, body), (415, b"no thumbnail"))

    def test_a_second_phone_waits_and_a_cancel_ends_the_session(self):
        new = {"k": {"id": "N1", "fileName": "n.jpg", "size": 3}}
        status, body, _ = post_json(API + "/prepare-upload",
                                    {"info": {"alias": "Anna", "deviceId": "a"}, "files": new})
        session = json.loads(body)
        status, body, _ = post_json(API + "/prepare-upload",
                                    {"info": {"alias": "Ben", "deviceId": "b"}, "files": new})
        self.assertEqual((status, json.loads(body)), (409, {"busy": True, "owner": "Anna"}))
        status, body, _ = curl("-X", "POST", f"{API}/cancel?sessionId={session['sessionId']}")
        self.assertEqual((status, body), (200, b'{"ok":true}'))
        status, body, _ = self.upload(session, "k", self.phone_file("n.jpg", data=b"abc"))
        self.assertEqual((status, body), (404, b"session_not_found"))
        status, _, _ = post_json(API + "/prepare-upload",
                                 {"info": {"alias": "Ben", "deviceId": "b"}, "files": new})
        self.assertEqual(status, 200)

    def test_bad_inputs_are_refused(self):
        shape = "Failed to deserialize the JSON body into the target type: "
        cases = [
            (post_json(API + "/register", {"alias": "x"}, content_type="text/plain"),
             415, "Expected request with `Content-Type: application/json`"),
            (post_json(API + "/register", '{"alias":'), 400, "Failed to parse the request body as JSON: "),
            (post_json(API + "/register", '{"deviceId":"d"}'), 422, shape + "missing field `alias`"),
            (post_json(API + "/prepare-upload", '{"info":{"alias":"a"},"files":{"k":{"id":"i","fileName":"f","size":-1}}}'),
             422, shape + "files.k.size: invalid value"),
            (curl(API + "/files?limit=abc", "-H", f"x-kestrune-token: {TOKEN}"),
             400, "Failed to deserialize query string: invalid digit found in string"),
            (curl("-X", "POST", API + "/upload?sessionId=a&fileId=b"),
             400, "Failed to deserialize query string: missing field `token`"),
            (curl(API + "/files", "-H", "x-kestrune-token: wrong"), 401, "pair required"),
            (curl(API + "/files"), 401, "pair required"),
            (curl(API + "/register"), 405, ""),
            (curl("-X", "PUT", BASE + "/upload/1", "--data-binary", "x"), 426, '{"error":"PROTOCOL_TOO_OLD"'),
        ]
        for (status, body, _), want_status, want_text in cases:
            with self.subTest(want_text or want_status):
                self.assertEqual(status, want_status)
                self.assertTrue(body.decode().startswith(want_text), body)

        # Names that try to leave the storage folder stay inside it.
        offer = {"info": {"alias": "../..", "deviceId": "t"},
                 "files": {"k": {"id": "../../x", "fileName": "../../evil.txt", "size": 4, "albumName": ".."}}}
        status, body, _ = post_json(API + "/prepare-upload", offer)
        session = json.loads(body)
        status, body, _ = self.upload(session, "k", self.phone_file("evil.txt", data=b"evil"),
                                      token="0" * 24)
        self.assertEqual((status, body), (403, b"invalid_token"))
        status, body, _ = self.upload(session, "k", os.path.join(self.phone, "evil.txt"))
        self.assertEqual(status, 200)
        outside = [n for n in os.listdir(self.root) if n not in ("store", "phone", "home", "log.txt", "shell.txt")]
        self.assertEqual(outside, [])
        stored = [os.path.join(d, f) for d, _, files in os.walk(self.store) for f in files]
        self.assertIn("....x__....evil.txt", [os.path.basename(p) for p in stored])


if __name__ == "__main__":
    unittest.main(verbosity=2)
