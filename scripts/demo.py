"""The demo behind scripts/demo (run it through that script: it builds the module and sets the
environment). Every step goes through the zeb_connector module; the report gives each step's
throughput: the seconds of the module's calls alone, the bytes checked after the step's clock has
stopped."""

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
        print("\n%s (seconds: the module's calls alone; what they read is checked afterwards)" % self.title)
        print("  %-34s %14s %10s %12s %14s  %s" % ("step", "amount", "seconds", "MiB/s", "items/s", "check"))
        for step, count, unit, nbytes, seconds, ok in self.rows:
            s = max(seconds, 1e-9)
            print("  %-34s %8d %-5s %10.3f %12.1f %14.0f  %s" % (step, count, unit, seconds, nbytes / MiB / s,
                                                                  count / s, "ok" if ok else "MISMATCH"))


class Stopwatch:
    """Adds up the seconds spent inside `with watch:` blocks. Each step puts the module's calls
    alone inside them and checks what they read outside: a digest or a comparison of the bytes
    costs more than the read itself on many hosts (SHA-256 runs at some 170 MiB/s without the
    processor's SHA instructions), so timing it too would report the host's hashing speed as the
    connector's."""

    def __init__(self):
        self.seconds = 0.0

    def __enter__(self):
        self.started = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds += time.perf_counter() - self.started
        return False


def digest(data):
    return hashlib.sha256(data).hexdigest()


def touched_buffer(size):
    """A zeroed buffer of `size` bytes with every page in place before a clock starts: the first
    write into fresh memory costs tens of microseconds a page on some virtual machines, and a
    buffer that only Python code has written still pays part of it at the first copy the kernel
    makes into it, so the kernel fills it once from /dev/zero."""
    buf = bytearray(size)
    view = memoryview(buf)
    with open("/dev/zero", "rb", buffering=0) as zero:
        done = 0
        while done < size:
            done += zero.readinto(view[done:])
    return buf


def run_steps(zc, ds, report, bucket_key, small, big, uri, args, ranged_reads):
    ok = True

    def step(name, count, unit, nbytes, fn):
        # fn(watch) runs the step, times its module calls with `watch` and returns whether every
        # byte matched.
        nonlocal ok
        watch = Stopwatch()
        good = bool(fn(watch))
        report.add(name, count, unit, nbytes, watch.seconds, good)
        ok &= good

    big_key, big_digest, big_size = big
    small_bytes = args.object_kib * 1024

    # 1. List the small objects (a directory of the local file system, a prefix in the store).
    def listing(watch):
        b, prefix = bucket_key("small/")
        with watch:
            keys = [o.key for o in ds.list(b, prefix)]
        return sorted("small/" + k.rsplit("/", 1)[-1] for k in keys) == sorted(small)
    step("list", len(small), "objs", 0, listing)

    # 2. Ranged reads: random pieces of 64 KiB from the large object. Each piece is checked
    # between reads, outside the clock, and dropped, as a reading loop would.
    def ranged(watch):
        rng = random.Random(7)
        expect = payload(big_key, big_size)
        offsets = [rng.randrange(0, big_size - 65536) for _ in range(ranged_reads)]
        good = True
        with watch:
            o = ds.open_ro(*bucket_key(big_key), size=big_size)
        for off in offsets:
            with watch:
                o.seek(off)
                piece = o.read(65536)
            good &= piece == expect[off:off + 65536]
        return good
    step("ranged read (seek + read 64 KiB)", ranged_reads, "reads", 65536 * ranged_reads, ranged)

    # 3. Whole objects read into memory at the open (type 2), then read().
    names = sorted(small)[:50]

    def whole(watch):
        good = True
        for k in names:
            with watch:
                data = ds.open_ro(*bucket_key(k), type=2).read()
            good &= digest(data) == small[k]
        return good
    step("whole object (open_ro type 2, read)", len(names), "objs", small_bytes * len(names), whole)

    # 4. readinto: the large object in 8 MiB pieces into a buffer of its size, made beforehand.
    def into(watch):
        buf = touched_buffer(big_size)
        view = memoryview(buf)
        done = 0
        with watch:
            o = ds.open_ro(*bucket_key(big_key), size=big_size)
            while done < big_size:
                n = o.readinto(view[done:done + 8 * MiB])
                if n == 0:
                    break
                done += n
        return done == big_size and digest(buf) == big_digest
    step("readinto 8 MiB pieces (large object)", 1, "objs", big_size, into)

    # 5. The prefetching iterator over every small object, each read with readinto into its own
    # slot of one buffer made beforehand: the producer threads keep reading ahead while Python
    # runs, so checking between objects would give them time that a reader does not give.
    order = sorted(small)
    uris = [zc.new_data_object(uri(k), small_bytes) for k in order]

    def prefetch(watch):
        buf = touched_buffer(small_bytes * len(order))
        view = memoryview(buf)
        keys, sizes = [], []
        with watch:
            for i, obj in enumerate(ds.list_from_uris(uris, True, False)):
                if i == len(order):
                    break
                sizes.append(obj.readinto(view[i * small_bytes:(i + 1) * small_bytes]))
                keys.append(obj.key)
        good = len(keys) == len(order)
        for i, k in enumerate(keys):
            name = "small/" + k.rsplit("/", 1)[-1]
            good &= sizes[i] == small_bytes and digest(view[i * small_bytes:(i + 1) * small_bytes]) == small.get(name)
        return good
    step("iterator with prefetch (readinto)", len(small), "objs", small_bytes * len(small), prefetch)

    # 6. A checkpoint written with open_wo in 8 MiB pieces, then read back memory-mapped.
    ckpt = payload("checkpoint", big_size)
    ckpt_key = bucket_key("checkpoint.pt")

    def write(watch):
        view = memoryview(ckpt)
        with watch:
            w = ds.open_wo(*ckpt_key)
            for off in range(0, len(ckpt), 8 * MiB):
                w.write(view[off:off + 8 * MiB])
            return w.close() == 0
    step("checkpoint write (open_wo)", 1, "objs", len(ckpt), write)

    def mmap_read(watch):
        with watch:
            data = ds.open_ro(*ckpt_key, type=1).read()
        return data == ckpt
    step("checkpoint read back (mmap, type 1)", 1, "objs", len(ckpt), mmap_read)
    ds.remove(*ckpt_key)
    return ok


if __name__ == "__main__":
    sys.exit(main())
