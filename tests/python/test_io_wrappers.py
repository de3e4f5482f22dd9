"""DataObject as a raw stream of Python's io: io.BufferedReader, io.BufferedWriter and
io.TextIOWrapper over readers of every type and over writers, on the local file system and on the
fake object store (byte-exact round trips, publishing at the wrapper's close, the object's own
errors raised through the wrappers); calls on closed objects; read's count as io takes it. The
checks themselves are in io_wrapper_checks.py, which the object-store tests run in a child
interpreter."""

import errno
import io
import textwrap

import pytest

import io_wrapper_checks as checks
from conftest import BUCKET, fake_store_env, run_python, split_path, write_config, write_credentials
from test_checkpoint import small_tmpfs  # noqa: F401  (a fixture: a 1 MiB tmpfs)

MIB = 1 << 20
# Longer than one 4 MiB part of a checkpoint on the store (test configurations upload in 4 MiB).
TEXT_SIZE = 4 * MIB + 300 * 1024


@pytest.fixture(scope="module")
def text():
    return checks.text_of(TEXT_SIZE)


@pytest.fixture
def tar_of(local_ds, workdir):
    """tar_of(data): a tar archive with `data` as its only member; a maker of the member's object."""
    def make(data):
        tree = workdir / "tree"
        tree.mkdir()
        (tree / "member").write_bytes(data)
        tar_path, idx_path = str(workdir / "t.tar"), str(workdir / "t.idx")
        assert local_ds.gen_tar_archive(tar_path=tar_path, index_path=idx_path, source_path=str(tree)) == 0
        tb, tk = split_path(tar_path)
        return lambda: local_ds.open_ro(tb, tk, size=0, type=3, label=split_path(idx_path)[1])
    return make


# ---------------------------------------------------------------------------------------------
# Local file system

def test_writers_publish_at_the_wrappers_close(local_ds, workdir, text):
    checks.check_writers(local_ds, *split_path(str(workdir / "data" / "ckpt")), text)


def test_readers_of_every_type_under_io(local_ds, workdir, text, tar_of):
    path = workdir / "data" / "text"
    path.write_bytes(text.encode("utf-8"))
    makers = checks.reader_makers(local_ds, *split_path(str(path)))
    makers["tar member"] = tar_of(text.encode("utf-8"))
    checks.check_readers(makers, text)


def test_calls_on_closed_objects_raise_value_error(zc, local_ds, workdir, tar_of):
    data = bytes(range(256)) * 40
    path = workdir / "data" / "obj"
    path.write_bytes(data)
    bucket, key = split_path(str(path))
    makers = checks.reader_makers(local_ds, bucket, key)
    makers["tar member"] = tar_of(data)
    makers["writer"] = lambda: local_ds.open_wo(*split_path(str(workdir / "data" / "ckpt")))
    checks.check_closed_kinds(makers)

    # A writer that took bytes publishes them at its close, whichever way it is closed, and only
    # then answers as closed.
    for how in ("close", "with", "io wrapper"):
        w = local_ds.open_wo(*split_path(str(workdir / "data" / "ckpt")))
        assert w.write(how.encode()) == len(how)
        checks.close_by(how, w)
        assert (workdir / "data" / "ckpt").read_bytes() == how.encode(), how
        checks.check_closed(w, "writer with bytes, closed by " + how)


@pytest.mark.parametrize("kind", ["record", "error object", "failed reader", "failed writer"])
def test_a_failed_close_raises_once_and_closes(zc, local_ds, workdir, kind):
    # As io's close: the object is closed whether or not its close succeeded; the first close
    # says why it failed, every later one does nothing.
    path = workdir / "data" / "obj"
    path.write_bytes(b"0123456789")
    if kind == "record":
        o = local_ds.stat(*split_path(str(path)))
        want = None  # a stat record has nothing behind it to end: its close succeeds
    elif kind == "error object":
        # A prefetching list hands out a read that failed as an error object.
        missing = zc.new_data_object(str(workdir / "data" / "missing"))
        o = next(iter(local_ds.list_from_uris([missing], True, True)))
        assert o.err() == errno.ENOENT
        want = (errno.ENOENT, "close failed, errno=2(No such file or directory), msg=failed to open object")
    elif kind == "failed reader":
        o = local_ds.open_ro(*split_path(str(workdir / "data" / "missing")))
        assert checks.raised(o.read).errno == errno.ENOENT
        want = None  # a reader that failed has nothing to release: its close succeeds
    else:
        o = local_ds.open_wo(*split_path(str(workdir / "no-such-directory" / "ckpt")))
        assert checks.raised(lambda: o.write(b"abc")).errno == errno.ENOENT
        want = (errno.ENOENT, "close failed, errno=2(No such file or directory), msg=")
    if want:
        e = checks.raised(o.close)
        assert isinstance(e, zc.DataObjectError) and not isinstance(e, zc.ClosedObjectError), type(e)
        assert e.errno == want[0] and str(e).startswith(want[1]), str(e)
    else:
        assert o.close() == 0
    checks.check_closed(o, kind)


@pytest.mark.parametrize("kind", ["type 0", "type 1", "type 2", "tar member"])
def test_read_count_takes_none_and_negative_as_to_the_end(local_ds, workdir, tar_of, kind):
    data = bytes((i * 13) % 251 for i in range(5000))
    path = workdir / "data" / "obj"
    path.write_bytes(data)
    makers = checks.reader_makers(local_ds, *split_path(str(path)))
    makers["tar member"] = tar_of(data)
    checks.check_read_counts(makers[kind], data)


def test_full_disk_raises_enospc_through_the_wrappers(local_ds, small_tmpfs):  # noqa: F811
    ckpt = small_tmpfs / "ckpt"
    previous = b"previous checkpoint\n" * 1000
    ckpt.write_bytes(previous)
    texts = checks.check_write_failure(local_ds, *split_path(str(ckpt)), bytes(range(256)) * 8192, errno.ENOSPC,
                                       previous)
    # The with block ends in the wrapper's close, whose flush and raw close both fail: the close's
    # error is what leaves the block, the write's is its context; both say ENOSPC.
    assert texts == ["close failed, errno=28(No space left on device), msg=upload failed [key=%s]" % ckpt], texts
    assert [n for n in small_tmpfs.iterdir() if n.name != "ckpt"] == []


def test_missing_object_raises_enoent_through_the_wrappers(local_ds, workdir):
    checks.check_read_failure(local_ds, *split_path(str(workdir / "data" / "missing")), (0,), errno.ENOENT)


def test_writer_with_block_outside_a_wrapper_aborts_on_an_exception(local_ds, workdir):
    # io has no abort: a wrapper's close publishes, also when its with block raised. The writer's
    # own with block knows better; with the wrapper flushed inside it, an exception keeps the
    # previous checkpoint and a normal end publishes everything.
    ckpt = workdir / "data" / "ckpt"
    bucket, key = split_path(str(ckpt))
    ckpt.write_bytes(b"previous")
    data = bytes(range(256)) * 1000
    with pytest.raises(KeyError):
        with local_ds.open_wo(bucket, key) as w:
            f = io.BufferedWriter(w)
            f.write(data)
            raise KeyError("the serialiser failed")
    assert ckpt.read_bytes() == b"previous"
    assert w.closed
    f.close()  # finds the writer closed: publishes nothing
    assert ckpt.read_bytes() == b"previous"
    with local_ds.open_wo(bucket, key) as w:
        t = io.TextIOWrapper(w, encoding="utf-8")
        t.write("é" * 5000)
        t.flush()
    assert ckpt.read_bytes() == ("é" * 5000).encode("utf-8")


# ---------------------------------------------------------------------------------------------
# Object store: the same checks in a child interpreter that reaches the fake store

SCENARIO = textwrap.dedent("""
    import errno
    import io_wrapper_checks as checks
    import zeb_connector as zc
    ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
    B = %(bucket)r
""")


def on_store(fake_store, tmp_path, body, timeout=120):
    code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
                       "config": write_config(str(tmp_path)), "bucket": BUCKET} + textwrap.dedent(body) + "\nprint('DONE')\n"
    out = run_python(code, env=fake_store_env(), timeout=timeout).stdout
    assert out.rstrip().endswith("DONE"), out
    return out


@pytest.mark.deadline(150)
def test_store_round_trips_under_io(fake_store, tmp_path):
    fake_store.control(op="clear_faults")
    on_store(fake_store, tmp_path, """
        text = checks.text_of(%d)
        checks.check_writers(ds, B, "io/ckpt", text)
        checks.publish(ds, B, "io/text", text.encode("utf-8"))
        checks.check_readers(checks.reader_makers(ds, B, "io/text"), text)
    """ % TEXT_SIZE)


def test_store_closed_objects_and_read_counts(fake_store, tmp_path):
    data = bytes((i * 13) % 251 for i in range(5000))
    fake_store.seed(BUCKET, "io/obj", data)
    fake_store.control(op="clear_faults")
    on_store(fake_store, tmp_path, """
        makers = checks.reader_makers(ds, B, "io/obj")
        for kind, make in makers.items():
            checks.check_read_counts(make, %r)
        makers["writer"] = lambda: ds.open_wo(B, "io/ckpt-closed")
        checks.check_closed_kinds(makers)
    """ % data)


def test_store_errors_keep_their_errno_through_the_wrappers(fake_store, tmp_path):
    # A part the store refuses (403) fails the checkpoint's close with EPERM; a refused GET fails
    # the read with EPERM (type 2 reads at open_ro, before any wrapper could be made).
    previous = b"previous checkpoint\n" * 100
    fake_store.seed(BUCKET, "io/denied", previous)
    fake_store.seed(BUCKET, "io/unreadable", b"line\n" * 1000)
    fake_store.control(op="clear_faults")
    fake_store.control(op="add_fault", method="PUT", key="io/denied", query="partNumber=2&", status=403, times=-1)
    fake_store.control(op="add_fault", method="GET", key="io/unreadable", status=403, times=-1)
    try:
        out = on_store(fake_store, tmp_path, """
            data = bytes(range(256)) * 4096 * 9  # 9 MiB: parts of 4 MiB
            for text in checks.check_write_failure(ds, B, "io/denied", data, errno.EPERM, %r):
                print("TEXT", text)
            checks.check_read_failure(ds, B, "io/unreadable", (0, 1), errno.EPERM)
        """ % previous)
    finally:
        fake_store.control(op="clear_faults")
    texts = sorted(line[5:] for line in out.splitlines() if line.startswith("TEXT "))
    assert texts == ["close failed, errno=1(Operation not permitted), msg=upload failed [key=/%s/io/denied]" % BUCKET]
    assert [u for u in fake_store.control(op="uploads")["uploads"] if u["key"] == "io/denied"] == []
