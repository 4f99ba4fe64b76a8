"""Drives build/orvanto-harness (the real start-up without a display) from Python tests."""
import json
import os
import subprocess
import tempfile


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

    def cleanup(self):
        if self._home_dir:
            self._home_dir.cleanup()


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
