"""The real start-up through the harness: config.json, the log, log forwarding, exit handling."""
import json
import os
import re
import resource
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import HarnessRun, port_is_free  # noqa: E402

HARNESS = os.environ["ORVANTO_HARNESS"]
LOG_LINE = re.compile(r"^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[app_lib(::[a-z_]+)?\]\[(ERROR|WARN|INFO)\] ")
KEYS = ["serverPort", "storagePath", "deviceName", "autoDeviceName", "folderMode", "autoStart",
        "deviceId", "authToken", "storageBookmark"]


def host_device_name():
    name = socket.gethostname()
    while name.endswith(".local"):
        name = name[: -len(".local")]
    return name.strip()


class StartUp(unittest.TestCase):
    def run_harness(self, run, lines=({"menu": "quit"},)):
        self.addCleanup(run.cleanup)
        return run.finish(lines)

    def test_first_start_writes_a_complete_private_config(self):
        run = HarnessRun(HARNESS)
        code, shell, log, _ = self.run_harness(run)
        self.assertEqual(code, 0)
        with open(run.config_path, encoding="utf-8") as f:
            text = f.read()
        config = json.loads(text, object_pairs_hook=lambda pairs: pairs)
        self.assertEqual([k for k, _ in config], KEYS)
        values = dict(config)
        self.assertTrue(text.startswith('{\n  "serverPort": 8765,\n  "storagePath": '))
        self.assertFalse(text.endswith("\n"))
        self.assertRegex(values["deviceId"], r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
        self.assertRegex(values["authToken"], r"^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$")
        self.assertEqual(values["storagePath"], os.path.join(run.home, "Pictures", "Orvanto"))
        self.assertEqual(values["deviceName"], host_device_name())
        self.assertEqual(os.stat(run.config_path).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(run.config_path)).st_mode & 0o777, 0o700)
        self.assertNotIn(values["authToken"], log)
        for line in log.splitlines():
            self.assertRegex(line, LOG_LINE)
        with open(run.log_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), log)
        events = [line.get("shell") for line in shell]
        self.assertIn("ready", events)
        self.assertEqual(shell[-1], {"shell": "exit", "code": 0})
        self.assertIn({"shell": "show", "window": "main"}, shell)
        self.assertNotIn({"shell": "show", "window": "dashboard"}, shell)

    def test_the_default_storage_folder_is_made_at_start_and_a_chosen_one_never(self):
        # An opener that opens whatever it is given.
        opener = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, opener, True)
        with open(os.path.join(opener, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(opener, "xdg-open"), 0o755)
        run = HarnessRun(HARNESS, env={"PATH": opener + ":" + os.environ.get("PATH", "/usr/bin:/bin")})
        run.start()
        self.addCleanup(run.cleanup)
        lines = run.follow()
        lines.wait_for(lambda line: line.get("shell") == "ready")
        self.assertTrue(os.path.isdir(os.path.join(run.home, "Pictures", "Orvanto")))
        # So "Open backup folder" works before the first upload.
        run.send({"invoke": "open_storage_folder", "args": {}, "id": 1})
        self.assertEqual(lines.wait_for(lambda line: line.get("reply") == 1),
                         {"reply": 1, "ok": True, "value": None})
        run.send({"menu": "quit"})
        lines.wait_for_end()
        self.assertEqual(run.process.wait(timeout=30), 0)

        # A folder the user chose may be on a drive that is not plugged in: it stays missing.
        run = HarnessRun(HARNESS)
        chosen = os.path.join(run.home, "media", "usb", "Photos")
        os.makedirs(os.path.dirname(run.config_path))
        with open(run.config_path, "w", encoding="utf-8") as f:
            json.dump({"storagePath": chosen}, f)
        code, _, log, _ = self.run_harness(run)
        self.assertEqual(code, 0)
        self.assertFalse(os.path.exists(os.path.join(run.home, "media")))
        self.assertFalse(os.path.exists(os.path.join(run.home, "Pictures")))

    def test_a_config_that_needs_no_repair_keeps_its_bytes(self):
        run = HarnessRun(HARNESS)
        os.makedirs(os.path.dirname(run.config_path))
        name = host_device_name()
        text = ('{"deviceName": %s,\n"autoDeviceName": %s, "storagePath": "/srv/photos",\n'
                '  "deviceId": "", "authToken": "abc", "unknownKey": [1, {"a": null}]}') % (
                    json.dumps(name), json.dumps(name))
        with open(run.config_path, "w", encoding="utf-8") as f:
            f.write(text)
        code, _, _, _ = self.run_harness(run)
        self.assertEqual(code, 0)
        with open(run.config_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), text)

    def test_an_unparsable_config_ends_start_up_and_stays_as_it_was(self):
        run = HarnessRun(HARNESS)
        os.makedirs(os.path.dirname(run.config_path))
        text = '{"serverPort": 8765,'
        with open(run.config_path, "w", encoding="utf-8") as f:
            f.write(text)
        code, shell, _, err = self.run_harness(run)
        self.assertNotEqual(code, 0)
        self.assertIn("Failed to setup app: Failed to parse config: ", err)
        self.assertRegex(err, r"at line 1 column \d+")
        self.assertNotIn("ready", [line.get("shell") for line in shell])
        with open(run.config_path, encoding="utf-8") as f:
            self.assertEqual(f.read(), text)
        with open(run.log_path, encoding="utf-8") as f:
            self.assertRegex(f.read(), r"\]\[app_lib\]\[ERROR\] Failed to setup app: Failed to parse config: ")

    def test_a_log_file_over_40000_bytes_is_begun_anew(self):
        for size, kept in ((40000, True), (40001, False)):
            run = HarnessRun(HARNESS)
            os.makedirs(os.path.dirname(run.log_path))
            with open(run.log_path, "w") as f:
                f.write("x" * size)
            code, _, _, _ = self.run_harness(run)
            self.assertEqual(code, 0)
            with open(run.log_path, encoding="utf-8") as f:
                content = f.read()
            self.assertEqual(content.startswith("x" * size), kept, size)
            if not kept:
                self.assertRegex(content.splitlines()[0], LOG_LINE)

    def test_records_are_forwarded_to_a_collector_with_keys_in_order(self):
        collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        collector.bind(("127.0.0.1", 0))
        collector.settimeout(10)
        self.addCleanup(collector.close)
        run = HarnessRun(HARNESS)
        settings = os.path.join(run.home, "log_collector.json")
        with open(settings, "w") as f:
            json.dump({"ip": "auto", "port": collector.getsockname()[1], "enabled": True}, f)
        os.chmod(settings, 0o644)
        code, _, log, _ = self.run_harness(run)
        self.assertEqual(code, 0)
        data, _ = collector.recvfrom(65536)
        record = json.loads(data, object_pairs_hook=lambda pairs: pairs)
        self.assertEqual([k for k, _ in record], ["dev", "lvl", "msg", "src", "tag", "ts"])
        values = dict(record)
        self.assertEqual((values["lvl"], values["tag"], values["msg"], values["src"]),
                         ("info", "startup", "PC Orvanto 启动", "pc"))
        self.assertRegex(values["ts"], r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}$")
        self.assertNotIn(b" ", data.replace("PC Orvanto 启动".encode(), b""))
        self.assertIn("log_sink initialized: target=127.0.0.1:%d, enabled=true" % collector.getsockname()[1], log)

    def test_sigterm_and_close_requests_take_the_exit_and_hide_paths(self):
        run = HarnessRun(HARNESS).start()
        self.addCleanup(run.cleanup)
        lines = run.follow()
        run.send({"close": "main"})
        run.send({"close": "dashboard"})
        lines.wait_for(lambda line: line == {"shell": "hide", "window": "dashboard"})
        run.process.send_signal(signal.SIGTERM)
        shell = lines.wait_for_end()
        self.assertEqual(run.process.wait(timeout=30), 0)
        self.assertIn({"shell": "hide", "window": "main"}, shell)
        self.assertIn({"shell": "hide", "window": "dashboard"}, shell)
        self.assertEqual(shell[-1], {"shell": "exit", "code": 0})

    def test_quitting_lets_go_of_the_http_port_before_the_shell_ends(self):
        run = HarnessRun(HARNESS).start()
        self.addCleanup(run.cleanup)
        free_at_exit = []

        def on_line(line):
            # The shell's last line comes after the exit event, before the shell's own clean-up:
            # a new start from then on gets the port.
            if line.get("shell") == "exit":
                free_at_exit.append(port_is_free(8765))

        lines = run.follow(on_line)
        lines.wait_for(lambda line: line.get("shell") == "ready")
        deadline = time.monotonic() + 20
        while port_is_free(8765) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(port_is_free(8765))
        run.send({"menu": "quit"})
        lines.wait_for_end()
        self.assertEqual(run.process.wait(timeout=30), 0)
        self.assertEqual(free_at_exit, [True])
        self.assertIn("已发送 goodbye", run.process.stdout.read())

    def test_start_up_sweeps_only_its_own_files_and_survives_a_deep_tree(self):
        """A storage folder with 30 000 nested folders, the program's own stale temporary file,
        a user's "movie.partial" and a backup stored as "{id}__x.partial"; started with a low
        soft open-files limit, which start-up raises to the hard one."""
        parent = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        store_dir = tempfile.TemporaryDirectory(dir=parent)
        store = store_dir.name
        day_ago = 25 * 3600
        old_files = ["Pixel 8/.orvanto-upload-00000000000000aa.partial", "Videos/movie.partial",
                     "Pixel 8/abc__x.partial"]
        for rel in old_files:
            os.makedirs(os.path.dirname(os.path.join(store, rel)), exist_ok=True)
            with open(os.path.join(store, rel), "w") as f:
                f.write("x")
            past = os.stat(os.path.join(store, rel)).st_mtime - day_ago
            os.utime(os.path.join(store, rel), (past, past))
        depth = 30000
        fd = os.open(store, os.O_RDONLY)
        for _ in range(depth):
            os.mkdir("d", dir_fd=fd)
            child = os.open("d", os.O_RDONLY, dir_fd=fd)
            os.close(fd)
            fd = child

        def remove_tree():
            nonlocal fd
            for _ in range(depth):
                up = os.open("..", os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = up
                os.rmdir("d", dir_fd=fd)
            os.close(fd)
            store_dir.cleanup()
        self.addCleanup(remove_tree)

        run = HarnessRun(HARNESS)
        os.makedirs(os.path.dirname(run.config_path))
        with open(run.config_path, "w", encoding="utf-8") as f:
            json.dump({"storagePath": store, "serverPort": 38801}, f)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))
        try:
            run.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        self.addCleanup(run.cleanup)
        lines = run.follow()
        lines.wait_for(lambda line: line.get("shell") == "ready", timeout=60)
        with open("/proc/%d/limits" % run.process.pid) as f:
            limits = next(line for line in f if line.startswith("Max open files")).split()
        self.assertEqual(limits[3], limits[4])
        run.send({"menu": "quit"})
        run.process.stdin.close()
        log = run.process.stdout.read()
        self.assertEqual(run.process.wait(timeout=60), 0)
        self.assertEqual([rel for rel in old_files if os.path.exists(os.path.join(store, rel))],
                         old_files[1:])
        self.assertEqual(log.count("levels below %s are left out" % store), 1, log)


if __name__ == "__main__":
    unittest.main(verbosity=2)
