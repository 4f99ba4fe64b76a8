"""Upload benchmarks against the real program (the headless harness), run by hand:

    unshare -rn sh -c 'ip link set lo up; python3 bench/http/upload_bench.py build-http/orvanto-harness'

(append any of "big", "small", "prepare" to run only those).

1. one 2 GiB upload over loopback against `cp` + `sync` of the same file and against nginx's
   WebDAV PUT + `sync`, each upload sent once with sendfile(2) and once by curl (-X POST -T),
   with the server's peak RSS growth;
2. 1000 uploads of 100 KB on one keep-alive connection (one curl) against a plain loop that stores the same
   files just as durably (temporary file, fdatasync, rename, fsync of the folder) and against
   nginx's PUT of the same files on one connection;
3. prepare-upload of 100 000 offers (half held) on an index of 100 000 files, against a
   prepare-upload of one offer (the folder walk alone), with the longest time a /health asked
   on another connection meanwhile waits.
The work folder is made under $BENCH_DIR (default /tmp), which should be the file system the
storage folder would live on.
"""
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PORT = 38765
GIB = 1024 ** 3


def median_of(runs, measure):
    return statistics.median(measure() for _ in range(runs))


def drop_dirty_pages():
    subprocess.run(["sync"], check=True)
    time.sleep(1)


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def wait_for_health(connection, tries=200):
    """Asks /health on a fresh connection() every 50 ms until the server answers."""
    for _ in range(tries):
        try:
            connection().request("GET", "/health")
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("server did not start")


def start_harness(harness, work, store, shell_lines=subprocess.DEVNULL):
    """Starts the harness with its own HOME and a config that stores into `store`; gives the
    process and its log file. Its shell lines go to `shell_lines`."""
    home = os.path.join(work, "home")
    config_dir = os.path.join(home, ".config", "com.kestrune.app")
    os.makedirs(config_dir)
    with open(os.path.join(config_dir, "config.json"), "w") as f:
        json.dump({"serverPort": PORT, "storagePath": store, "folderMode": "device",
                   "authToken": "t" * 32}, f)
    env = dict(os.environ, HOME=home, LANG="C.UTF-8")
    for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        env.pop(key, None)
    log = open(os.path.join(work, "harness.log"), "w")
    process = subprocess.Popen([harness], env=env, cwd=work, stdin=subprocess.PIPE,
                               stdout=log, stderr=shell_lines)
    return process, log


class Program:
    """The harness with its own HOME, config and storage folder."""

    def __init__(self, harness, work, shell_lines=subprocess.DEVNULL):
        self.work = work
        self.store = os.path.join(work, "store")
        os.makedirs(self.store)
        self.process, self.log = start_harness(harness, work, self.store, shell_lines)
        wait_for_health(self.connection)

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", PORT, timeout=600)

    def prepare(self, files, device="bench", alias="Bench"):
        conn = self.connection()
        body = json.dumps({"info": {"alias": alias, "deviceId": device}, "files": files})
        conn.request("POST", "/api/orvanto/v2/prepare-upload", body,
                     {"Content-Type": "application/json"})
        reply = conn.getresponse()
        data = reply.read()
        conn.close()
        if reply.status != 200:
            raise RuntimeError(f"prepare-upload: {reply.status} {data[:200]}")
        return json.loads(data)

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)
        self.log.close()


NGINX_PORT = PORT + 1
NGINX_CONF = """
master_process off;
# Root of the private user namespace only: the files stay the caller's own.
user root root;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{}}
http {{
  access_log off;
  client_body_temp_path {prefix}/body;
  client_max_body_size 0;
  server {{
    {listen}
    location / {{
      root {www};
      dav_methods PUT;
      create_full_put_path on;
    }}
  }}
}}
"""


class Nginx:
    """Debian's nginx as the peer: unprivileged, from a temporary prefix, WebDAV PUT on."""

    def __init__(self, work):
        self.prefix = os.path.join(work, "nginx")
        self.www = os.path.join(self.prefix, "www")
        os.makedirs(self.www)
        os.makedirs(os.path.join(self.prefix, "body"))
        conf = os.path.join(self.prefix, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(prefix=self.prefix, www=self.www,
                                      listen=f"listen 127.0.0.1:{NGINX_PORT};"))
        self.process = subprocess.Popen(["nginx", "-p", self.prefix, "-c", conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                http.client.HTTPConnection("127.0.0.1", NGINX_PORT, timeout=5).request("GET", "/")
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def url(self, path):
        return f"http://127.0.0.1:{NGINX_PORT}/{path}"

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=30)


def put_with_sendfile(port, method, target, source):
    """Sends `source` as the body with sendfile(2): the cheapest sender there is, so the figure
    is the receiver's. curl copies the file twice on its side (read, then send), which over
    loopback costs about as much CPU as the receiving server."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.putrequest(method, target)
    conn.putheader("Content-Length", str(os.path.getsize(source)))
    conn.endheaders()
    with open(source, "rb") as f:
        conn.sock.sendfile(f)
    reply = conn.getresponse()
    data = reply.read()
    conn.close()
    if reply.status >= 300:
        raise RuntimeError(f"{method} {target}: {reply.status} {data[:200]}")
    return data


def bench_big_upload(program, work, runs=3):
    source = os.path.join(work, "big.bin")
    with open(source, "wb") as f:
        chunk = os.urandom(1024 * 1024)
        for _ in range(2 * 1024):
            f.write(chunk)
    drop_dirty_pages()

    def cp_sync():
        target = os.path.join(work, "copy.bin")
        drop_dirty_pages()
        start = time.perf_counter()
        subprocess.run(["cp", source, target], check=True)
        subprocess.run(["sync"], check=True)
        took = time.perf_counter() - start
        os.remove(target)
        return took

    counter = [0]
    rss_before = status_kib(program.process.pid, "VmRSS")

    def upload(sender):
        counter[0] += 1
        file_id = f"BIG{counter[0]}"
        session = program.prepare({"k": {"id": file_id, "fileName": "big.bin", "size": 2 * GIB}})
        target = (f"/api/orvanto/v2/upload?sessionId={session['sessionId']}"
                  f"&fileId=k&token={session['files']['k']}")
        drop_dirty_pages()
        start = time.perf_counter()
        if sender == "curl":
            result = subprocess.run(["curl", "-sS", "-X", "POST", "-T", source,
                                     f"http://127.0.0.1:{PORT}{target}"],
                                    capture_output=True, text=True, check=True)
            reply = result.stdout + result.stderr
        else:
            reply = put_with_sendfile(PORT, "POST", target, source).decode()
        took = time.perf_counter() - start
        if '"ok":true' not in reply:
            raise RuntimeError(reply)
        for folder, _, names in os.walk(program.store):
            for name in names:
                if name.startswith(file_id + "__"):
                    os.remove(os.path.join(folder, name))
        return took

    def nginx_put_sync(sender):
        drop_dirty_pages()
        start = time.perf_counter()
        if sender == "curl":
            subprocess.run(["curl", "-sS", "-f", "-T", source, program.nginx.url("big.bin")],
                           capture_output=True, check=True)
        else:
            put_with_sendfile(NGINX_PORT, "PUT", "/big.bin", source)
        subprocess.run(["sync"], check=True)
        took = time.perf_counter() - start
        os.remove(os.path.join(program.nginx.www, "big.bin"))
        return took

    # The sides take turns, so the drift of a shared disk falls on all of them. Each upload is
    # sent twice: by sendfile (the receiver's own speed) and by curl (a common client).
    sides = {"cp": [], "ours": [], "nginx": [], "ours_curl": [], "nginx_curl": []}
    for _ in range(runs):
        sides["cp"].append(cp_sync())
        sides["ours"].append(upload("sendfile"))
        sides["nginx"].append(nginx_put_sync("sendfile"))
        sides["ours_curl"].append(upload("curl"))
        sides["nginx_curl"].append(nginx_put_sync("curl"))
    med = {key: statistics.median(values) for key, values in sides.items()}
    peak = status_kib(program.process.pid, "VmHWM")
    os.remove(source)
    return {"upload_s": med["ours"], "cp_sync_s": med["cp"], "nginx_put_sync_s": med["nginx"],
            "ratio_to_cp": med["ours"] / med["cp"], "ratio_to_nginx": med["ours"] / med["nginx"],
            "curl_upload_s": med["ours_curl"], "curl_nginx_put_sync_s": med["nginx_curl"],
            "curl_ratio_to_cp": med["ours_curl"] / med["cp"],
            "curl_ratio_to_nginx": med["ours_curl"] / med["nginx_curl"],
            "runs": sides,
            "rss_before_mib": rss_before / 1024, "peak_rss_mib": peak / 1024,
            "rss_growth_mib": (peak - rss_before) / 1024}


def bench_small_uploads(program, work, count=1000, size=100_000, runs=3):
    payloads = [os.urandom(size) for _ in range(count)]

    # Each run writes into a new, empty folder on both sides, and the two sides take turns,
    # so neither profits from a quieter moment of the disk.
    sources = os.path.join(work, "sources")
    os.makedirs(sources, exist_ok=True)
    for i, payload in enumerate(payloads):
        with open(os.path.join(sources, f"f{i}.jpg"), "wb") as f:
            f.write(payload)

    # One curl for all files: one keep-alive connection, as the phone keeps one.
    def server(run):
        files = {f"k{i}": {"id": f"S{run}_{i}", "fileName": f"f{i}.jpg", "size": size}
                 for i in range(count)}
        session = program.prepare(files, alias=f"Small {run}")
        config = os.path.join(work, f"curl-{run}.txt")
        with open(config, "w") as f:
            f.write('silent\nrequest = "POST"\n')
            for i in range(count):
                key = f"k{i}"
                f.write(f'upload-file = "{os.path.join(sources, f"f{i}.jpg")}"\n')
                f.write(f'url = "http://127.0.0.1:{PORT}/api/orvanto/v2/upload?sessionId='
                        f'{session["sessionId"]}&fileId={key}&token={session["files"][key]}"\n')
        drop_dirty_pages()
        start = time.perf_counter()
        result = subprocess.run(["curl", "-K", config], capture_output=True, text=True, check=True)
        took = time.perf_counter() - start
        if result.stdout.count('"ok":true') != count:
            raise RuntimeError("uploads failed: " + result.stdout[-300:])
        return took

    def plain_loop(run):
        folder = os.path.join(work, f"plain {run}")
        os.makedirs(folder)
        drop_dirty_pages()
        start = time.perf_counter()
        for i in range(count):
            temp = os.path.join(folder, f"P_{i}__f{i}.jpg.partial")
            fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            os.write(fd, payloads[i])
            os.fdatasync(fd)
            os.close(fd)
            os.rename(temp, os.path.join(folder, f"P_{i}__f{i}.jpg"))
            dir_fd = os.open(folder, os.O_RDONLY)
            os.fsync(dir_fd)
            os.close(dir_fd)
        return time.perf_counter() - start

    # nginx's PUT on one keep-alive connection too; it does not flush to stable storage.
    def nginx_put(run):
        config = os.path.join(work, f"curl-nginx-{run}.txt")
        with open(config, "w") as f:
            f.write("silent\nfail\n")
            for i in range(count):
                f.write(f'upload-file = "{os.path.join(sources, f"f{i}.jpg")}"\n')
                f.write(f'url = "{program.nginx.url(f"small{run}/f{i}.jpg")}"\n')
        drop_dirty_pages()
        start = time.perf_counter()
        subprocess.run(["curl", "-K", config], capture_output=True, check=True)
        return time.perf_counter() - start

    ours, baseline, nginx = [], [], []
    for run in range(runs):
        ours.append(server(run))
        baseline.append(plain_loop(run))
        nginx.append(nginx_put(run))
    ours, baseline = statistics.median(ours), statistics.median(baseline)
    nginx = statistics.median(nginx)
    return {"uploads_per_s": count / ours, "plain_per_s": count / baseline,
            "nginx_put_per_s": count / nginx, "rate_ratio_to_plain": baseline / ours,
            "rate_ratio_to_nginx": nginx / ours}


# Polls /health on one keep-alive connection until the stop file appears (at most 120 s and a
# million requests) and prints the longest wait and the count. A process of its own, so the
# benchmark's JSON work cannot hold it up.
HEALTH_POLLER = r"""
import http.client, os, sys, time
stop, port = sys.argv[1], int(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
worst, count, end = 0.0, 0, time.monotonic() + 120
while not os.path.exists(stop) and time.monotonic() < end and count < 1_000_000:
    asked = time.perf_counter()
    conn.request("GET", "/health")
    conn.getresponse().read()
    worst = max(worst, time.perf_counter() - asked)
    count += 1
print(worst, count)
"""


def bench_prepare(program, files_on_pc=100_000, offers=100_000, runs=5):
    # Ten phone folders of month folders, like a year of backups.
    per_folder = files_on_pc // 120
    made = 0
    for phone in range(10):
        for month in range(1, 13):
            folder = os.path.join(program.store, f"Phone {phone}", "2024", f"{month:02}")
            os.makedirs(folder)
            for _ in range(per_folder):
                with open(os.path.join(folder, f"ID{made}__IMG_{made}.jpg"), "wb") as f:
                    f.write(b"x")
                made += 1
    # Half of the offers are held, half are new.
    files = {}
    for i in range(offers):
        file_id = f"ID{i * 2}" if i % 2 == 0 else f"NEW{i}"
        files[f"k{i}"] = {"id": file_id, "fileName": f"IMG_{i * 2}.jpg", "size": 3_000_000,
                          "mtimeMs": 1_723_000_000_000}
    body = json.dumps({"info": {"alias": "Bench", "deviceId": "bench"}, "files": files})

    def timed_prepare(text):
        conn = program.connection()
        start = time.perf_counter()
        conn.request("POST", "/api/orvanto/v2/prepare-upload", text,
                     {"Content-Type": "application/json"})
        reply = conn.getresponse()
        reply.read()
        elapsed = time.perf_counter() - start
        conn.close()
        if reply.status != 200:
            raise RuntimeError(f"prepare-upload: {reply.status}")
        return elapsed

    def prepare_many():
        stop = os.path.join(program.work, "stop-health")
        poller = subprocess.Popen([sys.executable, "-c", HEALTH_POLLER, stop, str(PORT)],
                                  stdout=subprocess.PIPE, text=True)
        time.sleep(0.3)
        elapsed = timed_prepare(body)
        open(stop, "w").close()
        worst, count = poller.communicate(timeout=130)[0].split()
        os.remove(stop)
        return elapsed, float(worst), int(count)

    one_body = json.dumps({"info": {"alias": "Bench", "deviceId": "bench"},
                           "files": {"k": {"id": "ID0", "fileName": "IMG_0.jpg", "size": 1}}})
    # Interleaved, so the load of other work on the machine falls on both sides alike.
    many_runs, one_runs = [], []
    for _ in range(runs):
        many_runs.append(prepare_many())
        one_runs.append(timed_prepare(one_body))
    many = statistics.median(run[0] for run in many_runs)
    one = statistics.median(one_runs)
    return {"index_files": made, "offers": offers, "body_bytes": len(body),
            "prepare_many_s": many, "prepare_1_s": one, "offer_cost_s": many - one,
            "health_worst_wait_ms": max(run[1] for run in many_runs) * 1000,
            "health_answers_per_run": [run[2] for run in many_runs]}


def main():
    harness = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/orvanto-harness")
    chosen = set(sys.argv[2:]) or {"big", "small", "prepare"}
    base = os.environ.get("BENCH_DIR", "/tmp")
    with tempfile.TemporaryDirectory(dir=base) as work:
        program = Program(harness, work)
        program.nginx = Nginx(work)
        try:
            for name, run in (("big", lambda: bench_big_upload(program, work)),
                              ("small", lambda: bench_small_uploads(program, work)),
                              ("prepare", lambda: bench_prepare(program))):
                if name in chosen:
                    print(name, json.dumps(run(), indent=2), flush=True)
        finally:
            program.nginx.stop()
            program.stop()


if __name__ == "__main__":
    main()
