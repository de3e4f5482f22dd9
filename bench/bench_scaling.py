"""How reading from the object store scales with processes and with prefetch workers, measured in
one run against nginx on loopback serving 16 KiB objects (the object store's fast path; the
connector signs every request as always):

- processes: 1, 2 and 4 processes each read their share of one list of objects through
  DataSet.list_from_uris with prefetch; the aggregate rate is all objects over the time from the
  first process's start to the last one's end. Reference: curl --parallel (24 transfers at once,
  as the connector's default prefetch concurrency) in the same number of processes over the same
  shares, timed the same way;
- prefetch workers: one process reading the whole list with prefetchWorker 1, 2 and 4: the rate,
  and the processor time (every thread of the process, user and system) per GiB read.

Before them it prints how far more processes could go at all: the processors one process keeps
busy, against those the readers have. Ends with one "target NAME: FIGURE (want ...)" line per
target. --smoke makes every size small so that CI only checks that it runs.

Processors: the benchmark uses those it was started on (its affinity, as `taskset` sets it), never
others. --cpus 0,1 or --cpus 0-3 runs the reading processes (the connector's and curl's) on 2 or 4
of them; nginx runs on the rest, with one worker per processor, so the server is not what limits
the scaling. Without --cpus, or with fewer than two processors left for nginx, nginx shares the
readers' processors: its processor time then counts in the printed bound, since every object
costs the processors that much more. Run by bench/run-all (the module from build/python)."""

import argparse
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_python import BUILD, FAKE_HOSTS_LIB, SUFFIX, Nginx, scratch_dir  # noqa: E402
import processors  # noqa: E402


def place(allowed, readers):
    """(the readers' processors, nginx's processors) among `allowed`, the processors this run may
    use: the readers get `readers` (all of `allowed` when None), nginx the rest of `allowed`, or
    all of `allowed` when fewer than two are left. ValueError when `readers` is not within
    `allowed`."""
    allowed = set(allowed)
    readers = set(allowed if readers is None else readers)
    if not readers or not readers <= allowed:
        raise ValueError("--cpus %s: not among the processors this run may use (%s)"
                         % (sorted(readers), sorted(allowed)))
    others = allowed - readers
    return readers, (others if len(others) >= 2 else allowed)


def tree_cpu_seconds(pid):
    """User and system seconds of process `pid`, of its live children, and of the children it has
    reaped (nginx's master and workers, also those that a reload ended)."""
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()  # the name may hold blanks
        except OSError:
            continue  # ended meanwhile
        # fields[0] is the state (field 3 of proc(5)): ppid is field 4, utime 14, stime 15,
        # cutime 16, cstime 17.
        if int(entry) == pid:
            total += sum(int(x) for x in fields[11:15])
        elif int(fields[1]) == pid:
            total += int(fields[11]) + int(fields[12])
    return total / tick


class ServingNginx(Nginx):
    """nginx with one worker per processor it may use (SERVER_CPUS). Left free to run anywhere,
    the scheduler moved its workers onto the readers' processors after some seconds and the
    readers lost up to half of them, so that the server was what stopped them from scaling."""

    def __init__(self, work, root):
        cpus = SERVER_CPUS
        saved = os.sched_getaffinity(0)
        os.sched_setaffinity(0, cpus)
        try:
            super().__init__(work, root)
        finally:
            os.sched_setaffinity(0, saved)
        # One worker serves some tens of thousands of small requests per second, about what one
        # reading process asks: start more by reloading with more workers.
        conf = os.path.join(work, "nginx.conf")
        with open(conf) as f:
            text = f.read()
        with open(conf, "w") as f:
            f.write(text.replace("worker_processes 1;", "worker_processes %d;" % min(8, len(cpus))))
        self.proc.send_signal(signal.SIGHUP)
        time.sleep(0.5)

SIZE = 16 * 1024
GiB = 1 << 30


def write_config(work, workers):
    conf = {"logLevel": 2, "logPath": work + "/log/", "auditPath": work + "/audit/",
            "datasetConfig": {"prefetchUnitMB": 1, "prefetchMB": 256, "prefetchConcurrency": 24,
                              "prefetchWorker": workers}}
    path = os.path.join(work, "config-%d.json" % workers)
    with open(path, "w") as f:
        json.dump(conf, f)
    return path


def worker(args):
    """One reading process: sets up its dataset, says "ready", reads its share on "go", and
    prints its start, end and processor seconds as JSON."""
    sys.path.insert(0, os.path.join(BUILD, "python"))
    import zeb_connector as zc
    ds = zc.new_zeb_dataset(args.endpoint, cred_path=args.creds, config_path=args.config, region="r1")
    names = range(args.first, args.first + args.count)
    uris = [zc.new_data_object("zeb://bkt/obj%05d" % i, SIZE) for i in names]
    for o in ds.list_from_uris(uris[:1], True, False):  # the prefetch pool starts outside the timing
        o.read()
    print("ready", flush=True)
    sys.stdin.readline()
    ru0 = resource.getrusage(resource.RUSAGE_SELF)
    start = time.monotonic()
    n = 0
    for o in ds.list_from_uris(uris, True, False):
        n += len(o.read())
    end = time.monotonic()
    ru1 = resource.getrusage(resource.RUSAGE_SELF)
    assert n == args.count * SIZE, n
    cpu = (ru1.ru_utime - ru0.ru_utime) + (ru1.ru_stime - ru0.ru_stime)
    print(json.dumps({"start": start, "end": end, "cpu": cpu, "bytes": n}), flush=True)
    del ds
    return 0


# The processors the reading processes and nginx run on, set by main() from --cpus and the
# affinity the benchmark was started with.
READER_CPUS = set()
SERVER_CPUS = set()


def pin():
    os.sched_setaffinity(0, READER_CPUS)


def shares(count, procs):
    step = count // procs
    return [(p * step, step if p < procs - 1 else count - p * step) for p in range(procs)]


def run_connector(env, base, count, procs, config, server):
    """Aggregate objects/s of `procs` connector processes, their processor seconds, the bytes they
    read, the wall time, and the processor seconds of the server process `server` meanwhile."""
    ps = []
    for first, n in shares(count, procs):
        cmd = [sys.executable, os.path.abspath(__file__), "--worker", "--first", str(first), "--count", str(n),
               "--config", config] + base
        ps.append(subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env,
                                   preexec_fn=pin))
    for p in ps:
        # The module's log lines come to standard output until the configuration moves them.
        for line in p.stdout:
            if line.strip() == "ready":
                break
        else:
            raise RuntimeError("a reading process did not start")
    server_cpu = tree_cpu_seconds(server.pid)
    for p in ps:
        p.stdin.write("go\n")
        p.stdin.flush()
    results = []
    for p in ps:
        out, _ = p.communicate(timeout=600)
        if p.returncode != 0:
            raise RuntimeError("a reading process failed")
        results.append(json.loads(out.strip().splitlines()[-1]))
    server_cpu = tree_cpu_seconds(server.pid) - server_cpu
    wall = max(r["end"] for r in results) - min(r["start"] for r in results)
    return count / wall, sum(r["cpu"] for r in results), sum(r["bytes"] for r in results), wall, server_cpu


def run_curl(work, port, count, procs):
    """Aggregate objects/s of `procs` curl --parallel processes over the same shares, and their
    processor seconds less those of the same processes fetching only the first object of each share
    (a curl process's start costs tens of milliseconds here, and a reading process's set-up is
    outside the connector's figure too)."""

    def config(name, first, n):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            for i in range(first, first + n):
                f.write('url = "http://127.0.0.1:%d/obj%05d"\noutput = "/dev/null"\n' % (port, i))
        return ["curl", "--silent", "--no-progress-meter", "--fail", "--parallel", "--parallel-max", "24", "-K", path]

    def run(cmds):
        ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        ps = [subprocess.Popen(c, preexec_fn=pin) for c in cmds]
        for p in ps:
            if p.wait(timeout=600) != 0:
                raise RuntimeError("curl failed")
        wall = time.monotonic() - start
        ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)  # the curl processes, all waited for
        return wall, (ru1.ru_utime - ru0.ru_utime) + (ru1.ru_stime - ru0.ru_stime)

    parts = shares(count, procs)
    _, start_cpu = run([config("curl-first-%d-%d.txt" % (procs, k), first, 1)
                        for k, (first, _) in enumerate(parts)])
    wall, cpu = run([config("curl-%d-%d.txt" % (procs, k), first, n) for k, (first, n) in enumerate(parts)])
    return count / wall, max(cpu - start_cpu, 0.0)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--smoke", action="store_true", help="tiny sizes: only check that it runs")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    for name in ("--first", "--count"):
        ap.add_argument(name, type=int, default=0, help=argparse.SUPPRESS)
    ap.add_argument("--cpus", default="", help="processors for the readers, e.g. 0,1 or 0-3 (nginx runs on the "
                    "others this run may use)")
    for name in ("--config", "--endpoint", "--creds"):
        ap.add_argument(name, default="", help=argparse.SUPPRESS)
    args, _ = ap.parse_known_args()  # bench/run-all passes Google Benchmark's flags too
    if args.worker:
        return worker(args)
    processors.print_line()
    global READER_CPUS, SERVER_CPUS
    wanted = None
    if args.cpus:
        wanted = set()
        for part in args.cpus.split(","):
            lo, _, hi = part.partition("-")
            wanted.update(range(int(lo), int(hi or lo) + 1))
    try:
        READER_CPUS, SERVER_CPUS = place(os.sched_getaffinity(0), wanted)
    except ValueError as e:
        print("scaling: %s" % e, file=sys.stderr)
        return 2
    shared = bool(READER_CPUS & SERVER_CPUS)
    print("readers on processors %s, nginx on %s%s" % (",".join(map(str, sorted(READER_CPUS))),
                                                     ",".join(map(str, sorted(SERVER_CPUS))),
                                                     " (shared)" if shared else ""))
    if not shutil.which("nginx") or not shutil.which("curl"):
        print("scaling: skipped, no nginx or no curl (Debian packages nginx-light, curl)")
        return 0

    # The connector reaches nginx by the object store's virtual host names, which the preload
    # library resolves to 127.0.0.1; the reading processes inherit it.
    env = dict(os.environ)
    if os.path.exists(FAKE_HOSTS_LIB):
        env.update(LD_PRELOAD=FAKE_HOSTS_LIB, ZK_FAKE_HOSTS=SUFFIX)
    count = 400 if args.smoke else 8000
    runs = 1 if args.smoke else 5
    work = scratch_dir("scaling")
    env["ZEB_CONNECTOR_RUN_DIR_FOR_TEST"] = os.path.join(work, "run") + "/"
    root = os.path.join(work, "root")
    os.makedirs(root)
    for i in range(count):
        with open(os.path.join(root, "obj%05d" % i), "wb") as f:
            f.write(bytes([i % 256]) * SIZE)
    creds = os.path.join(work, "credentials")
    with open(creds, "w") as f:
        json.dump({"AccessKeyId": "AKBENCH001", "AccessKeySecret": "bench-secret", "Expiration": ""}, f)
    nginx = ServingNginx(work, root)
    try:
        base = ["--endpoint", "http://zeb-r1%s:%d" % (SUFFIX, nginx.port), "--creds", creds]
        # Every setting is run once, in turn, before anything is kept, and the kept rounds go
        # through the settings in turn as well: the first runs after nginx starts are the slowest
        # and the host's processors change speed over minutes, so running each setting's runs
        # together put both on whichever setting came first (the one-process figure the targets
        # divide by).
        kept = {}  # setting: its best run, by rate

        def keep(setting, got):
            if setting not in kept or got[0] > kept[setting][0]:
                kept[setting] = got

        for rnd in range(runs + 1):
            for procs in (1, 2, 4):
                got = run_connector(env, base, count, procs, write_config(work, 2), nginx.proc)
                ref = run_curl(work, nginx.port, count, procs)
                if rnd:
                    keep(("ours", procs), got)
                    keep(("curl", procs), ref)
            for workers in (1, 2, 4):
                got = run_connector(env, base, count, 1, write_config(work, workers), nginx.proc)
                if rnd:
                    keep(("workers", workers), got)
        ours, curl, by_workers, cpu_per_object, curl_cpu_per_object = {}, {}, {}, {}, {}
        for procs in (1, 2, 4):
            rate, cpu, _, wall, server_cpu = kept[("ours", procs)]
            ours[procs], curl[procs] = rate, kept[("curl", procs)][0]
            cpu_per_object[procs] = cpu / count
            curl_cpu_per_object[procs] = kept[("curl", procs)][1] / count
            # Processors the readers kept busy: once one process keeps most of those it runs on
            # busy, more processes can only share them.
            print("%d process(es), %d objects of %d KiB: connector %.0f objects/s (%.1f processors busy, "
                  "nginx %.1f, %.0f us of processor time per object), curl --parallel %.0f objects/s (%.0f us)"
                  % (procs, count, SIZE // 1024, rate, cpu / wall, server_cpu / wall, cpu_per_object[procs] * 1e6,
                     curl[procs], curl_cpu_per_object[procs] * 1e6))
            if procs == 1:
                busy_own, busy_server = cpu / wall, server_cpu / wall
        for workers in (1, 2, 4):
            rate, cpu, nbytes, _, _ = kept[("workers", workers)]
            by_workers[workers] = (rate, cpu / (nbytes / GiB))
            print("1 process, prefetchWorker %d: %.0f objects/s, %.2f processor seconds per GiB"
                  % (workers, rate, by_workers[workers][1]))
    finally:
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)
    note = " [smoke run: not a measurement]" if args.smoke else ""
    print("curl --parallel for reference: 2 processes %.2fx, 4 processes %.2fx of one; processor time per "
          "object (each process's start taken out), 4 processes / one: %.2f"
          % (curl[2] / curl[1], curl[4] / curl[1], curl_cpu_per_object[4] / curl_cpu_per_object[1]))
    # Processes that share the processors one process already keeps busy gain only what is left
    # over, and only if each object costs them no more than it costs one process alone. A server
    # on the same processors takes its share of them for every object too.
    cores = len(READER_CPUS)
    busy1 = busy_own + (busy_server if shared else 0)
    print("one process keeps %.1f of %d processors busy%s: at this processor time per object, 2 processes "
          "can reach at most %.2fx of its rate, 4 at most %.2fx"
          % (busy1, cores, " (%.1f its own, %.1f nginx's, which runs on the same processors)"
             % (busy_own, busy_server) if shared else "", min(2, cores / busy1), min(4, cores / busy1)))
    print("target mp_2_processes_vs_1: %.2f (want >= 1.6)%s" % (ours[2] / ours[1], note))
    print("target mp_4_processes_vs_1: %.2f (want >= 2)%s" % (ours[4] / ours[1], note))
    # The floor under the scaling goal: processes that wait for replies leave the processors to
    # those that work, so more processes never read less than one, and an object costs about the
    # same processor time however many processes share the processors.
    print("target mp_4_processes_vs_1_floor: %.2f (want >= 0.8)%s" % (ours[4] / ours[1], note))
    print("target cpu_per_object_4_vs_1_processes: %.2f (want <= 1.2)%s" % (cpu_per_object[4] / cpu_per_object[1], note))
    print("target prefetch_worker_4_vs_2: %.2f (want >= 1)%s" % (by_workers[4][0] / by_workers[2][0], note))
    print("target cpu_per_gib_4_vs_1_workers: %.2f (want <= 1.2)%s"
          % (by_workers[4][1] / by_workers[1][1], note))
    return 0


if __name__ == "__main__":
    sys.exit(main())
