"""Checkpoint writes through DataSet.open_wo with the default configuration, against the references
measured in the same run, all into one discarding sink (bench/checkpoint_sink.c, one thread per
connection on 127.0.0.1, signatures ignored):

- curl: one `curl -T` PUT of the same bytes from a file in the page cache;
- boto3: the transfer manager of Debian's python3-boto3 as users run it (upload_fileobj from
  memory, path-style, 8 threads, 8 MiB parts), under Debian's python3;
- the module: open_wo, writes of 8 MiB from one bytes object, close; after one warm-up checkpoint
  in the same dataset (the ring's memory is the dataset's from then on).

Each side runs in its own process and is timed from its first byte to its last answer; CPU time
is the process's (user + system, all threads) over that span. The resident memory an open writer
adds is the highest VmRSS seen after each write minus VmRSS before open_wo.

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
import textwrap
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_python import BUILD, FAKE_HOSTS_LIB, MiB, SUFFIX, scratch_dir, write_pattern_file  # noqa: E402

SINK = os.path.join(BUILD, "bench", "checkpoint_sink")
BUCKET = "ckptbench"
PIECE = 8 * MiB
# The configuration's defaults (checkpointConfig): what the memory bound is stated in.
UPLOAD_CONCURRENCY = 64
UPLOAD_IO_SIZE = 16 * MiB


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

    def checkpoint(key):
        base = rss()
        peak = base
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        t = time.perf_counter()
        with ds.open_wo(bucket, key) as w:
            for off in range(0, size, PIECE):
                w.write(view[off:off + PIECE])
                peak = max(peak, rss())
        secs = time.perf_counter() - t
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        cpu = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
        return {"secs": secs, "cpu": cpu, "rss_added": peak - base}

    first = checkpoint("module-warm")
    first["first"] = True
    print(json.dumps(first), flush=True)
    for _ in range(runs):
        print(json.dumps(checkpoint("module")), flush=True)
""")


def bench_module(sink, work, size, runs):
    config = os.path.join(work, "config.json")
    with open(config, "w") as f:
        json.dump({"logLevel": 2, "logPath": work + "/log/", "auditPath": work + "/audit/"}, f)
    creds = os.path.join(work, "credentials")
    with open(creds, "w") as f:
        json.dump({"AccessKeyId": "AKBENCH", "AccessKeySecret": "secret", "SecurityToken": "", "Expiration": ""}, f)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(BUILD, "python")] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD", ""), FAKE_HOSTS_LIB) if p)
    env["ZK_FAKE_HOSTS"] = SUFFIX
    endpoint = "http://zeb-r1%s:%d" % (SUFFIX, sink.port)
    rows = run_child([sys.executable, "-c", MODULE, endpoint, creds, config, str(size), str(runs), BUCKET], env=env)
    first = [r for r in rows if r.get("first")][0]
    rows = [r for r in rows if not r.get("first")]
    best = min(rows, key=lambda r: r["secs"])
    best["rss_added"] = max(r["rss_added"] for r in rows)
    best["first"] = first
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--benchmark_min_time")  # run-all's argument for the C++ programs
    args = ap.parse_args()
    if not os.path.exists(SINK) or not os.path.exists(FAKE_HOSTS_LIB):
        sys.exit("bench_checkpoint_write: build %s and %s first" % (SINK, FAKE_HOSTS_LIB))
    size = (16 if args.smoke else args.size_mib) * MiB
    runs = 1 if args.smoke else args.runs
    work = scratch_dir("ckpt")
    sink = Sink()
    try:
        rate = max(sink_rate(sink, size) for _ in range(runs))
        curl = bench_curl(sink, work, size, runs)
        boto = bench_boto3(sink, size, runs)
        ours = bench_module(sink, work, size, runs)
        curl2 = bench_curl(sink, work, size, runs)  # again, so that drift hits both
        if curl2["secs"] < curl["secs"]:
            curl = curl2
        taken = sink.taken()
    finally:
        sink.stop()
        shutil.rmtree(work, ignore_errors=True)
    gib = size / (1 << 30)
    mibs = lambda r: size / MiB / r["secs"]
    print("sink: %.2f GB/s from 8 plain PUTs at once (%d bytes taken in all)" % (rate / 1e9, taken))
    print("%d MiB in 8 MiB writes: open_wo %.0f MiB/s at %.2f CPU s/GiB; curl -T %.0f MiB/s at %.2f CPU s/GiB"
          % (size // MiB, mibs(ours), ours["cpu"] / gib, mibs(curl), curl["cpu"] / gib))
    print("the dataset's first checkpoint (its ring new memory): open_wo %.0f MiB/s at %.2f CPU s/GiB"
          % (mibs(ours["first"]), ours["first"]["cpu"] / gib))
    if boto:
        print("boto3 transfer manager (8 threads, 8 MiB parts): %.0f MiB/s at %.2f CPU s/GiB"
              % (mibs(boto), boto["cpu"] / gib))
    else:
        print("boto3 transfer manager: skipped (Debian's python3-boto3 is not installed)")
    print("an open writer added %.0f MiB resident (bound: 2 x %d x %d MiB)"
          % (ours["rss_added"] / MiB, UPLOAD_CONCURRENCY, UPLOAD_IO_SIZE // MiB))
    # A smoke run only checks that every path works: its sizes say nothing of speed.
    note = " [smoke run: not a measurement]" if args.smoke else ""
    print("target checkpoint_sink_rate: %.2f (want >= 2.0 GB/s)%s" % (rate / 1e9, note))
    print("target checkpoint_write_vs_curl: %.2f (want >= 1.0)%s" % (curl["secs"] / ours["secs"], note))
    if boto:
        print("target checkpoint_write_vs_boto3: %.2f (want >= 1.5)%s" % (boto["secs"] / ours["secs"], note))
    print("target checkpoint_write_cpu_vs_curl: %.2f (want <= 2.0)%s" % (ours["cpu"] / max(curl["cpu"], 1e-6), note))
    print("target checkpoint_writer_rss: %.2f (want <= 2.0 x uploadConcurrency x uploadIoSizeMB)%s"
          % (ours["rss_added"] / (UPLOAD_CONCURRENCY * UPLOAD_IO_SIZE), note))


if __name__ == "__main__":
    main()
