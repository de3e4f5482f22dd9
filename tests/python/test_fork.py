"""A DataLoader-style run: the dataset is made in the parent, then worker processes are forked and
each reads its share of the objects through the dataset it inherited. Runs in a fresh
interpreter: fork and the runtime's reset in the children are process-wide."""

import pytest

from conftest import make_files, run_python, write_config

DATALOADER = """
    import hashlib, os, sys, time, zeb_connector as zc
    WORKERS, DATA = 4, %(data)r
    ds = zc.new_zeb_dataset("", config_path=%(config)r)
    paths = sorted(os.path.join(DATA, n) for n in os.listdir(DATA))
    # The parent uses the dataset before the fork, as a training script does.
    warm = ds.list_from_uris([zc.new_data_object(paths[0])], True, False)
    assert next(warm).read()[:3] == b"obj"
    del warm
    pipes, pids = [], []
    for w in range(WORKERS):
        r, wr = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            code = 1
            try:
                mine = [zc.new_data_object(p) for p in paths[w::WORKERS]]
                lines = []
                for o in ds.list_from_uris(mine, True, False):
                    lines.append("%%s %%s\\n" %% (o.key, hashlib.sha256(o.read()).hexdigest()))
                with os.fdopen(wr, "w") as f:
                    f.writelines(lines)
                code = 0
            finally:
                os._exit(code)
        os.close(wr)
        pipes.append(r)
        pids.append(pid)
    seen = {}
    for w, r in enumerate(pipes):
        with os.fdopen(r) as f:
            for line in f:
                key, digest = line.split()
                assert key not in seen, ("read twice", key, w, seen.get(key))
                seen[key] = (w, digest)
    deadline = time.monotonic() + 60
    for pid in pids:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                assert os.waitstatus_to_exitcode(status) == 0, status
                break
            assert time.monotonic() < deadline, "a worker hangs"
            time.sleep(0.01)
    assert sorted(seen) == paths, (len(seen), len(paths))
    for i, p in enumerate(paths):
        assert seen[p][0] == i %% WORKERS
        assert seen[p][1] == hashlib.sha256(open(p, "rb").read()).hexdigest(), p
    # The parent's dataset still works after its children.
    assert sum(1 for _ in ds.list(*DATA[1:].split("/", 1))) == len(paths)
    print("READ", len(seen))
"""


@pytest.mark.deadline(150)
def test_forked_workers_read_disjoint_complete_shares(workdir):
    make_files(workdir / "data", 1000, size_of=lambda i: 512 + (i * 37) % 4096)
    code = DATALOADER % {"data": str(workdir / "data"), "config": write_config(str(workdir))}
    out = run_python(code, timeout=120).stdout
    assert out.strip().splitlines()[-1] == "READ 1000"


SHARED_LISTING = """
    import hashlib, os, sys, time, zeb_connector as zc
    WORKERS, DATA, CONFIG = 4, %(data)r, %(config)r
    paths = sorted(os.path.join(DATA, n) for n in os.listdir(DATA))
    pipes, pids = [], []
    for w in range(WORKERS):
        r, wr = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            code = 1
            try:
                # Each worker is one process of the dataset "shared"; process 0 serves the listing
                # of the whole list, every process takes its share from it.
                ds = zc.new_zeb_dataset("", config_path=CONFIG, uuid="shared", id=w, total=WORKERS)
                lines = []
                for o in ds.list_from_uris_with_preload([zc.new_data_object(p) for p in paths], False):
                    lines.append("%%s %%s\\n" %% (o.key, hashlib.sha256(o.read()).hexdigest()))
                with os.fdopen(wr, "w") as f:
                    f.writelines(lines)
                code = 0
            finally:
                os._exit(code)
        os.close(wr)
        pipes.append(r)
        pids.append(pid)
    seen = {}
    for w, r in enumerate(pipes):
        with os.fdopen(r) as f:
            for line in f:
                key, digest = line.split()
                assert key not in seen, ("read twice", key, w, seen.get(key))
                seen[key] = digest
    deadline = time.monotonic() + 60
    for pid in pids:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                assert os.waitstatus_to_exitcode(status) == 0, status
                break
            assert time.monotonic() < deadline, "a worker hangs"
            time.sleep(0.01)
    assert sorted(seen) == paths, (len(seen), len(paths))
    for p in paths:
        assert seen[p] == hashlib.sha256(open(p, "rb").read()).hexdigest(), p
    print("READ", len(seen))
"""


@pytest.mark.deadline(150)
def test_forked_workers_share_one_listing(workdir):
    make_files(workdir / "data", 1000, size_of=lambda i: 256 + (i * 53) % 2048)
    code = SHARED_LISTING % {"data": str(workdir / "data"), "config": write_config(str(workdir))}
    out = run_python(code, timeout=120).stdout
    assert out.strip().splitlines()[-1] == "READ 1000"
