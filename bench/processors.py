"""The processors a benchmark runs on, as one line near the start of every Python benchmark (and
of bench/run-all, which runs this file):

    processors: 4 usable of 8 (AMD EPYC 7B13), affinity 4-7

the processors this process may run on (its affinity mask), the machine's online processors, the
model name(s) of the usable ones from /proc/cpuinfo, and the mask as ranges. A figure depends on
all of these, so a reader can tell what to expect on a machine of their own. The C++ benchmark
programs print the same line through bench/processors.h; keep the two in step."""

import os


def _ranges(cpus):
    out, i = [], 0
    while i < len(cpus):
        j = i
        while j + 1 < len(cpus) and cpus[j + 1] == cpus[j] + 1:
            j += 1
        out.append(str(cpus[i]) if j == i else "%d-%d" % (cpus[i], cpus[j]))
        i = j + 1
    return ",".join(out)


def _models(cpus):
    model_of, current = {}, None
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, sep, value = line.partition(":")
                if not sep:
                    continue
                key, value = key.strip(), value.strip()
                if key == "processor":
                    current = int(value)
                elif key == "model name" and current is not None:
                    model_of[current] = value
    except (OSError, ValueError):
        pass
    models = []
    for c in cpus:
        m = model_of.get(c)
        if m and m not in models:
            models.append(m)
    return " + ".join(models) or "model unknown"


def line():
    cpus = sorted(os.sched_getaffinity(0))
    return "processors: %d usable of %d (%s), affinity %s" % (
        len(cpus), os.sysconf("SC_NPROCESSORS_ONLN"), _models(cpus), _ranges(cpus) or "unknown")


def print_line():
    print(line(), flush=True)


if __name__ == "__main__":
    print_line()
