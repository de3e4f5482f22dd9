"""bench/bench_scaling.py: the processors it gives the readers and nginx stay within those it was
started on, and the processor time it counts for nginx covers the master and its workers."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT, load_script


def load_scaling():
    return load_script("bench_scaling", os.path.join(ROOT, "bench", "bench_scaling.py"))


# (why, processors the run may use, --cpus, readers' processors, nginx's processors)
PLACEMENTS = [
    ("no --cpus: all shared", {0, 1, 2, 3}, None, {0, 1, 2, 3}, {0, 1, 2, 3}),
    ("started on 2-5: nginx gets only the rest of those", {2, 3, 4, 5}, {2, 3}, {2, 3}, {4, 5}),
    ("one processor left: nginx shares every allowed one", {2, 3, 4}, {2, 3}, {2, 3}, {2, 3, 4}),
    ("readers on every allowed one", {0, 1}, {0, 1}, {0, 1}, {0, 1}),
]


@pytest.mark.parametrize("why,allowed,wanted,readers,server", PLACEMENTS, ids=[p[0] for p in PLACEMENTS])
def test_placement_stays_within_the_affinity(why, allowed, wanted, readers, server):
    assert load_scaling().place(allowed, wanted) == (readers, server)


@pytest.mark.parametrize("wanted", [{0, 1}, {3, 9}, set()], ids=["outside", "partly outside", "empty"])
def test_placement_refuses_processors_outside_the_affinity(wanted):
    with pytest.raises(ValueError):
        load_scaling().place({2, 3, 4, 5}, wanted)


BURN = """
import os, sys, time
def burn(seconds):
    end = time.process_time() + seconds
    while time.process_time() < end:
        pass
gone = os.fork()
if gone == 0:
    burn(0.3)
    os._exit(0)
os.waitpid(gone, 0)  # reaped: its time is the parent's children's time now
r, w = os.pipe()
live = os.fork()
if live == 0:
    burn(0.3)
    os.write(w, b"x")
    time.sleep(60)
    os._exit(0)
os.read(r, 1)
print("ready", flush=True)
sys.stdin.readline()
os.kill(live, 9)
os.waitpid(live, 0)
"""


def test_server_time_counts_reaped_and_live_children():
    scaling = load_scaling()
    p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(BURN)], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline().strip() == "ready"
        # 0.3 s in each child, less a clock tick of rounding each.
        assert scaling.tree_cpu_seconds(p.pid) >= 0.55
    finally:
        p.stdin.close()
        p.wait(timeout=30)
