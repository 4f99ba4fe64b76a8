"""A phone client written from the protocol, for the desktop tests and benchmarks: it registers,
offers its files and uploads them at a walking pace, so that a transfer lasts some seconds."""
import http.client
import json
import os
import time


class Phone:
    def __init__(self, port, alias="Pixel 8", device_id="pixel-paced"):
        self.port = port
        self.alias = alias
        self.device_id = device_id
        self.error = None  # what broke the last back_up, if anything

    def request(self, method, path, body, pace=0.0):
        """One request to the API; with a pace, the body goes in eight pieces with `pace`
        seconds after each."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.putrequest(method, "/api/orvanto/v2" + path)
            connection.putheader("Content-Type", "application/octet-stream" if pace else "application/json")
            connection.putheader("Content-Length", str(len(body)))
            connection.endheaders()
            step = max(1, len(body) // 8) if pace else max(1, len(body))
            for start in range(0, len(body), step):
                connection.send(body[start:start + step])
                time.sleep(pace)
            response = connection.getresponse()
            text = response.read().decode()
            if response.status != 200:
                raise AssertionError(f"{method} {path}: {response.status} {text}")
            return json.loads(text) if text else None
        finally:
            connection.close()

    def back_up(self, count, size, seconds_per_file):
        """Sends `count` new files of `size` random bytes, each over about `seconds_per_file`
        seconds. Keeps what went wrong in `error` (it may run on a thread of its own)."""
        self.error = None
        try:
            info = {"alias": self.alias, "deviceId": self.device_id, "appVersion": "1.0.6"}
            self.request("POST", "/register", json.dumps(info).encode())
            stamp = time.time_ns()
            files = {f"k{i}": {"id": f"P{stamp}-{i}", "fileName": f"IMG_{i:04}.jpg", "size": size,
                               "albumName": "Camera"} for i in range(count)}
            offer = {"info": {"alias": self.alias, "deviceId": self.device_id}, "files": files}
            session = self.request("POST", "/prepare-upload", json.dumps(offer).encode())
            for key in files:
                query = f"sessionId={session['sessionId']}&fileId={key}&token={session['files'][key]}"
                self.request("POST", "/upload?" + query, os.urandom(size), pace=seconds_per_file / 8)
        except Exception as e:  # noqa: BLE001 - handed to whoever waits for the thread
            self.error = e
