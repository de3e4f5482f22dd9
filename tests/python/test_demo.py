"""scripts/demo.py: the throughput it prints covers the module's calls alone, and the checks it
moved out of the clock still catch wrong bytes."""

import argparse
import hashlib
import os

import pytest

from conftest import ROOT, load_script


def load_demo():
    return load_script("zeb_demo", os.path.join(ROOT, "scripts", "demo.py"))


ARGS = argparse.Namespace(objects=8, object_kib=16, big_mib=1)


@pytest.fixture
def demo_data(zc, workdir):
    """The demo's module, a local dataset and the demo's objects in the test's data folder."""
    demo = load_demo()
    data = str(workdir / "data")
    small, big = demo.make_local_dataset(data, ARGS)
    ds = zc.new_zeb_dataset("", config_path=str(workdir / "config.json"))
    yield demo, ds, data, small, big
    del ds


def run(demo, zc, ds, data, small, big):
    report = demo.Report("test")
    ok = demo.run_steps(zc, ds, report, bucket_key=lambda k: demo.split(os.path.join(data, k)), small=small,
                        big=big, uri=lambda k: os.path.join(data, k), args=ARGS, ranged_reads=16)
    return ok, {row[0]: row for row in report.rows}


def test_checks_are_not_timed(zc, demo_data, monkeypatch):
    # Every digest the demo takes moves its clock on by an hour: a step that hashes inside its
    # timed part reports at least that.
    demo, ds, data, small, big = demo_data
    hour = [0.0]
    real_clock, real_sha256 = demo.time.perf_counter, hashlib.sha256

    def slow_sha256(*a):
        hour[0] += 3600.0
        return real_sha256(*a)

    class Hashlib:
        sha256 = staticmethod(slow_sha256)

    monkeypatch.setattr(demo, "hashlib", Hashlib)
    monkeypatch.setattr(demo.time, "perf_counter", lambda: real_clock() + hour[0])
    ok, rows = run(demo, zc, ds, data, small, big)
    assert ok
    assert hour[0] > 0, "the demo checked nothing"
    slow = {name: row[4] for name, row in rows.items() if row[4] >= 3600}
    assert not slow, "steps that timed their checks: %s" % slow
    assert all(row[5] for row in rows.values())


# What is changed on disk after the dataset was made, and the steps that must then report a
# mismatch (every other step still matches).
CORRUPTIONS = [
    ("large object rewritten", "large.bin",
     {"ranged read (seek + read 64 KiB)", "readinto 8 MiB pieces (large object)"}),
    ("one small object rewritten", "small/obj00000",
     {"whole object (open_ro type 2, read)", "iterator with prefetch (readinto)"}),
]


@pytest.mark.parametrize("why,key,bad", CORRUPTIONS, ids=[c[0] for c in CORRUPTIONS])
def test_wrong_bytes_are_reported(zc, demo_data, why, key, bad):
    demo, ds, data, small, big = demo_data
    path = os.path.join(data, key)
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.write(demo.payload("not " + key, size))
    ok, rows = run(demo, zc, ds, data, small, big)
    assert not ok
    assert {name for name, row in rows.items() if not row[5]} == bad
