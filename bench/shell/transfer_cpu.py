"""CPU time while a phone sends: the bubble shows the receiving view, whose glow breathes on every
display frame, so the program's processes (UI, web, network), the X server and the compositor
all work for as long as the transfer runs.

Each program given gets a fresh HOME with a storage folder, its own Xvfb (1366 x 768) with
xcompmgr, settles for SETTLE seconds (default 15), and then receives FILES files (default 15) of
512 KiB, each sent over 2 s by a paced phone client; the CPU time of the program and all its
descendants, and that of the X server and the compositor, is read over the transfer. The
programs take turns, ROUNDS times (default 2). Run by hand inside a private network namespace
and a private session bus:

  unshare -rn sh -c 'ip link set lo up && exec "$@"' sh env NO_AT_BRIDGE=1 \
    dbus-run-session -- python3 bench/shell/transfer_cpu.py build/before/orvanto build/orvanto
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from memory_bench import descendants, stop_process  # noqa: E402
from phone_client import Phone  # noqa: E402

SETTLE = float(os.environ.get("SETTLE", "15"))
FILES = int(os.environ.get("FILES", "15"))
ROUNDS = int(os.environ.get("ROUNDS", "2"))
PORT = 28793
TICK = os.sysconf("SC_CLK_TCK")


def ticks(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total


def quiet(argv, **kw):
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, **kw)


def measure(program):
    """(program's share of a core, X server and compositor's share, seconds of transfer)."""
    with tempfile.TemporaryDirectory(prefix="transfer-cpu-") as root:
        read, write = os.pipe()
        x_server = quiet(["Xvfb", "-displayfd", str(write), "-screen", "0", "1366x768x24",
                          "-nolisten", "tcp"], pass_fds=(write,))
        os.close(write)
        with os.fdopen(read) as displayfd:
            display = ":" + displayfd.readline().strip()
        env = dict(os.environ, DISPLAY=display, HOME=os.path.join(root, "home"), LANG="en_US.UTF-8")
        compositor = quiet(["xcompmgr"], env=env)
        store = os.path.join(root, "store")
        os.makedirs(store)
        folder = os.path.join(env["HOME"], ".config", "com.kestrune.app")
        os.makedirs(folder)
        with open(os.path.join(folder, "config.json"), "w") as f:
            json.dump({"serverPort": PORT, "storagePath": store, "deviceName": "Bench"}, f)
        process = quiet([program], env=env, cwd=root)
        try:
            time.sleep(SETTLE)
            pids = descendants(process.pid)
            helpers = [x_server.pid, compositor.pid]
            start, own, others = time.monotonic(), ticks(pids), ticks(helpers)
            phone = Phone(PORT)
            phone.back_up(FILES, 512 * 1024, 2.0)
            if phone.error:
                raise SystemExit(f"the transfer failed: {phone.error}")
            seconds = time.monotonic() - start
            own = (ticks(pids) - own) / TICK / seconds * 100
            others = (ticks(helpers) - others) / TICK / seconds * 100
            return own, others, seconds
        finally:
            stop_process(process)
            for helper in (compositor, x_server):
                stop_process(helper)


def main():
    programs = [os.path.abspath(p) for p in sys.argv[1:]]
    if not programs:
        sys.exit(__doc__)
    results = {program: [] for program in programs}
    for round_number in range(ROUNDS):
        for program in programs:
            own, others, seconds = measure(program)
            results[program].append((own, others))
            print(f"round {round_number + 1}, {program}: {own:.1f} % of a core, X server and "
                  f"compositor {others:.1f} %, over {seconds:.0f} s", flush=True)
    for program, runs in results.items():
        own = statistics.median(r[0] for r in runs)
        others = statistics.median(r[1] for r in runs)
        print(f"{program}: median {own:.1f} % of a core (X server and compositor {others:.1f} %)")


if __name__ == "__main__":
    main()
