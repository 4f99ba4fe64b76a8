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
  route     an offer of 1 500 files sent in one write, then the same offer chunked, each while
            the program's route is held for 25 s (ROUTE_SECONDS): the program's shell lines go
            through a pipe kept full, so the offer's progress event waits, as a long walk of a
            large library on a busy disk does. Prints the answer and when it came.
  reply     an offer of 150 000 files (REPLY_FILES) whose reply (11 MB) is read at 80 KiB/s, as
            a phone on a slow Wi-Fi does. Prints how much of it arrived, and when.
  readers   8 addresses x 32 connections send pipelined requests and never read the answers; a
            phone on another address asks /health every 2 s (10 tries) and uploads a 20 MB file
            at 1 MB/s meanwhile.
  busy      8 addresses x 32 keep-alive connections send registers 16 at a time and read every
            answer; a phone on another address asks /health every 2 s (10 tries).
  held      connections send 60 of a 64 MiB offer each and one more the rest of the body budget
            (HELD_BUDGET_MIB, 384) less HELD_LEFT bytes (300), then a byte every 5 s, sending
            again whenever they are closed; from 12 s on, a phone offers 1 000 files every 5 s
            (HELD_SECONDS, 60). Prints its answers and the longest wait. With HELD_LEFT=200000
            the phone's body fits beside them and only its records and reply do not.
  idle      the wake-ups of the program's threads over 10 s with no connection open.
Every address is one of 127.0.0.0/8: nothing leaves the private namespace.
"""
import collections
import os
import re
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upload_bench as ub  # noqa: E402


def connect(source, receive_buffer=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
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
        status = read_status(s)
        s.close()
        return status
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
    answers = ask_repeatedly(lambda: health("127.0.0.200"), pause=2, seconds=seconds)
    served, longest = served_and_longest(answers)
    tries = len(answers)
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


def offer_body(count, device="phone"):
    """An offer of `count` files under keys of 36 characters, as a phone makes it."""
    files = ",".join('"%036d":{"id":"id%07d","fileName":"IMG_%07d.jpg","size":3000000}'
                     % (i, i, i) for i in range(count))
    return ('{"info":{"alias":"Phone","deviceId":"%s"},"files":{%s}}' % (device, files)).encode()


OFFER_HEAD = (b"POST /api/orvanto/v2/prepare-upload HTTP/1.1\r\nHost: pc\r\n"
              b"Content-Type: application/json\r\n")


def offer_request(body, chunked=False):
    if not chunked:
        return OFFER_HEAD + b"Content-Length: %d\r\n\r\n" % len(body) + body
    pieces = [body[at:at + 16384] for at in range(0, len(body), 16384)]
    return (OFFER_HEAD + b"Transfer-Encoding: chunked\r\n\r\n" +
            b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n\r\n")


class Replies:
    """The replies on one connection, read one after the other."""

    def __init__(self, s):
        self.s = s
        self.pending = b""

    def next(self, rate=None):
        """(status or None, body bytes received, body length or None, seconds). With `rate`
        (bytes a second) the reply is read at that pace, 8 KiB at a time."""
        started = time.perf_counter()
        data, head, length, taken = self.pending, None, None, 0
        while True:
            if head is None and b"\r\n\r\n" in data:
                head, data = data.split(b"\r\n\r\n", 1)
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
            if head is not None and len(data) >= length:
                break
            try:
                chunk = self.s.recv(8192 if rate else 1 << 20)
            except OSError:
                chunk = b""
            if not chunk:
                break
            data += chunk
            taken += len(chunk)
            if rate:
                ahead = taken / rate - (time.perf_counter() - started)
                if ahead > 0:
                    time.sleep(ahead)
        if head is None:
            self.pending = b""
            return None, 0, None, time.perf_counter() - started
        self.pending = data[length:]
        status = int(head.split(b" ", 2)[1])
        return status, min(len(data), length), length, time.perf_counter() - started


def read_reply(s, rate=None):
    return Replies(s).next(rate)


class HeldShell:
    """The program's shell lines go through a pipe that the benchmark can keep full: the
    program's next line (an offer's progress event among them) then waits until it is drained."""

    def __init__(self):
        self.read_end, self.write_end = os.pipe()
        os.set_blocking(self.read_end, False)
        # A second, non-blocking way into the same pipe: the program's own stays blocking.
        self.filler = os.open(f"/proc/self/fd/{self.write_end}", os.O_WRONLY | os.O_NONBLOCK)

    def hold(self):
        self.release()
        try:
            while True:
                os.write(self.filler, b"." * 4096)
        except BlockingIOError:
            pass

    def release(self):
        try:
            while os.read(self.read_end, 1 << 16):
                pass
        except BlockingIOError:
            pass


def attack_route(program):
    held = float(os.environ.get("ROUTE_SECONDS", "25"))
    body = offer_body(1500)
    for kind, chunked in (("one write", False), ("chunked", True)):
        program.shell.hold()
        s = connect("127.0.0.50")
        s.settimeout(held + 120)
        s.sendall(offer_request(body, chunked))
        release = threading.Timer(held, program.shell.release)
        release.start()
        status, _, _, took = read_reply(s)
        release.join()
        program.shell.release()
        s.close()
        outcome = f"answered {status}" if status else "no answer: closed"
        print(f"route ({kind}, {len(body) / 1000:.0f} kB, held {held:.0f} s): "
              f"{outcome} after {took:.1f} s")


def attack_reply(program):
    count = int(os.environ.get("REPLY_FILES", "150000"))
    rate = 80 * 1024
    body = offer_body(count)
    s = connect("127.0.0.51")
    s.settimeout(900)
    s.sendall(offer_request(body))
    status, got, length, took = read_reply(s, rate)
    whole = length is not None and got >= length
    print(f"reply: {count} files offered ({len(body) / 1e6:.1f} MB); answer {status}, "
          f"{got / 1e6:.1f} of {(length or 0) / 1e6:.1f} MB read at 80 KiB/s, "
          f"{'whole' if whole else 'cut'} after {took:.0f} s")


def ask_repeatedly(ask, pause, tries=None, seconds=None):
    """Calls ask() every `pause` seconds, `tries` times or for `seconds`; [(answer, seconds the
    answer took)]."""
    answers = []
    end = time.time() + seconds if seconds is not None else None
    while (tries is None or len(answers) < tries) and (end is None or time.time() < end):
        asked = time.perf_counter()
        answer = ask()
        answers.append((answer, time.perf_counter() - asked))
        time.sleep(pause)
    return answers


def served_and_longest(answers):
    """How many of ask_repeatedly's answers were 200, and the longest of those waits."""
    waits = [took for answer, took in answers if answer == 200]
    return len(waits), max(waits, default=0.0)


def phone_tries(tries=10, pause=2.0):
    """A phone on its own address asks /health `tries` times; (served, longest wait)."""
    return served_and_longest(
        ask_repeatedly(lambda: health("127.0.0.200"), pause=pause, tries=tries))


def flood_addresses(work, count=8, per_address=32):
    """Runs work(source, stop, per_address) for `count` addresses, each on a thread of its own,
    until the function returned is called."""
    stop = threading.Event()
    threads = [threading.Thread(target=work, args=(f"127.0.0.{10 + i}", stop, per_address))
               for i in range(count)]
    for t in threads:
        t.start()

    def end():
        stop.set()
        for t in threads:
            t.join()
    return end


def slow_reader(source, stop, per_address):
    """Keeps connections open that have sent 40 000 pipelined health checks (more answers than
    the sockets between them hold) and never read an answer."""
    requests = b"GET /health HTTP/1.1\r\n\r\n" * 40000
    held = {}  # socket -> what of the requests is still to send
    while not stop.is_set():
        while len(held) < per_address and not stop.is_set():
            try:
                s = connect(source, receive_buffer=4096)
                s.setblocking(False)
                held[s] = memoryview(requests)
            except OSError:
                time.sleep(0.2)
                break
        for s, rest in list(held.items()):
            # A connection the server has closed is opened again at once.
            poller = select.poll()
            poller.register(s, select.POLLRDHUP)
            try:
                if poller.poll(0):
                    raise OSError("closed")
                if rest:
                    held[s] = rest[s.send(rest):]
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                del held[s]
                continue
        time.sleep(0.1)
    for s in held:
        s.close()


def phone_session(program, size):
    """A session for the phone's upload of one file of `size` bytes; its upload target."""
    files = {"f": {"id": "movie", "fileName": "movie.mp4", "size": size}}
    session = program.prepare(files, device="phone-up", alias="Phone")
    return ("/api/orvanto/v2/upload?sessionId=%s&fileId=f&token=%s"
            % (session["sessionId"], session["files"]["f"])).encode()


def phone_upload(target, size, rate):
    """The phone's upload of `size` bytes at `rate` bytes a second; (status or None, seconds)."""
    started = time.perf_counter()
    try:
        s = connect("127.0.0.201")
        s.settimeout(60)
        s.sendall(b"POST %s HTTP/1.1\r\nHost: pc\r\nContent-Length: %d\r\n\r\n" % (target, size))
        piece = b"v" * (rate // 10)
        sent = 0
        while sent < size:
            s.sendall(piece[:size - sent])
            sent += min(len(piece), size - sent)
            ahead = sent / rate - (time.perf_counter() - started)
            if ahead > 0:
                time.sleep(ahead)
        status = read_reply(s)[0]
    except OSError:
        status = None
    return status, time.perf_counter() - started


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def attack_readers(program):
    size = 20 * 1000 * 1000
    target = phone_session(program, size)
    end = flood_addresses(slow_reader)
    # The flood fills the cap; once the sockets are full the program has nothing left to do.
    began = time.perf_counter()
    used = cpu_seconds(program.process.pid)
    while time.perf_counter() - began < 300:
        time.sleep(2)
        before, used = used, cpu_seconds(program.process.pid)
        if used - before < 0.2:
            break
    print(f"readers: the program went idle after {time.perf_counter() - began:.0f} s")
    upload = {}
    uploader = threading.Thread(
        target=lambda: upload.update(result=phone_upload(target, size, 1000 * 1000)))
    uploader.start()
    served, longest = phone_tries()
    uploader.join()
    end()
    status, took = upload["result"]
    print(f"readers: phone served {served} of 10 tries, longest wait {longest * 1000:.0f} ms; "
          f"its 20 MB upload at 1 MB/s answered {status} after {took:.1f} s")


def busy_client(source, stop, per_address):
    """Keeps connections alive that send registers 16 at a time and read every answer."""
    body = b'{"alias":"Busy","deviceId":"busy-%s","appVersion":"1.0.3"}' % source.encode()
    request = (b"POST /api/orvanto/v2/register HTTP/1.1\r\nHost: pc\r\n"
               b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(body)) + body

    def run():
        while not stop.is_set():
            try:
                s = connect(source)
                s.settimeout(30)
                replies = Replies(s)
                while not stop.is_set():
                    s.sendall(request * 16)
                    for _ in range(16):
                        if replies.next()[0] is None:
                            raise OSError("closed")
            except OSError:
                time.sleep(0.2)

    threads = [threading.Thread(target=run) for _ in range(per_address)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def attack_busy(program):
    end = flood_addresses(busy_client)
    time.sleep(5)
    served, longest = phone_tries()
    end()
    print(f"busy: phone served {served} of 10 tries, longest wait {longest * 1000:.0f} ms")


def attack_held(program):
    seconds = float(os.environ.get("HELD_SECONDS", "60"))
    mib = 1024 * 1024
    stop = threading.Event()

    def holder(source, sent):
        declared = 64 * mib
        body = b'{"info":{"alias":"A","deviceId":"a"},"files":{}}'
        body += b" " * (sent - len(body))
        while not stop.is_set():
            try:
                s = connect(source)
                s.settimeout(30)
                s.sendall(OFFER_HEAD + b"Content-Length: %d\r\n\r\n" % declared + body)
                while not stop.wait(5):
                    s.sendall(b" ")
                    s.setblocking(False)
                    try:
                        if s.recv(1) == b"":
                            raise OSError("closed")
                    except BlockingIOError:
                        pass
                    s.setblocking(True)
                s.close()
            except OSError:
                time.sleep(0.5)

    budget = int(os.environ.get("HELD_BUDGET_MIB", "384")) * mib
    sizes = [60 * mib] * (budget // (60 * mib))
    sizes.append(budget - sum(sizes) - int(os.environ.get("HELD_LEFT", "300")))
    threads = [threading.Thread(target=holder, args=(f"127.0.0.{70 + i}", size))
               for i, size in enumerate(sizes)]
    for t in threads:
        t.start()
    time.sleep(12)
    offer = offer_request(offer_body(1000, device="phone-held"))
    asked = ask_repeatedly(lambda: exchange("127.0.0.200", offer, timeout=30), pause=5,
                           seconds=seconds)
    answers = dict(collections.Counter(status for status, _ in asked))
    longest = served_and_longest(asked)[1]
    stop.set()
    for t in threads:
        t.join()
    print(f"held: phone's offers answered {answers} over {seconds:.0f} s; "
          f"longest 200 took {longest * 1000:.0f} ms")


def thread_switches(pid):
    counts = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                counts[tid] = sum(int(v) for v in re.findall(r"_ctxt_switches:\s+(\d+)", f.read()))
        except OSError:
            pass
    return counts


def attack_idle(program):
    time.sleep(3)  # start-up settles; the health check's connection has closed
    before = thread_switches(program.process.pid)
    time.sleep(10)
    after = thread_switches(program.process.pid)
    woken = sorted((after[t] - before.get(t, 0) for t in after), reverse=True)
    print(f"idle: wake-ups in 10 s with no connection open: {sum(woken)} in all; "
          f"the busiest threads {woken[:5]}")


ATTACKS = {"slow": attack_slow, "bodies": attack_bodies, "registers": attack_registers,
           "log": attack_log, "route": attack_route, "reply": attack_reply,
           "readers": attack_readers, "busy": attack_busy, "held": attack_held,
           "idle": attack_idle}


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
            shell = HeldShell() if name == "route" else None
            program = ub.Program(harness, folder,
                                 shell.write_end if shell else subprocess.DEVNULL)
            program.shell = shell
            try:
                ATTACKS[name](program)
            finally:
                if shell:
                    shell.release()
                program.stop()


if __name__ == "__main__":
    main()
