"""The pairing code and the bubble on real desktops: the program on virtual screens of common sizes
with a window manager (openbox), with and without a compositor (xcompmgr). A click on the bubble's
pair button must leave the whole pairing code readable on the screen, also after the user has been
in another window or a dropdown and comes back; without a compositor the bubble must be round (the
desktop shows at its window's corners), and with one its glow must stay as faint as it is drawn
through a transfer that a phone sends.

Run inside a private network namespace and a private dbus-run-session (see extra_tests.cmake);
each screen is an Xvfb of its own. Screenshots are kept in ORVANTO_ARTIFACTS."""
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from phone_client import Phone  # noqa: E402
from x_display import (ProgramRun, poll, program_window_ids, window_info,  # noqa: E402
                       write_config, x_output)

PROGRAM = os.environ["ORVANTO_PROGRAM"]
ARTIFACTS = os.environ["ORVANTO_ARTIFACTS"]
OPENBOX = os.environ["ORVANTO_OPENBOX"]
CLOSER = os.environ["ORVANTO_X_CLOSE"]
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "dashboard_probe.js")
TOKEN = "fedcba9876543210fedcba9876543210"
PORT = 28771
GLOW = (0x13, 0xC8, 0xEC)  # the bubble's glow colour while idle and receiving
SIZES = [(1280, 720), (1366, 768), (1920, 1080)]
DESKTOP = (0x3a, 0x6e, 0xa5)  # the desktop's colour, which nothing of the program uses


def top_level(window):
    """The child of the root that holds `window` (the window manager's frame around it)."""
    while True:
        info = x_output("xwininfo", "-children", "-id", window)
        parent = re.search(r"Parent window id: (0x[0-9a-f]+)", info).group(1)
        if "(the root window)" in info.split("Parent window id:", 1)[1].split("\n", 1)[0]:
            return int(window, 16)
        window = parent


def kept_above(window):
    return "_NET_WM_STATE_ABOVE" in x_output("xprop", "-id", window, "_NET_WM_STATE")


def window_under_pointer(x, y):
    """The top-level window that takes the pointer at (x, y)."""
    x_output("xdotool", "mousemove", "--sync", str(x), str(y))
    return int(re.search(r"WINDOW=(\d+)", x_output("xdotool", "getmouselocation", "--shell")).group(1))


def active_window():
    return int(x_output("xdotool", "getactivewindow").strip())


def program_popups(windows):
    """The program's shown windows other than its two own: its menus and dropdowns."""
    shown = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "orvanto"],
                           capture_output=True, text=True, timeout=60).stdout.split()
    return {int(w) for w in shown} - {int(w, 16) for w in windows.values()}


def glow_pixels(screen, pixels, bubble):
    """The screen's pixels 148 and 165 px left of, right of, above and below the bubble's centre:
    outside the disc, where only the glow is drawn."""
    x, y, w, h = bubble
    centre = (x + w // 2, y + h // 2)
    return {(dx, dy): screen.pixel(pixels, centre[0] + dx, centre[1] + dy)
            for r in (148, 165) for dx, dy in ((r, 0), (-r, 0), (0, r), (0, -r))}


class Screen:
    """An Xvfb of the given size with the desktop colour and openbox, optionally xcompmgr; the
    display of this process while it lasts."""

    def __init__(self, width, height, composited):
        self.processes = []
        self.size = (width, height)
        read, write = os.pipe()
        self.start(["Xvfb", "-displayfd", str(write), "-screen", "0", f"{width}x{height}x24",
                    "-nolisten", "tcp"], pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as displayfd:
            number = displayfd.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.saved_display = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = ":" + number
        self.start([OPENBOX, "--sm-disable"])
        poll(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in x_output("xprop", "-root"),
             "openbox to manage the screen", 30)
        # After openbox, which clears the desktop when it starts.
        x_output("xsetroot", "-solid", "#%02x%02x%02x" % DESKTOP)
        if composited:
            # The program follows the compositor's arrival, so there is nothing to wait for.
            self.start(["xcompmgr"])

    def start(self, argv, **kw):
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, **kw)
        self.processes.append(process)
        return process

    def shoot(self, name):
        """A screenshot of the whole screen: the PNG's path and its RGB pixels."""
        path = os.path.join(ARTIFACTS, name)
        x_output("import", "-window", "root", path)
        pixels = subprocess.run(["convert", path, "-depth", "8", "rgb:-"], check=True,
                                capture_output=True, timeout=60).stdout
        return path, pixels

    def pixel(self, pixels, x, y):
        offset = (y * self.size[0] + x) * 3
        return tuple(pixels[offset:offset + 3])

    def close(self):
        processes, self.processes = self.processes, []
        if not processes:
            return
        for process in reversed(processes):
            process.terminate()
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self.saved_display is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self.saved_display


class PairingOnRealDesktops(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="orvanto-pairing-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        os.makedirs(ARTIFACTS, exist_ok=True)
        # The bubble opens the storage folder when a transfer ends: an opener that opens nothing.
        tools = os.path.join(self.root, "bin")
        os.makedirs(tools)
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        saved_path = os.environ["PATH"]
        os.environ["PATH"] = tools + os.pathsep + saved_path
        self.addCleanup(os.environ.__setitem__, "PATH", saved_path)

    def start(self, width, height, composited):
        screen = Screen(width, height, composited)
        self.addCleanup(screen.close)
        home = tempfile.mkdtemp(dir=self.root)
        store = os.path.join(home, "store")
        os.makedirs(store)
        write_config(home, {"serverPort": PORT, "storagePath": store, "authToken": TOKEN,
                            "deviceName": "Laptop",
                            "deviceId": "5a0c7e1e-0000-4000-8000-0000000000b1"})
        program = ProgramRun(PROGRAM, home, PROBE)
        self.addCleanup(program.stop)
        return screen, program

    def pair_and_read_code(self, screen, program, name):
        """Clicks the bubble's pair button; the code on the whole screen must read as the
        payload that get_pairing_qr gives. Returns the windows and the bubble's place."""
        program.wait_probe("main", "pairbutton")
        windows = program_window_ids()
        poll(lambda: window_info(windows["main"])[4] == "IsViewable", "the bubble to show")
        bubble = window_info(windows["main"])[:4]
        pair_button = lambda: json.loads(program.probe("main", "pairbutton"))
        program.click_to_show(windows["main"], pair_button, windows["dashboard"])
        program.wait_probe("dashboard", "page", lambda v: v == "pair")
        program.wait_probe("dashboard", "qr", lambda v: v == "1")
        self.assert_code_reads(screen, program, name)
        # The bubble stays where it was.
        self.assertEqual(window_info(windows["main"])[:4], bubble)
        return windows, bubble

    def assert_code_reads(self, screen, program, name):
        """A screenshot of the whole screen decodes to the payload that get_pairing_qr gives."""
        payload = json.loads(program.wait_probe("dashboard", "payload"))
        self.assertEqual(json.loads(payload)["token"], TOKEN)

        # The window may take a frame or two to paint the code and to come up: shoot until it reads.
        def read_code():
            path, _ = screen.shoot(name)
            decoded = subprocess.run(["zbarimg", "-q", "--raw", path], capture_output=True,
                                     text=True, timeout=60)
            return decoded.stdout.rstrip("\n") or None
        try:
            code = poll(read_code, "a readable code on the screen", 20)
        except AssertionError:
            code = None
        self.assertEqual(code, payload, f"the pairing code does not read from {name}")

    def test_the_pairing_code_reads_from_the_screen_with_a_compositor(self):
        for width, height in SIZES:
            with self.subTest(size=f"{width}x{height}"):
                screen, program = self.start(width, height, composited=True)
                name = f"pairing-{width}x{height}-composited.png"
                windows, _ = self.pair_and_read_code(screen, program, name)
                # No room beside the bubble on these screens: it yields while the dashboard is
                # active, and is kept above again when the dashboard loses the focus or goes.
                self.assertFalse(kept_above(windows["main"]))
                x_output("xdotool", "windowactivate", "--sync", windows["main"])
                poll(lambda: kept_above(windows["main"]), "the bubble above again", 20)
                program.click(windows["main"], json.loads(program.probe("main", "pairbutton")))
                poll(lambda: not kept_above(windows["main"]), "the bubble to yield again", 20)
                x_output(CLOSER, windows["dashboard"])
                poll(lambda: window_info(windows["dashboard"])[4] == "IsUnMapped", "the dashboard to go", 20)
                poll(lambda: kept_above(windows["main"]), "the bubble above again", 20)
                program.stop()
                screen.close()

    def test_the_glow_stays_as_drawn_through_a_transfer_and_after_it(self):
        screen, program = self.start(1366, 768, composited=True)
        windows = program_window_ids()
        poll(lambda: window_info(windows["main"])[4] == "IsViewable", "the bubble to show")
        program.wait_probe("main", "state", lambda v: v == "idle")
        bubble = window_info(windows["main"])[:4]
        x, y, w, h = bubble
        # Before: the idle bubble, its white disc drawn.
        def idle_drawn():
            _, pixels = screen.shoot("glow-1366x768-before.png")
            return screen.pixel(pixels, x + w // 2, y + h // 2 - 100) == (255, 255, 255) and pixels
        before = glow_pixels(screen, poll(idle_drawn, "the idle bubble on the screen", 30), bubble)

        phone = Phone(PORT)
        sending = threading.Thread(target=phone.back_up, args=(4, 256 * 1024, 2.0))
        sending.start()
        self.addCleanup(sending.join)
        program.wait_probe("main", "state", lambda v: v == "receiving")
        seen = {}
        while sending.is_alive():
            time.sleep(1)
            name = f"glow-1366x768-receiving-{len(seen)}.png"
            seen[name] = glow_pixels(screen, screen.shoot(name)[1], bubble)
        sending.join()
        self.assertIsNone(phone.error)
        self.assertGreaterEqual(len(seen), 2)
        # Done, then idle again 10 s later.
        program.wait_probe("main", "state", lambda v: v == "done", seconds=30)
        program.wait_probe("main", "state", lambda v: v == "idle", seconds=60)
        time.sleep(1)
        seen["glow-1366x768-after.png"] = glow_pixels(
            screen, screen.shoot("glow-1366x768-after.png")[1], bubble)

        # The glow adds at most a tenth of its colour there; a glow drawn over itself frame
        # after frame turns the desktop into an opaque band of it.
        beyond = []
        for name, pixels in seen.items():
            for point, pixel in pixels.items():
                if math.dist(pixel, before[point]) > 0.25 * math.dist(GLOW, before[point]):
                    beyond.append((name, point, before[point], pixel))
        self.assertEqual(beyond, [], "the glow went beyond what is drawn (shot, offset, before, then)")

    def test_the_dashboard_stays_above_the_bubble_when_the_user_comes_back_to_it(self):
        screen, program = self.start(1366, 768, composited=True)
        # Another program's window, left of where the dashboard comes up.
        screen.start(["xlogo", "-geometry", "180x120+10+10"])

        def elsewhere_and_back(windows):
            # A click into the other window, then one on the dashboard's title bar.
            x_output("xdotool", "mousemove", "--sync", "100", "80", "click", "1")
            poll(lambda: active_window() not in (int(windows["dashboard"], 16), int(windows["main"], 16)),
                 "the other window to be active", 20)
            fx, fy, fw, _, _ = window_info(hex(top_level(windows["dashboard"])))
            client_y = window_info(windows["dashboard"])[1]
            x_output("xdotool", "mousemove", "--sync", str(fx + fw // 2), str((fy + client_y) // 2),
                     "click", "1")
            poll(lambda: active_window() == int(windows["dashboard"], 16), "the dashboard to be active", 20)

        def settings_dropdown(windows):
            # The settings page's dropdown opened and closed, then back to the pairing page.
            nav = json.loads(program.wait_probe("dashboard", "nav"))
            program.click(windows["dashboard"], nav[2])
            program.wait_probe("dashboard", "page", lambda v: v == "settings")
            program.click(windows["dashboard"], json.loads(program.wait_probe("dashboard", "select")))
            poll(lambda: program_popups(windows), "the dropdown to open", 20)
            x_output("xdotool", "key", "Escape")
            poll(lambda: not program_popups(windows), "the dropdown to close", 20)
            program.click(windows["dashboard"], nav[1])
            program.wait_probe("dashboard", "page", lambda v: v == "pair")

        for name, step in [("elsewhere-and-back", elsewhere_and_back), ("dropdown", settings_dropdown)]:
            with self.subTest(name):
                windows, _ = self.pair_and_read_code(screen, program, f"pairing-1366x768-{name}-shown.png")
                step(windows)
                self.assert_code_reads(screen, program, f"pairing-1366x768-{name}-back.png")
                x_output(CLOSER, windows["dashboard"])
                poll(lambda: window_info(windows["dashboard"])[4] == "IsUnMapped", "the dashboard to go", 20)
                poll(lambda: kept_above(windows["main"]), "the bubble above again", 20)

    def test_a_bubble_moved_aside_keeps_its_place_and_the_dashboard_comes_up_beside_it(self):
        screen, program = self.start(1920, 1080, composited=True)
        windows = program_window_ids()
        poll(lambda: window_info(windows["main"])[4] == "IsViewable", "the bubble to show")
        program.wait_probe("main", "pairbutton")
        # The user drags the bubble over to where the dashboard comes up, with room on its left.
        x_output("xdotool", "windowmove", "--sync", windows["main"], "1300", "300")
        poll(lambda: window_info(windows["main"])[:2] == (1300, 300), "the bubble to move", 20)
        _, bubble = self.pair_and_read_code(screen, program, "pairing-1920x1080-bubble-aside.png")
        self.assertEqual(bubble[:2], (1300, 300))
        # The dashboard, frame and all, lies left of the bubble, so both are seen; while the
        # dashboard is the active window the bubble yields all the same.
        dashboard_frame = top_level(windows["dashboard"])
        x, y, w, h, _ = window_info(hex(dashboard_frame))
        self.assertLessEqual(x + w, 1300)
        self.assertGreaterEqual(x, 0)
        poll(lambda: not kept_above(windows["main"]), "the bubble to yield", 20)

    def test_without_a_compositor_the_bubble_is_round_and_the_code_reads(self):
        for width, height in SIZES:
            with self.subTest(size=f"{width}x{height}"):
                screen, program = self.start(width, height, composited=False)
                windows = program_window_ids()
                poll(lambda: window_info(windows["main"])[4] == "IsViewable", "the bubble to show")
                program.wait_probe("main", "pairbutton")
                x, y, w, h, _ = window_info(windows["main"])
                self.assertEqual((w, h), (354, 354))
                # Corners and edge middles of the window lie outside the disc: the desktop shows.
                outside = [(2, 2), (w - 3, 2), (2, h - 3), (w - 3, h - 3), (30, 30), (w // 2, 3),
                           (3, h // 2), (w - 4, h // 2), (w // 2, h - 4)]
                inside = [(w // 2, h // 2 - 100), (w // 2 - 100, h // 2), (w // 2 + 100, h // 2)]
                def round_bubble():
                    path, pixels = screen.shoot(f"bubble-{width}x{height}-no-compositor.png")
                    seen = {p: screen.pixel(pixels, x + p[0], y + p[1]) for p in outside + inside}
                    return all(seen[p] == DESKTOP for p in outside) and \
                        all(seen[p] != DESKTOP for p in inside) and seen
                try:
                    poll(round_bubble, "a round bubble", 20)
                except AssertionError:
                    path, pixels = screen.shoot(f"bubble-{width}x{height}-no-compositor.png")
                    self.fail("not round: " + repr({p: screen.pixel(pixels, x + p[0], y + p[1])
                                                    for p in outside + inside}))
                # Outside the disc the pointer reaches what is below the bubble; on it, the bubble.
                bubble_frame = top_level(windows["main"])
                self.assertEqual(window_under_pointer(x + w // 2, y + h // 2), bubble_frame)
                for px, py in outside[:4]:
                    self.assertNotEqual(window_under_pointer(x + px, y + py), bubble_frame)
                self.pair_and_read_code(screen, program, f"pairing-{width}x{height}-no-compositor.png")
                # A compositor that comes later takes the outline away: the whole window is the
                # bubble's again, its corners drawn transparent.
                x_output(CLOSER, windows["dashboard"])
                poll(lambda: window_info(windows["dashboard"])[4] == "IsUnMapped", "the dashboard to go", 20)
                screen.start(["xcompmgr"])
                poll(lambda: window_under_pointer(x + 4, y + 4) == bubble_frame,
                     "the outline to go with the compositor's arrival", 20)
                program.stop()
                screen.close()


if __name__ == "__main__":
    unittest.main()
