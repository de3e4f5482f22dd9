"""The demo behind scripts/demo (run it through that script: it builds the module and sets the
environment). Every step goes through the zeb_connector module; the report gives each step's
throughput."""

import argparse
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "fakes"))
from fake_store_client import FakeStoreProcess  # noqa: E402  (found through the path above)

MiB = 1 << 20


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--objects", type=int, default=200, help="small objects in the dataset")
    ap.add_argument("--object-kib", type=int, default=64, help="size of each small object")
    ap.add_argument("--big-mib", type=int, default=64, help="size of the large object and the checkpoint")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory (logs included)")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zeb-demo-")
    # Before the import: the module reads it once. Socket files of shared listings go here instead
    # of the system's run directory.
    os.environ["ZEB_CONNECTOR_RUN_DIR_FOR_TEST"] = os.path.join(tmp, "run") + "/"
    import zeb_connector as zc

    print("zeb_connector demo: CPython %s, module %s" % (sys.version.split()[0], zc.__file__))
    print("work directory %s (logs in %s/log)" % (tmp, tmp))
    config = write_config(tmp)
    ok = True
    store = None
    try:
        report = Report("local file system")
        local = os.path.join(tmp, "data")
        os.mkdir(local)
        ds = zc.new_zeb_dataset("", config_path=config)
        small, big = make_local_dataset(local, args)
        ok &= run_steps(zc, ds, report, bucket_key=lambda k: split(os.path.join(local, k)), small=small, big=big,
                        uri=lambda k: os.path.join(local, k), args=args, ranged_reads=256)
        del ds
        report.show()

        report = Report("fake object store on loopback, signed requests")
        store = FakeStoreProcess()
        store.control(op="add_key", id="AKDEMO0001", secret="demo-secret")
        creds = os.path.join(tmp, "credentials")
        with open(creds, "w") as f:
            json.dump({"AccessKeyId": "AKDEMO0001", "AccessKeySecret": "demo-secret", "Expiration": ""}, f)
        # The fake store is a Python program that hashes a whole object for every reply: the large
        # object and the checkpoint are kept smaller there.
        small, big = make_store_dataset(store, args, min(args.big_mib, 8))
        print("endpoint %s" % store.endpoint)
        ds = zc.new_zeb_dataset(store.endpoint, cred_path=creds, config_path=config, region="r1")
        ok &= run_steps(zc, ds, report, bucket_key=lambda k: ("demo", k), small=small, big=big,
                        uri=lambda k: "zeb://demo/" + k, args=args, ranged_reads=64)
        del ds
        report.show()
    finally:
        if store:
            store.stop()
        if not args.keep:
            subprocess.run(["rm", "-rf", tmp])
    print("demo %s" % ("passed: every read matched what was written" if ok else "FAILED"))
    return 0 if ok else 1


def write_config(tmp):
    conf = {
        "logLevel": 1,
        "logPath": os.path.join(tmp, "log") + "/",
        "auditPath": os.path.join(tmp, "audit") + "/",
        "datasetConfig": {"prefetchConcurrency": 16, "prefetchWorker": 2, "prefetchUnitMB": 1},
        "checkpointConfig": {"uploadBufferSizeMB": 64, "writeIoSizeMB": 8, "uploadIoSizeMB": 8},
    }
    path = os.path.join(tmp, "config.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    return path


def split(path):
    bucket, _, key = path[1:].partition("/")
    return bucket, key


def payload(name, size):
    seed = hashlib.sha256(name.encode()).digest()
    return (seed * (size // len(seed) + 1))[:size]


def make_local_dataset(directory, args):
    small = {}
    os.mkdir(os.path.join(directory, "small"))
    for i in range(args.objects):
        key = "small/obj%05d" % i
        data = payload(key, args.object_kib * 1024)
        with open(os.path.join(directory, key), "wb") as f:
            f.write(data)
        small[key] = hashlib.sha256(data).hexdigest()
    big = "large.bin"
    data = payload(big, args.big_mib * MiB)
    with open(os.path.join(directory, big), "wb") as f:
        f.write(data)
    return small, (big, hashlib.sha256(data).hexdigest(), len(data))


def make_store_dataset(store, args, big_mib):
    small = {}
    for i in range(args.objects):
        key = "small/obj%05d" % i
        data = payload(key, args.object_kib * 1024)
        store.seed("demo", key, data)
        small[key] = hashlib.sha256(data).hexdigest()
    big = "large.bin"
    data = payload(big, big_mib * MiB)
    store.seed("demo", big, data)
    return small, (big, hashlib.sha256(data).hexdigest(), len(data))


class Report:
    def __init__(self, title):
        self.title = title
        self.rows = []

    def add(self, step, count, unit, nbytes, seconds, ok):
        self.rows.append((step, count, unit, nbytes, seconds, ok))

    def show(self):
        print("\n%s" % self.title)
        print("  %-34s %14s %10s %12s %14s  %s" % ("step", "amount", "seconds", "MiB/s", "items/s", "check"))
        for step, count, unit, nbytes, seconds, ok in self.rows:
            s = max(seconds, 1e-9)
            print("  %-34s %8d %-5s %10.3f %12.1f %14.0f  %s" % (step, count, unit, seconds, nbytes / MiB / s,
                                                                  count / s, "ok" if ok else "MISMATCH"))


def timed(fn):
    t = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - t


def run_steps(zc, ds, report, bucket_key, small, big, uri, args, ranged_reads):
    ok = True
    big_key, big_digest, big_size = big
    small_bytes = args.object_kib * 1024

    # 1. List the small objects (a directory of the local file system, a prefix in the store).
    b, prefix = bucket_key("small/")
    keys, s = timed(lambda: sorted(o.key for o in ds.list(b, prefix)))
    good = len(keys) == len(small)
    report.add("list", len(keys), "objs", 0, s, good)
    ok &= good

    # 2. Ranged reads: random pieces of 64 KiB from the large object.
    rng = random.Random(7)
    expect = payload(big_key, big_size)
    o = ds.open_ro(*bucket_key(big_key), size=big_size)
    offsets = [rng.randrange(0, big_size - 65536) for _ in range(ranged_reads)]

    def ranged():
        good = True
        for off in offsets:
            o.seek(off)
            good &= o.read(65536) == expect[off:off + 65536]
        return good
    good, s = timed(ranged)
    report.add("ranged read (seek + read 64 KiB)", len(offsets), "reads", 65536 * len(offsets), s, good)
    ok &= good

    # 3. Whole objects read into memory at the open (type 2), then read().
    names = sorted(small)[:50]

    def whole():
        good = True
        for k in names:
            good &= hashlib.sha256(ds.open_ro(*bucket_key(k), type=2).read()).hexdigest() == small[k]
        return good
    good, s = timed(whole)
    report.add("whole object (open_ro type 2, read)", len(names), "objs", small_bytes * len(names), s, good)
    ok &= good

    # 4. readinto: the large object in 8 MiB pieces into one reused buffer.
    def into():
        h = hashlib.sha256()
        buf = bytearray(8 * MiB)
        view = memoryview(buf)
        o = ds.open_ro(*bucket_key(big_key), size=big_size)
        while True:
            n = o.readinto(buf)
            if n == 0:
                break
            h.update(view[:n])
        return h.hexdigest() == big_digest
    good, s = timed(into)
    report.add("readinto 8 MiB pieces (large object)", 1, "objs", big_size, s, good)
    ok &= good

    # 5. The prefetching iterator over every small object.
    uris = [zc.new_data_object(uri(k), small_bytes) for k in sorted(small)]

    def prefetch():
        good, n = True, 0
        for obj in ds.list_from_uris(uris, True, False):
            name = "small/" + obj.key.rsplit("/", 1)[-1]
            good &= hashlib.sha256(obj.read()).hexdigest() == small[name]
            n += 1
        return good and n == len(small)
    good, s = timed(prefetch)
    report.add("iterator with prefetch", len(small), "objs", small_bytes * len(small), s, good)
    ok &= good

    # 6. A checkpoint written with open_wo in 8 MiB pieces, then read back memory-mapped.
    ckpt = payload("checkpoint", big_size)
    ckpt_key = bucket_key("checkpoint.pt")

    def write():
        w = ds.open_wo(*ckpt_key)
        view = memoryview(ckpt)
        for off in range(0, len(ckpt), 8 * MiB):
            w.write(view[off:off + 8 * MiB])
        return w.close() == 0
    good, s = timed(write)
    report.add("checkpoint write (open_wo)", 1, "objs", len(ckpt), s, good)
    ok &= good

    def mmap_read():
        r = ds.open_ro(*ckpt_key, type=1)
        data = r.read()
        return data == ckpt
    good, s = timed(mmap_read)
    report.add("checkpoint read back (mmap, type 1)", 1, "objs", len(ckpt), s, good)
    ok &= good
    ds.remove(*ckpt_key)
    return ok


if __name__ == "__main__":
    sys.exit(main())
