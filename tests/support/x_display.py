"""What the GUI tests share: the program's environment in a fresh HOME and its X windows."""
import os
import re
import subprocess
import time


def program_env(home, lang, **extra):
    """The environment for the program in HOME with only this language in force."""
    env = dict(os.environ, HOME=home, LANG=lang, **extra)
    for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "LC_ALL", "LC_MESSAGES"):
        env.pop(key, None)
    return env


def x_output(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=30).stdout


def program_windows():
    """label -> X window id of the program's top-level windows, told apart by their size."""
    windows = {}
    for line in x_output("xwininfo", "-root", "-children").splitlines():
        match = re.match(r'\s*(0x[0-9a-f]+) "Orvanto": \("orvanto" "Orvanto"\)\s+(\d+)x(\d+)', line)
        if match:
            size = (int(match.group(2)), int(match.group(3)))
            windows["main" if size == (354, 354) else "dashboard"] = match.group(1)
    return windows


def map_state(window):
    return re.search(r"Map State: (\w+)", x_output("xwininfo", "-id", window)).group(1)


def wait_until(what, check, seconds=60):
    """The first true value of check(), asked every 50 ms; fails after the given seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)
