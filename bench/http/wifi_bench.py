"""Uploads at a phone's Wi-Fi pace, run by hand inside a private network namespace:

    unshare -rn python3 bench/http/wifi_bench.py build/orvanto-harness [OTHER_HARNESS ...]

The phone is a second network namespace made inside the first one (an `unshare -n` child),
joined to it by a veth pair with MTU 1500, no segmentation or receive offload on either end
(ethtool -K ... gso off tso off gro off), and a tbf at 600 Mbit/s on the phone's side: every
frame arrives on its own, as from a Wi-Fi card. The sender runs in the phone's namespace and
sends each body with sendfile(2); the receivers run in the first namespace.

Cases (append any of "video", "photos", "small" to run only those; ROUNDS=n rounds, default 2):
- video: one 1 GiB upload;
- photos: 200 uploads of 4 MB, one at a time on one keep-alive connection;
- small: 1000 uploads of 100 KB by one curl over loopback (no shaping), store on $SMALL_DIR
  (default /dev/shm).
Sides: each harness given, nginx's WebDAV PUT (for photos also with one `sync` after the last),
and for video and photos a raw TCP receiver that reads and drops the bytes (the link's own
share). Each upload's wall time comes from the sender, the receiver's CPU seconds (user +
system, all threads) from /proc/PID/stat around it. The sides take turns within each round.
The stores live under $BENCH_DIR (default /tmp). Needs ethtool, tc and nginx (bench only).
"""
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from upload_bench import NGINX_CONF, PORT, start_harness

RX_ADDR, TX_ADDR = "10.77.0.1", "10.77.0.2"
RATE_MBIT = 600
NGINX_PORT, RAW_PORT = PORT + 1, PORT + 2
MB = 1000 * 1000
TICKS = os.sysconf("SC_CLK_TCK")

# The phone: sends bodies with sendfile and prints per-upload seconds as JSON. argv[1] is a
# JSON list of [kind, host, port, method, target, path]; kind "http" waits for the reply,
# "raw" for one byte. Uploads of one list share one connection.
SENDER = r"""
import http.client, json, os, socket, sys, time
jobs = json.loads(sys.argv[1])
times, conn, raw = [], None, None
for kind, host, port, method, target, path in jobs:
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        start = time.perf_counter()
        if kind == "raw":
            if raw is None:
                raw = socket.create_connection((host, port))
            raw.sendall(size.to_bytes(8, "big"))
            raw.sendfile(f)
            if raw.recv(1) != b"k":
                raise SystemExit("raw receiver failed")
        else:
            if conn is None:
                conn = http.client.HTTPConnection(host, port, timeout=600)
            conn.putrequest(method, target)
            conn.putheader("Content-Length", str(size))
            conn.endheaders()
            conn.sock.sendfile(f)
            reply = conn.getresponse()
            data = reply.read()
            if reply.status >= 300:
                raise SystemExit(f"{method} {target}: {reply.status} {data[:200]}")
        times.append(time.perf_counter() - start)
print(json.dumps(times))
"""

# Reads each announced body and drops it: what the link carries with no storing at all.
RAW_RECEIVER = r"""
import socket, sys
server = socket.create_server((sys.argv[1], int(sys.argv[2])))
buffer = bytearray(1 << 20)
while True:
    conn, _ = server.accept()
    with conn:
        while True:
            head = conn.recv(8, socket.MSG_WAITALL)
            if len(head) < 8:
                break
            left = int.from_bytes(head, "big")
            while left:
                n = conn.recv_into(buffer, min(left, len(buffer)))
                if n == 0:
                    break
                left -= n
            conn.sendall(b"k")
"""

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def wait_for_server(port, path):
    for _ in range(200):
        try:
            http.client.HTTPConnection("127.0.0.1", port, timeout=5).request("GET", path)
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"no server on port {port}")


class Phone:
    """The second namespace, the veth pair and the shaping."""

    def __init__(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
        time.sleep(0.3)
        self.ns = f"/proc/{self.holder.pid}/ns/net"
        run = lambda *cmd: subprocess.run(list(cmd), check=True)
        run("ip", "link", "add", "rx0", "type", "veth", "peer", "name", "tx0", "netns",
            str(self.holder.pid))
        run("ip", "addr", "add", f"{RX_ADDR}/24", "dev", "rx0")
        run("ip", "link", "set", "rx0", "mtu", "1500", "up")
        run("ethtool", "-K", "rx0", "gso", "off", "tso", "off", "gro", "off")
        inside = (f"ip link set lo up && ip addr add {TX_ADDR}/24 dev tx0 && "
                  "ip link set tx0 mtu 1500 up && ethtool -K tx0 gso off tso off gro off && "
                  f"tc qdisc add dev tx0 root tbf rate {RATE_MBIT}mbit burst 64kb latency 20ms")
        subprocess.run(["nsenter", f"--net={self.ns}", "sh", "-c", inside], check=True)

    def send(self, jobs):
        result = subprocess.run(["nsenter", f"--net={self.ns}", sys.executable, "-c", SENDER,
                                 json.dumps(jobs)], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(result.stderr[-500:])
        return json.loads(result.stdout)

    def stop(self):
        self.holder.kill()
        self.holder.wait()


class Harness:
    """One build of the receiver, with its own HOME and storage folder."""

    def __init__(self, path, work, store_root):
        self.name = path
        self.work = work
        self.store = tempfile.mkdtemp(prefix="store-", dir=store_root)
        self.process, self.log = start_harness(path, work, self.store)
        self.pid = self.process.pid
        wait_for_server(PORT, "/health")

    def targets(self, names, tag):
        files = {f"k{i}": {"id": f"{tag}{i}", "fileName": os.path.basename(name),
                           "size": os.path.getsize(name)} for i, name in enumerate(names)}
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=600)
        conn.request("POST", "/api/orvanto/v2/prepare-upload",
                     json.dumps({"info": {"alias": "Bench", "deviceId": "bench"}, "files": files}),
                     {"Content-Type": "application/json"})
        session = json.loads(conn.getresponse().read())
        conn.close()
        return [f"/api/orvanto/v2/upload?sessionId={session['sessionId']}&fileId=k{i}"
                f"&token={session['files'][f'k{i}']}" for i in range(len(names))]

    def clear(self):
        for entry in os.listdir(self.store):
            shutil.rmtree(os.path.join(self.store, entry))

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.log.close()
        shutil.rmtree(self.store)


class Nginx:
    def __init__(self, work, store_root):
        self.prefix = os.path.join(work, "nginx")
        self.www = tempfile.mkdtemp(prefix="nginx-www-", dir=store_root)
        os.makedirs(os.path.join(self.prefix, "body"))
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(prefix=self.prefix, www=self.www, listen=(
                f"listen {RX_ADDR}:{NGINX_PORT}; listen 127.0.0.1:{NGINX_PORT};")))
        self.process = subprocess.Popen(["nginx", "-p", self.prefix, "-c", conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.process.pid
        wait_for_server(NGINX_PORT, "/")

    def clear(self):
        for entry in os.listdir(self.www):
            path = os.path.join(self.www, entry)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)
        shutil.rmtree(self.www)


def measured(pid, send, after=None):
    """Wall seconds (the sender's, plus `after`), the receiver's CPU seconds and the load."""
    subprocess.run(["sync"], check=True)
    load = load_average()
    cpu = cpu_seconds(pid)
    times = send()
    wall = sum(times)
    if after:
        start = time.perf_counter()
        after()
        wall += time.perf_counter() - start
    return {"wall_s": wall, "cpu_s": cpu_seconds(pid) - cpu, "load": load}


def link_share(total_bytes, wall):
    return total_bytes * 8 / wall / (RATE_MBIT * 1e6)


def sync():
    subprocess.run(["sync"], check=True)


def run_wifi_case(phone, harness_paths, work, files, rounds, with_sync):
    total = sum(os.path.getsize(name) for name in files)
    results = {}
    raw = subprocess.Popen([sys.executable, "-c", RAW_RECEIVER, RX_ADDR, str(RAW_PORT)])
    time.sleep(0.5)
    store_root = os.environ.get("BENCH_DIR", "/tmp")
    for round_no in range(rounds):
        sides = []
        for index, path in enumerate(harness_paths):
            sides.append((f"ours[{index}] {os.path.basename(os.path.dirname(os.path.abspath(path)))}",
                          "harness", path))
        sides.append(("nginx PUT", "nginx", None))
        sides.append(("raw TCP", "raw", None))
        # Turns rotate from round to round, so no side always follows the same one.
        shift = round_no % len(sides)
        for label, kind, path in sides[shift:] + sides[:shift]:
            if kind == "harness":
                folder = tempfile.mkdtemp(dir=work)
                harness = Harness(path, folder, store_root)
                targets = harness.targets(files, f"R{round_no}_")
                jobs = [["http", RX_ADDR, PORT, "POST", t, f] for t, f in zip(targets, files)]
                m = measured(harness.pid, lambda: phone.send(jobs))
                harness.stop()
                entries = [m]
            elif kind == "nginx":
                folder = tempfile.mkdtemp(dir=work)
                nginx = Nginx(folder, store_root)
                jobs = [["http", RX_ADDR, NGINX_PORT, "PUT", f"/r{round_no}/{os.path.basename(f)}", f]
                        for f in files]
                m = measured(nginx.pid, lambda: phone.send(jobs))
                entries = [m]
                if with_sync:
                    nginx.clear()
                    m2 = measured(nginx.pid, lambda: phone.send(jobs), after=sync)
                    entries.append(("nginx PUT + sync", m2))
                nginx.stop()
            else:
                jobs = [["raw", RX_ADDR, RAW_PORT, "", "", f] for f in files]
                entries = [measured(raw.pid, lambda: phone.send(jobs))]
            for entry in entries:
                name, m = entry if isinstance(entry, tuple) else (label, entry)
                m["share"] = link_share(total, m["wall_s"])
                m["core"] = m["cpu_s"] / m["wall_s"]
                results.setdefault(name, []).append(m)
                print(f"  round {round_no} {name}: {m['wall_s']:.2f} s, share {m['share']:.3f}, "
                      f"cpu {m['cpu_s']:.2f} s ({m['core']:.2f} core), load {m['load']:.1f}",
                      flush=True)
    raw.kill()
    raw.wait()
    return results


def run_small(harness_paths, work, rounds, count=1000, size=100_000):
    store_root = os.environ.get("SMALL_DIR", "/dev/shm")
    sources = tempfile.mkdtemp(prefix="small-src-", dir=store_root)
    names = []
    for i in range(count):
        names.append(os.path.join(sources, f"f{i}.jpg"))
        with open(names[-1], "wb") as f:
            f.write(os.urandom(size))

    def curl(config_lines):
        config = os.path.join(work, "curl.txt")
        with open(config, "w") as f:
            f.write("silent\nfail\n" + "".join(config_lines))
        result = subprocess.run(["curl", "-K", config], capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(result.stderr)
        return [0.0]

    results = {}
    for round_no in range(rounds):
        for index, path in enumerate(harness_paths):
            folder = tempfile.mkdtemp(dir=work)
            harness = Harness(path, folder, store_root)
            targets = harness.targets(names, f"S{round_no}_")
            lines = ['request = "POST"\n'] + [
                f'upload-file = "{n}"\nurl = "http://127.0.0.1:{PORT}{t}"\n'
                for n, t in zip(names, targets)]
            start = time.perf_counter()
            m = measured(harness.pid, lambda: curl(lines))
            m["wall_s"] = time.perf_counter() - start
            harness.stop()
            results.setdefault(f"ours[{index}]", []).append(m)
        folder = tempfile.mkdtemp(dir=work)
        nginx = Nginx(folder, store_root)
        lines = [f'upload-file = "{n}"\nurl = "http://127.0.0.1:{NGINX_PORT}/s/{os.path.basename(n)}"\n'
                 for n in names]
        start = time.perf_counter()
        m = measured(nginx.pid, lambda: curl(lines))
        m["wall_s"] = time.perf_counter() - start
        nginx.stop()
        results.setdefault("nginx PUT", []).append(m)
        for name, runs in results.items():
            m = runs[-1]
            print(f"  round {round_no} {name}: {m['cpu_s'] / count * 1e6:.0f} us CPU per upload, "
                  f"{count / m['wall_s']:.0f} files/s, load {m['load']:.1f}", flush=True)
    shutil.rmtree(sources)
    return results


def summary(results, per=1):
    out = {}
    for name, runs in results.items():
        out[name] = {key: statistics.median(r[key] for r in runs) / (per if key == "cpu_s" else 1)
                     for key in runs[0]}
        out[name]["runs"] = len(runs)
    return out


def main():
    harnesses = [a for a in sys.argv[1:] if os.path.sep in a or os.path.exists(a)]
    wanted = [a for a in sys.argv[1:] if a in ("video", "photos", "small")] or [
        "video", "photos", "small"]
    rounds = int(os.environ.get("ROUNDS", "2"))
    work = tempfile.mkdtemp(prefix="wifi-bench-", dir=os.environ.get("BENCH_DIR", "/tmp"))
    phone = Phone()
    report = {}
    try:
        if "video" in wanted:
            video = os.path.join(work, "video.mp4")
            with open(video, "wb") as f:
                for _ in range(1024):
                    f.write(os.urandom(1 << 20))
            print("video: 1 GiB", flush=True)
            report["video"] = summary(run_wifi_case(phone, harnesses, work, [video], rounds,
                                                    with_sync=False))
            os.remove(video)
        if "photos" in wanted:
            photos = []
            for i in range(200):
                photos.append(os.path.join(work, f"IMG_{i:04}.jpg"))
                with open(photos[-1], "wb") as f:
                    f.write(os.urandom(4 * MB))
            print("photos: 200 x 4 MB", flush=True)
            report["photos"] = summary(run_wifi_case(phone, harnesses, work, photos, rounds,
                                                     with_sync=True), per=200)
            for name in photos:
                os.remove(name)
        if "small" in wanted:
            print("small: 1000 x 100 KB over loopback", flush=True)
            report["small"] = summary(run_small(harnesses, work, rounds), per=1000)
    finally:
        phone.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
