"""Checkpoint writes through DataSet.open_wo with the default configuration, against the references
measured in the same run.

On the object store, all into one discarding sink (bench/checkpoint_sink.c, one thread per
connection on 127.0.0.1, signatures ignored):

- curl: one `curl -T` PUT of the same bytes from a file in the page cache;
- boto3: the transfer manager of Debian's python3-boto3 as users run it (upload_fileobj from
  memory, path-style, 8 threads, 8 MiB parts), under Debian's python3;
- the module: open_wo, writes of 8 MiB from one bytes object, close. The dataset's first
  checkpoint (a fresh dataset in a fresh process) and its later ones are reported apart.

On local file systems (an ext4 directory and a tmpfs one, when the host has them), a local dataset
against Python's own way of saving a file safely: a temporary file in the same directory
(tempfile.mkstemp), the same 8 MiB writes through the file object, flush, os.fsync, os.replace
over the key. Each side runs in a fresh process of its own, the sides take turns, and the first
checkpoint of each process (a new key) is reported apart from the later ones (which replace it).

Every side is timed from its first byte to its last answer (close, or the rename); CPU time is the
process's (user + system, all threads) over that span. Resident memory is VmRSS less VmRSS before
the process's first checkpoint: its peak while writing, and what is left once close returned.

Ends with "target NAME: FIGURE (want ...)" lines. --smoke makes everything small so that CI only
checks that it runs. Run by bench/run-all."""

import argparse
import http.client
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_python import BUILD, FAKE_HOSTS_LIB, MiB, SUFFIX, scratch_dir, write_pattern_file  # noqa: E402
import processors  # noqa: E402

SINK = os.path.join(BUILD, "bench", "checkpoint_sink")
BUCKET = "ckptbench"
PIECE = 8 * MiB
# The configuration's defaults (checkpointConfig): what the memory bound is stated in.
UPLOAD_CONCURRENCY = 64
UPLOAD_IO_SIZE = 16 * MiB
UPLOAD_BUFFER = 1024 * MiB


class Sink:
    def __init__(self):
        self.proc = subprocess.Popen([SINK], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 2 or line[0] != "PORT":
            raise RuntimeError("the sink did not start: %r" % line)
        self.port = int(line[1])

    def taken(self):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", "/__stats")
        n = int(c.getresponse().read())
        c.close()
        return n

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def run_child(cmd, env=None, timeout=600):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, timeout=timeout)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s\n%s" % (cmd[0], p.returncode, p.stdout[-3000:], p.stderr[-3000:]))
    return [json.loads(l) for l in p.stdout.splitlines() if l.startswith("{")]


def sink_rate(sink, size, senders=8):
    """Bytes per second the sink takes from `senders` plain PUTs at once, each of size / senders
    bytes sent from memory in 1 MiB pieces (the writers under test use several connections too)."""
    # Bytes that are really there: sending from never-touched (zero-page) memory is far slower.
    each = max(size // senders // MiB, 1) * MiB
    data = memoryview((bytes(range(256)) * (MiB // 256)) * (each // MiB))
    socks = [socket.create_connection(("127.0.0.1", sink.port)) for _ in range(senders)]

    def send(s):
        s.sendall(b"PUT /%s/rate HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (BUCKET.encode(), each))
        for off in range(0, each, MiB):
            s.sendall(data[off:off + MiB])
        reply = s.recv(4096)
        assert reply.startswith(b"HTTP/1.1 200"), reply

    threads = [threading.Thread(target=send, args=(s,)) for s in socks]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    secs = time.perf_counter() - t
    for s in socks:
        s.close()
    return each * senders / secs


def bench_curl(sink, work, size, runs):
    path = os.path.join(work, "ckpt.bin")
    write_pattern_file(path, size)
    best = None
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        t = time.perf_counter()
        subprocess.run(["curl", "-sS", "-f", "-o", "/dev/null", "-H", "Expect:", "-T", path,
                        "http://127.0.0.1:%d/%s/curl" % (sink.port, BUCKET)], check=True)
        secs = time.perf_counter() - t
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
        if best is None or secs < best["secs"]:
            best = {"secs": secs, "cpu": cpu}
    os.unlink(path)
    return best


BOTO3 = textwrap.dedent("""
    import io, json, resource, sys, time
    import boto3
    from boto3.s3.transfer import TransferConfig
    from botocore.config import Config
    port, size, runs, bucket = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    client = boto3.client("s3", endpoint_url="http://127.0.0.1:%d" % port, region_name="r1",
                          aws_access_key_id="AKBENCH", aws_secret_access_key="secret",
                          config=Config(s3={"addressing_style": "path"}, signature_version="s3v4"))
    tc = TransferConfig(multipart_threshold=8 << 20, multipart_chunksize=8 << 20, max_concurrency=8,
                        use_threads=True)
    data = (bytes(range(256)) * 4096) * (size >> 20)
    client.upload_fileobj(io.BytesIO(data[: 16 << 20]), bucket, "boto3-warm", Config=tc)
    for _ in range(runs):
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        t = time.perf_counter()
        client.upload_fileobj(io.BytesIO(data), bucket, "boto3", Config=tc)
        secs = time.perf_counter() - t
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
        print(json.dumps({"secs": secs, "cpu": cpu}), flush=True)
""")


def bench_boto3(sink, size, runs):
    python = "/usr/bin/python3"
    if not os.path.exists(python) or subprocess.run([python, "-c", "import boto3"], stderr=subprocess.DEVNULL).returncode:
        return None
    rows = run_child([python, "-c", BOTO3, str(sink.port), str(size), str(runs), BUCKET])
    return min(rows, key=lambda r: r["secs"])


MODULE = textwrap.dedent("""
    import json, resource, sys, time
    import zeb_connector as zc
    endpoint, creds, config, size, runs, bucket = sys.argv[1:7]
    size, runs = int(size), int(runs)
    ds = zc.new_zeb_dataset(endpoint, cred_path=creds, config_path=config, region="r1")
    data = (bytes(range(256)) * 4096) * (size >> 20)
    view = memoryview(data)
    PIECE = 8 << 20

    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    base = rss()  # before the dataset's first checkpoint: what any checkpoint added is counted

    def checkpoint(key):
        peak = rss()
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        t = time.perf_counter()
        with ds.open_wo(bucket, key) as w:
            for off in range(0, size, PIECE):
                w.write(view[off:off + PIECE])
                peak = max(peak, rss())
        secs = time.perf_counter() - t
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
        return {"secs": secs, "cpu": cpu, "rss_added": peak - base, "rss_after_close": rss() - base}

    first = checkpoint("module-first")
    first["first"] = True
    print(json.dumps(first), flush=True)
    for _ in range(runs):
        print(json.dumps(checkpoint("module")), flush=True)
""")


def write_module_config(work):
    config = os.path.join(work, "config.json")
    with open(config, "w") as f:
        json.dump({"logLevel": 2, "logPath": work + "/log/", "auditPath": work + "/audit/"}, f)
    return config


def module_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(BUILD, "python")] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return env


def bench_module(sink, work, size, runs, fresh):
    """The best later checkpoint of `runs` in one dataset, and the best first checkpoint of
    `fresh` fresh processes (each one's first is also its dataset's first)."""
    config = write_module_config(work)
    creds = os.path.join(work, "credentials")
    with open(creds, "w") as f:
        json.dump({"AccessKeyId": "AKBENCH", "AccessKeySecret": "secret", "SecurityToken": "", "Expiration": ""}, f)
    env = module_env()
    env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD", ""), FAKE_HOSTS_LIB) if p)
    env["ZK_FAKE_HOSTS"] = SUFFIX
    endpoint = "http://zeb-r1%s:%d" % (SUFFIX, sink.port)
    rows = []
    for i in range(fresh):
        rows += run_child([sys.executable, "-c", MODULE, endpoint, creds, config, str(size),
                           str(runs if i == 0 else 0), BUCKET], env=env)
    firsts = [r for r in rows if r.get("first")]
    rows = [r for r in rows if not r.get("first")]
    best = min(rows, key=lambda r: r["secs"])
    best["first"] = min(firsts, key=lambda r: r["secs"])
    every = firsts + rows
    best["rss_added"] = max(r["rss_added"] for r in every)
    best["rss_after_close"] = max(r["rss_after_close"] for r in every)
    return best


# What both local sides run around their checkpoints: resident memory, and one JSON line per
# checkpoint with its wall and processor seconds.
LOCAL_COMMON = textwrap.dedent("""
    import json, resource, time

    def rss():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024

    def report(i, t, r0, base):
        secs = time.perf_counter() - t
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
        print(json.dumps({"secs": secs, "cpu": cpu, "first": i == 0, "rss_after_close": rss() - base}), flush=True)
""")

PYTHON_LOCAL = LOCAL_COMMON + textwrap.dedent("""
    import os, resource, sys, tempfile, time
    directory, size, later = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    data = (bytes(range(256)) * 4096) * (size >> 20)
    view = memoryview(data)
    PIECE = 8 << 20
    path = os.path.join(directory, "python.ckpt")

    base = rss()
    for i in range(1 + later):
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        t = time.perf_counter()
        fd, tmp = tempfile.mkstemp(dir=directory, prefix=".python.ckpt.")
        with open(fd, "wb") as f:
            for off in range(0, size, PIECE):
                f.write(view[off:off + PIECE])
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
        report(i, t, r0, base)
""")

MODULE_LOCAL = LOCAL_COMMON + textwrap.dedent("""
    import os, resource, sys, time
    import zeb_connector as zc
    directory, size, later, config = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    ds = zc.new_zeb_dataset("", config_path=config)
    data = (bytes(range(256)) * 4096) * (size >> 20)
    view = memoryview(data)
    PIECE = 8 << 20
    bucket, _, key = os.path.join(directory, "module.ckpt")[1:].partition("/")

    base = rss()
    for i in range(1 + later):
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        t = time.perf_counter()
        with ds.open_wo(bucket, key) as w:
            for off in range(0, size, PIECE):
                w.write(view[off:off + PIECE])
        report(i, t, r0, base)
""")


def fs_type(path):
    """The type of the file system that holds `path`, from /proc/self/mounts (the longest mount
    point that contains it)."""
    path = os.path.realpath(path)
    best, kind = "", None
    with open("/proc/self/mounts") as f:
        for line in f:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind


def bench_local(directory, size, runs, later):
    """Best first and best later checkpoint of each side, each side in `runs` fresh processes that
    take turns with the other side's."""
    work = tempfile.mkdtemp(prefix="zk-bench-ckpt-local-", dir=directory)
    try:
        config = write_module_config(work)
        env = module_env()
        sides = {"python": [], "module": []}
        commands = {"python": ([sys.executable, "-c", PYTHON_LOCAL, work, str(size), str(later)], None),
                    "module": ([sys.executable, "-c", MODULE_LOCAL, work, str(size), str(later), config], env)}
        for i in range(runs):
            # Each side goes first in every other round: neither inherits the other's writeback.
            for side in (("python", "module") if i % 2 == 0 else ("module", "python")):
                cmd, side_env = commands[side]
                sides[side] += run_child(cmd, env=side_env)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    out = {}
    for side, rows in sides.items():
        firsts = [r for r in rows if r["first"]]
        laters = [r for r in rows if not r["first"]]
        out[side] = {"first": min(firsts, key=lambda r: r["secs"]),
                     "later": min(laters, key=lambda r: r["secs"]),
                     # processor time per checkpoint: the least either side needed for the bytes
                     "cpu": min(r["cpu"] for r in laters),
                     "rss_after_close": max(r["rss_after_close"] for r in rows)}
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--ext4-dir", default="/tmp", help="a directory on ext4 for the local checkpoints")
    ap.add_argument("--tmpfs-dir", default="/dev/shm", help="a directory on tmpfs for the local checkpoints")
    ap.add_argument("--only", choices=("local", "store"), help="run one half of the benchmark")
    ap.add_argument("--benchmark_min_time")  # run-all's argument for the C++ programs
    args = ap.parse_args()
    processors.print_line()
    size = (16 if args.smoke else args.size_mib) * MiB
    runs = 1 if args.smoke else args.runs
    gib = size / (1 << 30)
    mibs = lambda r: size / MiB / r["secs"]
    # A smoke run only checks that every path works: its sizes say nothing of speed.
    note = " [smoke run: not a measurement]" if args.smoke else ""

    if args.only != "store":
        for name, directory in (("ext4", args.ext4_dir), ("tmpfs", args.tmpfs_dir)):
            kind = fs_type(directory) if os.path.isdir(directory) else None
            if kind != name:
                print("local %s: skipped (%s is %s)" % (name, directory, kind or "missing"))
                continue
            r = bench_local(directory, size, runs, 1 if args.smoke else 4)
            py, mod = r["python"], r["module"]
            for when in ("first", "later"):
                print("local %s, %s checkpoint, %d MiB in 8 MiB writes: open_wo %.0f MiB/s at %.2f CPU s/GiB; "
                      "Python temporary file + fsync + rename %.0f MiB/s at %.2f CPU s/GiB"
                      % (name, when, size // MiB, mibs(mod[when]), mod[when]["cpu"] / gib, mibs(py[when]),
                         py[when]["cpu"] / gib))
            print("local %s: resident after close, module %.0f MiB, Python %.0f MiB"
                  % (name, mod["rss_after_close"] / MiB, py["rss_after_close"] / MiB))
            for when in ("first", "later"):
                print("target checkpoint_local_%s_%s_vs_python: %.2f (want >= 0.9)%s"
                      % (name, when, py[when]["secs"] / mod[when]["secs"], note))
            print("target checkpoint_local_%s_cpu_vs_python: %.2f (want <= 1.5)%s"
                  % (name, mod["cpu"] / max(py["cpu"], 1e-6), note))

    if args.only == "local":
        return
    if not os.path.exists(SINK) or not os.path.exists(FAKE_HOSTS_LIB):
        sys.exit("bench_checkpoint_write: build %s and %s first" % (SINK, FAKE_HOSTS_LIB))
    work = scratch_dir("ckpt")
    sink = Sink()
    try:
        rate = max(sink_rate(sink, size) for _ in range(runs))
        curl = bench_curl(sink, work, size, runs)
        boto = bench_boto3(sink, size, runs)
        ours = bench_module(sink, work, size, runs, runs)
        curl2 = bench_curl(sink, work, size, runs)  # again, so that drift hits both
        if curl2["secs"] < curl["secs"]:
            curl = curl2
        taken = sink.taken()
    finally:
        sink.stop()
        shutil.rmtree(work, ignore_errors=True)
    first = ours["first"]
    print("sink: %.2f GB/s from 8 plain PUTs at once (%d bytes taken in all)" % (rate / 1e9, taken))
    print("%d MiB in 8 MiB writes: open_wo, a later checkpoint %.0f MiB/s at %.2f CPU s/GiB; curl -T %.0f MiB/s "
          "at %.2f CPU s/GiB" % (size // MiB, mibs(ours), ours["cpu"] / gib, mibs(curl), curl["cpu"] / gib))
    print("open_wo, the first checkpoint of a fresh dataset: %.0f MiB/s at %.2f CPU s/GiB"
          % (mibs(first), first["cpu"] / gib))
    if boto:
        print("boto3 transfer manager (8 threads, 8 MiB parts): %.0f MiB/s at %.2f CPU s/GiB"
              % (mibs(boto), boto["cpu"] / gib))
    else:
        print("boto3 transfer manager: skipped (Debian's python3-boto3 is not installed)")
    print("a dataset's checkpoints added %.0f MiB resident at most, and %.0f MiB stayed after close "
          "(uploadBufferSizeMB %d)" % (ours["rss_added"] / MiB, ours["rss_after_close"] / MiB, UPLOAD_BUFFER // MiB))
    print("target checkpoint_sink_rate: %.2f (want >= 2.0 GB/s)%s" % (rate / 1e9, note))
    print("target checkpoint_write_vs_curl: %.2f (want >= 1.5)%s" % (curl["secs"] / ours["secs"], note))
    # No bound: the first checkpoint of a dataset pays for the first touch of its ring's memory,
    # which no peer here does; printed so that it is seen apart from the later ones.
    print("target checkpoint_first_write_vs_curl: %.2f (reported apart, no bound)%s" % (curl["secs"] / first["secs"], note))
    if boto:
        print("target checkpoint_write_vs_boto3: %.2f (want >= 1.5)%s" % (boto["secs"] / ours["secs"], note))
    print("target checkpoint_write_cpu_vs_curl: %.2f (want <= 2.0)%s" % (ours["cpu"] / max(curl["cpu"], 1e-6), note))
    print("target checkpoint_writer_rss: %.2f (want <= 2.0 x uploadConcurrency x uploadIoSizeMB)%s"
          % (ours["rss_added"] / (UPLOAD_CONCURRENCY * UPLOAD_IO_SIZE), note))
    print("target checkpoint_rss_after_close: %.2f (want <= 1.0 x uploadBufferSizeMB)%s"
          % (ours["rss_after_close"] / UPLOAD_BUFFER, note))


if __name__ == "__main__":
    main()
