"""Benchmarks of the zeb_connector module from Python (CPython 3.10), each against its reference
measured in the same run:

- readinto: a cached 1 GiB local file read through DataObject.readinto in 8 MiB pieces, against
  Python's own open(...).readinto into the same buffer;
- uri_prefetch: 1000 objects of 16 KiB served by nginx (the object store's fast path: any host,
  keep-alive; the connector signs every request as always) read through
  DataSet.list_from_uris with prefetch, against Python's http.client on a pool of 24 threads,
  one keep-alive connection each, over the same objects;
- next: IDataObjectIterator.__next__ over an instant listing (a URI list without prefetch, whose
  entries exist before the first call), against iterating a Python list of the same objects.

Ends with one "target NAME: FIGURE (want >= BOUND)" line per target. --smoke makes every size
small so that CI only checks that it runs. Run by bench/run-all (the module from build/python)."""

import argparse
import concurrent.futures
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZEB_CONNECTOR_BUILD", os.path.join(ROOT, "build"))
FAKE_HOSTS_LIB = os.path.join(BUILD, "tests", "support", "libzk_fake_hosts.so")
SUFFIX = ".zebs.example"
MiB = 1 << 20


def scratch_dir(name):
    for root in ("/dev/shm", "/tmp"):
        try:
            return tempfile.mkdtemp(prefix="zk-bench-%s-" % name, dir=root)
        except OSError:
            pass
    raise RuntimeError("no scratch directory")


def write_config(directory):
    conf = {"logLevel": 2, "logPath": directory + "/log/", "auditPath": directory + "/audit/",
            "datasetConfig": {"prefetchUnitMB": 1, "prefetchMB": 256, "prefetchConcurrency": 24}}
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


# ---------------------------------------------------------------------------------------------

def bench_readinto(zc, work, size, runs):
    path = os.path.join(work, "big.bin")
    with open(path, "wb") as f:
        chunk = bytes(range(256)) * (MiB // 256)
        for _ in range(size // MiB):
            f.write(chunk)
    with open(path, "rb") as f:  # into the page cache
        while f.read(64 * MiB):
            pass
    ds = zc.new_zeb_dataset("", config_path=write_config(work))
    bucket, _, key = path[1:].partition("/")
    buf = bytearray(8 * MiB)

    def ours():
        o = ds.open_ro(bucket, key, size=size)
        total = 0
        while True:
            n = o.readinto(buf)
            if n == 0:
                break
            total += n
        assert total == size, total
        o.close()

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


def bench_uri_prefetch(zc, work, count, size, runs):
    if not shutil.which("nginx"):
        print("uri_prefetch: skipped, no nginx (Debian package nginx-light)")
        return None
    root = os.path.join(work, "root")
    os.makedirs(root)
    for i in range(count):
        with open(os.path.join(root, "obj%05d" % i), "wb") as f:
            f.write(bytes([i % 256]) * size)
    nginx = Nginx(work, root)
    try:
        creds = os.path.join(work, "credentials")
        with open(creds, "w") as f:
            json.dump({"AccessKeyId": "AKBENCH001", "AccessKeySecret": "bench-secret", "Expiration": ""}, f)
        endpoint = "http://zeb-r1%s:%d" % (SUFFIX, nginx.port)
        ds = zc.new_zeb_dataset(endpoint, cred_path=creds, config_path=write_config(work), region="r1")
        uris = [zc.new_data_object("zeb://bkt/obj%05d" % i, size) for i in range(count)]

        def ours():
            n = 0
            for o in ds.list_from_uris(uris, True, False):
                n += len(o.read())
            assert n == count * size, n

        host = "bkt.zeb-r1%s:%d" % (SUFFIX, nginx.port)
        local = threading.local()

        def get(i):
            conn = getattr(local, "conn", None)
            if conn is None:
                conn = local.conn = http.client.HTTPConnection("127.0.0.1", nginx.port)
            conn.request("GET", "/obj%05d" % i, headers={"Host": host})
            r = conn.getresponse()
            body = r.read()
            assert r.status == 200 and len(body) == size
            return len(body)

        pool = concurrent.futures.ThreadPoolExecutor(24)

        def reference():
            assert sum(pool.map(get, range(count))) == count * size

        reference()  # every thread opens its connection outside the timing
        ours()
        t_ref = best(reference, runs)
        t_ours = best(ours, runs)
        pool.shutdown()
        print("%d objects of %d KiB from nginx: list_from_uris with prefetch %.0f objects/s, http.client on 24 "
              "threads %.0f objects/s" % (count, size // 1024, count / t_ours, count / t_ref))
        del ds
        return t_ref / t_ours
    finally:
        nginx.stop()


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


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--smoke", action="store_true", help="tiny sizes: only check that it runs")
    args, _ = ap.parse_known_args()  # bench/run-all passes Google Benchmark's flags too

    # The connector reaches nginx by the object store's virtual host names, which the preload
    # library resolves to 127.0.0.1; it must be in place before the interpreter starts.
    if "ZK_FAKE_HOSTS" not in os.environ and os.path.exists(FAKE_HOSTS_LIB):
        env = dict(os.environ, LD_PRELOAD=FAKE_HOSTS_LIB, ZK_FAKE_HOSTS=SUFFIX)
        os.execve(sys.executable, [sys.executable] + sys.argv, env)
    sys.path.insert(0, os.path.join(BUILD, "python"))
    work = scratch_dir("python")
    os.environ["ZEB_CONNECTOR_RUN_DIR_FOR_TEST"] = os.path.join(work, "run") + "/"
    import zeb_connector as zc

    runs = 1 if args.smoke else 5
    try:
        sub = lambda name: os.makedirs(os.path.join(work, name)) or os.path.join(work, name)
        r_read = bench_readinto(zc, sub("readinto"), (64 if args.smoke else 1024) * MiB, runs)
        r_uri = bench_uri_prefetch(zc, sub("uris"), 100 if args.smoke else 1000, 16 * 1024, runs)
        rate = bench_next(zc, sub("next"), 20000 if args.smoke else 1000000, runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("target readinto_vs_python_readinto: %.2f (want >= 0.9)" % r_read)
    if r_uri is not None:
        print("target uri_prefetch_vs_http_client_24_threads: %.2f (want >= 5)" % r_uri)
    print("target iterator_next_objects_per_s: %.0f (want >= 100000)" % rate)
    return 0


if __name__ == "__main__":
    sys.exit(main())
