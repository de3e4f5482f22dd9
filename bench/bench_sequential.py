"""One request after another: a type-0 reader (DataSet.open_ro, type 0) against the clients a user
would pick for the same sequential reads from the same nginx, measured in one run on idle
processors and again on busy ones:

- ranged reads: sequential readinto calls of 8 KiB, 64 KiB and 1 MiB, one request each, against
  Python's http.client sending the same ranged GETs on one keep-alive connection and reading each
  body with readinto into a reused buffer. Per call: the median, the mean and the 90th percentile
  of the wall time, and the processor time of the whole process (every thread, user and system)
  per call. The mean and the 90th percentile show the calls that wait behind a busy wait on the
  processor the server needs, which the median hides. A third side, without a target, sends the
  same GETs by hand on one socket and receives each body straight into the buffer: the least a
  client of one request per call pays here, under which no median ratio can go;
- lines: a 20 MB JSON-lines object read line by line, through the reader's own readline loop and
  through io.BufferedReader(obj, buffer_size=1 MiB) (the README's advice), against boto3's
  get_object()["Body"].iter_lines() (Debian's python3-boto3 in a child interpreter of its own);
  io.BufferedReader with its default 8 KiB buffer is reported, without a target, to show what a
  request per 8 KiB costs;
- whole object: 1 GiB read through readinto in 8 MiB pieces against one whole curl GET.

Idle: nothing else runs on the processors this program was started on (pin it with taskset to
processors nobody else uses). Busy: one spinning process per such processor runs beside both
sides, at the same priority. nginx (one worker) and every peer run on the same processors.
Each side's best round is kept, the rounds interleaved so that drift hits both. Ends with one
"target NAME: RATIO (want ...)" line per target, the module's figure over the reference's for
times (want <= 1) and the reference's over the module's for rates (want >= 1). --smoke makes
every size small so that CI only checks that it runs; --only idle|busy runs one of the two."""

import argparse
import http.client
import io
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_python import (BOTO3_PATH, BUILD, Nginx, boto3_usable, curl_run, reexec_with_fake_hosts,  # noqa: E402
                          scratch_dir, store_dataset)
import processors  # noqa: E402

KiB, MiB = 1 << 10, 1 << 20


def cpu_now():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def per_call(calls, fn):
    """(median s, mean s, CPU s per call, 90th percentile s) of `calls` calls of fn(i)."""
    times = []
    c0 = cpu_now()
    for i in range(calls):
        t = time.perf_counter()
        fn(i)
        times.append(time.perf_counter() - t)
    cpu = (cpu_now() - c0) / calls
    return statistics.median(times), sum(times) / calls, cpu, statistics.quantiles(times, n=10)[-1]


def best_rounds(results):
    """Each figure's best over the rounds (the shared machine only ever adds time)."""
    return tuple(min(r[k] for r in results) for k in range(len(results[0])))


# ---------------------------------------------------------------------------------------------

def bench_ranges(ds, port, size, piece, calls, rounds):
    """Sequential `piece`-byte reads; ((ours median, mean, cpu, p90), (http.client ...))."""
    buf = bytearray(piece)
    view = memoryview(buf)
    calls = min(calls, size // piece)

    def ours_round():
        o = ds.open_ro("bkt", "big", size=size)
        o.readinto(view)  # the connection and the object's first open outside the timing
        o.seek(0)

        def one(i):
            assert o.readinto(view) == piece

        r = per_call(calls, one)
        o.close()
        return r

    def ref_round():
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("GET", "/bkt/big", headers={"Range": "bytes=0-%d" % (piece - 1)})
        conn.getresponse().read()

        def one(i):
            conn.request("GET", "/bkt/big", headers={"Range": "bytes=%d-%d" % (i * piece, (i + 1) * piece - 1)})
            resp = conn.getresponse()
            assert resp.status == 206
            assert resp.readinto(view) == piece

        r = per_call(calls, one)
        conn.close()
        return r

    def floor_round():
        # What one request per call costs at the least from Python on this host: the same ranged
        # GETs written by hand on one keep-alive socket, the head read up to its blank line and
        # the body received straight into the buffer, nothing parsed but Content-Length.
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        head = bytearray()

        def one(i):
            sock.sendall(b"GET /bkt/big HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=%d-%d\r\n\r\n"
                         % (i * piece, (i + 1) * piece - 1))
            head.clear()
            while True:
                chunk = sock.recv(16384)
                assert chunk, "the server closed the connection"
                head.extend(chunk)
                end = head.find(b"\r\n\r\n")
                if end >= 0:
                    break
            assert head.startswith(b"HTTP/1.1 206"), bytes(head[:40])
            lower = bytes(head[:end]).lower()
            at = lower.index(b"content-length:") + len(b"content-length:")
            assert int(lower[at:lower.index(b"\r\n", at)]) == piece
            got = len(head) - end - 4
            view[:got] = head[end + 4:]
            while got < piece:
                n = sock.recv_into(view[got:], piece - got)
                assert n, "the server closed the connection"
                got += n

        r = per_call(calls, one)
        sock.close()
        return r

    ours, ref, floor = [], [], []
    for _ in range(rounds):
        ours.append(ours_round())
        ref.append(ref_round())
        floor.append(floor_round())
    return best_rounds(ours), best_rounds(ref), best_rounds(floor), calls


# ---------------------------------------------------------------------------------------------

BOTO3_LINES_CHILD = r"""
import json, resource, sys, time
import boto3, botocore.config
a = json.loads(sys.argv[1])
cfg = botocore.config.Config(s3={"addressing_style": "path"}, retries={"max_attempts": 1})
client = boto3.client("s3", endpoint_url=a["endpoint"], aws_access_key_id="AKBENCH001",
                      aws_secret_access_key="bench-secret", region_name="r1", config=cfg)
def one():
    n = 0
    for line in client.get_object(Bucket="bkt", Key=a["key"])["Body"].iter_lines():
        n += 1
    assert n == a["lines"], n
one()  # the connection up outside the timing
best = None
for _ in range(a["runs"]):
    t = time.perf_counter()
    one()
    t = time.perf_counter() - t
    best = t if best is None else min(best, t)
print(json.dumps({"time": best}))
"""


def boto3_lines(port, lines, runs):
    env = dict(os.environ, PYTHONPATH=BOTO3_PATH)
    env.pop("LD_PRELOAD", None)
    arg = json.dumps({"endpoint": "http://127.0.0.1:%d" % port, "key": "lines.jsonl", "lines": lines, "runs": runs})
    out = subprocess.run([sys.executable, "-c", BOTO3_LINES_CHILD, arg], env=env, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])["time"]


def bench_lines(ds, port, size, lines, runs, with_boto3):
    """Seconds of each way of reading the lines of `lines.jsonl` (best of `runs`)."""

    def readline_loop():
        o = ds.open_ro("bkt", "lines.jsonl", size=size)
        n = 0
        while True:
            line = o.readline()
            if not line and o.tell() >= size:
                break
            n += 1
        o.close()
        assert n == lines, n

    def buffered(buffer_size):
        def run():
            with io.BufferedReader(ds.open_ro("bkt", "lines.jsonl", size=size), buffer_size=buffer_size) as f:
                n = sum(1 for _ in f)
            assert n == lines, n
        return run

    sides = {"readline": readline_loop, "buffered_1MiB": buffered(MiB), "buffered_8KiB": buffered(io.DEFAULT_BUFFER_SIZE)}
    best = {}
    for _ in range(runs):
        for name, fn in sides.items():
            t = time.perf_counter()
            fn()
            t = time.perf_counter() - t
            best[name] = min(best.get(name, t), t)
    if with_boto3:
        best["boto3"] = boto3_lines(port, lines, runs)
    return best


def write_lines(path, size):
    """A JSON-lines file of whole lines, at least `size` bytes: its number of lines and its size
    (the size the readers are given: a reader told less would fail the object)."""
    n = 0
    with open(path, "w") as f:
        written = 0
        while written < size:
            rec = json.dumps({"id": n, "text": "sample %d " % n + "x" * (n % 120), "label": n % 10,
                              "score": (n * 7919 % 1000) / 1000.0}) + "\n"
            f.write(rec)
            written += len(rec)
            n += 1
    return n, written


# ---------------------------------------------------------------------------------------------

def bench_whole(ds, work, port, size, runs):
    """(our seconds, curl's seconds) for the whole object in 8 MiB readinto pieces / one GET."""
    buf = memoryview(bytearray(8 * MiB))

    def ours():
        o = ds.open_ro("bkt", "big", size=size)
        total = 0
        while True:
            n = o.readinto(buf)
            if not n:
                break
            total += n
        o.close()
        assert total == size, total

    ours()
    best_ours = None
    best_curl = None
    for _ in range(runs):
        t = time.perf_counter()
        ours()
        t = time.perf_counter() - t
        best_ours = t if best_ours is None else min(best_ours, t)
        tc, _ = curl_run(work, ["http://127.0.0.1:%d/bkt/big" % port], size, 1, 1)
        best_curl = tc if best_curl is None else min(best_curl, tc)
    return best_ours, best_curl


# ---------------------------------------------------------------------------------------------

class Spinners:
    """One busy-looping process per processor of this process's affinity, pinned there."""

    def __init__(self):
        self.procs = []
        for cpu in sorted(os.sched_getaffinity(0)):
            self.procs.append(subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                               preexec_fn=lambda c=cpu: os.sched_setaffinity(0, {c})))

    def stop(self):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def measure(zc, work, port, args, with_boto3, label, ratios):
    ds = store_dataset(zc, work, port, 24)
    rounds = 1 if args.smoke else 3
    parts = args.parts.split(",")
    for piece, calls in ((8 * KiB, 2000), (64 * KiB, 1000), (MiB, 300)) if "ranged" in parts else ():
        if args.smoke:
            calls = 50
        ours, ref, floor, n = bench_ranges(ds, port, args.big, piece, calls, rounds)
        name = "%dKiB" % (piece // KiB) if piece < MiB else "%dMiB" % (piece // MiB)
        print("%s, %d sequential reads of %s: readinto median %.0f us, mean %.0f us, p90 %.0f us, CPU %.0f us/call; "
              "http.client median %.0f us, mean %.0f us, p90 %.0f us, CPU %.0f us/call"
              % (label, n, name, ours[0] * 1e6, ours[1] * 1e6, ours[3] * 1e6, ours[2] * 1e6, ref[0] * 1e6,
                 ref[1] * 1e6, ref[3] * 1e6, ref[2] * 1e6), flush=True)
        # No target: the floor says how far under http.client any client of one request per call
        # can go here, which bounds what the median ratio can reach.
        print("%s, %s floor (one socket, no HTTP library): median %.0f us, mean %.0f us, CPU %.0f us/call; "
              "floor over http.client median %.2f, readinto over floor median %.2f (no target)"
              % (label, name, floor[0] * 1e6, floor[1] * 1e6, floor[2] * 1e6, floor[0] / ref[0], ours[0] / floor[0]),
              flush=True)
        ratios.append(("ranged_%s_%s_median_vs_http_client" % (name, label), ours[0] / ref[0], "<=", 0.6))
        ratios.append(("ranged_%s_%s_mean_vs_http_client" % (name, label), ours[1] / ref[1], "<=", 1.0))
        ratios.append(("ranged_%s_%s_p90_vs_http_client" % (name, label), ours[3] / ref[3], "<=", 1.0))
        ratios.append(("ranged_%s_%s_cpu_vs_http_client" % (name, label), ours[2] / ref[2], "<=", 1.0))
    if "lines" in parts:
        measure_lines(ds, port, args, with_boto3, label, ratios)
    if "whole" in parts:
        measure_whole(ds, work, port, args, label, ratios)
    del ds


def measure_lines(ds, port, args, with_boto3, label, ratios):
    t = bench_lines(ds, port, args.lines_size, args.lines, 1 if args.smoke else 3, with_boto3)
    print("%s, %d MB of JSON lines (%d lines): readline loop %.3f s, io.BufferedReader 1 MiB %.3f s, "
          "io.BufferedReader default 8 KiB %.3f s%s"
          % (label, args.lines_size // 1000000, args.lines, t["readline"], t["buffered_1MiB"], t["buffered_8KiB"],
             ", boto3 iter_lines %.3f s" % t["boto3"] if "boto3" in t else ""), flush=True)
    if "boto3" in t:
        ratios.append(("lines_readline_%s_vs_boto3_iter_lines" % label, t["boto3"] / t["readline"], ">=", 1.0))
        ratios.append(("lines_buffered_1MiB_%s_vs_boto3_iter_lines" % label, t["boto3"] / t["buffered_1MiB"], ">=",
                       1.0))
        print("lines_buffered_default_8KiB_%s_vs_boto3_iter_lines: %.2f (no target: a request per 8 KiB)"
              % (label, t["boto3"] / t["buffered_8KiB"]))


def measure_whole(ds, work, port, args, label, ratios):
    ours, curl = bench_whole(ds, work, port, args.big, 1 if args.smoke else 3)
    print("%s, %d MiB object: readinto 8 MiB pieces %.0f MiB/s, curl one GET %.0f MiB/s"
          % (label, args.big // MiB, args.big / MiB / ours, args.big / MiB / curl), flush=True)
    ratios.append(("whole_%dMiB_%s_vs_curl_one_get" % (args.big // MiB, label), curl / ours, ">=", 1.0))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--smoke", action="store_true", help="tiny sizes: only check that it runs")
    ap.add_argument("--only", choices=("idle", "busy"), help="run one of the two settings")
    ap.add_argument("--parts", default="ranged,lines,whole", help="which of ranged, lines, whole to run")
    args, _ = ap.parse_known_args()  # bench/run-all passes Google Benchmark's flags too
    reexec_with_fake_hosts()
    processors.print_line()
    if not shutil.which("nginx") or not shutil.which("curl"):
        print("sequential: skipped, no nginx or no curl (Debian packages nginx-light, curl)")
        return 0
    sys.path.insert(0, os.path.join(BUILD, "python"))
    work = scratch_dir("sequential")
    os.environ["ZEB_CONNECTOR_RUN_DIR_FOR_TEST"] = os.path.join(work, "run") + "/"
    import zeb_connector as zc
    args.big = (64 if args.smoke else 1024) * MiB
    args.lines_size = (2 if args.smoke else 20) * 1000000
    with_boto3 = boto3_usable()
    if not with_boto3:
        print("boto3 comparisons skipped: boto3 does not load from %s (Debian package python3-boto3)" % BOTO3_PATH)
    ratios = []
    root = os.path.join(work, "root")
    os.makedirs(root)
    os.symlink(".", os.path.join(root, "bkt"))
    with open(os.path.join(root, "big"), "wb") as f:
        chunk = bytes(range(256)) * (MiB // 256)
        for _ in range(args.big // MiB):
            f.write(chunk)
    args.lines, args.lines_size = write_lines(os.path.join(root, "lines.jsonl"), args.lines_size)
    nginx = Nginx(work, root)
    try:
        for label in ("idle", "busy"):
            if args.only and label != args.only:
                continue
            spin = Spinners() if label == "busy" else None
            try:
                if spin:
                    print("busy: %d spinning processes beside the readers" % len(spin.procs))
                measure(zc, work, nginx.port, args, with_boto3, label, ratios)
            finally:
                if spin:
                    spin.stop()
    finally:
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)
    note = " [smoke run: not a measurement]" if args.smoke else ""
    for name, ratio, op, bound in ratios:
        print("target %s: %.2f (want %s %g)%s" % (name, ratio, op, bound, note))
    return 0


if __name__ == "__main__":
    sys.exit(main())
