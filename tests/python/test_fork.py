"""DataLoader-style runs: worker processes are forked and each reads its share of the objects, the
union complete and the shares disjoint. Runs in a fresh interpreter: fork and the runtime's reset
in the children are process-wide."""

import textwrap

import pytest

from conftest import make_files, run_python, write_config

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
