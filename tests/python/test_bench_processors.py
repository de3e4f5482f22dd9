"""The processors line every benchmark prints near its start (bench/processors.py for the Python
benchmarks and bench/run-all, bench/processors.h for the C++ programs): the processors the process
may use, not the machine's, and the same line from both helpers."""

import os
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT

# A C++ benchmark program that starts at once; --benchmark_list_tests runs nothing.
CXX_BENCH = os.path.join(BUILD, "bench", "bench_cache")

# (why, affinity, how the line writes it)
MASKS = [
    ("one processor", {0}, "0"),
    ("a range", {0, 1, 2}, "0-2"),
    ("one, then a range", {0, 2, 3}, "0,2-3"),
    ("two apart", {1, 3}, "1,3"),
]


def processors_lines(cpus):
    """The line of each helper, both run on `cpus` only."""
    pin = lambda: os.sched_setaffinity(0, cpus)  # noqa: E731
    lines = {}
    py = subprocess.run([sys.executable, os.path.join(ROOT, "bench", "processors.py")], preexec_fn=pin,
                        stdout=subprocess.PIPE, text=True, timeout=30, check=True)
    lines["python"] = py.stdout.splitlines()[0]
    cxx = subprocess.run([CXX_BENCH, "--benchmark_list_tests=true"], preexec_fn=pin, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, timeout=30, check=True)
    lines["c++"] = cxx.stdout.splitlines()[0]
    return lines


@pytest.mark.parametrize("why,cpus,written", MASKS, ids=[m[0] for m in MASKS])
def test_the_line_names_the_usable_processors(why, cpus, written):
    if not cpus <= os.sched_getaffinity(0):
        pytest.skip("needs processors %s, this run may use %s" % (sorted(cpus), sorted(os.sched_getaffinity(0))))
    if not os.access(CXX_BENCH, os.X_OK):
        pytest.skip("%s is not built (ZK_BUILD_BENCH off)" % CXX_BENCH)
    lines = processors_lines(cpus)
    assert lines["python"] == lines["c++"], lines
    line = lines["python"]
    head = "processors: %d usable of %d (" % (len(cpus), os.sysconf("SC_NPROCESSORS_ONLN"))
    tail = "), affinity " + written
    assert line.startswith(head) and line.endswith(tail), line
    model = line[len(head):-len(tail)]
    with open("/proc/cpuinfo") as f:
        names = {v.strip() for k, _, v in (l.partition(":") for l in f) if k.strip() == "model name"}
    assert model in names or (not names and model == "model unknown"), (model, names)
