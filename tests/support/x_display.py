"""What the GUI tests share: the program's environment in a fresh HOME, its X windows, and one
run of the program with the console lines of the page probe."""
import json
import os
import re
import signal
import subprocess
import time


def program_env(home, lang, **extra):
    """The environment for the program in HOME with only this language in force."""
    env = dict(os.environ, HOME=home, LANG=lang, **extra)
    for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "LC_ALL", "LC_MESSAGES"):
        env.pop(key, None)
    return env


def x_output(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True, timeout=60).stdout


def program_windows():
    """label -> X window id of the program's top-level windows, told apart by their size (a
    window manager may have put them inside frames of its own)."""
    windows = {}
    for attempt in range(5):
        try:
            tree = x_output("xwininfo", "-root", "-tree")
            break
        except subprocess.CalledProcessError:
            # A window that went away while the tree was walked; walk it again.
            if attempt == 4:
                raise
            time.sleep(0.2)
    for line in tree.splitlines():
        match = re.match(r'\s*(0x[0-9a-f]+) "Orvanto": \("orvanto" "Orvanto"\)\s+(\d+)x(\d+)', line)
        if match:
            size = (int(match.group(2)), int(match.group(3)))
            windows["main" if size == (354, 354) else "dashboard"] = match.group(1)
    return windows


def map_state(window):
    return re.search(r"Map State: (\w+)", x_output("xwininfo", "-id", window)).group(1)


def wait_until(what, check, seconds=60):
    """The first true value of check(); fails after the given seconds."""
    return poll(check, what, seconds)


def window_info(window):
    """Where a window is on the screen: x, y, width, height and its map state."""
    for attempt in range(5):
        try:
            info = x_output("xwininfo", "-id", window)
            break
        except subprocess.CalledProcessError:
            # The window manager took the frame away while it was asked (a window it stops
            # managing when hidden); ask again. A window that is gone stays an error.
            if attempt == 4:
                raise
            time.sleep(0.2)
    number = lambda label: int(re.search(label + r":\s+(-?\d+)", info).group(1))
    return (number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
            number("Height"), re.search(r"Map State: (\w+)", info).group(1))


def program_window_ids():
    """label -> X window id; waits until the program has made both windows."""
    return poll(lambda: (w := program_windows()) and len(w) == 2 and w, "both windows")


def poll(check, what, seconds=60):
    """The first true value of check(), asked every 0.2 s."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.2)


def write_config(home, config):
    """config.json of the program in HOME."""
    folder = os.path.join(home, ".config", "com.kestrune.app")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "config.json"), "w", encoding="utf-8") as f:
        json.dump(config, f)


class ProgramRun:
    """One run of the program on the current display, in HOME, with the page probe's console
    lines ("PROBE <window> <what> <value>") on a file."""

    def __init__(self, program, home, probe, lang="en_US.UTF-8", cwd=None):
        self.console_path = os.path.join(home, "console-%d.txt" % time.monotonic_ns())
        self.console_file = open(self.console_path, "w")
        env = program_env(home, lang, ORVANTO_TEST_PAGE_SCRIPT=probe)
        self.process = subprocess.Popen([program], env=env, cwd=cwd or home, stdin=subprocess.DEVNULL,
                                        stdout=self.console_file, stderr=subprocess.STDOUT)

    def console(self):
        with open(self.console_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def probe(self, label, what):
        """The probe's latest line of one page about one thing, or None."""
        prefix = f"PROBE {label} {what} "
        lines = [l.split(prefix, 1)[1] for l in self.console().split("\n") if prefix in l]
        return lines[-1] if lines else None

    def wait_probe(self, label, what, accept=lambda v: True, seconds=60):
        def check():
            if self.process.poll() is not None:
                raise AssertionError("the program ended early:\n" + self.console())
            value = self.probe(label, what)
            return value if value is not None and accept(value) else None
        try:
            return poll(check, f"{label} {what}", seconds)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.console()[-6000:]}") from None

    def click(self, window, point):
        """A primary click at a point of the window given in its own coordinates."""
        x, y = window_info(window)[:2]
        x_output("xdotool", "mousemove", "--sync", str(x + point["x"]), str(y + point["y"]), "click", "1")

    def click_to_show(self, window, where, shown):
        """Clicks the point where() of `window` until the window `shown` is on the screen. On a
        loaded machine the bubble may still be moving to its place, or its page still laying out
        (the device line comes with the configuration), when the first click comes: a click that
        showed nothing is repeated at where the point is then."""
        for attempt in range(3):
            point = where()
            self.click(window, point)
            try:
                poll(lambda: window_info(shown)[4] == "IsViewable", "the window to show", 15)
                return
            except AssertionError:
                if attempt == 2:
                    lines = [l for l in self.console().split("\n") if "announce" not in l]
                    raise AssertionError(
                        "the click at %r showed nothing; windows %r and %r; alive %s:\n%s" %
                        (point, window_info(window), window_info(shown), self.process.poll() is None,
                         "\n".join(lines[-60:])))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.console_file.close()
