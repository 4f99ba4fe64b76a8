"""CPU time of the idle program with its bubble shown: the program and every process it starts
(WebKit's network and web processes included), over a 60 s window after start-up has settled.

Each program given is started in a fresh HOME with a storage folder and a paired-looking
configuration, on a virtual display with a window manager (and, unless COMPOSITOR=0, xcompmgr),
as a user sees it after start: the bubble shown, the dashboard created and hidden. Nothing talks
to it. The programs take turns, ROUNDS times. Besides the total it gives each process's and each
busy thread's share and wake-ups (context switches), which tell what still runs, and the X
server's time, which the page's drawing costs too.

Run by hand inside a private network namespace, under a virtual display and a private session bus:

  unshare -rn sh -c 'ip link set lo up && exec "$@"' sh env NO_AT_BRIDGE=1 \
    xvfb-run -a -s "-screen 0 1366x768x24" dbus-run-session -- \
    python3 bench/ui/idle_cpu.py build/orvanto-before build/orvanto

The window manager is `openbox` from PATH, or from an unpacked Debian package given by
OPENBOX_ROOT (`apt-get download openbox libobrender32v5 libobt2v5 libstartup-notification0
libimlib2` and `dpkg -x` each into one folder; nothing is installed). SETTLE (s, default 20),
WINDOW (s, default 60) and ROUNDS (default 2) change the run. FILES (default 0) puts that many
photos (a 400 x 300 JPEG each, as a phone stores them) in the storage folder first, so the
dashboard's overview holds a full recent list instead of its first-run guide.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SETTLE = float(os.environ.get("SETTLE", "20"))
WINDOW = float(os.environ.get("WINDOW", "60"))
ROUNDS = int(os.environ.get("ROUNDS", "2"))
FILES = int(os.environ.get("FILES", "0"))
PHOTO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "assets", "images",
                     "photo_400x300.jpg")
TICK = os.sysconf("SC_CLK_TCK")
PORT = 28791

# The process tree walk is the shell memory benchmark's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
from memory_bench import descendants, stop_process  # noqa: E402


def read_task(path):
    """(name, CPU ticks, context switches) of a process or thread, or None once it is gone."""
    try:
        with open(f"{path}/stat") as f:
            stat = f.read()
        with open(f"{path}/status") as f:
            status = f.read()
    except OSError:
        return None
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    fields = stat.rsplit(")", 1)[1].split()
    switches = sum(int(v) for v in re.findall(r"_ctxt_switches:\s+(\d+)", status))
    return name, int(fields[11]) + int(fields[12]), switches


def sample(pids):
    """pid -> (name, ticks, switches, {tid: (thread name, ticks, switches)})."""
    out = {}
    for pid in pids:
        top = read_task(f"/proc/{pid}")
        if top is None:
            continue
        threads = {}
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            tids = []
        for tid in tids:
            t = read_task(f"/proc/{pid}/task/{tid}")
            if t is not None:
                threads[tid] = t
        out[pid] = (top[0], top[1], top[2], threads)
    return out


def x_server_pid():
    display = os.environ.get("DISPLAY", "")
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/cmdline", "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if argv and argv[0].endswith(b"Xvfb") and display.encode() in argv:
                return int(entry)
    return None


def shown_windows():
    """Sizes (width, height) of the program's windows that are mapped, inside a frame of the
    window manager or not: (354, 354) is the bubble."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    sizes = []
    for match in re.finditer(r'(0x[0-9a-f]+) "Orvanto": \([^)]*\)\s+(\d+)x(\d+)', tree):
        info = subprocess.run(["xwininfo", "-id", match.group(1)], capture_output=True, text=True).stdout
        if "IsViewable" in info:
            sizes.append((int(match.group(2)), int(match.group(3))))
    return sizes


def bubble_shown():
    return (354, 354) in shown_windows()


def print_breakdown(rows, threads, top=12):
    """Each process's share and wake-ups, the program's first, then its busiest threads."""
    for label, is_ours, share, wakes in sorted(rows, key=lambda r: (not r[1], -r[2])):
        print(f"    {'' if is_ours else '(not the program) '}{label}: {share:.2f} %, {wakes:.1f} wake-ups/s")
    for pname, tname, share, wakes in sorted(threads, key=lambda r: -r[3])[:top]:
        print(f"      thread {pname}/{tname}: {share:.2f} %, {wakes:.1f} wake-ups/s")


def distinct_lines(text, limit=40):
    """The first lines of a log that differ in more than their time stamp."""
    seen, out = set(), []
    for line in text.splitlines():
        key = re.sub(r"^\[[^]]*\]\[[^]]*\]", "", line)
        if key not in seen:
            seen.add(key)
            out.append(line)
    return "\n".join(out[:limit])


def start_helpers():
    helpers = []
    root = os.environ.get("OPENBOX_ROOT")
    env = dict(os.environ)
    openbox = shutil.which("openbox")
    if root:
        openbox = os.path.join(root, "usr", "bin", "openbox")
        env["LD_LIBRARY_PATH"] = os.path.join(root, "usr", "lib", "x86_64-linux-gnu")
        env["XDG_CONFIG_DIRS"] = os.path.join(root, "etc", "xdg")  # rc.xml
        env["XDG_DATA_DIRS"] = os.path.join(root, "usr", "share") + ":/usr/share"  # themes
    if not openbox:
        sys.exit("no window manager: put openbox on PATH or set OPENBOX_ROOT")
    helpers.append(("window manager", subprocess.Popen([openbox, "--sm-disable"], env=env,
                                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)))
    if os.environ.get("COMPOSITOR", "1") != "0":
        helpers.append(("compositor", subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL,
                                                       stderr=subprocess.DEVNULL)))
    time.sleep(1)
    for label, helper in helpers:
        if helper.poll() is not None:
            sys.exit(f"the {label} ended at once")
    return helpers


def program_env(home, store, port, **extra):
    """Writes a configuration into a fresh HOME (this storage folder and port, a pairing token)
    and gives the environment that starts the program there, in English."""
    config_dir = os.path.join(home, ".config", "com.kestrune.app")
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"serverPort": port, "storagePath": store, "folderMode": "album",
                   "deviceName": "Bench PC", "authToken": "0123456789abcdef0123456789abcdef",
                   "deviceId": "5a0c7e1e-0000-4000-8000-0000000000b1"}, f)
    env = dict(os.environ, HOME=home, LANG="en_US.UTF-8", **extra)
    for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "LC_ALL", "LC_MESSAGES"):
        env.pop(key, None)
    return env


def measure(program, helpers):
    with tempfile.TemporaryDirectory(prefix="idle-cpu-") as root:
        home = os.path.join(root, "home")
        store = os.path.join(root, "store")
        os.makedirs(store)
        if FILES:
            album = os.path.join(store, "Pixel 8", "Camera")
            os.makedirs(album)
            for n in range(FILES):
                shutil.copyfile(PHOTO, os.path.join(album, f"idle{n:05d}__IMG_{n}.jpg"))
        env = program_env(home, store, PORT)
        log = open(os.path.join(root, "console.txt"), "w+")
        process = subprocess.Popen([program], env=env, cwd=root, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 60
            while not bubble_shown():
                if time.monotonic() > deadline or process.poll() is not None:
                    log.seek(0)
                    raise RuntimeError(f"{program}: the bubble did not show; its output:\n{distinct_lines(log.read())}")
                time.sleep(0.5)
            time.sleep(SETTLE)
            watched = descendants(process.pid)
            extra = {pid: label for label, pid in
                     [("X server", x_server_pid())] + [(label, h.pid) for label, h in helpers] if pid}
            before = sample(watched + list(extra))
            t0 = time.monotonic()
            time.sleep(WINDOW)
            after = sample(watched + list(extra))
            elapsed = time.monotonic() - t0
            if process.poll() is not None:
                raise RuntimeError(f"{program} ended during the window")
            if sorted(descendants(process.pid)) != sorted(watched):
                print("  (the program's processes changed during the window)")
        finally:
            stop_process(process)
            log.close()
    return summarise(before, after, elapsed, set(watched), extra)


def summarise(before, after, elapsed, ours, extra):
    rows, threads = [], []
    total = 0.0
    for pid, (name, ticks, _, tasks) in after.items():
        if pid not in before:
            continue
        share = 100.0 * (ticks - before[pid][1]) / TICK / elapsed
        # Every thread's context switches: how often the process wakes, not only its main thread.
        wakes = sum(t[2] - before[pid][3][tid][2] for tid, t in tasks.items() if tid in before[pid][3]) / elapsed
        label = extra.get(pid, name)
        rows.append((label, pid in ours, share, wakes))
        if pid in ours:
            total += share
            for tid, (tname, tticks, tswitches) in tasks.items():
                old = before[pid][3].get(tid)
                if old:
                    tshare = 100.0 * (tticks - old[1]) / TICK / elapsed
                    twakes = (tswitches - old[2]) / elapsed
                    if tshare > 0 or twakes >= 0.5:
                        threads.append((name, tname, tshare, twakes))
    return total, rows, threads


def main():
    programs = [os.path.abspath(p) for p in sys.argv[1:]]
    if not programs:
        sys.exit(__doc__)
    helpers = start_helpers()
    results = {p: [] for p in programs}
    try:
        for round_ in range(ROUNDS):
            for program in programs:
                total, rows, threads = measure(program, helpers)
                results[program].append(total)
                print(f"round {round_ + 1}, {program}: {total:.2f} % of a core over {WINDOW:.0f} s", flush=True)
                print_breakdown(rows, threads)
    finally:
        for _, helper in helpers:
            stop_process(helper)
    print()
    for program, totals in results.items():
        ordered = sorted(totals)
        print(f"{program}: median {ordered[len(ordered) // 2]:.2f} % of a core "
              f"(runs {', '.join(f'{t:.2f}' for t in totals)}; goal under 0.5 %)")


if __name__ == "__main__":
    main()
