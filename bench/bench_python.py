"""Benchmarks of the zeb_connector module from Python (CPython 3.10), each against its reference
measured in the same run. The object benchmarks read from nginx (the object store's fast path:
any host, keep-alive, signatures ignored; the connector signs every request as always), and put
every side at the same concurrency (THREADS requests in flight):

- alloc: the host's own allocation rate (2000 copies of a 1 MiB buffer into new bytes objects)
  in a fresh interpreter after new_zeb_dataset, against a fresh interpreter without a dataset;
- readinto: a cached 1 GiB local file read through DataObject.readinto in 8 MiB pieces, against
  Python's own open(...).readinto into the same buffer;
- objects: 2000 objects of 16 KiB and 2000 of 1 MiB read through DataSet.list_from_uris with
  prefetch and DataObject.read(), against curl --parallel --parallel-max THREADS (one process,
  every URL of the run) and boto3's get_object on a pool of THREADS threads (Debian's
  python3-boto3 under this interpreter, path-style URLs, in a child interpreter of its own);
- sequential: one 1 GiB object read through open_ro and readinto in 8 MiB pieces, against
  boto3's transfer manager (download_fileobj, 8 MiB parts, THREADS threads) and, reported
  without a target, one whole curl GET;
- next: IDataObjectIterator.__next__ over an instant listing (a URI list without prefetch, whose
  entries exist before the first call), against iterating a Python list of the same objects.

Each side's best of the same number of runs is compared, after one warm-up run each. Ends with one
"target NAME: FIGURE (want >= BOUND)" line per target. --smoke makes every size small so that CI
only checks that it runs. Run by bench/run-all (the module from build/python)."""

import argparse
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import processors  # this file's directory: run as a script, or imported by the others

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZEB_CONNECTOR_BUILD", os.path.join(ROOT, "build"))
FAKE_HOSTS_LIB = os.path.join(BUILD, "tests", "support", "libzk_fake_hosts.so")
SUFFIX = ".zebs.example"
MiB = 1 << 20
# Requests in flight on every side of the object benchmarks: the module's prefetchConcurrency,
# curl's --parallel-max, boto3's threads.
THREADS = 32


def scratch_dir(name):
    for root in ("/dev/shm", "/tmp"):
        try:
            return tempfile.mkdtemp(prefix="zk-bench-%s-" % name, dir=root)
        except OSError:
            pass
    raise RuntimeError("no scratch directory")


def write_config(directory, threads=24):
    conf = {"logLevel": 2, "logPath": directory + "/log/", "auditPath": directory + "/audit/",
            "datasetConfig": {"prefetchUnitMB": 1, "prefetchMB": 256, "prefetchConcurrency": threads}}
    path = os.path.join(directory, "config.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    return path


def best(fn, runs):
    """The shortest of `runs` timings of fn() (the machine is shared: the minimum is the signal)."""
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def read_object(ds, bucket, key, size, buf):
    """Reads the object whole through open_ro and readinto into `buf`, piece after piece."""
    o = ds.open_ro(bucket, key, size=size)
    total = 0
    while True:
        n = o.readinto(buf)
        if n == 0:
            break
        total += n
    o.close()
    assert total == size, total


def write_pattern_file(path, size):
    """A file of `size` bytes (whole MiB) of the repeating byte pattern 0..255."""
    chunk = bytes(range(256)) * (MiB // 256)
    with open(path, "wb") as f:
        for _ in range(size // MiB):
            f.write(chunk)


# ---------------------------------------------------------------------------------------------

def bench_readinto(zc, work, size, runs):
    path = os.path.join(work, "big.bin")
    write_pattern_file(path, size)
    with open(path, "rb") as f:  # into the page cache
        while f.read(64 * MiB):
            pass
    ds = zc.new_zeb_dataset("", config_path=write_config(work))
    bucket, _, key = path[1:].partition("/")
    buf = bytearray(8 * MiB)

    def ours():
        read_object(ds, bucket, key, size, buf)

    def reference():
        total = 0
        with open(path, "rb", buffering=0) as f:
            while True:
                n = f.readinto(buf)
                if not n:
                    break
                total += n
        assert total == size, total

    t_ref = best(reference, runs)
    t_ours = best(ours, runs)
    t_ref = min(t_ref, best(reference, runs))  # interleaved, so that drift hits both
    print("readinto %d MiB in 8 MiB pieces: DataObject %.0f MiB/s, open().readinto %.0f MiB/s"
          % (size // MiB, size / MiB / t_ours, size / MiB / t_ref))
    del ds
    return t_ref / t_ours


# ---------------------------------------------------------------------------------------------

class Nginx:
    """nginx with one worker serving `root` on a free loopback port."""

    def __init__(self, work, root):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("worker_processes 1;\nuser root;\npid %s/nginx.pid;\nerror_log %s/nginx-error.log;\n"
                    "daemon off;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
                    "  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n"
                    "  client_body_temp_path %s;\n  proxy_temp_path %s;\n  fastcgi_temp_path %s;\n"
                    "  uwsgi_temp_path %s;\n  scgi_temp_path %s;\n"
                    "  server { listen 127.0.0.1:%d; root %s; }\n}\n"
                    % ((work,) * 7 + (self.port, root)))
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", work], stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("nginx did not start")
                time.sleep(0.02)

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# The peers of the object benchmarks. boto3 is Debian's python3-boto3 (pure Python), loaded by
# this same CPython 3.10 from Debian's dist-packages, in a child interpreter of its own: it runs
# without the module or a dataset in its process and times itself after a warm-up pass.
BOTO3_PATH = "/usr/lib/python3/dist-packages"

BOTO3_CHILD = r"""
import concurrent.futures, io, json, resource, sys, time
import boto3, botocore.config
from boto3.s3.transfer import TransferConfig
a = json.loads(sys.argv[1])
cfg = botocore.config.Config(max_pool_connections=a["threads"], s3={"addressing_style": "path"},
                             retries={"max_attempts": 1})
client = boto3.client("s3", endpoint_url=a["endpoint"], aws_access_key_id="AKBENCH001",
                      aws_secret_access_key="bench-secret", region_name="r1", config=cfg)

class Sink(io.RawIOBase):
    # Takes the transfer manager's parts in any order and keeps only their length.
    def __init__(self):
        self.n = 0
    def writable(self):
        return True
    def seekable(self):
        return True
    def seek(self, pos, whence=0):
        return pos
    def write(self, b):
        self.n += len(b)
        return len(b)

if a["kind"] == "objects":
    pool = concurrent.futures.ThreadPoolExecutor(a["threads"])
    def get(key):
        return len(client.get_object(Bucket="bkt", Key=key)["Body"].read())
    def one():
        assert sum(pool.map(get, a["keys"])) == a["total"]
else:
    tc = TransferConfig(multipart_threshold=a["piece"], multipart_chunksize=a["piece"],
                        max_concurrency=a["threads"])
    def one():
        sink = Sink()
        client.download_fileobj("bkt", a["keys"][0], sink, Config=tc)
        assert sink.n == a["total"], sink.n
one()  # connections and threads up outside the timing
times, cpu = [], []
for _ in range(a["runs"]):
    r0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
    one()
    times.append(time.perf_counter() - t0)
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    cpu.append(r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime)
print(json.dumps({"time": min(times), "cpu": cpu[times.index(min(times))]}))
"""


def boto3_usable():
    env = dict(os.environ, PYTHONPATH=BOTO3_PATH)
    env.pop("LD_PRELOAD", None)
    r = subprocess.run([sys.executable, "-c", "import boto3"], env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    return r.returncode == 0


def boto3_run(kind, endpoint, keys, total, threads, runs, piece=0):
    """(seconds, CPU seconds) of boto3's best run, timed inside its own interpreter."""
    env = dict(os.environ, PYTHONPATH=BOTO3_PATH)
    env.pop("LD_PRELOAD", None)
    arg = json.dumps({"kind": kind, "endpoint": endpoint, "keys": keys, "total": total, "threads": threads,
                      "runs": runs, "piece": piece})
    out = subprocess.run([sys.executable, "-c", BOTO3_CHILD, arg], env=env, check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    r = json.loads(out.strip().splitlines()[-1])
    return r["time"], r["cpu"]


def curl_run(work, urls, total, parallel, runs):
    """(seconds, CPU seconds) of curl's best run over `urls` (all transfers of one run in one
    process): --parallel --parallel-max `parallel`, or one plain GET when there is one URL.
    Timed from outside, process start included (a few milliseconds)."""
    cfg = os.path.join(work, "curl.cfg")
    with open(cfg, "w") as f:
        for u in urls:
            f.write('url = "%s"\noutput = "/dev/null"\n' % u)
    cmd = ["curl", "-sS", "--no-progress-meter", "-f", "-K", cfg, "-w", "%{size_download}\n"]
    if len(urls) > 1:
        cmd[1:1] = ["--parallel", "--parallel-max", str(parallel)]
    best_t, best_cpu = None, None
    for _ in range(runs + 1):  # the first run warms nginx and the page cache
        r0, t0 = resource.getrusage(resource.RUSAGE_CHILDREN), time.perf_counter()
        out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
        t = time.perf_counter() - t0
        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
        assert sum(int(x) for x in out.split()) == total, "curl fetched the wrong amount"
        if best_t is None or t < best_t:
            best_t, best_cpu = t, r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime
    return best_t, best_cpu


def best_with_cpu(fn, runs):
    """(seconds, CPU seconds of this process) of fn()'s shortest run."""
    best_t, best_cpu = None, None
    for _ in range(runs):
        r0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
        fn()
        t = time.perf_counter() - t0
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        if best_t is None or t < best_t:
            best_t, best_cpu = t, r1.ru_utime + r1.ru_stime - r0.ru_utime - r0.ru_stime
    return best_t, best_cpu


def store_dataset(zc, work, port, threads):
    creds = os.path.join(work, "credentials")
    with open(creds, "w") as f:
        json.dump({"AccessKeyId": "AKBENCH001", "AccessKeySecret": "bench-secret", "Expiration": ""}, f)
    endpoint = "http://zeb-r1%s:%d" % (SUFFIX, port)
    return zc.new_zeb_dataset(endpoint, cred_path=creds, config_path=write_config(work, threads), region="r1")


def report(what, sides):
    """Prints one line per side: (name, seconds, CPU seconds, amount, unit)."""
    print(what)
    for name, t, cpu, amount, unit in sides:
        print("  %-46s %10.1f %s  %6.3f s  CPU %6.2f s" % (name, amount / t, unit, t, cpu))


def bench_objects(zc, work, count, size, threads, runs, with_boto3):
    """`count` objects of `size` bytes through list_from_uris with prefetch and read(), against
    curl --parallel and a boto3 thread pool of the same width. Ratios (ours vs curl, vs boto3)."""
    root = os.path.join(work, "root")
    os.makedirs(root)
    os.symlink(".", os.path.join(root, "bkt"))  # the path-style URLs of curl and boto3
    body = bytes(range(256)) * (size // 256)
    for i in range(count):
        with open(os.path.join(root, "obj%05d" % i), "wb") as f:
            f.write(body)
    keys = ["obj%05d" % i for i in range(count)]
    total = count * size
    nginx = Nginx(work, root)
    try:
        ds = store_dataset(zc, work, nginx.port, threads)
        uris = [zc.new_data_object("zeb://bkt/" + k, size) for k in keys]

        def ours():
            n = 0
            for o in ds.list_from_uris(uris, True, False):
                n += len(o.read())
            assert n == total, n

        ours()  # connections up outside the timing
        t_ours, cpu_ours = best_with_cpu(ours, runs)
        urls = ["http://127.0.0.1:%d/bkt/%s" % (nginx.port, k) for k in keys]
        t_curl, cpu_curl = curl_run(work, urls, total, threads, runs)
        t_ours2, cpu_ours2 = best_with_cpu(ours, runs)  # interleaved, so that drift hits every side
        if t_ours2 < t_ours:
            t_ours, cpu_ours = t_ours2, cpu_ours2
        sides = [("list_from_uris + read() (prefetch %d)" % threads, t_ours, cpu_ours, count, "objects/s"),
                 ("curl --parallel --parallel-max %d" % threads, t_curl, cpu_curl, count, "objects/s")]
        t_boto = None
        if with_boto3:
            t_boto, cpu_boto = boto3_run("objects", "http://127.0.0.1:%d" % nginx.port, keys, total, threads, runs)
            sides.append(("boto3 get_object, %d threads" % threads, t_boto, cpu_boto, count, "objects/s"))
        report("%d objects of %d KiB from nginx:" % (count, size // 1024), sides)
        del ds
        return t_curl / t_ours, (t_boto / t_ours if t_boto else None)
    finally:
        nginx.stop()


def bench_sequential(zc, work, size, piece, threads, runs, with_boto3):
    """One object of `size` bytes read through open_ro and readinto in `piece`-byte pieces, against
    boto3's transfer manager (parts of `piece` bytes, `threads` threads) and one whole curl GET."""
    root = os.path.join(work, "root")
    os.makedirs(root)
    os.symlink(".", os.path.join(root, "bkt"))
    write_pattern_file(os.path.join(root, "big"), size)
    nginx = Nginx(work, root)
    try:
        ds = store_dataset(zc, work, nginx.port, threads)
        buf = bytearray(piece)

        def ours():
            read_object(ds, "bkt", "big", size, buf)

        ours()
        t_ours, cpu_ours = best_with_cpu(ours, runs)
        t_curl, cpu_curl = curl_run(work, ["http://127.0.0.1:%d/bkt/big" % nginx.port], size, 1, runs)
        sides = [("open_ro + readinto(%d MiB) (one request at a time)" % (piece // MiB), t_ours, cpu_ours,
                  size / MiB, "MiB/s"),
                 ("curl, one whole GET", t_curl, cpu_curl, size / MiB, "MiB/s")]
        t_boto = None
        if with_boto3:
            t_boto, cpu_boto = boto3_run("sequential", "http://127.0.0.1:%d" % nginx.port, ["big"], size, threads,
                                         runs, piece)
            sides.append(("boto3 download_fileobj, %d MiB parts, %d threads" % (piece // MiB, threads), t_boto,
                          cpu_boto, size / MiB, "MiB/s"))
        report("one object of %d MiB from nginx:" % (size // MiB), sides)
        del ds
        return t_curl / t_ours, (t_boto / t_ours if t_boto else None)
    finally:
        nginx.stop()


# ---------------------------------------------------------------------------------------------
# The host's own allocation rate: copies of a 1 MiB buffer into new bytes objects (16 of them
# alive at a time, as a loader's queue holds them), in two fresh interpreters that both import
# the module; one creates a dataset first.

ALLOC_CHILD = r"""
import collections, json, resource, sys, time
import zeb_connector as zc
a = json.loads(sys.argv[1])
if a["dataset"]:
    ds = zc.new_zeb_dataset("", config_path=a["config"])
src = bytearray(1 << 20)
times = []
f0 = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
for _ in range(a["runs"]):
    live = collections.deque(maxlen=16)
    t = time.perf_counter()
    for _ in range(a["count"]):
        live.append(bytes(src))
    times.append(time.perf_counter() - t)
print(json.dumps({"time": min(times), "faults": (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - f0) // a["runs"]}))
"""


def bench_alloc(work, count, runs):
    config = write_config(work)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(BUILD, "python")] + sys.path[1:]))
    results = {}
    for dataset in (False, True) * 3:  # alternated, so that drift hits both
        arg = json.dumps({"dataset": dataset, "config": config, "count": count, "runs": runs})
        out = subprocess.run([sys.executable, "-c", ALLOC_CHILD, arg], env=env, check=True, stdout=subprocess.PIPE,
                             text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        if dataset not in results or r["time"] < results[dataset]["time"]:
            results[dataset] = r
    before, after = results[False], results[True]
    print("%d copies of 1 MiB into new bytes: %.3f s (%d page faults) without a dataset, %.3f s (%d page faults) "
          "after new_zeb_dataset" % (count, before["time"], before["faults"], after["time"], after["faults"]))
    return before["time"] / after["time"]


# ---------------------------------------------------------------------------------------------

def bench_next(zc, work, count, runs):
    ds = zc.new_zeb_dataset("", config_path=write_config(work))
    uris = [zc.new_data_object("/bkt/obj%07d" % i, 4096) for i in range(count)]
    timings = []

    def ours():
        it = ds.list_from_uris(uris, False, False)  # the listing is complete when the call returns
        t = time.perf_counter()
        n = 0
        for _ in it:
            n += 1
        timings.append(time.perf_counter() - t)
        assert n == count

    def reference():
        n = 0
        for _ in uris:
            n += 1
        assert n == count

    for _ in range(runs):
        ours()
    t_ours = min(timings)
    t_ref = best(reference, runs)
    print("__next__ over %d listed objects: %.0f objects/s (a Python list of the same objects: %.0f objects/s)"
          % (count, count / t_ours, count / t_ref))
    del ds
    return count / t_ours


def reexec_with_fake_hosts():
    """Starts this program again with the preload library in place, unless it is: the connector
    reaches nginx by the object store's virtual host names, which the library resolves to
    127.0.0.1, and it must be loaded before the interpreter starts."""
    if "ZK_FAKE_HOSTS" not in os.environ and os.path.exists(FAKE_HOSTS_LIB):
        env = dict(os.environ, LD_PRELOAD=FAKE_HOSTS_LIB, ZK_FAKE_HOSTS=SUFFIX)
        os.execve(sys.executable, [sys.executable] + sys.argv, env)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--smoke", action="store_true", help="tiny sizes: only check that it runs")
    args, _ = ap.parse_known_args()  # bench/run-all passes Google Benchmark's flags too

    reexec_with_fake_hosts()
    processors.print_line()
    sys.path.insert(0, os.path.join(BUILD, "python"))
    work = scratch_dir("python")
    os.environ["ZEB_CONNECTOR_RUN_DIR_FOR_TEST"] = os.path.join(work, "run") + "/"
    import zeb_connector as zc

    runs = 1 if args.smoke else 5
    threads = THREADS
    with_boto3 = boto3_usable()
    have_nginx = shutil.which("nginx") is not None and shutil.which("curl") is not None
    if not with_boto3:
        print("boto3 comparisons skipped: boto3 does not load from %s (Debian package python3-boto3)" % BOTO3_PATH)
    if not have_nginx:
        print("object store comparisons skipped: no nginx or curl (Debian packages nginx-light, curl)")
    small, large = (100, 100) if args.smoke else (2000, 2000)
    try:
        def sub(name, fn, *a):  # each benchmark's files go as soon as it is done (/dev/shm is memory)
            d = os.path.join(work, name)
            os.makedirs(d)
            try:
                return fn(d, *a)
            finally:
                shutil.rmtree(d, ignore_errors=True)

        big = (64 if args.smoke else 1024) * MiB
        r_alloc = sub("alloc", bench_alloc, 200 if args.smoke else 2000, runs)
        r_read = sub("readinto", lambda d: bench_readinto(zc, d, big, runs))
        objects = {}
        if have_nginx:
            objects["16k"] = sub("small", lambda d: bench_objects(zc, d, small, 16 * 1024, threads, runs, with_boto3))
            objects["1m"] = sub("large", lambda d: bench_objects(zc, d, large, MiB, threads, runs, with_boto3))
            objects["seq"] = sub("seq", lambda d: bench_sequential(zc, d, big, 8 * MiB, threads, runs, with_boto3))
        rate = sub("next", lambda d: bench_next(zc, d, 20000 if args.smoke else 1000000, runs))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    note = " [smoke run: not a measurement]" if args.smoke else ""
    print("target host_alloc_rate_after_vs_before_dataset: %.2f (want >= 0.9)%s" % (r_alloc, note))
    print("target readinto_vs_python_readinto: %.2f (want >= 0.9)%s" % (r_read, note))
    bounds = {"16k": (1.5, 10), "1m": (0.9, 2)}
    for name, label in (("16k", "2000x16KiB"), ("1m", "2000x1MiB")):
        if name in objects:
            vs_curl, vs_boto = objects[name]
            print("target uris_%s_vs_curl_parallel_%d: %.2f (want >= %g)%s" % (label, threads, vs_curl,
                                                                               bounds[name][0], note))
            if vs_boto is not None:
                print("target uris_%s_vs_boto3_%d_threads: %.2f (want >= %g)%s" % (label, threads, vs_boto,
                                                                                   bounds[name][1], note))
    if "seq" in objects:
        vs_curl, vs_boto = objects["seq"]
        if vs_boto is not None:
            print("target sequential_1GiB_8MiB_readinto_vs_boto3_transfer_manager: %.2f (want >= 1.5)%s"
                  % (vs_boto, note))
        # Reported, not a target: one whole GET is one stream with no per-request cost.
        print("sequential_1GiB_8MiB_readinto_vs_curl_one_get: %.2f" % vs_curl)
    print("target iterator_next_objects_per_s: %.0f (want >= 100000)%s" % (rate, note))
    return 0


if __name__ == "__main__":
    sys.exit(main())
