"""DataSet.list_from_tar with prefetch against Python's tarfile, both timed inside this
interpreter (CPython 3.10), the same number of interleaved runs, each side judged by its best:

- ours: iterate list_from_tar (prefetch) over a page-cached local archive of 10,000 members of
  16 KiB and read() every object;
- reference: tarfile over the same archive, iterating its members and reading each with
  extractfile().read(), the way a training loop would use it.

Wall time and process CPU time (every thread of the process, so the connector's workers count
against it) are taken for every run. Ends with the lines
  target list_from_tar_prefetch_vs_tarfile: SPEED RATIO (want >= 2)
  target list_from_tar_cpu_per_gib_vs_tarfile: CPU RATIO (want <= 1)
--smoke makes the archive small so that CI only checks that it runs. Run by bench/run-all."""

import argparse
import io
import json
import os
import shutil
import sys
import tarfile
import tempfile
import time

import processors  # this file's directory

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("ZEB_CONNECTOR_BUILD", os.path.join(ROOT, "build"))
KiB, MiB, GiB = 1 << 10, 1 << 20, 1 << 30


def scratch_dir():
    for root in ("/dev/shm", "/tmp"):
        try:
            return tempfile.mkdtemp(prefix="zk-bench-tarpy-", dir=root)
        except OSError:
            pass
    raise RuntimeError("no scratch directory")


def write_config(directory):
    # Blocks of 1 MiB hold a member each; the rest is the dataset's defaults.
    conf = {"logLevel": 2, "logPath": directory + "/log/", "auditPath": directory + "/audit/",
            "datasetConfig": {"prefetchUnitMB": 1, "prefetchMB": 256}}
    path = os.path.join(directory, "config.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    return path


def make_archive(path, count, size):
    body = bytearray(os.urandom(size))
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as tar:
        for i in range(count):
            body[:4] = i.to_bytes(4, "little")
            info = tarfile.TarInfo("small/f%05d" % i)
            info.size, info.mtime = size, 1700000000
            tar.addfile(info, io.BytesIO(body))
    with open(path, "rb") as f:  # into the page cache
        while f.read(64 * MiB):
            pass


def timed(fn):
    w, c = time.perf_counter(), time.process_time()
    n = fn()
    return time.perf_counter() - w, time.process_time() - c, n


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--smoke", action="store_true", help="a tiny archive: only check that it runs")
    args, _ = ap.parse_known_args()  # bench/run-all passes Google Benchmark's flags too
    processors.print_line()
    count, size = (200 if args.smoke else 10000), 16 * KiB
    runs = 1 if args.smoke else 5

    sys.path.insert(0, os.path.join(BUILD, "python"))
    work = scratch_dir()
    os.environ["ZEB_CONNECTOR_RUN_DIR_FOR_TEST"] = os.path.join(work, "run") + "/"
    import zeb_connector as zc

    try:
        tar_path, idx_path = os.path.join(work, "small.tar"), os.path.join(work, "small.idx")
        make_archive(tar_path, count, size)
        ds = zc.new_zeb_dataset("", config_path=write_config(work))
        if ds.gen_tar_archive(tar_path=tar_path, index_path=idx_path, source_path="", index_only=True) != 0:
            raise RuntimeError("cannot index the archive")
        bucket, _, key = tar_path[1:].partition("/")
        idx_key = idx_path[1:].partition("/")[2]

        def ours():
            n = 0
            for o in ds.list_from_tar(bucket=bucket, tar_key=key, index_key=idx_key, chunk_iter=[], size_iter=[],
                                      prefetch=True):
                n += len(o.read())
            return n

        def reference():
            n = 0
            with tarfile.open(tar_path, "r:") as tar:
                for m in tar:
                    if m.isreg():
                        n += len(tar.extractfile(m).read())
            return n

        want = count * size
        ours_runs, ref_runs = [], []
        ours()  # opens the archive: the dataset keeps it, as a training job's first epoch would
        for _ in range(runs):
            ours_runs.append(timed(ours))
            ref_runs.append(timed(reference))
        for name, rs in (("list_from_tar", ours_runs), ("tarfile", ref_runs)):
            if any(r[2] != want for r in rs):
                raise RuntimeError("%s read %s bytes, want %d" % (name, [r[2] for r in rs], want))
        del ds
    finally:
        shutil.rmtree(work, ignore_errors=True)

    gib = want / GiB
    o_wall, r_wall = min(r[0] for r in ours_runs), min(r[0] for r in ref_runs)
    o_cpu, r_cpu = min(r[1] for r in ours_runs) / gib, min(r[1] for r in ref_runs) / gib
    print("%d members of %d KiB, best of %d: list_from_tar with prefetch %.1f ms (%.0f members/s, %.2f CPU s/GiB), "
          "tarfile %.1f ms (%.0f members/s, %.2f CPU s/GiB)"
          % (count, size // KiB, runs, o_wall * 1e3, count / o_wall, o_cpu, r_wall * 1e3, count / r_wall, r_cpu))
    print("runs (wall ms, ours / tarfile): %s / %s" % (
        ", ".join("%.1f" % (r[0] * 1e3) for r in ours_runs), ", ".join("%.1f" % (r[0] * 1e3) for r in ref_runs)))
    note = " [smoke run: not a measurement]" if args.smoke else ""
    print("target list_from_tar_prefetch_vs_tarfile: %.2f (want >= 2)%s" % (r_wall / o_wall, note))
    print("target list_from_tar_cpu_per_gib_vs_tarfile: %.2f (want <= 1)%s" % (o_cpu / r_cpu, note))
    return 0


if __name__ == "__main__":
    sys.exit(main())
