"""Attacks from the LAN side against the real program (the headless harness), run by hand:

    unshare -rn sh -c 'ip link set lo up; python3 bench/http/attack_bench.py build/orvanto-harness [attack...]'

Attacks (all by default; name some to run only those):
  slow      8 addresses x 32 connections send a register head, then one byte of its body every
            20 s; a phone on another address asks /health every 2 s meanwhile (SLOW_SECONDS, 60).
            Prints how many of its tries were served and the longest wait.
  bodies    48 connections from two addresses each send a 60 MiB prepare-upload body at full
            speed (BODIES, 48; BODY_KIND "offer" or "broken", see attack_bodies). Prints the
            program's peak and final resident memory.
  registers 600 registers with ids of 32 KiB, then 600 with the longest id a phone may send and a
            new id each. Prints the answers, the size of paired_phones.json and the time of the
            last registers.
  log       20 s of requests that each write a log line (old routes and health probes) from 8
            connections. Prints how much the log folder grew.
Every address is one of 127.0.0.0/8: nothing leaves the private namespace.
"""
import os
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upload_bench as ub  # noqa: E402


def connect(source):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", ub.PORT))
    return s


def exchange(source, request, timeout=5):
    """Sends a request on a new connection; the status, or None when refused or closed."""
    try:
        s = connect(source)
        s.settimeout(timeout)
        s.sendall(request)
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                return None
            data += chunk
        s.close()
        return int(data.split(b" ", 2)[1])
    except OSError:
        return None


def health(source):
    return exchange(source, b"GET /health HTTP/1.1\r\nHost: pc\r\nConnection: close\r\n\r\n")


def status_value(pid, key):
    return ub.status_kib(pid, key) / 1024


def attack_slow(program):
    seconds = float(os.environ.get("SLOW_SECONDS", "60"))
    head = (b"POST /api/orvanto/v2/register HTTP/1.1\r\nHost: pc\r\n"
            b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{")
    stop = threading.Event()

    def flood(source):
        held = []
        while not stop.is_set():
            # Keep 32 connections open from this address, opening new ones for those cut.
            while len(held) < 32 and not stop.is_set():
                try:
                    s = connect(source)
                    s.sendall(head)
                    held.append(s)
                except OSError:
                    time.sleep(0.2)
                    break
            deadline = time.time() + 20
            while time.time() < deadline and not stop.is_set():
                time.sleep(0.5)
            alive = []
            for s in held:
                try:
                    s.sendall(b" ")
                    alive.append(s)
                except OSError:
                    s.close()
            held = alive
        for s in held:
            s.close()

    threads = [threading.Thread(target=flood, args=(f"127.0.0.{10 + i}",)) for i in range(8)]
    for t in threads:
        t.start()
    time.sleep(2)  # the flood fills the cap
    served, tries, longest = 0, 0, 0.0
    end = time.time() + seconds
    while time.time() < end:
        tries += 1
        asked = time.perf_counter()
        if health("127.0.0.200") == 200:
            served += 1
            longest = max(longest, time.perf_counter() - asked)
        time.sleep(2)
    stop.set()
    for t in threads:
        t.join()
    print(f"slow: phone served {served} of {tries} tries over {seconds:.0f} s; "
          f"longest wait {longest * 1000:.0f} ms")


def attack_bodies(program):
    size = 60 * 1024 * 1024
    before = status_value(program.process.pid, "VmRSS")
    # "offer": an empty offer followed by blanks (read, then ignored after the first value);
    # "broken": a bracket and blanks, which the JSON reader refuses at the end.
    if os.environ.get("BODY_KIND", "offer") == "offer":
        start = b'{"info":{"alias":"A","deviceId":"a"},"files":{}}'
    else:
        start = b"["
    body = start + b" " * (size - len(start))
    head = (b"POST /api/orvanto/v2/prepare-upload HTTP/1.1\r\nHost: pc\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % size)
    answers = {}

    def send(source):
        try:
            s = connect(source)
            s.settimeout(120)
            s.sendall(head)
            view = memoryview(body)
            while view:
                n = s.send(view[:1 << 20])
                view = view[n:]
            data = s.recv(200)
            status = int(data.split(b" ", 2)[1]) if data else None
        except OSError:
            status = None
        with lock:
            answers[status] = answers.get(status, 0) + 1

    lock = threading.Lock()
    count = int(os.environ.get("BODIES", "48"))
    threads = [threading.Thread(target=send, args=(f"127.0.0.{20 + i % 2}",)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(1)
    peak = status_value(program.process.pid, "VmHWM")
    after = status_value(program.process.pid, "VmRSS")
    print(f"bodies: answers {answers}; resident {before:.0f} MiB before, peak {peak:.0f} MiB, "
          f"{after:.0f} MiB after")
    # A phone's offer of the largest size still passes afterwards.
    print(f"bodies: a 64 MiB offer afterwards answers {one_large_offer()}")


def one_large_offer():
    files = b'{"info":{"alias":"P","deviceId":"p"},"files":{}}'
    body = files + b" " * (64 * 1024 * 1024 - len(files))
    request = (b"POST /api/orvanto/v2/prepare-upload HTTP/1.1\r\nHost: pc\r\n"
               b"Content-Type: application/json\r\nConnection: close\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body)) + body
    return exchange("127.0.0.30", request, timeout=120)


def register(source, device_id):
    body = b'{"alias":"Phone","deviceId":"%s","appVersion":"1.0.2"}' % device_id
    request = (b"POST /api/orvanto/v2/register HTTP/1.1\r\nHost: pc\r\n"
               b"Content-Type: application/json\r\nConnection: close\r\n"
               b"Content-Length: %d\r\n\r\n" % len(body)) + body
    started = time.perf_counter()
    status = exchange(source, request, timeout=60)
    return status, time.perf_counter() - started


def attack_registers(program):
    table = os.path.join(program.work, "home", ".config", "com.kestrune.app", "paired_phones.json")
    for label, id_size in (("32 KiB ids", 32 * 1024), ("256-byte ids", 256)):
        answers, last = {}, []
        for i in range(600):
            device_id = (b"%06d" % i) + b"x" * (id_size - 6)
            status, took = register(f"127.0.0.{40 + i % 8}", device_id)
            answers[status] = answers.get(status, 0) + 1
            if i >= 550:
                last.append(took)
        size = os.path.getsize(table) if os.path.exists(table) else 0
        print(f"registers ({label}): answers {answers}; paired_phones.json {size / 1e6:.2f} MB; "
              f"last 50 registers {sum(last) / len(last) * 1000:.1f} ms each")


def log_folder_bytes(program):
    folder = os.path.join(program.work, "home", ".local", "share", "com.kestrune.app", "logs")
    total = 0
    for name in os.listdir(folder):
        total += os.path.getsize(os.path.join(folder, name))
    return total


def attack_log(program):
    before = log_folder_bytes(program)
    requests = [b"PUT /upload/1 HTTP/1.1\r\nHost: pc\r\nContent-Length: 0\r\n\r\n",
                b"GET /health?src=bgprobe HTTP/1.1\r\nHost: pc\r\n\r\n",
                b"POST /sync/check HTTP/1.1\r\nHost: pc\r\nContent-Length: 0\r\n\r\n"]
    stop = time.time() + 20
    counts = [0] * 8

    def hammer(k):
        s = connect(f"127.0.0.{60 + k}")
        request = requests[k % len(requests)]
        pending = b""
        while time.time() < stop:
            s.sendall(request * 16)
            got = 0
            while got < 16:
                chunk = s.recv(65536)
                if not chunk:
                    return
                pending += chunk
                while True:
                    end = pending.find(b"\r\n\r\n")
                    if end < 0:
                        break
                    head = pending[:end]
                    length = 0
                    for line in head.split(b"\r\n"):
                        if line.lower().startswith(b"content-length:"):
                            length = int(line.split(b":")[1])
                    if len(pending) < end + 4 + length:
                        break
                    pending = pending[end + 4 + length:]
                    got += 1
            counts[k] += got
        s.close()

    threads = [threading.Thread(target=hammer, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    time.sleep(1.5)
    grown = log_folder_bytes(program) - before
    print(f"log: {sum(counts)} requests in 20 s; the log folder grew by {grown / 1e6:.3f} MB")


ATTACKS = {"slow": attack_slow, "bodies": attack_bodies, "registers": attack_registers,
           "log": attack_log}


# ---- Offers that cost memory: refused ones and dense valid ones -----------------------------
# `refused`: rounds (REFUSED_ROUNDS, 3) of four 64 MiB offers of 560 000 records at once, each
# refused at its end: two whose last record has a size that is a string (422), two that lack
# their last brace (400). Prints the answers, the program's resident memory before, its peak
# and what it holds 5 s after each round.
# `dense`: DENSE_READ (4) valid 64 MiB offers of 560 000 records (one phone, so each opens the
# session) sent together and read; then, for each size of DENSE_UNREAD_SIZES (64 and 16 MiB),
# DENSE_UNREAD (16) offers as dense on as many connections whose replies are not read for
# DENSE_HOLD seconds (20). Prints the peaks and what stays.

def dense_offer(records=560_000, size=64 * 1024 * 1024, ending="valid"):
    """A prepare-upload body of `records` files of about equal length filling `size` bytes."""
    start = b'{"info":{"alias":"Dense","deviceId":"dense-phone"},"files":{'
    per = (size - len(start) - 2) // records
    # "k0000001":{"id":"<id>","fileName":"IMG_0000001.JPG","size":1234567},
    fixed = len(b'"k0000001":{"id":"","fileName":"IMG_0000001.JPG","size":1234567},')
    pad = b"i" * max(1, per - fixed - 8)
    parts = [start]
    for i in range(records):
        parts.append(b'"k%07d":{"id":"%07d%s","fileName":"IMG_%07d.JPG","size":%d}%s' % (
            i, i, pad, i, 1000000 + i, b"," if i + 1 < records else b""))
    body = b"".join(parts)
    if ending == "wrong_type":
        cut = body.rfind(b'"size":')
        body = body[:cut] + b'"size":"big"}' + b"}}"
    elif ending == "no_brace":
        body += b"}"
    else:
        body += b"}}"
    return body


def prepare_request(body):
    return (b"POST /api/orvanto/v2/prepare-upload HTTP/1.1\r\nHost: pc\r\n"
            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)) + body


def read_status(s):
    data = b""
    while b"\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return None
        data += chunk
    return int(data.split(b" ", 2)[1])


def drain_reply(s):
    """Reads one whole reply (Content-Length framed); gives its status."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(1 << 20)
        if not chunk:
            return None
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(rest) < length:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        rest += chunk
    return int(head.split(b" ", 2)[1])


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def wait_until_quiet(pid, quiet=3.0, longest=180.0):
    """Waits until the program has used no CPU for `quiet` seconds."""
    end = time.time() + longest
    last, since = cpu_ticks(pid), time.time()
    while time.time() < end:
        time.sleep(0.5)
        now = cpu_ticks(pid)
        if now != last:
            last, since = now, time.time()
        elif time.time() - since >= quiet:
            return


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def send_all(requests, sources, read):
    """Sends each request on its own connection at once; gives the answers (read whole or
    only their status)."""
    answers, lock = {}, threading.Lock()

    def one(request, source):
        try:
            s = connect(source)
            s.settimeout(300)
            s.sendall(request)
            status = drain_reply(s) if read else read_status(s)
            s.close()
        except OSError:
            status = None
        with lock:
            answers[status] = answers.get(status, 0) + 1

    threads = [threading.Thread(target=one, args=(r, src)) for r, src in zip(requests, sources)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


def attack_refused(program):
    pid = program.process.pid
    wrong = prepare_request(dense_offer(ending="wrong_type"))
    broken = prepare_request(dense_offer(ending="no_brace"))
    print(f"refused: resident {status_value(pid, 'VmRSS'):.0f} MiB before")
    for round_ in range(int(os.environ.get("REFUSED_ROUNDS", "3"))):
        answers = send_all([wrong, wrong, broken, broken],
                           [f"127.0.0.{70 + i}" for i in range(4)], read=True)
        peak = status_value(pid, "VmHWM")
        time.sleep(5)
        print(f"refused round {round_ + 1}: answers {answers}; peak {peak:.0f} MiB, "
              f"{status_value(pid, 'VmRSS'):.0f} MiB 5 s later")


def attack_dense(program):
    pid = program.process.pid
    request = prepare_request(dense_offer())
    before = status_value(pid, "VmRSS")
    together = int(os.environ.get("DENSE_READ", "4"))
    answers = send_all([request] * together, [f"127.0.0.{80 + i}" for i in range(together)],
                       read=True)
    peak = status_value(pid, "VmHWM")
    time.sleep(5)
    print(f"dense: {together} read: answers {answers}; resident {before:.0f} MiB before, peak "
          f"{peak:.0f} MiB, {status_value(pid, 'VmRSS'):.0f} MiB 5 s later")
    for mib in (int(m) for m in os.environ.get("DENSE_UNREAD_SIZES", "64,16").split(",") if m):
        unread_offers(pid, mib)


def unread_offers(pid, mib):
    """DENSE_UNREAD offers of `mib` MiB (8750 files a MiB) on as many connections, whose replies
    are not read for DENSE_HOLD seconds."""
    request = prepare_request(dense_offer(records=mib * 8750, size=mib * 1024 * 1024))
    reset_peak(pid)
    count = int(os.environ.get("DENSE_UNREAD", "16"))
    held = []
    for i in range(count):
        try:
            s = connect(f"127.0.0.{90 + i % 8}")
            s.settimeout(300)
            held.append(s)
        except OSError:
            pass

    def send_quietly(s):
        try:
            s.sendall(request)
        except OSError:
            pass  # refused (413) before all of it was read

    senders = [threading.Thread(target=send_quietly, args=(s,)) for s in held]
    for t in senders:
        t.start()
    for t in senders:
        t.join()
    wait_until_quiet(pid)
    time.sleep(float(os.environ.get("DENSE_HOLD", "20")))
    peak = status_value(pid, "VmHWM")
    statuses = {}
    for s in held:
        s.settimeout(1)
        try:
            status = read_status(s)
        except OSError:
            status = None
        statuses[status] = statuses.get(status, 0) + 1
        s.close()
    time.sleep(5)
    print(f"dense: {len(held)} x {mib} MiB unread: first lines {statuses}; peak {peak:.0f} MiB, "
          f"{status_value(pid, 'VmRSS'):.0f} MiB 5 s after they closed")


ATTACKS.update({"refused": attack_refused, "dense": attack_dense})


def main():
    harness = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/orvanto-harness")
    chosen = sys.argv[2:] or list(ATTACKS)
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", "/tmp")) as work:
        for name in chosen:
            folder = os.path.join(work, name)
            os.makedirs(folder)
            program = ub.Program(harness, folder)
            try:
                ATTACKS[name](program)
            finally:
                program.stop()


if __name__ == "__main__":
    main()
