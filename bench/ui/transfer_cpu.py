"""CPU time of the program while a phone backs up into a storage folder of 100 000 files, with the
dashboard shown and with it hidden: what the dashboard's reloads cost during a transfer (each
reading of the storage totals walks the whole folder).

Each program given is started in a fresh HOME on a virtual display with a window manager (and,
unless COMPOSITOR=0, xcompmgr), with its storage folder on the 100 000-file tree (made once under
BENCH_DIR, default /tmp). A script injected into both pages (the program's test page script)
counts the pages' get_storage_stats requests and, in the "shown" case, shows the dashboard from
the bubble's page with show_dashboard_window, as the bubble's pair button does. A phone client
then offers FILES files (default 25) and sends one a second (a 400 x 300 JPEG each); the CPU time
of the program and every process it started is read from the offer until 12 s after the last
file (the end of the transfer and the bubble's return to idle). The programs take turns, ROUNDS
times (default 2); the phone's folder is removed after each run, so the tree stays as it was.

Run by hand inside a private network namespace, under a virtual display and a private session bus:

  unshare -rn sh -c 'ip link set lo up && exec "$@"' sh env NO_AT_BRIDGE=1 \\
    xvfb-run -a -s "-screen 0 1366x768x24" dbus-run-session -- \\
    python3 bench/ui/transfer_cpu.py build/before/orvanto build/orvanto

The window manager is found as for bench/ui/idle_cpu.py (OPENBOX_ROOT). Keep each build's file
named `orvanto`: the window's class comes from it.
"""
import http.client
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from idle_cpu import (bubble_shown, descendants, distinct_lines, print_breakdown, program_env, sample,  # noqa: E402
                      shown_windows, start_helpers, stop_process, summarise)

FILES = int(os.environ.get("FILES", "25"))
ROUNDS = int(os.environ.get("ROUNDS", "2"))
TREE_FILES = 100_000
AFTER = 12.0
PORT = 28792
HERE = os.path.dirname(os.path.abspath(__file__))
PHOTO = os.path.join(HERE, "..", "..", "tests", "assets", "images", "photo_400x300.jpg")
PHONE = "Bench Phone"

# Injected into both pages. postMessage is wrapped on the handler object the page's bridge reads.
PAGE_SCRIPT = """(function () {
  const label = location.hash.startsWith('#/dashboard') ? 'dashboard' : 'main';
  // The handler's script object may be made anew for each use: wrap the method of its prototype.
  const proto = Object.getPrototypeOf(window.webkit.messageHandlers.shell);
  const post = proto.postMessage;
  let walks = 0;
  proto.postMessage = function (text) {
    if (String(text).includes('"get_storage_stats"')) console.log('BENCH ' + label + ' walks ' + ++walks);
    return post.call(this, text);
  };
  if (label === 'main' && SHOW) {
    const show = JSON.stringify({k: 'invoke', cmd: 'show_dashboard_window', args: {}});
    setTimeout(() => window.webkit.messageHandlers.shell.postMessage(show), 3000);
  }
})();
"""


def library_tree():
    """100 000 empty files "{id}__IMG_n.jpg" in ten phone folders of twelve month folders, made once."""
    root = os.path.join(os.environ.get("BENCH_DIR", "/tmp"), f"orvanto-ui-transfer-{TREE_FILES}")
    done_mark = root + ".complete"
    if os.path.exists(done_mark):
        return root
    shutil.rmtree(root, ignore_errors=True)
    per_folder = TREE_FILES // 120
    n = 0
    for phone in range(10):
        for month in range(1, 13):
            folder = os.path.join(root, f"Phone {phone}", "2025", f"{month:02d}")
            os.makedirs(folder)
            count = per_folder if (phone, month) != (9, 12) else TREE_FILES - n
            for _ in range(count):
                open(os.path.join(folder, f"{n:08x}__IMG_{n}.jpg"), "wb").close()
                n += 1
    open(done_mark, "w").close()
    return root


def post_json(connection, path, value):
    connection.request("POST", path, body=json.dumps(value), headers={"Content-Type": "application/json"})
    response = connection.getresponse()
    return response.status, response.read()


def transfer(photo):
    """Offers FILES files and sends one a second on one connection; gives when the last one ended."""
    connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=60)
    api = "/api/orvanto/v2"
    stamp = time.monotonic_ns()
    files = {f"k{i}": {"id": f"bench{stamp}x{i}", "fileName": f"IMG_{i}.jpg", "size": len(photo)}
             for i in range(FILES)}
    status, body = post_json(connection, api + "/prepare-upload",
                             {"info": {"alias": PHONE, "deviceId": "bench-phone"}, "files": files})
    if status != 200:
        raise RuntimeError(f"prepare-upload: {status} {body[:200]!r}")
    session = json.loads(body)
    start = time.monotonic()
    for i, key in enumerate(files):
        time.sleep(max(0.0, start + i + 1 - time.monotonic()))
        connection.request("POST", f"{api}/upload?sessionId={session['sessionId']}&fileId={key}"
                           f"&token={session['files'][key]}", body=photo,
                           headers={"Content-Type": "application/octet-stream"})
        response = connection.getresponse()
        response.read()
        if response.status != 200:
            raise RuntimeError(f"upload {key}: {response.status}")
    connection.close()


def wait_for_server():
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=2)
            connection.request("GET", "/health")
            if connection.getresponse().status == 200:
                return
        except OSError:
            pass
        time.sleep(0.2)
    raise RuntimeError("the program's HTTP server did not come up")


def measure(program, tree, photo, show):
    with tempfile.TemporaryDirectory(prefix="transfer-cpu-") as root:
        script = os.path.join(root, "page.js")
        with open(script, "w", encoding="utf-8") as f:
            f.write(PAGE_SCRIPT.replace("SHOW", "true" if show else "false"))
        env = program_env(os.path.join(root, "home"), tree, PORT, ORVANTO_TEST_PAGE_SCRIPT=script)
        console = os.path.join(root, "console.txt")
        log = open(console, "w+")
        process = subprocess.Popen([program], env=env, cwd=root, stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=subprocess.STDOUT)
        try:
            deadline = time.monotonic() + 90
            while not (bubble_shown() and (not show or any(size != (354, 354) for size in shown_windows()))):
                if time.monotonic() > deadline or process.poll() is not None:
                    log.seek(0)
                    raise RuntimeError(f"{program}: the windows did not show; its output:\n{distinct_lines(log.read())}")
                time.sleep(0.5)
            wait_for_server()
            time.sleep(10)  # start-up's index rebuild and the pages' first reloads
            watched = descendants(process.pid)
            walks_before = walk_counts(console)
            before = sample(watched)
            t0 = time.monotonic()
            transfer(photo)
            time.sleep(AFTER)
            after = sample(watched)
            elapsed = time.monotonic() - t0
            walks_after = walk_counts(console)
            if process.poll() is not None:
                raise RuntimeError(f"{program} ended during the transfer")
        finally:
            stop_process(process)
            log.close()
            shutil.rmtree(os.path.join(tree, PHONE), ignore_errors=True)
    share, rows, threads = summarise(before, after, elapsed, set(watched), {})
    walks = {label: n - walks_before.get(label, 0) for label, n in walks_after.items()}
    return share, rows, threads, walks


def walk_counts(console):
    """page -> how many times it has asked for the storage totals, from the page script's lines."""
    with open(console, encoding="utf-8", errors="replace") as f:
        return {label: int(n) for label, n in re.findall(r"BENCH (\w+) walks (\d+)", f.read())}


def main():
    programs = [os.path.abspath(p) for p in sys.argv[1:]]
    if not programs:
        sys.exit(__doc__)
    tree = library_tree()
    with open(PHOTO, "rb") as f:
        photo = f.read()
    helpers = start_helpers()
    results = {}
    try:
        for round_ in range(ROUNDS):
            for show in (True, False):
                for program in programs:
                    share, rows, threads, walks = measure(program, tree, photo, show)
                    where = "shown" if show else "hidden"
                    results.setdefault((program, where), []).append(share)
                    print(f"round {round_ + 1}, dashboard {where}, {program}: {share:.1f} % of a core; "
                          f"storage totals asked for meanwhile: {sum(walks.values())}", flush=True)
                    print_breakdown(rows, threads, top=6)
    finally:
        for _, helper in helpers:
            stop_process(helper)
    print()
    for (program, where), shares in results.items():
        print(f"{program}, dashboard {where}: {', '.join(f'{s:.1f}' for s in shares)} % of a core")


if __name__ == "__main__":
    main()
