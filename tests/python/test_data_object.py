"""DataObject as a file-like object over a local dataset: reads, line reads, reads into caller
buffers, writes, seek and tell, close and the with statement, properties and failure texts."""

import array
import ast
import errno
import io
import os

import pytest

from conftest import read_logs, run_python, split_path, write_config


@pytest.fixture
def sample(workdir):
    """A file of 1000 bytes whose every byte tells its offset."""
    data = bytes((i * 7 + i // 256) % 256 for i in range(1000))
    path = workdir / "data" / "sample"
    path.write_bytes(data)
    return str(path), data


@pytest.mark.parametrize("otype", [0, 1, 2, 7], ids=["ranged", "mmap", "memory", "unknown-type-is-ranged"])
def test_read_whole_and_ranged(local_ds, sample, otype):
    path, data = sample
    o = local_ds.open_ro(*split_path(path), type=otype)
    assert o.key == path
    assert o.read(10) == data[:10]
    assert o.tell() == 10
    assert o.read(count=5) == data[10:15]
    assert o.seek(990) == 990
    assert o.read() == data[990:]
    assert o.read() == b""  # at the end
    assert o.seek(0) == 0
    assert o.read() == data
    assert o.size == len(data)


def test_read_count_none_or_negative_reads_to_the_end(local_ds, sample):
    # As io's read: io.BufferedReader and many readers pass -1 for "all of it".
    path, data = sample
    o = local_ds.open_ro(*split_path(path))
    assert o.read(-1) == data
    assert o.seek(3) == 3 and o.read(None) == data[3:]
    with pytest.raises(TypeError):
        o.read(1.0)


def test_readline(local_ds, workdir):
    path = workdir / "data" / "lines"
    path.write_bytes(b"ab\ncd")
    o = local_ds.open_ro(*split_path(str(path)))
    assert [o.readline(), o.readline(), o.readline()] == [b"ab", b"cd", b""]
    long_line = bytes(ord("a") + i % 26 for i in range(100000))
    path.write_bytes(long_line + b"\nz")
    o = local_ds.open_ro(*split_path(str(path)), type=2)
    assert o.readline() == long_line
    assert o.readline() == b"z"


def test_readinto_buffers(local_ds, sample):
    path, data = sample
    o = local_ds.open_ro(*split_path(path))
    b = bytearray(10)
    assert o.readinto(b) == 10 and bytes(b) == data[:10]
    m = memoryview(bytearray(6))
    assert o.readinto(m) == 6 and m.tobytes() == data[10:16]
    # The count is the buffer's byte length, not its item count.
    a = array.array("i", [0] * 4)
    assert o.readinto(a) == 16 and a.tobytes() == data[16:32]
    # A 2-D C-contiguous view is fine too.
    grid = memoryview(bytearray(8)).cast("B", (2, 4))
    assert o.readinto(grid) == 8 and grid.tobytes() == data[32:40]
    assert o.tell() == 40


@pytest.mark.parametrize("make, error", [
    (lambda: memoryview(bytearray(20))[::2], BufferError),     # not contiguous
    (lambda: b"0123456789", BufferError),                       # read-only
    (lambda: memoryview(bytearray(8)).toreadonly(), BufferError),
    (lambda: "text", TypeError),                                # no buffer at all
], ids=["strided", "bytes", "readonly-view", "str"])
def test_readinto_refused(local_ds, sample, make, error):
    o = local_ds.open_ro(*split_path(sample[0]))
    with pytest.raises(error):
        o.readinto(make())
    assert o.tell() == 0  # nothing was read


def test_readinto_at_end_and_failure(local_ds, sample, workdir):
    path, data = sample
    o = local_ds.open_ro(*split_path(path), size=len(data))  # whence 2 needs a known size
    assert o.seek(0, 2) == len(data)
    assert o.readinto(bytearray(4)) == 0
    missing = local_ds.open_ro(*split_path(str(workdir / "data" / "missing")))  # no I/O yet
    with pytest.raises(RuntimeError) as e:
        missing.readinto(bytearray(4))
    assert str(e.value).startswith("readinto failed, errno=2(No such file or directory), msg=failed to open [key=")
    assert missing.err() == 2 and missing.error_msg() == missing.label


@pytest.mark.parametrize("op, prefix", [
    (lambda o: o.read(), "read failed"),
    (lambda o: o.read(10), "read failed"),
    (lambda o: o.readline(), "readline failed"),
    (lambda o: o.readinto(bytearray(8)), "readinto failed"),
], ids=["read", "read-count", "readline", "readinto"])
def test_read_failure_texts(local_ds, workdir, op, prefix):
    # Ranged-read objects open at their first read: a missing object fails there, with its errno
    # and message in the text, and stays failed.
    path = str(workdir / "data" / "missing")
    o = local_ds.open_ro(*split_path(path))
    want = "%s, errno=2(No such file or directory), msg=failed to open [key=%s]" % (prefix, path)
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            op(o)
        assert str(e.value) == want
    assert (o.size, o.err(), o.error_msg()) == (-2, 2, "failed to open [key=%s]" % path)


def test_write_and_close_failure_texts(local_ds, workdir):
    path = str(workdir / "no-such-directory" / "ckpt")
    w = local_ds.open_wo(*split_path(path))  # nothing is opened before the first write
    with pytest.raises(RuntimeError) as e:
        w.write(b"abc")
    assert str(e.value) == "write failed, errno=2(No such file or directory), msg=failed to open [key=%s]" % path
    with pytest.raises(RuntimeError) as e:
        w.close()
    assert str(e.value).startswith("close failed, errno=2(No such file or directory), msg=")


def test_write_buffers_and_read_back(local_ds, workdir):
    path = str(workdir / "data" / "written")
    w = local_ds.open_wo(*split_path(path))
    assert w is not None
    assert w.write(b"abc") == 3
    assert w.write(bytearray(b"def")) == 3
    assert w.write(memoryview(b"ghi")) == 3
    assert w.write(array.array("i", [1, 2])) == 8  # bytes, not items
    assert w.write(memoryview(b"x").cast("B", ())) == 1  # a zero-dimensional view: its one item
    with pytest.raises(BufferError):
        w.write(memoryview(b"0123456789")[::3])
    with pytest.raises(TypeError):
        w.write(3)
    assert w.close() == 0
    want = b"abcdefghi" + array.array("i", [1, 2]).tobytes() + b"x"
    with open(path, "rb") as f:
        assert f.read() == want
    o = local_ds.open_ro(*split_path(path), type=1)
    assert o.read() == want


def test_seek_tell_and_whence(local_ds, sample):
    o = local_ds.open_ro(*split_path(sample[0]), size=len(sample[1]))
    assert o.seekable() is True
    assert o.seek(5) == 5 and o.tell() == 5
    assert o.seek(offset=3, whence=1) == 8
    assert o.seek(-2, 2) == 998
    assert o.seek(20, 2) == 1020  # past the end is a position like any other
    assert o.read() == b""


# ---------------------------------------------------------------------------------------------
# The file methods against io's contract: a method that cannot do what it is asked raises what
# Python's own file objects raise (io.UnsupportedOperation, or OSError with the errno, the way
# io.FileIO and io.BufferedReader do), never a -1 that a caller would take for a position.

@pytest.fixture
def object_kinds(local_ds, sample, workdir):
    """{kind: (a fresh object of that kind, readable, writable, seekable)} over the sample file."""
    path, data = sample
    bucket, key = split_path(path)
    tree = workdir / "tree"
    tree.mkdir()
    (tree / "member").write_bytes(data)
    tar_path, idx_path = str(workdir / "t.tar"), str(workdir / "t.idx")
    assert local_ds.gen_tar_archive(tar_path=tar_path, index_path=idx_path, source_path=str(tree)) == 0
    return {
        "ranged": (lambda: local_ds.open_ro(bucket, key, size=len(data)), True, False, True),
        "mmap": (lambda: local_ds.open_ro(bucket, key, type=1), True, False, True),
        "memory": (lambda: local_ds.open_ro(bucket, key, type=2), True, False, True),
        "tar member": (lambda: local_ds.open_ro(split_path(tar_path)[0], split_path(tar_path)[1], size=0, type=3,
                                                label=split_path(idx_path)[1]), True, False, True),
        "write": (lambda: local_ds.open_wo(*split_path(str(workdir / "data" / "written"))), False, True, False),
        "record": (lambda: local_ds.stat(bucket, key), False, False, True),
    }


def test_exception_classes(zc):
    # Failures stay RuntimeErrors, as they always were, and are OSErrors with an errno, as io's.
    assert issubclass(zc.DataObjectError, RuntimeError) and issubclass(zc.DataObjectError, OSError)
    assert issubclass(zc.UnsupportedOperation, io.UnsupportedOperation)
    assert issubclass(zc.UnsupportedOperation, zc.DataObjectError)


def raised(call):
    try:
        call()
    except BaseException as e:  # noqa: B036 (what is raised is the question)
        return e
    pytest.fail("nothing was raised")


NOT_TRUNCATED = "truncate failed, errno=38(Function not implemented), msg=the object cannot be truncated"
UNSUPPORTED = [
    ("truncate", lambda o: o.truncate(0), NOT_TRUNCATED),
    ("truncate()", lambda o: o.truncate(), NOT_TRUNCATED),
    ("fileno", lambda o: o.fileno(), "fileno failed, errno=38(Function not implemented), msg=the object has no file "
                                     "descriptor"),
]


@pytest.mark.parametrize("kind", ["ranged", "mmap", "memory", "tar member", "write", "record"])
def test_file_methods_keep_io_contract(zc, object_kinds, sample, kind):
    make, readable, writable, seekable = object_kinds[kind]
    o = make()
    assert (o.readable(), o.writable(), o.seekable()) == (readable, writable, seekable)
    assert o.tell() == 0
    assert o.flush() == 0
    for name, call, text in UNSUPPORTED:
        e = raised(lambda: call(o))
        assert isinstance(e, io.UnsupportedOperation) and isinstance(e, RuntimeError), name
        assert (e.errno, str(e)) == (errno.ENOSYS, text), name
    if not readable:
        for name, call in (("read", lambda: o.read()), ("readinto", lambda: o.readinto(bytearray(4))),
                           ("readline", lambda: o.readline())):
            e = raised(call)
            assert isinstance(e, io.UnsupportedOperation) and isinstance(e, RuntimeError), name
            assert e.errno == errno.ENOSYS and str(e).startswith(name + " failed, errno=38("), (name, str(e))
    if not writable:
        e = raised(lambda: o.write(b"x"))
        assert isinstance(e, io.UnsupportedOperation) and e.errno == errno.ENOSYS, str(e)
    else:
        assert o.write(b"abc") == 3 and o.tell() == 3
        assert o.flush() == 0
    if not seekable:
        # Every seek, also one to where the object stands: zipfile tests seek(tell()) to decide
        # whether it may come back to a member's header.
        for offset, whence in ((0, 0), (o.tell(), 0), (0, 1), (0, 2), (0, 3)):
            e = raised(lambda: o.seek(offset, whence))
            assert isinstance(e, io.UnsupportedOperation) and isinstance(e, RuntimeError), (offset, whence)
            assert e.errno == errno.ENOSYS, (offset, whence)
            assert str(e) == "seek failed, errno=38(Function not implemented), msg=the object is not seekable"
        assert o.tell() == 3
    if kind != "record":  # the record has no close: test_stat_record
        assert o.close() == 0


@pytest.mark.parametrize("kind", ["ranged", "mmap", "memory", "tar member", "record"])
def test_refused_seeks_raise_and_keep_the_position(object_kinds, sample, kind):
    o = object_kinds[kind][0]()
    size = len(sample[1])
    if kind != "record":
        o.read(1)  # some kinds learn their size at the first read
    assert o.seek(3) == 3
    cases = [
        # (offset, whence, errno, also a ValueError (as io.BufferedReader raises for a bad whence), text)
        (0, 3, errno.EINVAL, True, "invalid whence value 3"),
        (0, -1, errno.EINVAL, True, "invalid whence value -1"),
        (-1, 0, errno.EINVAL, False, "negative seek position -1"),
        (-4, 1, errno.EINVAL, False, "negative seek position -1"),
        (-size - 1, 2, errno.EINVAL, False, "negative seek position -1"),
        (2 ** 63 - 1, 1, errno.EOVERFLOW, False, "the object refused the position"),
    ]
    for offset, whence, err, value_error, text in cases:
        e = raised(lambda: o.seek(offset, whence))
        assert isinstance(e, OSError) and isinstance(e, RuntimeError), (offset, whence, e)
        assert isinstance(e, ValueError) == value_error, (offset, whence)
        assert e.errno == err, (offset, whence)
        assert str(e) == "seek failed, errno=%d(%s), msg=%s" % (err, os.strerror(err), text)
        assert o.tell() == 3, (offset, whence)
    if kind != "record":
        assert o.read(2) == sample[1][3:5]
    # The same from the end as the object's very first call, which opens it: one byte before the
    # start was stored as a position there (the next reads then found nothing) and raised with
    # what opening left in errno.
    for offset in (-size - 1, -size - 2):
        o = object_kinds[kind][0]()
        e = raised(lambda: o.seek(offset, 2))
        assert isinstance(e, OSError) and e.errno == errno.EINVAL, (offset, e)
        assert str(e) == "seek failed, errno=22(Invalid argument), msg=negative seek position %d" % (offset + size)
        assert o.tell() == 0, offset
        if kind != "record":
            assert o.read(2) == sample[1][:2]


def test_with_close_and_properties(local_ds, sample):
    path, data = sample
    o = local_ds.open_ro(*split_path(path))
    with o as bound:
        assert bound is o
        assert o.read(3) == data[:3]
    assert o.close() == 0  # a second close
    assert o.copy() is o
    with pytest.raises(ValueError, match=r"^flush failed, errno=9\("):
        o.flush()  # closed: refused as io refuses it (test_io_wrappers has every call)
    o = local_ds.open_ro(*split_path(path))
    assert o.flush() == 0  # a reader has nothing to flush, as io's readers
    o.size = 5
    assert o.size == 5 and o.key == path
    o.key = "/other"
    o.label = "lbl"
    assert (o.key, o.label, o.err(), o.error_msg()) == ("/other", "lbl", 0, "")
    o.size = -5
    assert (o.err(), o.error_msg()) == (5, "lbl")


@pytest.mark.parametrize("otype,at_making", [(0, False), (1, False), (2, True)], ids=["ranged", "mmap", "memory"])
def test_a_reader_keeps_its_key_once_opened(zc, local_ds, workdir, otype, at_making):
    # A key set after the first read relabelled the object only: it named one file and went on
    # handing out the other's bytes. Before the object opens its key (a memory object does at its
    # making) a new key re-targets it; after that the assignment is refused with EBUSY, the
    # object unchanged.
    a, b = str(workdir / "data" / "a"), str(workdir / "data" / "b")
    (workdir / "data" / "a").write_bytes(b"alpha bytes")
    (workdir / "data" / "b").write_bytes(b"bravo bytes")
    if not at_making:
        o = local_ds.open_ro(*split_path(a), type=otype)
        o.key = b
        assert (o.key, o.read()) == (b, b"bravo bytes")
    o = local_ds.open_ro(*split_path(a), type=otype)
    assert o.read(5) == b"alpha"
    with pytest.raises(zc.ConnectorError) as e:
        o.key = b
    assert e.value.errno == errno.EBUSY
    assert str(e.value).startswith("set key failed, errno=16(Device or resource busy), msg="), str(e.value)
    assert (o.key, o.err(), o.read()) == (a, 0, b" bytes")
    # And after close: the key still names what the object read.
    o.close()
    with pytest.raises(zc.ConnectorError):
        o.key = b
    assert o.key == a


@pytest.mark.parametrize("size", [-(2 ** 63), -(2 ** 32), -5000], ids=["2^63", "2^32", "past-errno-range"])
def test_a_failed_object_names_the_errno_it_raises(local_ds, sample, size):
    # A size whose minus is no errno (2^63 landed so from a listing) raised EIO with a text that
    # said errno=0(Success), or the number with no meaning as an errno.
    path, _ = sample
    for op in ("read", "readline"):
        o = local_ds.open_ro(*split_path(path))
        o.size = size
        with pytest.raises(OSError) as e:
            getattr(o, op)()
        assert e.value.errno == errno.EIO, op
        assert str(e.value).startswith(op + " failed, errno=5(Input/output error), msg="), str(e.value)


def test_a_mapped_object_keeps_its_failure_whatever_size_or_label_is_set(local_ds, sample):
    # The size property wrote the field, over a failure the object's own threads had recorded
    # (here its set-up's: the file is not the size it was told): the next read set the object up
    # anew at the size given and handed out bytes as if nothing had failed. The label is the
    # failure text, kept as the size is.
    path, data = sample
    o = local_ds.open_ro(*split_path(path), len(data) + 100, type=1)
    o.label = "mine"
    assert o.label == "mine"
    with pytest.raises(OSError) as e:
        o.read()
    assert e.value.errno == errno.EBADMSG
    failure = o.label
    assert failure != "mine" and failure == o.error_msg() and failure in str(e.value)
    o.label = "set after the failure"
    assert (o.label, o.error_msg()) == (failure, failure)
    for size in (len(data), 0, -errno.EIO):
        o.size = size
        assert (o.size, o.err()) == (-errno.EBADMSG, errno.EBADMSG), size
        for op in ("read", "readinto"):
            with pytest.raises(OSError) as e:
                o.read() if op == "read" else o.readinto(bytearray(10))
            assert e.value.errno == errno.EBADMSG, (size, op)
            assert failure in str(e.value), (size, op)


def test_stat_record(zc, local_ds, sample):
    path, data = sample
    st = local_ds.stat(*split_path(path))
    assert (st.key, st.size, st.label) == (path, len(data), "")
    # The plain record has the base operations, which fail without recording a failure: the text
    # carries the errno of the call that failed.
    for op, text in ((lambda: st.read(), "read failed"), (lambda: st.readinto(bytearray(4)), "readinto failed"),
                     (lambda: st.readline(), "readline failed"), (lambda: st.write(b"x"), "write failed")):
        with pytest.raises(RuntimeError) as e:
            op()
        assert str(e.value) == text + ", errno=38(Function not implemented), msg=", text
    # Its close has nothing to end and succeeds, as io's close of anything does; the record is
    # closed after it, and refuses every other call.
    assert (st.close(), st.close(), st.closed) == (0, 0, True)
    with pytest.raises(zc.ClosedObjectError):
        st.read()
    with local_ds.stat(*split_path(path)) as again:
        assert again.size == len(data)
    assert again.closed
    with pytest.raises(RuntimeError) as e:
        local_ds.stat("no-such-bucket", "k")
    assert str(e.value) == "fail to stat object, bucket: no-such-bucket key: k, errno=2(No such file or directory)"


def test_open_ro_arguments_and_failures(local_ds, sample, workdir):
    path, data = sample
    bucket, key = split_path(path)
    o = local_ds.open_ro(bucket=bucket, key=key, size=len(data), type=0, label="lbl")
    assert (o.size, o.label) == (len(data), "lbl")
    with pytest.raises(TypeError):
        local_ds.open_ro(bucket, key, -1)
    # In memory: read at the open, so a missing object fails there.
    mb, mk = split_path(str(workdir / "data" / "missing"))
    with pytest.raises(RuntimeError) as e:
        local_ds.open_ro(mb, mk, type=2)
    assert str(e.value).startswith("open_ro failed, errno=2(No such file or directory), msg=")
    # In memory with a size given: no object can be made.
    with pytest.raises(RuntimeError) as e:
        local_ds.open_ro(bucket, key, 5, 2)
    assert str(e.value).startswith("open_ro failed, errno=22(Invalid argument), msg=")


@pytest.mark.parametrize("size", [2**63, 2**64 - 2, 2**64 - 1])
@pytest.mark.parametrize("otype", [0, 1, 2])
def test_open_ro_refuses_a_size_no_object_can_have(zc, local_ds, sample, size, otype):
    # Such a size landed negative in the object, which then failed with minus it as its errno:
    # "No such file or directory" for 2**64 - 2 of a file that exists, "Success" for 2**63.
    with pytest.raises(zc.DataObjectError) as e:
        local_ds.open_ro(*split_path(sample[0]), size, otype)
    assert e.value.errno == errno.EINVAL, str(e.value)
    if otype != 2:  # the in-memory object refuses any size given to it, as before
        assert str(e.value) == ("open_ro failed, errno=22(Invalid argument), msg=invalid object size %d: "
                                "no object is that large" % size)


def test_undecodable_name(local_ds, workdir):
    raw = os.fsencode(str(workdir / "data")) + b"/\xff-name"
    with open(raw, "wb") as f:
        f.write(b"payload")
    bucket, key = split_path(str(workdir / "data"))
    o = local_ds.open_ro(bucket.encode(), key.encode() + b"/\xff-name")
    assert o.read() == b"payload"
    with pytest.raises(UnicodeDecodeError):
        o.key
    o.label = b"\xfe"
    with pytest.raises(UnicodeDecodeError):
        o.label


def test_rename_and_remove(local_ds, sample, workdir):
    path, data = sample
    dst = str(workdir / "data" / "renamed")
    local_ds.rename(*split_path(path), *split_path(dst))
    with open(dst, "rb") as f:
        assert f.read() == data
    with pytest.raises(RuntimeError) as e:
        local_ds.rename(*split_path(dst), *split_path(dst))
    b, k = split_path(dst)
    assert str(e.value) == "fail to rename object, bucket: %s key: %s new_bucket: %s new_key: %s, errno=22(%s)" % (
        b, k, b, k, os.strerror(22))
    local_ds.remove(*split_path(dst))
    assert not os.path.exists(dst)
    with pytest.raises(RuntimeError) as e:
        local_ds.remove(b, k)
    assert str(e.value) == "fail to remove object, bucket: %s key: %s, errno=2(%s)" % (b, k, os.strerror(2))


def test_a_key_set_with_a_nul_byte_names_no_other_object(local_ds, workdir):
    # The key property takes any str; the file systems take C strings, so "other\0tail" cut at
    # its NUL names "other". Every object refuses it when it opens its key.
    data = workdir / "data"
    (data / "other").write_bytes(b"previous")
    cut = str(data / "other") + "\0tail"
    w = local_ds.open_wo(*split_path(str(data / "ckpt")))
    w.key = cut
    with pytest.raises(RuntimeError) as e:
        w.write(b"new bytes")
    assert str(e.value).startswith("write failed, errno=22(Invalid argument)")
    with pytest.raises(RuntimeError):
        w.close()
    assert sorted(os.listdir(str(data))) == ["other"] and (data / "other").read_bytes() == b"previous"
    for otype in (0, 1):
        o = local_ds.open_ro(*split_path(str(data / "other")), type=otype)
        o.key = cut
        with pytest.raises(RuntimeError) as e:
            o.read()
        assert str(e.value).startswith("read failed, errno=22(Invalid argument)"), otype


FORGED = "1999.01.01 00:00:00.000000|ERROR|th=0000000000000000|forged.cpp:1|forged:by a name"


def test_names_with_control_bytes_forge_no_log_line(zc, local_ds, workdir):
    # A key comes from a caller, a URI list or a directory listing and may hold any byte but NUL:
    # written raw, its newline would end a log line and let the rest pass for a line of its own.
    data = workdir / "data"
    name = "x\n" + FORGED
    bucket, key = split_path(str(data / name))
    for otype in (0, 1, 2):
        with pytest.raises(RuntimeError):
            local_ds.open_ro(bucket, key, type=otype).read()
    with pytest.raises(RuntimeError):
        local_ds.open_wo(bucket, key + "/ckpt").write(b"x")  # no such directory
    with local_ds.open_wo(bucket=split_path(str(data))[0], key=split_path(str(data))[1] + "/" + name) as w:
        w.write(b"written")
    failed = list(local_ds.list_from_uris([zc.new_data_object(str(data / name) + "-missing")], True, True))
    assert [o.size for o in failed] == [-2]
    with pytest.raises(RuntimeError):
        list(local_ds.list(bucket, key + "-missing-dir"))
    del w, failed
    text = read_logs(str(workdir))
    assert "\\n" + FORGED in text, "the cases above log the name, escaped"
    assert not [line for line in text.splitlines() if line.startswith(FORGED[:10])]


SIZE_ASSIGNED = """
    import os, zeb_connector as zc
    ds = zc.new_zeb_dataset("", config_path=%(config)r)
    data = %(data)r
    # A block that an earlier object filled, given back to the pool.
    earlier = [o for o in ds.list_from_uris([zc.new_data_object(%(earlier)r)], True, False)]
    earlier[0].read()
    earlier[0].close()
    kinds = {
        "mapped": lambda: ds.open_ro(*%(small)r, type=1),
        "memory": lambda: ds.open_ro(*%(small)r, type=2),
        "prefetched": lambda: next(iter(ds.list_from_uris([zc.new_data_object(%(path)r)], True, False))),
        "empty-mapped": lambda: ds.open_ro(*%(empty)r, type=1),
    }
    for name, make in kinds.items():
        o = make()
        want = o.read()
        o.size = len(want) + 1000
        for at in (0, 5):
            b = bytearray(len(want) + 1000)
            for how, call in (("read", lambda: o.read()), ("readinto", lambda: bytes(b[:o.readinto(b)]))):
                o.seek(at)
                try:
                    got = call()
                except RuntimeError:
                    continue
                assert got == want[at:], (name, how, at, got[:40])
    print("OK")
"""


def test_a_size_assigned_to_an_object_hands_out_no_other_bytes(workdir):
    # The size property assigns the field as it stands: reads beyond the object's bytes must fail
    # or end where the object does, never show a block's earlier bytes, heap memory or address 0.
    data = workdir / "data"
    (data / "small").write_bytes(b"the object's bytes")
    (data / "empty").write_bytes(b"")
    (data / "earlier").write_bytes(b"EARLIER!" * 200000)
    proc = run_python(SIZE_ASSIGNED % {
        "config": write_config(str(workdir), dataset={"prefetchMB": 2, "prefetchConcurrency": 1}),
        "data": b"the object's bytes", "earlier": str(data / "earlier"), "path": str(data / "small"),
        "small": split_path(str(data / "small")), "empty": split_path(str(data / "empty"))}, check=False)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("OK"), proc.stderr[-3000:]


FIFO_READS = """
import errno, os, zeb_connector as zc
ds = zc.new_zeb_dataset("", config_path=%(config)r)
fifo = %(fifo)r
def outcome(fn):
    try:
        return fn()
    except OSError as e:
        return e.errno
got = {t: outcome(lambda: ds.open_ro("", fifo[1:], type=t).read()) for t in (0, 1, 2)}
got["uris"] = outcome(lambda: [o.read() for o in ds.list_from_uris([zc.new_data_object("zeb:///" + fifo[1:])],
                                                                    True, False)])
print(repr(got))
"""


@pytest.mark.parametrize("engine", [0, 1, 2, 3])
def test_a_fifo_named_as_an_object_is_not_waited_for(tmp_path, engine):
    # Opened for reading, a FIFO without a writer would wait for one for ever, and the interpreter
    # with it (the call holds its lock): a fresh interpreter, so that a hang fails the test alone.
    # No writer ever comes, so nothing can be read: empty, or a refusal (pread of a FIFO, ESPIPE;
    # direct I/O, which io_uring's opens ask for, EINVAL).
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    config = write_config(str(tmp_path), ioEngineType=engine)
    got = ast.literal_eval(run_python(FIFO_READS % {"config": config, "fifo": str(fifo)}, timeout=30).stdout
                           .strip().splitlines()[-1])
    assert set(got) == {0, 1, 2, "uris"}
    for how, result in got.items():
        assert result in (b"", [b""], errno.ESPIPE, errno.EINVAL), (how, result)
