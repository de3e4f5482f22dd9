"""DataLoader-style runs: worker processes are forked and each reads its share of the objects, the
union complete and the shares disjoint. Runs in a fresh interpreter: fork and the runtime's reset
in the children are process-wide."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env, make_files, run_python, write_config

# Forks WORKERS children; child w sends the key and digest of every object that share(w) yields
# and exits. The parent checks that every path came once, with its bytes, and no child hangs.
# `owner` maps each path to the worker that read it. The scenario defines WORKERS, paths and
# share before this runs.
HARNESS = """
import hashlib, os, time

def digest(data):
    return hashlib.sha256(data).hexdigest()

pipes, pids = [], []
for w in range(WORKERS):
    r, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        code = 1
        try:
            lines = ["%s %s\\n" % (o.key, digest(o.read())) for o in share(w)]
            with os.fdopen(wr, "w") as f:
                f.writelines(lines)
            code = 0
        finally:
            os._exit(code)
    os.close(wr)
    pipes.append(r)
    pids.append(pid)
owner = {}
for w, r in enumerate(pipes):
    with os.fdopen(r) as f:
        for line in f:
            key, got = line.split()
            assert key not in owner, ("read twice", key, w, owner.get(key))
            owner[key] = w
            assert got == digest(open(key, "rb").read()), key
deadline = time.monotonic() + 60
for pid in pids:
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            assert os.waitstatus_to_exitcode(status) == 0, status
            break
        assert time.monotonic() < deadline, "a worker hangs"
        time.sleep(0.01)
assert sorted(owner) == paths, (len(owner), len(paths))
"""


def run_workers(workdir, scenario, after=""):
    make_files(workdir / "data", 1000, size_of=lambda i: 256 + (i * 53) % 4096)
    head = textwrap.dedent(scenario) % {"data": str(workdir / "data"), "config": write_config(str(workdir))}
    out = run_python(head + HARNESS + textwrap.dedent(after) + "\nprint('READ', len(owner))\n", timeout=120).stdout
    assert out.strip().splitlines()[-1] == "READ 1000"


@pytest.mark.deadline(150)
def test_forked_workers_read_their_shares(workdir):
    # The dataset is made and used in the parent, as a training script does; each worker reads
    # every fourth object through the dataset it inherited.
    run_workers(workdir, """
        import os, zeb_connector as zc
        WORKERS, DATA = 4, %(data)r
        ds = zc.new_zeb_dataset("", config_path=%(config)r)
        paths = sorted(os.path.join(DATA, n) for n in os.listdir(DATA))
        warm = ds.list_from_uris([zc.new_data_object(paths[0])], True, False)
        assert next(warm).read()[:3] == b"obj"
        del warm

        def share(w):
            return ds.list_from_uris([zc.new_data_object(p) for p in paths[w::WORKERS]], True, False)
    """, after="""
        assert all(owner[p] == i % WORKERS for i, p in enumerate(paths))
        # The parent's dataset still works after its children.
        assert sum(1 for _ in ds.list(*DATA[1:].split("/", 1))) == len(paths)
    """)


@pytest.mark.deadline(150)
def test_forked_workers_share_one_listing(workdir):
    # Each worker is one process of the dataset "shared": process 0 serves the listing of the
    # whole list over its socket, every process takes its share from it.
    run_workers(workdir, """
        import os, zeb_connector as zc
        WORKERS, DATA = 4, %(data)r
        paths = sorted(os.path.join(DATA, n) for n in os.listdir(DATA))

        def share(w):
            ds = zc.new_zeb_dataset("", config_path=%(config)r, uuid="shared", id=w, total=WORKERS)
            return ds.list_from_uris_with_preload([zc.new_data_object(p) for p in paths], False)
    """)


# Objects inherited across fork. The parent makes one object of a kind (and uses it a little);
# then three children each inherit it: one only exits (interpreter finalisation deletes it), one
# uses it, one drops it and then exits. Every child runs under a deadline: a child that hangs
# (holding the interpreter lock, so nothing in it can end the wait) is killed and reported. The
# parent goes on with its object afterwards, which must be intact.
FORK_TABLE = """
import gc, os, signal, sys, time, zeb_connector as zc
DATA, OUT, KIND = %(data)r, %(out)r, %(kind)r
ds = zc.new_zeb_dataset("", config_path=%(config)r)
paths = sorted(os.path.join(DATA, n) for n in os.listdir(DATA))
bucket, prefix = DATA[1:].split("/", 1)
tar_bucket, tar_key = (OUT + "/a.tar")[1:].split("/", 1)
wo_bucket, wo_key = (OUT + "/written")[1:].split("/", 1)
assert ds.gen_tar_archive(tar_path=OUT + "/a.tar", index_path=OUT + "/a.idx", source_path=DATA + "/") == 0

def uris():
    return [zc.new_data_object(p) for p in paths]

def advanced(it):
    assert next(it).read()[:3] == b"obj"
    return it

def exhausted(it):
    assert len([o.read() for o in it]) == len(paths)
    return it

def tar(members, prefetch):
    return ds.list_from_tar(tar_bucket, tar_key, "a.idx".join(tar_key.rsplit("a.tar", 1)), members, [],
                            prefetch=prefetch)

def written():
    w = ds.open_wo(wo_bucket, wo_key)
    assert w.write(b"before fork;") == 12
    return w

def mapped():
    o = ds.open_ro(bucket, prefix + "/obj0001", type=1)
    assert o.read(4) == b"obj0"
    return o

NEXT = [lambda it: next(it).read()]
# kind: (make in the parent, operations of a child that uses it, what each operation raises in
# the child (None: it works there), how the parent finishes with it: the count it expects)
KINDS = {
    "uris-prefetch": (lambda: advanced(ds.list_from_uris(uris(), True, False)), NEXT, "errno=3(", len(paths) - 1),
    "uris-prefetch-ended": (lambda: exhausted(ds.list_from_uris(uris(), True, False)), NEXT, "errno=3(", 0),
    "uris-plain": (lambda: advanced(ds.list_from_uris(uris(), False, False)), NEXT, None, len(paths) - 1),
    "list": (lambda: advanced(ds.list(bucket, prefix)), NEXT, "errno=3(", len(paths) - 1),
    "list-ended": (lambda: exhausted(ds.list(bucket, prefix)), NEXT, "errno=3(", 0),
    "list-preload": (lambda: advanced(ds.list_with_preload(bucket, prefix, False)), NEXT, "errno=3(", len(paths) - 1),
    "uris-preload": (lambda: advanced(ds.list_from_uris_with_preload(uris(), False)), NEXT, "errno=3(", len(paths) - 1),
    "tar-prefetch": (lambda: advanced(tar([], True)), NEXT, "errno=3(", len(paths) - 1),
    "tar-members-prefetch": (lambda: advanced(tar([2, 0, 1], True)), NEXT, "errno=3(", 2),
    # Without prefetch only the caller's thread reads, through the dataset's repaired file system.
    "tar-sequential": (lambda: advanced(tar([], False)), NEXT, None, len(paths) - 1),
    "write": (written, [lambda w: w.write(b"child"), lambda w: w.close()], "errno=3(", None),
    "mapped": (mapped, [lambda o: o.read(4), lambda o: o.readinto(bytearray(4))], "errno=5(", None),
}
make, uses, raises, rest = KINDS[KIND]
HELD = []

def child(action, wr):
    report = "ok"
    if action == "use":
        got = []
        for op in uses:
            try:
                op(HELD[0])
                got.append(None)
            except RuntimeError as e:
                got.append(str(e))
        want_text = "before fork" if raises == "errno=3(" else "another process"
        for text in got:
            if (text is None) != (raises is None) or (text is not None and not (raises in text and want_text in text)):
                report = "use: %%r" %% got
    elif action == "drop":
        HELD.clear()
        gc.collect()
    os.write(wr, report.encode())
    os.close(wr)
    sys.exit(0)  # through the interpreter's finalisation, which deletes what is left

failures = []
HELD.append(make())
for action in ("exit", "use", "drop"):
    r, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        child(action, wr)
    os.close(wr)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            status = None
            break
        time.sleep(0.01)
    report = os.read(r, 4096).decode()
    os.close(r)
    if status is None:
        failures.append("%%s: the child hangs (report %%r)" %% (action, report))
    elif os.waitstatus_to_exitcode(status) != 0 or report != "ok":
        failures.append("%%s: exit %%d, report %%r" %% (action, os.waitstatus_to_exitcode(status), report))

# The parent's object is intact.
obj = HELD.pop()
if rest is not None:
    n = len([o.read() for o in obj])
    if n != rest:
        failures.append("parent: %%d more objects, want %%d" %% (n, rest))
elif KIND == "write":
    assert obj.write(b"after fork") == 10 and obj.close() == 0
    got = open(OUT + "/written", "rb").read()
    if got != b"before fork;after fork":
        failures.append("parent: wrote %%r" %% got)
else:
    if obj.read(4) != b"001:":
        failures.append("parent: mapped object changed")
print("FAILURES", failures)
"""

FORK_KINDS = ["uris-prefetch", "uris-prefetch-ended", "uris-plain", "list", "list-ended", "list-preload",
              "uris-preload", "tar-prefetch", "tar-members-prefetch", "tar-sequential", "write", "mapped"]


@pytest.mark.parametrize("kind", FORK_KINDS)
@pytest.mark.deadline(150)
def test_objects_inherited_across_fork(workdir, kind):
    make_files(workdir / "data", 40)
    (workdir / "out").mkdir()
    code = FORK_TABLE % {"data": str(workdir / "data"), "out": str(workdir / "out"), "kind": kind,
                         "config": write_config(str(workdir))}
    out = run_python(code, timeout=130).stdout
    assert out.strip().splitlines()[-1] == "FAILURES []", out[-3000:]


# Process 0 of a job starts a program by exec while it serves a listing, and is then killed. The
# program must not have kept the service's socket: the next job of the same uuid starts (its
# process 0 binds over the stale file) and every process ends, the objects shared out once.
KILLED_JOB = """
import os, signal, zeb_connector as zc
DATA = %(data)r
ds = zc.new_zeb_dataset("", config_path=%(config)r, uuid="exec-left", id=0, total=2)
it = ds.list_with_preload(*DATA[1:].split("/", 1), False)
assert next(it).read()[:3] == b"obj"
quiet = [(os.POSIX_SPAWN_OPEN, fd, "/dev/null", os.O_WRONLY, 0) for fd in (1, 2)]  # not our pipes
print("SPAWNED", os.posix_spawn("/bin/sleep", ["sleep", "60"], os.environ, file_actions=quiet), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""

NEXT_JOB = """
import os, sys, zeb_connector as zc
DATA = %(data)r
ds = zc.new_zeb_dataset("", config_path=%(config)r, uuid="exec-left", id=int(sys.argv[1]), total=2)
it = ds.list_with_preload(*DATA[1:].split("/", 1), False)
print("KEYS", " ".join(os.path.basename(o.key) for o in it))
"""


@pytest.mark.deadline(90)
def test_program_started_by_process_0_keeps_no_listing_socket(workdir):
    make_files(workdir / "data", 200)
    values = {"data": str(workdir / "data"), "config": write_config(str(workdir))}
    killed = run_python(KILLED_JOB % values, check=False)
    assert killed.returncode == -signal.SIGKILL, killed.stderr[-3000:]
    spawned = int(next(line.split()[1] for line in killed.stdout.splitlines() if line.startswith("SPAWNED")))
    try:
        procs = [subprocess.Popen([sys.executable, "-c", NEXT_JOB % values, str(i)], env=child_env(),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in (0, 1)]
        keys, failures = [], []
        for i, proc in enumerate(procs):
            try:
                out, err = proc.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                out, err = proc.communicate()
                failures.append("process %d hangs" % i)
            lines = [line for line in out.splitlines() if line.startswith("KEYS")]
            if proc.returncode != 0 or not lines:
                failures.append("process %d: exit %s\n%s" % (i, proc.returncode, err[-2000:]))
            else:
                keys += lines[0].split()[1:]
        assert not failures, failures
        assert sorted(keys) == sorted(os.listdir(workdir / "data"))
    finally:
        os.kill(spawned, signal.SIGKILL)  # an orphan now, reaped by init
