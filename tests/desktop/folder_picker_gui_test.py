"""The storage folder chooser once for real: the program on a virtual display opens GTK's
chooser for select_storage_folder, a folder is typed into its location entry, and the reply and
config.json carry it. Run inside a private network namespace, under xvfb-run and
dbus-run-session (see extra_tests.cmake)."""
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
from x_display import wait_until  # noqa: E402

PROGRAM = os.environ["ORVANTO_PROGRAM"]
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "picker_page_probe.js")
# Titled in the system's language from the first moment, as the pages are.
LANG = "de_DE.UTF-8"
TITLE = "Speicherordner wählen"


class FolderChooser(unittest.TestCase):
    def test_the_chosen_folder_becomes_the_storage_folder(self):
        home = tempfile.mkdtemp(prefix="orvanto-picker-")
        self.addCleanup(shutil.rmtree, home, True)
        start = os.path.join(home, "Start Here")
        chosen = os.path.join(home, "Chosen Photos")
        os.makedirs(start)
        os.makedirs(chosen)
        config_dir = os.path.join(home, ".config", "com.kestrune.app")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config.json"), "w") as f:
            json.dump({"storagePath": start}, f)
        console = os.path.join(home, "console.txt")
        env = dict(os.environ, HOME=home, LANG=LANG, ORVANTO_TEST_PAGE_SCRIPT=PROBE)
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "GTK_USE_PORTAL", "LC_ALL",
                    "LC_MESSAGES"):
            env.pop(key, None)
        with open(console, "w") as out:
            program = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, cwd=home)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))

        def chooser():
            found = subprocess.run(["xdotool", "search", "--name", "^%s$" % TITLE],
                                   capture_output=True, text=True)
            return found.stdout.split()[0] if found.stdout.split() else None

        window = wait_until("the chooser window", chooser)
        artifacts = os.environ.get("ORVANTO_ARTIFACTS")
        if artifacts:
            os.makedirs(artifacts, exist_ok=True)
            subprocess.run(["import", "-window", "root", os.path.join(artifacts, "folder-chooser.png")],
                           timeout=60)
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=True, timeout=30)
        # The location entry takes a typed path; Return chooses it.
        subprocess.run(["xdotool", "key", "--delay", "100", "ctrl+l"], check=True, timeout=30)
        subprocess.run(["xdotool", "type", "--delay", "20", chosen + "/"], check=True, timeout=60)
        time.sleep(0.5)  # the entry completes the typed path before Return is read
        subprocess.run(["xdotool", "key", "Return"], check=True, timeout=30)

        def reply():
            with open(console, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if "PICKER " in line:
                        return line.split("PICKER ", 1)[1].strip()
            return None

        kind, _, text = wait_until("the reply", reply).partition(" ")
        self.assertEqual(kind, "reply")
        self.assertEqual(json.loads(json.loads(text)), {"ok": True, "v": chosen})
        with open(os.path.join(config_dir, "config.json"), encoding="utf-8") as f:
            self.assertEqual(json.load(f)["storagePath"], chosen)
        program.send_signal(signal.SIGTERM)
        self.assertEqual(program.wait(timeout=60), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
