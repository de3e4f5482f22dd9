"""Checkpoints written with open_wo never cost the previous checkpoint: a writer that is killed,
that fails half-way inside a with block, or that is written to after close leaves the last good
checkpoint readable, on the local file system and on the object store; keys that name no object
never reach the store."""

import hashlib
import json
import os
import re
import signal
import textwrap

import pytest

from conftest import BUCKET, fake_store_env, run_python, split_path, write_config, write_credentials

MIB = 1 << 20


def pattern(n, seed):
    block = hashlib.sha256(b"%d" % seed).digest() * 32  # 1 KiB
    return (block * (n // len(block) + 1))[:n]


def temporaries(directory):
    return sorted(n for n in os.listdir(directory) if ".tmp-" in n)


# ---------------------------------------------------------------------------------------------
# Local file system

def test_killed_writer_leaves_the_previous_checkpoint(tmp_path):
    # The writer is killed after 40 MiB of 64: the key still holds the previous checkpoint, and
    # what is left is a temporary file that says what it is and whose it was.
    (tmp_path / "data").mkdir()
    config = write_config(str(tmp_path))
    ckpt = tmp_path / "data" / "ckpt"
    previous = pattern(3 * MIB + 5, 1)
    ckpt.write_bytes(previous)
    proc = run_python("""
        import os, signal, sys, zeb_connector as zc
        ds = zc.new_zeb_dataset("", config_path=%r)
        w = ds.open_wo(%r, %r)
        chunk = bytes(range(256)) * 4096  # 1 MiB
        for i in range(40):
            w.write(chunk)
        print("WROTE", os.getpid(), flush=True)
        os.kill(os.getpid(), signal.SIGKILL)
    """ % ((config,) + split_path(str(ckpt))), check=False)
    assert proc.returncode == -signal.SIGKILL, proc.stderr
    pid = int(proc.stdout.split()[-1])
    assert ckpt.read_bytes() == previous
    left = temporaries(tmp_path / "data")
    assert len(left) == 1 and re.fullmatch(r"\.ckpt\.tmp-%d-[0-9a-f]{16}" % pid, left[0]), left


@pytest.mark.parametrize("otype", [0, 1])
def test_exception_in_with_block_keeps_the_previous_checkpoint(local_ds, workdir, otype):
    ckpt = workdir / "data" / "ckpt"
    previous = pattern(2 * MIB, 2)
    ckpt.write_bytes(previous)
    bucket, key = split_path(str(ckpt))

    class SerialiserFailed(Exception):
        pass

    with pytest.raises(SerialiserFailed, match="half-way"):
        with local_ds.open_wo(bucket, key) as w:
            w.write(pattern(5 * MIB, 3))
            raise SerialiserFailed("half-way")
    assert ckpt.read_bytes() == previous
    assert temporaries(workdir / "data") == []
    assert local_ds.open_ro(bucket, key, type=otype).read() == previous
    # The writer is done: a later write is refused.
    with pytest.raises(RuntimeError, match=r"errno=9\("):
        w.write(b"x")

    # A block that ends normally commits.
    new = pattern(3 * MIB + 1, 4)
    with local_ds.open_wo(bucket, key) as w:
        w.write(new)
    assert ckpt.read_bytes() == new
    assert temporaries(workdir / "data") == []


def test_write_after_close_is_refused(local_ds, workdir):
    ckpt = workdir / "data" / "ckpt"
    bucket, key = split_path(str(ckpt))
    data = pattern(MIB + 3, 5)
    for closed_by in ("close", "with"):
        if closed_by == "close":
            w = local_ds.open_wo(bucket, key)
            w.write(data)
            assert w.close() == 0
        else:
            with local_ds.open_wo(bucket, key) as w:
                w.write(data)
        with pytest.raises(RuntimeError) as e:
            w.write(b"0123456789")
        assert str(e.value).startswith("write failed, errno=9(Bad file descriptor)"), str(e.value)
        assert ckpt.read_bytes() == data, closed_by
    assert temporaries(workdir / "data") == []


def test_keys_that_name_no_object_are_refused_locally(local_ds, workdir):
    bucket = split_path(str(workdir / "data"))[0]
    for key in ("", "/"):
        assert local_ds.open_wo(bucket, key) is None
        with pytest.raises(RuntimeError):
            local_ds.remove(bucket, key)
        with pytest.raises(RuntimeError):
            local_ds.stat(bucket, key)
    assert (workdir / "data").is_dir()


# ---------------------------------------------------------------------------------------------
# Object store

SCENARIO = textwrap.dedent("""
    import zeb_connector as zc
    ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
    B = %(bucket)r
""")


def scenario(fake_store, tmp_path, body, timeout=90):
    code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
                       "config": write_config(str(tmp_path)), "bucket": BUCKET} + textwrap.dedent(body)
    return run_python(code, env=fake_store_env(), timeout=timeout).stdout


def open_uploads(fake_store, key):
    return [u for u in fake_store.control(op="uploads")["uploads"] if u["key"] == key]


def test_store_failures_keep_the_previous_checkpoint(fake_store, tmp_path):
    # A refused part, a refused Complete and an exception in the with block each end the upload
    # without an object in its place: the previous one stays, byte for byte, and no upload is
    # left open. No DELETE of the key is ever sent.
    previous = pattern(2 * MIB + 9, 6)
    faults = {
        "part": {"method": "PUT", "query": "partNumber=2&", "status": 500, "times": -1},
        "complete": {"method": "POST", "query": "uploadId=", "status": 500, "times": -1},
        "exception": None,
    }
    for name, fault in faults.items():
        key = "ckpt/" + name
        fake_store.seed(BUCKET, key, previous)
        fake_store.control(op="clear_faults")
        fake_store.control(op="clear_journal")
        if fault:
            fake_store.control(op="add_fault", **fault)
        try:
            out = scenario(fake_store, tmp_path, """
                data = bytes(range(256)) * 4096 * 9  # 9 MiB: parts of 4 MiB
                try:
                    with ds.open_wo(B, %r) as w:
                        w.write(data)
                        if %r == "exception":
                            raise KeyError("serialiser failed")
                    print("COMMITTED")
                except (RuntimeError, KeyError) as e:
                    print("FAILED", type(e).__name__)
            """ % (key, name))
        finally:
            fake_store.control(op="clear_faults")
        assert out.split()[-2:] == ["FAILED", "KeyError" if name == "exception" else "RuntimeError"], out
        assert fake_store.dump(BUCKET, key) == previous, name
        assert open_uploads(fake_store, key) == [], name
        deletes = [e for e in fake_store.control(op="journal")["entries"] if e["method"] == "DELETE"]
        assert all("uploadId=" in e["target"] for e in deletes), (name, deletes)


def test_store_keys_that_name_no_object_send_nothing(fake_store, tmp_path):
    fake_store.seed(BUCKET, "keep", b"kept")
    fake_store.control(op="clear_journal")
    out = scenario(fake_store, tmp_path, """
        for key in ("", "/"):
            for op in (lambda: ds.remove(B, key), lambda: ds.stat(B, key)):
                try:
                    op()
                    print("ACCEPTED")
                except RuntimeError:
                    pass
            print("WO", ds.open_wo(B, key))
    """)
    assert [l for l in out.splitlines() if l.startswith(("WO", "ACCEPTED"))] == ["WO None", "WO None"], out
    # Dataset creation sends nothing either: the journal must be empty.
    assert fake_store.control(op="journal")["entries"] == []
    assert fake_store.dump(BUCKET, "keep") == b"kept"


# ---------------------------------------------------------------------------------------------
# Reading a checkpoint while the next one replaces it

REPLACED_WHILE_READ = """
    SZ = 3 << 20  # three prefetch blocks: the first is read at once, the rest when asked for
    def put(byte):
        with ds.open_wo(B, K) as w:
            w.write(bytes([byte]) * SZ)
    for path in ("prefetch", "memory"):
        put(ord("O"))
        if path == "prefetch":
            o = next(iter(ds.list_from_uris([zc.new_data_object(U)], True, True)))
        else:
            o = ds.open_ro(B, K, type=2)
        put(ord("N"))
        try:
            b = o.read()
            print(path, "WHOLE" if b in (b"O" * SZ, b"N" * SZ) else "SPLICED %d+%d" % (b.count(b"O"), b.count(b"N")))
        except RuntimeError as e:
            print(path, "EIO" if "errno=5(" in str(e) else "OTHER " + str(e))
"""


@pytest.mark.parametrize("where", ["local", "store"])
def test_object_replaced_while_read_fails_instead_of_splicing(fake_store, tmp_path, where):
    # The first block of the object was read before the replacement, the rest is read after it:
    # that rest belongs to another version. Handing out old bytes followed by new ones (a
    # checkpoint that never existed) is what must not happen; the read fails with EIO.
    if where == "store":
        out = scenario(fake_store, tmp_path, "K, U = 'ckpt/replaced', 'zeb://%s/ckpt/replaced'\n" % BUCKET +
                       textwrap.dedent(REPLACED_WHILE_READ))
    else:
        (tmp_path / "data").mkdir()
        path = str(tmp_path / "data" / "replaced")
        head = textwrap.dedent("""
            import zeb_connector as zc
            ds = zc.new_zeb_dataset("", config_path=%r)
            B, K = %r, %r
            U = %r
        """) % ((write_config(str(tmp_path)),) + split_path(path) + (path,))
        out = run_python(head + textwrap.dedent(REPLACED_WHILE_READ)).stdout
    results = dict(line.split(" ", 1) for line in out.splitlines() if line.split(" ", 1)[0] in ("prefetch", "memory"))
    assert results == {"prefetch": "EIO", "memory": "EIO"}, out[-3000:]


# Each way a local object's first block is read ahead of the rest. A size handed in (a URI with
# its size, a listed object) is what the local file then reports from fstat, alone.
READ_AHEAD = {
    "prefetch, no size": lambda zc, ds, path, n: next(iter(ds.list_from_uris([zc.new_data_object(path)], True, True))),
    "prefetch, size": lambda zc, ds, path, n: next(iter(ds.list_from_uris([zc.new_data_object(path, n)], True, True))),
    "prefetch, listed": lambda zc, ds, path, n: next(iter(ds.list_from_uris(list(ds.list(*split_path(
        os.path.dirname(path)))), True, True))),
    "memory": lambda zc, ds, path, n: ds.open_ro(*split_path(path), type=2),
}


@pytest.mark.parametrize("way", sorted(READ_AHEAD))
def test_local_object_behind_its_first_block_is_its_own(zc, local_ds, workdir, way):
    # Unchanged, the rest of the object behind the first block is read whole; replaced by a new
    # checkpoint after the first block was read, the read fails with EIO instead of splicing.
    path = str(workdir / "data" / "ckpt")
    size = 3 * MIB  # the test configuration's prefetch blocks are 1 MiB

    def put(seed):
        with local_ds.open_wo(*split_path(path)) as w:
            w.write(pattern(size, seed))

    put(1)
    obj = READ_AHEAD[way](zc, local_ds, path, size)
    assert obj.read() == pattern(size, 1)
    obj = READ_AHEAD[way](zc, local_ds, path, size)
    put(2)
    with pytest.raises(RuntimeError, match=r"errno=5\("):
        obj.read()
