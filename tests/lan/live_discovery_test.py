#!/usr/bin/env python3
"""Live tests of LAN discovery, each in network namespaces of its own.

The test re-runs itself under `unshare -rn` (namespace A, where the PC program runs), joins A to an
observer namespace B with a veth pair (A: 10.77.0.1/24 on veth0, a default route to a gateway that
does not exist; B: 10.77.0.2/24 and 10.77.1.2/24 on veth1) and looks at every datagram from B.
Nothing is routed out of A and B, so no datagram ever leaves them.

Usage: live_discovery_test.py CASE [--driver PATH] [--harness PATH]
"""

import json
import os
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

PORT = 58765
GROUP = "224.0.0.168"
PC = "10.77.0.1"
OBSERVER = "10.77.0.2"
DEVICE_ID = "3f2a9c4e-8b1d-4e6f-9a27-5c0d1e8b7f64"
IP_PKTINFO = 8
SO_TIMESTAMPNS = 35
EPS = 0.03  # kernel timestamps of both ends of an interval: only scheduling can make it longer


def announce_bytes(name="Test-PC", port=8765, device_id=DEVICE_ID):
    return ('{"type":"announce","app":"kestrune","version":1,"device":{"name":%s,"deviceId":"%s","port":%d,'
            '"wsPort":%d},"announce":true}' % (json.dumps(name, ensure_ascii=False), device_id, port,
                                               (port + 1) % 65536)).encode()


def goodbye_bytes(name="Test-PC", port=8765, device_id=DEVICE_ID):
    return ('{"type":"goodbye","app":"kestrune","version":1,"device":{"name":%s,"deviceId":"%s","port":%d,'
            '"wsPort":%d}}' % (json.dumps(name, ensure_ascii=False), device_id, port, (port + 1) % 65536)).encode()


def request_bytes(app="kestrune", version=1, request_id="r-1"):
    return json.dumps({"type": "discover", "app": app, "version": version, "requestId": request_id},
                      separators=(",", ":")).encode()


def sh(command):
    subprocess.run(command, shell=True, check=True)


# ---------------------------------------------------------------------------------------------
# The observer, in namespace B: records every datagram on its sockets, sends on request.

class Observer:
    def __init__(self):
        self.sockets = {}
        self.records = []
        self.lock = threading.Lock()

    def open(self, address, port, group=False):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        s.bind((address, port))
        if group:
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                         socket.inet_aton(GROUP) + socket.inet_aton(OBSERVER))
        self.sockets[(address, s.getsockname()[1])] = s
        return s.getsockname()[1]

    def receive_forever(self):
        while True:
            ready, _, _ = select.select(list(self.sockets.values()), [], [], 0.1)
            for s in ready:
                data, ancillary, _, source = s.recvmsg(65536, 1024)
                record = {"at": list(s.getsockname()), "src": list(source), "payload": data.decode("utf-8", "replace")}
                for level, kind, value in ancillary:
                    if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                        record["dst"] = socket.inet_ntoa(value[8:12])
                    elif level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        seconds, nanos = struct.unpack("qq", value[:16])
                        record["t"] = seconds + nanos / 1e9
                with self.lock:
                    self.records.append(record)

    def run(self):
        reply = lambda value: (print(json.dumps(value)), sys.stdout.flush())
        reply({"namespace": True})  # this process runs in namespace B now
        sys.stdin.readline()  # "go": veth1 is here now
        sh("ip link set lo up")
        sh(f"ip addr add {OBSERVER}/24 dev veth1")
        sh("ip addr add 10.77.1.2/24 dev veth1")
        sh("ip link set veth1 up")
        self.open("0.0.0.0", PORT, group=True)
        threading.Thread(target=self.receive_forever, daemon=True).start()
        reply({"ready": True})
        for line in sys.stdin:
            command = json.loads(line)
            name = command["cmd"]
            if name == "addresses":
                with open("/tmp/.orvanto-lan-batch-%d" % os.getpid(), "w") as batch:
                    for address in command["list"]:
                        batch.write(f"addr add {address}/24 dev veth1\n")
                sh("ip -b /tmp/.orvanto-lan-batch-%d && rm /tmp/.orvanto-lan-batch-%d" % (os.getpid(), os.getpid()))
                reply({"ok": True})
            elif name == "open":
                reply({"port": self.open(command["addr"], command.get("port", 0))})
            elif name == "send":
                s = self.sockets[tuple(command["from"])]
                if command.get("mcast_if"):
                    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(command["mcast_if"]))
                s.sendto(command["payload"].encode(), tuple(command["to"]))
                reply({"ok": True, "t": time.time()})
            elif name == "send_many":
                for from_, to, payload in command["list"]:
                    self.sockets[tuple(from_)].sendto(payload.encode(), tuple(to))
                reply({"ok": True})
            elif name == "records":
                with self.lock:
                    reply({"records": list(self.records)})


# ---------------------------------------------------------------------------------------------
# Namespace A: the network, the program under test, and the checks.

class Lan:
    def __init__(self, default_route=True):
        sh("ip link set lo up")
        sh("ip link add veth0 type veth peer name veth1")
        self.observer = subprocess.Popen(["unshare", "-n", sys.executable, os.path.abspath(__file__), "--observer"],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # Only once the observer is in its own namespace can the link be moved there.
        if not self.observer.stdout.readline():
            raise RuntimeError("the observer did not start")
        sh(f"ip link set veth1 netns {self.observer.pid}")
        sh(f"ip addr add {PC}/24 dev veth0")
        sh("ip link set veth0 up")
        if default_route:
            sh("ip route add default via 10.77.0.254")
        self.ask_raw("go")
        self.program = None
        self.log_path = None

    def ask_raw(self, line):
        self.observer.stdin.write(line + "\n")
        self.observer.stdin.flush()
        answer = self.observer.stdout.readline()
        if not answer:
            raise RuntimeError("the observer ended")
        return json.loads(answer)

    def ask(self, **command):
        return self.ask_raw(json.dumps(command))

    def records(self):
        return self.ask(cmd="records")["records"]

    def send(self, from_, to, payload, mcast_if=None):
        return self.ask(cmd="send", **{"from": list(from_)}, to=list(to), payload=payload.decode(), mcast_if=mcast_if)

    def start(self, argv, env=None, cwd=None):
        self.log = tempfile.NamedTemporaryFile(prefix="orvanto-lan-log-", delete=False)
        self.log_path = self.log.name
        self.errors = tempfile.TemporaryFile(prefix="orvanto-lan-stderr-")
        self.started = time.time()
        self.program = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=self.log, stderr=self.errors,
                                        text=True, env=env, cwd=cwd)

    def tell(self, line):
        self.program.stdin.write(line + "\n")
        self.program.stdin.flush()

    def log_text(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.program and self.program.poll() is None:
            try:
                self.tell("exit")
            except BrokenPipeError:
                pass
            try:
                self.program.wait(10)
            except subprocess.TimeoutExpired:
                self.program.kill()
        self.observer.kill()


def check(condition, message, *details):
    if not condition:
        print("FAILED:", message)
        for detail in details:
            print("  ", detail if isinstance(detail, str) else json.dumps(detail, ensure_ascii=False)[:4000])
        sys.exit(1)


def wait_until(lan, condition, timeout=30):
    """Polls the observer's records until condition(records) holds; gives the last records."""
    deadline = time.time() + timeout
    while True:
        records = lan.records()
        if condition(records) or time.time() > deadline:
            return records
        time.sleep(0.1)


def at_port(records, port):
    return [r for r in records if r["at"][1] == port]


def goodbyes_of(records):
    return [r for r in records if '"type":"goodbye"' in r["payload"]]


def wait_for_log(lan, text, timeout=15):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if text in lan.log_text():
            return True
        time.sleep(0.05)
    check(False, f"log line not seen: {text}", lan.log_text())


def announcements(records, source=PC):
    """Announcements (three datagrams each, to the group, the limited and the subnet broadcast)."""
    found = [r for r in records if r["at"][1] == PORT and r["src"][0] == source and r["src"][1] != PORT
             and '"type":"announce"' in r["payload"]]
    groups = []
    for r in found:
        if groups and groups[-1][0]["src"] == r["src"] and len(groups[-1]) < 3:
            groups[-1].append(r)
        else:
            groups.append([r])
    return groups


def check_announcement_triples(groups, subnet_broadcast, payload):
    expected = [GROUP, "255.255.255.255", subnet_broadcast]
    for index, group in enumerate(groups):
        destinations = [r["dst"] for r in group]
        if index == len(groups) - 1 and destinations == expected[:len(destinations)]:
            continue  # the capture may end in the middle of the last announcement
        check(destinations == expected,
              "each announcement goes to the group, the limited broadcast and the subnet broadcast", group)
        check(all(r["payload"].encode() == payload for r in group), "announcement bytes", group[0]["payload"],
              payload.decode())


def case_announce(lan, driver):
    lan.start([driver])
    records = wait_until(lan, lambda rs: len(announcements(rs)) >= 5)
    groups = announcements(records)
    check(len(groups) >= 5, "the burst and the first ticks within 6.5 s", records)
    check_announcement_triples(groups, "10.77.0.255", announce_bytes())
    times = [g[0]["t"] for g in groups]
    gaps = [b - a for a, b in zip(times, times[1:])]
    # Burst after 200, 700 and 2000 ms, then a tick every second (catch-up may bunch late ticks).
    check(gaps[0] >= 0.7 - EPS and gaps[1] >= 2.0 - EPS, "burst intervals 0.7 s and 2.0 s", gaps)
    for k in range(3, len(times)):
        check(times[k] - times[2] >= (k - 2) * 1.0 - EPS, "ticks every second after the burst", gaps)
    check(gaps[0] < 3.7 and gaps[1] < 5.0, "burst intervals (generous upper bounds)", gaps)
    check(times[0] - lan.started > 0.2 - EPS, "first announcement 200 ms after the start", times[0] - lan.started)
    check(not [r for r in records if r["src"][1] == PORT], "nothing comes from the listener unasked", records)
    log = lan.log_text()
    for line in ["[app_lib::discovery][INFO] UDP Discovery 服务启动中...",
                 "[app_lib::discovery][INFO] UDP Discovery 服务已启动，监听端口: 58765",
                 "[app_lib::discovery][INFO] 📡 已多接口广播设备公告: 1 个接口 [10.77.0.1]"]:
        check(line in log, "log line " + line, log)


def open_client(lan, port=0, address=OBSERVER):
    return (address, lan.ask(cmd="open", addr=address, port=port)["port"])


def case_request(lan, driver):
    lan.start([driver])
    time.sleep(3.2)
    asker = open_client(lan, 40001)
    wrong_version = open_client(lan, 40002)
    wrong_app = open_client(lan, 40003)
    second_port = open_client(lan, 40004)
    lan.send(asker, (PC, PORT), request_bytes())
    lan.send(wrong_version, (PC, PORT), request_bytes(version=2))
    lan.send(wrong_app, (PC, PORT), request_bytes(app="KESTRUNE"))
    replies = at_port(wait_until(lan, lambda rs: at_port(rs, 40001)), 40001)
    check(len(replies) == 1, "one reply per request", replies)
    check(replies[0]["src"] == [PC, PORT] and replies[0]["dst"] == OBSERVER, "unicast from the listener", replies)
    check(replies[0]["payload"].encode() == announce_bytes(), "the reply is the announcement", replies)
    lan.send(asker, (PC, PORT), request_bytes(request_id="again"))
    lan.send(second_port, (PC, PORT), request_bytes())
    records = wait_until(lan, lambda rs: len(at_port(rs, 40001)) >= 2 and at_port(rs, 40004))
    check(len(at_port(records, 40001)) == 2, "asking again is answered again", records)
    check(not [r for r in records if r["at"][1] in (40002, 40003)], "no reply to a wrong version or app", records)
    log = lan.log_text()
    check("[app_lib::discovery][INFO] 📤 已向 10.77.0.2:40001 发送广播响应" in log, "reply log line", log)

    lan.tell("goodbye")
    goodbyes = goodbyes_of(wait_until(lan, lambda rs: len(goodbyes_of(rs)) >= 16))
    check(all(r["payload"].encode() == goodbye_bytes() for r in goodbyes), "goodbye bytes", goodbyes)
    temporary = [r for r in goodbyes if r["src"][1] != PORT]
    loop_pass = [r for r in goodbyes if r["src"][1] == PORT]
    destinations = lambda rs: [(r["dst"], r["at"][1]) for r in rs]
    one_pass = [(GROUP, PORT), ("255.255.255.255", PORT), (OBSERVER, 40001), (OBSERVER, 40004)]
    check(sorted(destinations(temporary)) == sorted(one_pass * 3), "three passes to the group, the broadcast and "
          "the two remembered requesters", destinations(temporary))
    check(len({r["src"][1] for r in temporary}) == 1, "one temporary socket", temporary)
    first_of_pass = [r["t"] for r in temporary if r["dst"] == GROUP]
    check(len(first_of_pass) == 3 and all(b - a >= 0.05 - EPS for a, b in zip(first_of_pass, first_of_pass[1:])),
          "passes 50 ms apart", first_of_pass)
    check(sorted(destinations(loop_pass)) == sorted(one_pass), "the run loop's own pass from the listener", loop_pass)
    check(min(r["t"] for r in loop_pass) >= max(first_of_pass), "the run loop's pass comes last", goodbyes)
    log = lan.log_text()
    check("[app_lib::discovery][INFO] 已发送 goodbye (3 次, 含 2 个已知客户端)" in log, "goodbye log line", log)
    check("[app_lib::discovery][INFO] 已通过 run_loop 发送 goodbye (含 2 个已知客户端)" in log, "run-loop goodbye line", log)


def case_port_taken(lan, driver):
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", PORT))
    lan.start([driver])
    wait_for_log(lan, "[app_lib::discovery][WARN] 发现监听 socket 绑定失败 (I/O error: Address already in use "
                      "(os error 98)), 降级纯广播模式")
    asker = open_client(lan, 40001)
    lan.send(asker, (PC, PORT), request_bytes())
    records = wait_until(lan, lambda rs: len(announcements(rs)) >= 4)
    check(len(announcements(records)) >= 4, "announcements go out all the same", records)
    check(not [r for r in records if r["at"][1] == 40001], "no request is answered", records)
    lan.tell("goodbye")
    goodbyes = goodbyes_of(wait_until(lan, lambda rs: len(goodbyes_of(rs)) >= 6))
    time.sleep(0.5)
    goodbyes = goodbyes_of(lan.records())
    check(len(goodbyes) == 6 and all(r["src"][1] != PORT for r in goodbyes),
          "only the three passes of the exit goodbye, none from the run loop", goodbyes)
    holder.close()


def case_watcher(lan, driver):
    # Ticks every hour: after the start burst, every announcement is the watcher's.
    lan.start([driver, "--watcher", "--period-ms", "3600000"])
    wait_until(lan, lambda rs: len(announcements(rs)) >= 3)  # the start burst is over
    added_at = time.time()
    sh("ip addr add 10.77.1.1/24 dev veth0")
    wait_for_log(lan, "discovery: forced announce burst 已发送 (network_watcher 触发, 3 发)", timeout=20)
    records = wait_until(lan, lambda rs: len(announcements(rs, source="10.77.1.1")) >= 3
                         and len([g for g in announcements(rs) if g[0]["t"] > added_at]) >= 3, timeout=10)
    old = [g for g in announcements(records) if g[0]["t"] > added_at]
    new = announcements(records, source="10.77.1.1")
    check(len(old) == 3 and len(new) == 3, "one burst of three from each interface", old, new)
    check_announcement_triples(new, "10.77.1.255", announce_bytes())
    times = [g[0]["t"] for g in new]
    check(times[1] - times[0] >= 0.5 - EPS and times[2] - times[1] >= 1.3 - EPS, "burst 200/500/1300 ms", times)
    check(times[0] - added_at >= 0.2 - EPS and times[0] - added_at < 3.2 + 5, "noticed at the next 3 s sample",
          times[0] - added_at)
    log = lan.log_text()
    check("[app_lib::network_watcher][INFO] PC 网络变化: +[10.77.1.1] -[] (全部 {10.77.0.1, 10.77.1.1, " in log,
          "change log line", log)


def case_limits(lan, driver):
    lan.start([driver])
    time.sleep(3.2)
    burst_sources = ["10.77.0.%d" % i for i in range(10, 90)]
    cap_sources = ["10.77.0.%d" % i for i in range(100, 170)]
    lan.ask(cmd="addresses", list=burst_sources + cap_sources)
    time.sleep(0.5)

    # One source asking 20 times at once: a burst of five, then two a second.
    flooder = open_client(lan, 40010)
    lan.ask(cmd="send_many", list=[[flooder, [PC, PORT], request_bytes(request_id=str(i)).decode()] for i in range(20)])
    time.sleep(1.0)
    answered = len(at_port(wait_until(lan, lambda rs: len(at_port(rs, 40010)) >= 5), 40010))
    check(5 <= answered <= 10, "per-source rate limit (unit tests check the exact rates)", answered)

    # Eighty sources at once: the total limit (a burst of forty, twenty a second) answers about half.
    time.sleep(2.5)
    clients = [open_client(lan, 41000, a) for a in burst_sources]
    lan.ask(cmd="send_many", list=[[client, [PC, PORT], request_bytes().decode()] for client in clients])
    time.sleep(1.0)
    answered = len(at_port(wait_until(lan, lambda rs: len(at_port(rs, 41000)) >= 40), 41000))
    check(40 <= answered < 70, "total rate limit", answered)

    # Seventy sources, ten a second: all answered, the last 64 remembered.
    time.sleep(2.5)
    clients = [open_client(lan, 42000, a) for a in cap_sources]
    for client in clients:
        lan.send(client, (PC, PORT), request_bytes())
        time.sleep(0.1)
    records = wait_until(lan, lambda rs: len(at_port(rs, 42000)) >= len(cap_sources))
    answered = {r["at"][0] for r in at_port(records, 42000)}
    check(answered == set(cap_sources), "paced requests are all answered", sorted(answered))
    lan.tell("goodbye")
    unicast_goodbyes = lambda rs: [r for r in goodbyes_of(rs) if r["at"][1] != PORT]
    records = wait_until(lan, lambda rs: len(unicast_goodbyes(rs)) >= 64 * 4)
    goodbye_to = [r["at"][0] for r in unicast_goodbyes(records)]
    check(sorted(set(goodbye_to)) == sorted(cap_sources[6:]), "goodbyes reach the 64 most recent requesters",
          sorted(set(goodbye_to)))
    check(len(goodbye_to) == 64 * 4, "three passes and the run loop's", len(goodbye_to))
    check("已发送 goodbye (3 次, 含 64 个已知客户端)" in lan.log_text(), "64 known clients", lan.log_text())


def case_join_fallback(lan, driver):
    lan.start([driver])
    wait_for_log(lan, "[app_lib::discovery][INFO] 组播组默认接口加入失败 (No such device (os error 19)), "
                      "已在 1 个接口上加入: [10.77.0.1]")
    time.sleep(3.2)
    asker = open_client(lan, 40001)
    lan.send(asker, (GROUP, PORT), request_bytes(), mcast_if=OBSERVER)
    records = wait_until(lan, lambda rs: at_port(rs, 40001) and len(announcements(rs)) >= 3)
    replies = at_port(records, 40001)
    check(len(replies) == 1 and replies[0]["src"] == [PC, PORT], "a request to the group is answered", records)
    check("降级纯广播" not in lan.log_text(), "the listener is kept", lan.log_text())
    check(len(announcements(records)) >= 3, "announcements leave without a default route", records)


def case_oversized(lan, driver):
    lan.start([driver])
    time.sleep(3.2)
    asker = open_client(lan, 40001)
    # A valid request followed by blanks: cut to 2048 bytes it would still read as valid.
    lan.send(asker, (PC, PORT), request_bytes() + b" " * 3000)
    wait_for_log(lan, "[app_lib::discovery][WARN] UDP receive error: Message too long (os error 90)")
    time.sleep(0.3)
    check(not [r for r in lan.records() if r["at"][1] == 40001], "an oversized datagram is not answered")
    lan.send(asker, (PC, PORT), request_bytes() + b" " * (2048 - len(request_bytes())))
    records = wait_until(lan, lambda rs: at_port(rs, 40001))
    check(len(at_port(records, 40001)) == 1, "a datagram of exactly 2048 bytes is read", records)


def case_harness(lan, harness):
    home = tempfile.mkdtemp(prefix="orvanto-lan-home-")
    config_dir = os.path.join(home, ".config", "com.kestrune.app")
    os.makedirs(config_dir)
    storage = os.path.join(home, "storage")
    os.makedirs(storage)
    config = {"serverPort": 9123, "storagePath": storage, "deviceName": "书房 Harness", "autoDeviceName": "x",
              "folderMode": "album", "autoStart": False, "deviceId": "11111111-2222-4333-8444-555555555555",
              "authToken": "0123456789abcdef0123456789abcdef", "storageBookmark": None}
    with open(os.path.join(config_dir, "config.json"), "w") as f:
        json.dump(config, f, ensure_ascii=False, indent=2)
    # Forwarded records go to a collector on this namespace's loopback.
    collector = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    collector.bind(("127.0.0.1", 9999))
    collector_file = os.path.join(home, "log_collector.json")
    with open(collector_file, "w") as f:
        f.write('{"enabled":true}')
    os.chmod(collector_file, 0o600)
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env.update(HOME=home, PATH="/usr/bin:/bin")
    lan.start([harness], env=env, cwd=home)
    records = wait_until(lan, lambda rs: len(announcements(rs)) >= 3)
    forwarded = []
    collector.setblocking(False)
    while True:
        try:
            record = json.loads(collector.recv(65536))
            forwarded.append((record["lvl"], record["tag"], record["msg"]))
        except BlockingIOError:
            break
    check(("info", "discovery", "run_loop 启动, 监听 + 周期广播") in forwarded, "forwarded run-loop record", forwarded)
    # The set also holds veth0's IPv6 link-local address, in no fixed order.
    watcher_start = [m for level, tag, m in forwarded if (level, tag) == ("info", "net")]
    check(len(watcher_start) == 1 and watcher_start[0].startswith("PC 网络变化监听启动 (3s 周期), 初始 IPs={")
          and "10.77.0.1" in watcher_start[0], "forwarded watcher record", forwarded)
    expected = announce_bytes("书房 Harness", 9123, "11111111-2222-4333-8444-555555555555")
    groups = announcements(records)
    check(len(groups) >= 3, "the harness announces", records, lan.log_text())
    check_announcement_triples(groups, "10.77.0.255", expected)
    log = lan.log_text()
    check("[app_lib::firewall][INFO] 此系统没有 netsh, 没有需要配置的 Windows 防火墙" in log, "firewall step", log)
    lan.program.stdin.close()  # end of input is the quit
    lan.program.wait(15)
    goodbyes = goodbyes_of(wait_until(lan, lambda rs: len(goodbyes_of(rs)) >= 6, timeout=10))
    check(len([r for r in goodbyes if r["src"][1] != PORT]) == 6, "the goodbye at exit", goodbyes)
    check(all(r["payload"].encode() == goodbye_bytes("书房 Harness", 9123, "11111111-2222-4333-8444-555555555555")
              for r in goodbyes), "goodbye bytes", goodbyes)
    shutil.rmtree(home, ignore_errors=True)


def case_drop(lan, driver):
    lan.start([driver])
    wait_until(lan, lambda rs: len(announcements(rs)) >= 4)
    lan.tell("drop")
    records = wait_until(lan, lambda rs: len([r for r in goodbyes_of(rs) if r["src"][1] != PORT]) >= 6)
    dropped_at = max(r["t"] for r in goodbyes_of(records))
    time.sleep(2.5)
    records = lan.records()
    later = [g for g in announcements(records) if g[0]["t"] > dropped_at]
    check(not later, "no announcement after the service is released", later)
    check(lan.program.poll() is None, "the process goes on", lan.log_text())
    check(len([r for r in goodbyes_of(records) if r["src"][1] != PORT]) == 6, "the three goodbye passes", records)


CASES = {"drop": case_drop, "announce": case_announce, "request": case_request, "port_taken": case_port_taken,
         "watcher": case_watcher, "limits": case_limits, "join_fallback": case_join_fallback,
         "oversized": case_oversized, "harness": case_harness}


def main():
    if sys.argv[1:2] == ["--observer"]:
        Observer().run()
        return
    case = sys.argv[1]
    options = dict(zip(sys.argv[2::2], sys.argv[3::2]))
    if os.environ.get("ORVANTO_LAN_NAMESPACE") != case:
        env = dict(os.environ, ORVANTO_LAN_NAMESPACE=case)
        os.execvpe("unshare", ["unshare", "-rn", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
    lan = Lan(default_route=case != "join_fallback")
    try:
        program = os.path.abspath(options.get("--harness") if case == "harness" else options.get("--driver"))
        CASES[case](lan, program)
    except BaseException:
        if lan.program:
            lan.errors.seek(0)
            print("program's standard error:\n" + lan.errors.read().decode("utf-8", "replace")[-8000:])
        raise
    finally:
        lan.stop()
        if lan.log_path:
            os.unlink(lan.log_path)
    print("ok:", case)


if __name__ == "__main__":
    main()
