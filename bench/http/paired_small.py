"""Small uploads of two builds of the harness side by side, run by hand:

    unshare -rn sh -c 'ip link set lo up; python3 bench/http/paired_small.py OLD_HARNESS NEW_HARNESS'

Both programs run at once; batches of 100 uploads of 100 KB (one curl, one keep-alive
connection) go to each in turn, so a disk whose speed drifts from minute to minute slows both
alike. Prints the median time per upload of each. ROUNDS (default 10) sets the batches per
program, BENCH_DIR (default /tmp) the file system.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import upload_bench as ub  # noqa: E402

BATCH = 100
SIZE = 100_000


def batch(program, port, work, tag, sources):
    ub.PORT = port
    files = {f"k{i}": {"id": f"{tag}_{i}", "fileName": f"f{i}.jpg", "size": SIZE}
             for i in range(BATCH)}
    session = program.prepare(files, alias=tag)
    config = os.path.join(work, f"curl-{tag}.txt")
    with open(config, "w") as f:
        f.write('silent\nrequest = "POST"\n')
        for i in range(BATCH):
            f.write(f'upload-file = "{sources}/f{i}.jpg"\n')
            f.write(f'url = "http://127.0.0.1:{port}/api/orvanto/v2/upload?sessionId='
                    f'{session["sessionId"]}&fileId=k{i}&token={session["files"][f"k{i}"]}"\n')
    subprocess.run(["sync"], check=True)
    start = time.perf_counter()
    result = subprocess.run(["curl", "-K", config], capture_output=True, text=True, check=True)
    took = time.perf_counter() - start
    if result.stdout.count('"ok":true') != BATCH:
        raise RuntimeError("uploads failed: " + result.stdout[-300:])
    return took


def main():
    harnesses = [os.path.abspath(h) for h in sys.argv[1:]]
    rounds = int(os.environ.get("ROUNDS", "10"))
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", "/tmp")) as work:
        sources = os.path.join(work, "sources")
        os.makedirs(sources)
        for i in range(BATCH):
            with open(os.path.join(sources, f"f{i}.jpg"), "wb") as f:
                f.write(os.urandom(SIZE))
        programs = []
        try:
            for k, harness in enumerate(harnesses):
                folder = os.path.join(work, f"program-{k}")
                os.makedirs(folder)
                ub.PORT = ub.PORT + 1 + k
                programs.append((ub.Program(harness, folder), ub.PORT))
                ub.PORT -= 1 + k
            times = [[] for _ in programs]
            for run in range(rounds):
                for k, (program, port) in enumerate(programs):
                    times[k].append(batch(program, port, work, f"r{run}p{k}", sources))
            for harness, taken in zip(harnesses, times):
                print(f"{harness}: {statistics.median(taken) * 1000 / BATCH:.3f} ms per upload")
        finally:
            for program, port in programs:
                ub.PORT = port
                program.stop()


if __name__ == "__main__":
    main()
