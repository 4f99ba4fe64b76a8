"""Drives build/orvanto-harness (the real start-up without a display) from Python tests."""
import json
import os
import socket
import subprocess
import tempfile
import threading
import time


class HarnessRun:
    """One run of the harness in its own HOME; input lines go in, JSON lines and the log come out."""

    def __init__(self, harness, home=None, cwd=None, env=None):
        self.harness = harness
        self._home_dir = None if home else tempfile.TemporaryDirectory()
        self.home = home or self._home_dir.name
        self.cwd = cwd or self.home
        self.env = dict(os.environ, HOME=self.home, LANG="C.UTF-8")
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "USERPROFILE"):
            self.env.pop(key, None)
        self.env.update(env or {})
        self.process = None

    @property
    def config_path(self):
        return os.path.join(self.home, ".config", "com.kestrune.app", "config.json")

    @property
    def log_path(self):
        return os.path.join(self.home, ".local", "share", "com.kestrune.app", "logs", "Orvanto.log")

    def start(self):
        self.process = subprocess.Popen(
            [self.harness], cwd=self.cwd, env=self.env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
        return self

    def send(self, line):
        self.process.stdin.write(json.dumps(line) + "\n")
        self.process.stdin.flush()

    def finish(self, lines=(), timeout=30):
        """Sends the lines, closes the input (which quits) and returns (code, shell lines, log)."""
        if self.process is None:
            self.start()
        for line in lines:
            self.send(line)
        out, err = self.process.communicate(timeout=timeout)
        return self.process.returncode, parse_lines(err), out, err

    def follow(self, on_line=None):
        """Reads the shell lines in the background from now on (see ShellLines)."""
        return ShellLines(self.process.stderr, on_line)

    def cleanup(self):
        if self._home_dir:
            self._home_dir.cleanup()


def port_is_free(port):
    """Whether nothing listens on this TCP port of the loopback now. Asked by connecting: a probe
    that bound the port itself would, for that moment, make the program's own start fail."""
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.settimeout(5)
    try:
        probe.connect(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        probe.close()


def parse_lines(text):
    """The harness's JSON lines among whatever else was written to standard error."""
    lines = []
    for raw in text.splitlines():
        try:
            value = json.loads(raw)
        except ValueError:
            continue
        if isinstance(value, dict):
            lines.append(value)
    return lines


class ShellLines:
    """The harness's JSON lines as they come, for tests that must act on one before going on."""

    def __init__(self, stream, on_line=None):
        """on_line(line) runs on the reader thread for each line before waiters see it, for
        tests that must answer the program at once or look at files when a line comes."""
        self.lines = []
        self._on_line = on_line
        self._taken = 0
        self._cond = threading.Condition()
        self._ended = False
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in stream:
            found = parse_lines(raw)
            if self._on_line:
                for line in found:
                    self._on_line(line)
            with self._cond:
                self.lines.extend(found)
                self._cond.notify_all()
        with self._cond:
            self._ended = True
            self._cond.notify_all()

    def wait_for(self, predicate, timeout=20):
        """The first line that matches, waiting for it to come; fails when none comes in time."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if predicate(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    raise AssertionError("no such line; last lines %r" % self.lines[-10:])
                self._cond.wait(left)

    def until(self, predicate, timeout=20):
        """The lines not yet taken by until, up to and including the first that matches."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for index in range(self._taken, len(self.lines)):
                    if predicate(self.lines[index]):
                        taken = self.lines[self._taken:index + 1]
                        self._taken = index + 1
                        return taken
                left = deadline - time.monotonic()
                if left <= 0 or self._ended:
                    raise AssertionError("no matching line; got %r" % self.lines[self._taken:])
                self._cond.wait(left)

    def since(self, start):
        """The lines from index start on (start taken from count())."""
        with self._cond:
            return self.lines[start:]

    def count(self):
        with self._cond:
            return len(self.lines)

    def wait_for_end(self, timeout=30):
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._ended and time.monotonic() < deadline:
                self._cond.wait(deadline - time.monotonic())
            return list(self.lines)


class LiveHarness:
    """A harness run whose shell lines are read as they come, for tests that talk to it.
    Prepare files under home, then start(); subclasses add the test's own commands."""

    def __init__(self, harness, env=None, on_line=None):
        self.run = HarnessRun(harness, env=env)
        self.home = self.run.home
        self._on_line = on_line
        self.shell = None

    def start(self):
        self.run.start()
        self.shell = self.run.follow(self._on_line)
        return self

    @property
    def lines(self):
        return self.shell.lines

    def send(self, line):
        self.run.send(line)

    def wait_for(self, predicate, timeout=20):
        return self.shell.wait_for(predicate, timeout)

    def until(self, predicate, timeout=20):
        return self.shell.until(predicate, timeout)

    def close(self):
        """Kills the run if it still goes and removes its HOME."""
        process = self.run.process
        if process is not None:
            if process.poll() is None:
                process.kill()
                process.wait()
            for pipe in (process.stdin, process.stdout, process.stderr):
                try:
                    pipe.close()
                except OSError:
                    pass
        self.run.cleanup()
