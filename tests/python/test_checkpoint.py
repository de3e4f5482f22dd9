"""Checkpoints written with open_wo never cost the previous checkpoint: a writer that is killed,
that fails half-way inside a with block, or that is written to after close leaves the last good
checkpoint readable, on the local file system and on the object store; keys that name no object
never reach the store."""

import errno
import hashlib
import io
import json
import os
import pickle
import re
import signal
import subprocess
import tarfile
import textwrap
import zipfile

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


def rss():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024


def test_local_checkpoint_takes_the_callers_bytes_and_keeps_no_memory(zc, tmp_path):
    # Serialisers write from one buffer they refill after every write: each write must have
    # taken its bytes by the time it returns. A local checkpoint needs no staging memory, and
    # none stays with the dataset once it is closed (a ring kept resident was the size of the
    # checkpoint, up to uploadBufferSizeMB).
    (tmp_path / "data").mkdir()
    ds = zc.new_zeb_dataset("", config_path=write_config(str(tmp_path), checkpoint={"uploadBufferSizeMB": 128}))
    ckpt = tmp_path / "data" / "ckpt"
    bucket, key = split_path(str(ckpt))
    size = 96 * MIB
    expected = hashlib.sha256()
    buf = bytearray(MIB)
    before = rss()
    with ds.open_wo(bucket, key) as w:
        for i in range(size // MIB):
            buf[:] = pattern(MIB, i)
            expected.update(buf)
            assert w.write(buf) == MIB
            buf[:] = bytes(MIB)
    kept = rss() - before
    assert kept < 32 * MIB, "%d MiB stayed resident after close" % (kept // MIB)
    assert hashlib.sha256(ckpt.read_bytes()).hexdigest() == expected.hexdigest()
    assert temporaries(tmp_path / "data") == []
    del ds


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
    # left open. No DELETE of the key is ever sent. A Complete whose 200 carries an error
    # document (the service failed after its status line) is refused too, however its body is
    # framed.
    previous = pattern(2 * MIB + 9, 6)
    faults = {
        "part": {"method": "PUT", "query": "partNumber=2&", "status": 500, "times": -1},
        "complete": {"method": "POST", "query": "uploadId=", "status": 500, "times": -1},
        "complete-200-error": {"method": "POST", "query": "uploadId=", "status": 200, "code": "InternalError",
                               "times": -1},
        "complete-200-error-chunked": {"method": "POST", "query": "uploadId=", "status": 200,
                                       "code": "InternalError", "chunked": True, "chunk_size": 7, "times": -1},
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
        assert out.split()[-2:] == ["FAILED", "KeyError" if name == "exception" else "DataObjectError"], out
        assert fake_store.dump(BUCKET, key) == previous, name
        assert open_uploads(fake_store, key) == [], name
        deletes = [e for e in fake_store.control(op="journal")["entries"] if e["method"] == "DELETE"]
        assert all("uploadId=" in e["target"] for e in deletes), (name, deletes)


# A writer's key set after its first write relabelled it only: the bytes went on to the key it
# had opened, and the object named the other one. Before that write a new key re-targets it.
KEEPS_ITS_KEY = """
    w = ds.open_wo(B, A)
    w.key = "/%s/%s" % (B, K)  # the property holds the whole path
    w.write(b"first ")
    for when in ("after write", "after close"):
        try:
            w.key = "/%s/%s" % (B, A)
            print("RELABELLED", when)
        except zc.ConnectorError as e:
            print("REFUSED", e.errno)
        if when == "after write":
            w.write(b"bytes")
            w.close()
    print("KEY", w.key)
"""


def test_a_writer_keeps_its_key_once_it_wrote_locally(zc, local_ds, workdir):
    data = workdir / "data"
    bucket, a = split_path(str(data / "a"))
    _, k = split_path(str(data / "k"))
    said = []
    exec(textwrap.dedent(KEEPS_ITS_KEY), {"ds": local_ds, "zc": zc, "B": bucket, "A": a, "K": k,
                                          "print": lambda *words: said.append(" ".join(map(str, words)))})
    assert said == ["REFUSED %d" % errno.EBUSY] * 2 + ["KEY /%s/%s" % (bucket, k)], said
    assert sorted(os.listdir(str(data))) == ["k"] and (data / "k").read_bytes() == b"first bytes"


def test_a_writer_keeps_its_key_once_it_wrote_on_the_store(fake_store, tmp_path):
    out = scenario(fake_store, tmp_path, "A, K = 'ckpt/a', 'ckpt/k'\n" + textwrap.dedent(KEEPS_ITS_KEY))
    assert out.splitlines()[-3:] == ["REFUSED %d" % errno.EBUSY] * 2 + ["KEY /%s/ckpt/k" % BUCKET], out
    assert fake_store.dump(BUCKET, "ckpt/k") == b"first bytes"
    assert fake_store.dump(BUCKET, "ckpt/a") is None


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


# ---------------------------------------------------------------------------------------------
# Python's own serialisers writing into open_wo

# Shared by the child that writes and the test that checks. Each writer is given once the write
# object and once a reference stream that cannot seek either (as a pipe): the object must end up
# holding the reference's bytes exactly.
SERIALISERS = textwrap.dedent('''
    import hashlib, io, pickle, tarfile, zipfile

    def pattern(n, seed):
        block = hashlib.sha256(b"%d" % seed).digest() * 32
        return (block * (n // len(block) + 1))[:n]

    MEMBERS = [("model/layer%d.bin" % i, pattern((i + 1) * 1500000 + i, 10 + i)) for i in range(3)]
    STAMP = (2024, 1, 2, 3, 4, 6)

    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()
        def writable(self):
            return True
        def write(self, b):
            self.data += b
            return len(b)

    def write_zip(f):
        # Members whole, one deflated, and one streamed as numpy.savez writes its arrays.
        with zipfile.ZipFile(f, "w") as z:
            for i, (name, data) in enumerate(MEMBERS):
                z.writestr(zipfile.ZipInfo(name, STAMP), data,
                           compress_type=zipfile.ZIP_DEFLATED if i == 1 else zipfile.ZIP_STORED)
            with z.open(zipfile.ZipInfo("streamed.npy", STAMP), "w", force_zip64=True) as m:
                for name, data in MEMBERS:
                    m.write(data)

    def write_tar(f):
        with tarfile.open(fileobj=f, mode="w|") as t:
            for name, data in MEMBERS:
                info = tarfile.TarInfo(name)
                info.size, info.mtime = len(data), 1700000000
                t.addfile(info, io.BytesIO(data))

    def write_pickles(f):
        # A header record, then each tensor's bytes raw behind its own record, as checkpoints of
        # the legacy framework format are laid out.
        pickle.dump({"names": [n for n, _ in MEMBERS], "sizes": [len(d) for _, d in MEMBERS]}, f, protocol=4)
        for name, data in MEMBERS:
            pickle.dump(name, f, protocol=4)
            f.write(memoryview(data))
            f.flush()
        pickle.dump(dict(MEMBERS), f, protocol=5)

    WRITERS = {"zip": write_zip, "tar": write_tar, "pickle": write_pickles}
''')

WRITE_ALL = textwrap.dedent("""
    import os
    for fmt, writer in WRITERS.items():
        ref = Unseekable()
        writer(ref)
        with open(os.path.join(%(out)r, fmt), "wb") as f:
            f.write(ref.data)
        with ds.open_wo(B, %(prefix)r + fmt) as w:
            writer(w)
        print("WROTE", fmt, flush=True)
""")


def check_archives(stored, refdir):
    ns = {}
    exec(SERIALISERS, ns)
    members = dict(ns["MEMBERS"])
    for fmt in ns["WRITERS"]:
        with open(os.path.join(refdir, fmt), "rb") as f:
            assert stored[fmt] == f.read(), fmt
    with zipfile.ZipFile(io.BytesIO(stored["zip"])) as z:
        assert z.testzip() is None
        assert {n: z.read(n) for n in members} == members
        assert z.read("streamed.npy") == b"".join(members.values())
    with tarfile.open(fileobj=io.BytesIO(stored["tar"]), mode="r:") as t:
        assert {m.name: t.extractfile(m).read() for m in t} == members
    f = io.BytesIO(stored["pickle"])
    assert pickle.load(f)["names"] == list(members)
    for name, data in members.items():
        assert pickle.load(f) == name
        assert f.read(len(data)) == data
    assert pickle.load(f) == members and f.read() == b""


@pytest.mark.deadline(180)
@pytest.mark.parametrize("where", ["local", "store"])
def test_python_serialisers_round_trip(fake_store, tmp_path, where):
    # zipfile must see a stream it cannot seek back in (a seek that raises OSError) and write its
    # streaming form; told otherwise, it appends each member's header after its data and the
    # archive that replaces the checkpoint cannot be read.
    refdir = tmp_path / "ref"
    refdir.mkdir()
    fmts = ("zip", "tar", "pickle")
    if where == "store":
        for fmt in fmts:
            fake_store.seed(BUCKET, "ckpt/fmt-" + fmt, b"previous checkpoint")
        out = scenario(fake_store, tmp_path, SERIALISERS + WRITE_ALL % {"out": str(refdir), "prefix": "ckpt/fmt-"},
                       timeout=150)
        stored = {fmt: fake_store.dump(BUCKET, "ckpt/fmt-" + fmt) for fmt in fmts}
    else:
        ckpt = tmp_path / "data" / "ckpt"
        ckpt.mkdir(parents=True)
        for fmt in fmts:
            (ckpt / ("fmt-" + fmt)).write_bytes(b"previous checkpoint")
        bucket, rest = split_path(str(ckpt))
        head = "import zeb_connector as zc\nds = zc.new_zeb_dataset('', config_path=%r)\nB = %r\n" % (
            write_config(str(tmp_path)), bucket)
        out = run_python(head + SERIALISERS + WRITE_ALL % {"out": str(refdir), "prefix": rest + "/fmt-"},
                         timeout=150).stdout
        stored = {fmt: (ckpt / ("fmt-" + fmt)).read_bytes() for fmt in fmts}
        assert temporaries(ckpt) == []
    assert out.split().count("WROTE") == 3, out
    check_archives(stored, str(refdir))


# ---------------------------------------------------------------------------------------------
# A failed checkpoint says why, in close and in the with form alike

@pytest.fixture
def small_tmpfs(tmp_path):
    """A 1 MiB tmpfs: a checkpoint bigger than that fills it up."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mnt)], capture_output=True, text=True,
                       timeout=30)
    if r.returncode != 0:
        pytest.skip("a small tmpfs cannot be mounted here: " + r.stderr.strip())
    try:
        yield mnt
    finally:
        subprocess.run(["umount", str(mnt)], timeout=30)


def check_close_failure(closed, exited, err, key):
    for form, e in (("close", closed), ("with", exited)):
        assert isinstance(e, OSError) and isinstance(e, RuntimeError), (form, type(e))
        assert e.errno == err, (form, str(e))
        assert str(e) == "close failed, errno=%d(%s), msg=upload failed [key=%s]" % (err, os.strerror(err), key), form


def test_full_disk_fails_the_checkpoint_with_enospc(local_ds, small_tmpfs):
    # A local write lands in the file before it returns, so the full disk fails that write; the
    # close that follows, and the with form, keep saying ENOSPC and publish nothing.
    ckpt = small_tmpfs / "ckpt"
    previous = pattern(100 * 1024, 7)
    ckpt.write_bytes(previous)
    bucket, key = split_path(str(ckpt))
    data = pattern(3 * MIB, 8)
    w = local_ds.open_wo(bucket, key)
    with pytest.raises(OSError) as wrote:
        w.write(data)
    with pytest.raises(OSError) as closed:
        w.close()
    with pytest.raises(OSError) as exited:
        with local_ds.open_wo(bucket, key) as w:
            w.write(data)
    for form, e in (("write", wrote.value), ("close", closed.value), ("with", exited.value)):
        assert isinstance(e, OSError) and isinstance(e, RuntimeError), (form, type(e))
        assert e.errno == errno.ENOSPC, (form, str(e))
        assert "errno=%d(%s)" % (errno.ENOSPC, os.strerror(errno.ENOSPC)) in str(e), (form, str(e))
    assert ckpt.read_bytes() == previous
    assert temporaries(small_tmpfs) == []


def test_part_the_store_refuses_fails_the_close_with_eperm(fake_store, tmp_path):
    previous = pattern(MIB + 3, 9)
    fake_store.seed(BUCKET, "ckpt/denied", previous)
    fake_store.control(op="clear_faults")
    fake_store.control(op="add_fault", method="PUT", query="partNumber=2&", status=403, times=-1)
    try:
        out = scenario(fake_store, tmp_path, """
            data = bytes(range(256)) * 4096 * 9  # 9 MiB: parts of 4 MiB, all in the ring
            w = ds.open_wo(B, "ckpt/denied")
            w.write(data)
            for form in ("close", "with"):
                try:
                    if form == "close":
                        w.close()
                    else:
                        with ds.open_wo(B, "ckpt/denied") as w:
                            w.write(data)
                    print(form, "COMMITTED")
                except Exception as e:
                    print(form, isinstance(e, RuntimeError) and isinstance(e, OSError), getattr(e, "errno", None), str(e))
        """)
    finally:
        fake_store.control(op="clear_faults")
    want = "close failed, errno=1(%s), msg=upload failed [key=/%s/ckpt/denied]" % (os.strerror(1), BUCKET)
    lines = [l for l in out.splitlines() if l.startswith(("close ", "with "))]
    classes = "True"  # a RuntimeError and an OSError
    assert lines == ["%s %s 1 %s" % (form, classes, want) for form in ("close", "with")], out
    assert fake_store.dump(BUCKET, "ckpt/denied") == previous
    assert open_uploads(fake_store, "ckpt/denied") == []


# ---------------------------------------------------------------------------------------------
# A key set to one that names no object

UNNAMED = """
    import os
    os.chdir(%(cwd)r)
    for key in ("", "/", "//"):
        w = ds.open_wo(B, "ckpt/named")
        w.key = key
        for op in ("write", "close"):
            try:
                w.write(b"checkpoint bytes") if op == "write" else w.close()
                print(op, repr(key), "ACCEPTED")
            except OSError as e:
                print(op, repr(key), e.errno)
    print("CWD", sorted(os.listdir(".")))
"""


@pytest.mark.parametrize("where", ["local", "store"])
def test_key_set_to_name_nothing_is_refused(fake_store, tmp_path, where):
    # "" would make the temporary file a path in the working directory; "/" is the root, or the
    # bucket itself on the store. Refused as open_wo refuses such keys, before anything is sent.
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    if where == "store":
        fake_store.control(op="clear_journal")
        out = scenario(fake_store, tmp_path, UNNAMED % {"cwd": str(cwd)})
        assert fake_store.control(op="journal")["entries"] == []
    else:
        head = "import zeb_connector as zc\nds = zc.new_zeb_dataset('', config_path=%r)\nB = %r\n" % (
            write_config(str(tmp_path)), split_path(str(tmp_path))[0])
        out = run_python(head + textwrap.dedent(UNNAMED % {"cwd": str(cwd)})).stdout
    lines = [l for l in out.splitlines() if l.startswith(("write", "close", "CWD"))]
    assert lines == ["%s %r %d" % (op, key, errno.EINVAL) for key in ("", "/", "//") for op in ("write", "close")] + \
        ["CWD []"], out
