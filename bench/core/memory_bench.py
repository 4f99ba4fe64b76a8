"""Memory of the real program (the headless harness) under the loads that used to leave it large,
run by hand inside a private network namespace:

    unshare -rn sh -c 'ip link set lo up; python3 bench/core/memory_bench.py build/orvanto-harness'

(append any of "video", "twosize", "offer", "mixed" to run only those; several harness paths,
separated by commas, are measured one after the other on the same work folder, e.g. an older
build first).

1. video: three 16000 x 16000 videos (one JPEG frame each, about 3 MB) previewed by the
   dashboard at once (thumb_data_url): the peak RSS (VmHWM) and how long the three took;
   twosize: the same with three videos whose header and first frame are 320 x 240 and whose
   other nine frames are 16000 x 16000 (ffmpeg -c:v copy from JPEGs, 36 MB each): the peak RSS
   of the program, the largest peak of a child it ran, and the peak of the two together
   (sampled every few milliseconds);
2. offer: 99 960 files in the storage folder, then three prepare-uploads of 160 000 offers
   (half of them held; each replaces the last one's session): RSS before, right after the
   third reply, and one minute later;
3. mixed: three phones taking turns, each offering 1500 small files (4-96 KB) and sending them on
   four connections, one upload in twenty cut off mid-body and sent again, for three rounds: RSS
   before, right after, and one minute later.
The work folder is made under $BENCH_DIR (default /tmp).
"""
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "http"))
import upload_bench  # noqa: E402
from upload_bench import PORT, status_kib, wait_for_health  # noqa: E402

TOKEN = "t" * 32


def mib(kib):
    return round(kib / 1024, 1)


class Program:
    """The harness with its own HOME, config and the given storage folder; replies to invoked
    commands are read from its standard error."""

    def __init__(self, harness, work, store):
        self.work = work
        home = os.path.join(work, "home")
        shutil.rmtree(home, ignore_errors=True)
        config_dir = os.path.join(home, ".config", "com.kestrune.app")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "config.json"), "w") as f:
            json.dump({"serverPort": PORT, "storagePath": store, "folderMode": "device",
                       "authToken": TOKEN}, f)
        env = dict(os.environ, HOME=home, LANG="C.UTF-8")
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME"):
            env.pop(key, None)
        self.process = subprocess.Popen([harness], env=env, cwd=work, stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                        text=True)
        self.replies = {}
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        wait_for_health(self.connection, tries=600)

    def _read(self):
        for raw in self.process.stderr:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            if isinstance(line, dict) and "reply" in line:
                with self.cond:
                    self.replies[line["reply"]] = line
                    self.cond.notify_all()

    def invoke(self, command, args, ident):
        self.process.stdin.write(json.dumps({"invoke": command, "args": args, "window": "main",
                                             "id": ident}) + "\n")
        self.process.stdin.flush()

    def wait_replies(self, ids, timeout=600):
        deadline = time.monotonic() + timeout
        with self.cond:
            while not all(i in self.replies for i in ids):
                if not self.cond.wait(deadline - time.monotonic()):
                    raise RuntimeError("no reply")
            return [self.replies[i] for i in ids]

    def rss(self):
        return status_kib(self.process.pid, "VmRSS")

    def hwm(self):
        return status_kib(self.process.pid, "VmHWM")

    # The same requests as the upload benchmark's program.
    connection = upload_bench.Program.connection
    prepare = upload_bench.Program.prepare

    def stop(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def make_videos(store):
    folder = os.path.join(store, "Phone")
    os.makedirs(folder)
    picture = os.path.join(store, "frame.jpg")
    subprocess.run(["vips", "black", picture, "16000", "16000"], check=True)
    for n in range(3):
        subprocess.run(["ffmpeg", "-v", "quiet", "-y", "-i", picture, "-c:v", "copy",
                        "-frames:v", "1", os.path.join(folder, f"V{n}__huge{n}.avi")], check=True)
    os.remove(picture)


def make_two_size_videos(store):
    folder = os.path.join(store, "Phone")
    os.makedirs(folder)
    frames = os.path.join(store, "frames")
    os.makedirs(frames)
    subprocess.run(["vips", "black", os.path.join(frames, "f01.jpg"), "320", "240", "--bands",
                    "3"], check=True)
    subprocess.run(["vips", "black", os.path.join(frames, "huge.jpg"), "16000", "16000",
                    "--bands", "3"], check=True)
    for n in range(2, 11):
        os.symlink("huge.jpg", os.path.join(frames, f"f{n:02}.jpg"))
    for n in range(3):
        subprocess.run(["ffmpeg", "-v", "quiet", "-y", "-framerate", "1", "-i",
                        os.path.join(frames, "f%02d.jpg"), "-c:v", "copy",
                        os.path.join(folder, f"V{n}__two{n}.avi")], check=True)
    shutil.rmtree(frames)


class TreeSampler:
    """Samples the resident memory of a process and of its children until stopped."""

    def __init__(self, pid):
        self.pid = pid
        self.peak_total_kib = 0
        self.peak_child_kib = 0
        self.children_seen = set()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _children(self):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            # The parent's pid follows the state, after the command in parentheses.
            if int(stat[stat.rindex(")") + 2:].split()[1]) == self.pid:
                found.append(int(entry))
        return found

    def _run(self):
        while not self.done.is_set():
            try:
                total = status_kib(self.pid, "VmRSS")
            except (OSError, KeyError):
                break
            for child in self._children():
                try:
                    total += status_kib(child, "VmRSS")
                    self.peak_child_kib = max(self.peak_child_kib, status_kib(child, "VmHWM"))
                    self.children_seen.add(child)
                except (OSError, KeyError):
                    pass
            self.peak_total_kib = max(self.peak_total_kib, total)
            time.sleep(0.003)

    def stop(self):
        self.done.set()
        self.thread.join()


def start_on(harness, work, name, fill):
    """The program on the storage folder `name` (filled once by `fill`), settled after start."""
    store = os.path.join(work, name)
    if not os.path.isdir(store):
        os.makedirs(store)
        fill(store)
    program = Program(harness, work, store)
    time.sleep(2)
    return program, program.rss()


def bench_video(harness, work):
    program, before = start_on(harness, work, "video-store", make_videos)
    start = time.perf_counter()
    for n in range(3):
        program.invoke("thumb_data_url", {"assetId": f"V{n}"}, f"v{n}")
    replies = program.wait_replies([f"v{n}" for n in range(3)])
    took = time.perf_counter() - start
    peak = program.hwm()
    previews = sum(1 for r in replies if isinstance(r.get("value"), str))
    program.stop()
    return {"rss_before_mib": mib(before), "peak_mib": mib(peak), "seconds": round(took, 2),
            "previews_made": previews}


def bench_twosize(harness, work):
    program, before = start_on(harness, work, "twosize-store", make_two_size_videos)
    sampler = TreeSampler(program.process.pid)
    start = time.perf_counter()
    for n in range(3):
        program.invoke("thumb_data_url", {"assetId": f"V{n}"}, f"t{n}")
    replies = program.wait_replies([f"t{n}" for n in range(3)])
    took = time.perf_counter() - start
    sampler.stop()
    peak = program.hwm()
    previews = sum(1 for r in replies if isinstance(r.get("value"), str))
    program.stop()
    return {"rss_before_mib": mib(before), "program_peak_mib": mib(peak),
            "child_peak_mib": mib(sampler.peak_child_kib),
            "program_and_children_peak_mib": mib(sampler.peak_total_kib),
            "children": len(sampler.children_seen), "seconds": round(took, 2),
            "previews_made": previews}


def fill_store(store, files_on_pc=100_000):
    per_folder = files_on_pc // 120
    made = 0
    for phone in range(10):
        for month in range(1, 13):
            folder = os.path.join(store, f"Phone {phone}", "2024", f"{month:02}")
            os.makedirs(folder, exist_ok=True)
            for _ in range(per_folder):
                with open(os.path.join(folder, f"ID{made}__IMG_{made}.jpg"), "wb") as f:
                    f.write(b"x")
                made += 1


def settle(program, seconds=60):
    right_after = program.rss()
    time.sleep(seconds)
    return right_after, program.rss()


def bench_offer(harness, work, offers=160_000):
    program, before = start_on(harness, work, "offer-store", fill_store)
    files = {}
    for i in range(offers):
        file_id = f"ID{i * 2}" if i % 2 == 0 else f"NEW{i}"
        files[f"k{i}"] = {"id": file_id, "fileName": f"IMG_{i * 2}.jpg", "size": 3_000_000,
                          "mtimeMs": 1_723_000_000_000}
    start = time.perf_counter()
    for _ in range(3):
        program.prepare(files, "bench", "Bench")
    took = (time.perf_counter() - start) / 3
    right_after, minute_later = settle(program)
    peak = program.hwm()
    program.stop()
    return {"rss_before_mib": mib(before), "peak_mib": mib(peak), "offer_s": round(took, 2),
            "rss_right_after_mib": mib(right_after), "rss_after_1min_mib": mib(minute_later)}


def upload(program, session, key, body, cut):
    """Sends one file; a cut upload sends half its body and closes the connection."""
    target = (f"/api/orvanto/v2/upload?sessionId={session['sessionId']}&fileId={key}"
              f"&token={session['files'][key]}")
    if cut:
        sock = socket.create_connection(("127.0.0.1", PORT))
        head = (f"POST {target} HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n\r\n")
        sock.sendall(head.encode() + body[: len(body) // 2])
        sock.close()
        time.sleep(0.01)
    for _ in range(100):
        conn = program.connection()
        conn.request("POST", target, body, {"Content-Length": str(len(body))})
        reply = conn.getresponse()
        reply.read()
        conn.close()
        # 409: the cut attempt is still being wound up on the server's side.
        if reply.status != 409:
            break
        time.sleep(0.05)
    if reply.status != 200:
        raise RuntimeError(f"upload: {reply.status}")


def bench_mixed(harness, work, phones=3, files=1500, rounds=3):
    shutil.rmtree(os.path.join(work, "mixed-store"), ignore_errors=True)
    program, before = start_on(harness, work, "mixed-store", lambda store: None)
    rng = random.Random(7)
    blobs = [os.urandom(rng.randint(4, 96) * 1024) for _ in range(64)]
    start = time.perf_counter()
    sent = 0
    for round_ in range(rounds):
        for phone in range(phones):
            offer = {f"k{i}": {"id": f"P{phone}R{round_}F{i}", "fileName": f"IMG_{i}.jpg",
                               "size": len(blobs[i % 64])} for i in range(files)}
            session = program.prepare(offer, f"phone-{phone}", f"Phone {phone}")
            with ThreadPoolExecutor(4) as pool:
                jobs = [pool.submit(upload, program, session, key, blobs[int(key[1:]) % 64],
                                    rng.random() < 0.05) for key in session["files"]]
                for job in jobs:
                    job.result()
            sent += len(session["files"])
    took = time.perf_counter() - start
    right_after, minute_later = settle(program)
    peak = program.hwm()
    program.stop()
    return {"files": sent, "load_s": round(took, 1), "rss_before_mib": mib(before),
            "peak_mib": mib(peak), "rss_right_after_mib": mib(right_after),
            "rss_after_1min_mib": mib(minute_later)}


def main():
    harnesses = [os.path.abspath(path) for path in sys.argv[1].split(",")]
    which = set(sys.argv[2:]) or {"video", "twosize", "offer", "mixed"}
    work = tempfile.mkdtemp(prefix="orvanto-memory-", dir=os.environ.get("BENCH_DIR", "/tmp"))
    try:
        for harness in harnesses:
            for name, bench in (("video", bench_video), ("twosize", bench_twosize),
                                ("offer", bench_offer), ("mixed", bench_mixed)):
                if name in which:
                    print(json.dumps({"harness": harness, name: bench(harness, work)}),
                          flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
