"""Memory of the desktop shell against a bare two-view WebKitGTK program with the same settings.

Sums the PSS (/proc/<pid>/smaps_rollup) of each program and all its descendants (UI process,
network process, web process) once both pages have loaded and settled. Run by hand, under a
virtual display with a compositor, inside a private network namespace:

  unshare -rn sh -c 'ip link set lo up; NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24" \
    dbus-run-session -- python3 bench/shell/memory_bench.py build/orvanto \
    build-bench-shell/bare_two_views ui/dist'
"""
import os
import signal
import subprocess
import sys
import tempfile
import time

SETTLE_SECONDS = 15
ROUNDS = 3


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def pss_kib(pid):
    total = 0
    for process in descendants(pid):
        try:
            with open("/proc/%d/smaps_rollup" % process) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def measure(argv, env):
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        time.sleep(SETTLE_SECONDS)
        return pss_kib(process.pid), len(descendants(process.pid))
    finally:
        stop_process(process)


def stop_process(process):
    """SIGTERM, then SIGKILL after 30 s."""
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    program, bare, ui_folder = sys.argv[1:4]
    compositor = subprocess.Popen(["xcompmgr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        ours, base = [], []
        for _ in range(ROUNDS):
            with tempfile.TemporaryDirectory() as home:
                env = dict(os.environ, HOME=home)
                ours.append(measure([program], env))
            with tempfile.TemporaryDirectory() as home:
                env = dict(os.environ, HOME=home)
                base.append(measure([bare, ui_folder, home], env))
    finally:
        compositor.terminate()
        compositor.wait()
    ours_kib = sorted(p for p, _ in ours)[len(ours) // 2]
    base_kib = sorted(p for p, _ in base)[len(base) // 2]
    print("orvanto:        PSS %.1f MiB over %d processes (median of %d)" % (ours_kib / 1024, ours[0][1], ROUNDS))
    print("bare two views: PSS %.1f MiB over %d processes (median of %d)" % (base_kib / 1024, base[0][1], ROUNDS))
    print("ratio: %.2f (goal <= 1.10)" % (ours_kib / base_kib))


if __name__ == "__main__":
    main()
