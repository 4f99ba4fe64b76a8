"""Quitting the real program on a virtual display while a folder it opened is still shown (its
opener stays while the handler runs): the program lets go of the HTTP port at once, ends soon
after its goodbye, and leaves the handler running. The times are printed, not asserted.

Run inside a private network namespace, under xvfb-run and dbus-run-session (see
extra_tests.cmake)."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from harness import port_is_free  # noqa: E402
from x_display import program_env, wait_until  # noqa: E402

PROGRAM = os.environ["ORVANTO_PROGRAM"]
PORT = 8765

# The page asks for the storage folder to be opened and reports the reply on the console.
PROBE = """(function () {
  if (location.hash === '#/dashboard') return;
  const post = (m) => window.webkit.messageHandlers.shell.postMessage(JSON.stringify(m));
  post({k: 'invoke', cmd: 'open_storage_folder', args: {}}).then((r) => console.log('OPENED ' + r));
})();
"""

# An opener that stays while its handler runs, as xdg-open does with a file manager in the
# foreground; it writes down its process id.
OPENER = """#!/bin/sh
echo $$ > "$OPENER_PID.part" && mv "$OPENER_PID.part" "$OPENER_PID"
exec sleep 60
"""


class Quit(unittest.TestCase):
    def test_quit_with_an_opened_folder_still_shown(self):
        home = tempfile.mkdtemp(prefix="orvanto-quit-")
        self.addCleanup(shutil.rmtree, home, True)
        tools = os.path.join(home, "bin")
        os.makedirs(tools)
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write(OPENER)
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        probe = os.path.join(home, "probe.js")
        with open(probe, "w") as f:
            f.write(PROBE)
        os.makedirs(os.path.join(home, "Pictures", "Orvanto"))
        opener_pid = os.path.join(home, "opener.pid")
        env = program_env(home, "C.UTF-8", ORVANTO_TEST_PAGE_SCRIPT=probe, OPENER_PID=opener_pid,
                          PATH=tools + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
        console = os.path.join(home, "console.txt")
        with open(console, "w") as out:
            program = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                       stderr=subprocess.STDOUT, cwd=home)
        self.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))

        def read_console():
            with open(console, encoding="utf-8", errors="replace") as f:
                return f.read()

        wait_until("the HTTP server", lambda: not port_is_free(PORT))
        wait_until("the opened folder", lambda: "OPENED " in read_console())
        wait_until("the opener", lambda: os.path.exists(opener_pid))
        with open(opener_pid) as f:
            handler = int(f.read())
        self.addCleanup(lambda: os.kill(handler, signal.SIGKILL) if os.path.exists("/proc/%d" % handler) else None)

        begun = time.monotonic()
        program.send_signal(signal.SIGTERM)
        port_free = None
        while program.poll() is None:
            if port_free is None and port_is_free(PORT):
                port_free = time.monotonic() - begun
            time.sleep(0.005)
        gone = time.monotonic() - begun
        print("quit: HTTP port free after %.3f s, process gone after %.3f s"
              % (port_free if port_free is not None else gone, gone), flush=True)

        self.assertEqual(program.returncode, 0)
        self.assertIn("已发送 goodbye", read_console())
        self.assertIn('OPENED {"ok":true,"v":null}', read_console())
        # The folder stays shown: quitting does not end what the opener started.
        self.assertTrue(os.path.exists("/proc/%d" % handler))
        self.assertTrue(port_is_free(PORT))


if __name__ == "__main__":
    unittest.main(verbosity=2)
