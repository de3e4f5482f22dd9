"""Checks of DataObject through Python's own io classes, shared by test_io_wrappers.py: the local
tests call them in the test process, the object-store tests in a child interpreter that reaches
the fake store. Each takes a dataset, a bucket and keys of its own, and fails by assertion."""

import errno
import io

import zeb_connector as zc


def text_of(size):
    """About `size` bytes of UTF-8 text in lines of many lengths (some empty, some longer than
    io's 8 KiB buffers), with two-byte characters that chunk edges split."""
    lines, total, i = [], 0, 0
    while total < size:
        n = (i * 7919) % 700 if i % 97 else 9000 + i % 5
        line = "%06d:%s\n" % (i, ("é" if i % 3 else "x") * n) if i % 11 else "\n"
        lines.append(line)
        total += len(line.encode("utf-8"))
        i += 1
    return "".join(lines)


def pieces(data, sizes=(1, 7, 8191, 8192, 8193, 65537, 300001)):
    """`data` cut in pieces of the sizes in turn: some below io's buffer, some across it."""
    out, at, i = [], 0, 0
    while at < len(data):
        out.append(data[at:at + sizes[i % len(sizes)]])
        at += sizes[i % len(sizes)]
        i += 1
    return out


# Writers: (how a raw writer is wrapped, whether the wrapper takes str).
WRITE_FORMS = {
    "BufferedWriter": (lambda w: io.BufferedWriter(w, buffer_size=16384), False),
    "TextIOWrapper(BufferedWriter)": (lambda w: io.TextIOWrapper(io.BufferedWriter(w), encoding="utf-8"), True),
    "TextIOWrapper(raw)": (lambda w: io.TextIOWrapper(w, encoding="utf-8"), True),
}


def contents(ds, bucket, key):
    return ds.open_ro(bucket, key, type=2).read()


def publish(ds, bucket, key, data):
    w = ds.open_wo(bucket, key)
    assert w.write(data) == len(data) and w.close() == 0


def check_writers(ds, bucket, key, text):
    """Every write form publishes the bytes at the wrapper's close, exactly once, and not before."""
    data = text.encode("utf-8")
    for form, (wrap, takes_text) in WRITE_FORMS.items():
        previous = ("previous of %s\n" % form).encode()
        publish(ds, bucket, key, previous)
        w = ds.open_wo(bucket, key)
        f = wrap(w)
        for piece in pieces(text if takes_text else data):
            f.write(piece)
        f.flush()
        assert (w.closed, f.closed) == (False, False), form
        assert contents(ds, bucket, key) == previous, form + ": published before close"
        f.close()
        assert (w.closed, f.closed) == (True, True), form
        assert contents(ds, bucket, key) == data, form
        # Closing again, through the wrapper or the object, publishes nothing a second time:
        # a later checkpoint stays.
        later = ("later of %s\n" % form).encode()
        publish(ds, bucket, key, later)
        f.close()
        assert w.close() == 0 and w.__exit__(None, None, None) is False, form
        assert contents(ds, bucket, key) == later, form + ": published twice"


def check_buffered_reader(r, data):
    b = io.BufferedReader(r, buffer_size=8192)
    got, sizes, i = [], (1, 100, 8192, 10000, 3, 70000), 0
    while True:
        chunk = b.read(sizes[i % len(sizes)])
        if not chunk:
            break
        got.append(chunk)
        i += 1
    assert b"".join(got) == data
    assert b.seek(0) == 0
    assert b"".join(b) == data  # lines with their ends
    assert b.seek(0) == 0 and b.read() == data and b.read() == b""
    assert b.seek(-10, 2) == len(data) - 10 and b.read(-1) == data[-10:]
    assert b.seek(5) == 5 and b.peek(1)[:1] == data[5:6] and b.read1(3) == data[5:8] and b.tell() == 8
    into = bytearray(20000)
    assert b.readinto(into) == 20000 and bytes(into) == data[8:20008]
    b.close()
    assert r.closed and b.closed


def check_text_reader(r, text):
    t = io.TextIOWrapper(io.BufferedReader(r), encoding="utf-8")
    assert t.read() == text
    assert t.seek(0) == 0
    assert t.readlines() == text.splitlines(True)
    t.seek(0)
    for _ in range(3):
        t.readline()
    where = t.tell()
    rest = t.read()
    t.seek(where)
    assert t.read() == rest == "".join(text.splitlines(True)[3:])
    t.close()
    assert r.closed


def check_raw_text_reader(r, text):
    t = io.TextIOWrapper(r, encoding="utf-8")
    assert list(t) == text.splitlines(True)
    t.close()
    assert r.closed


READ_FORMS = {
    "BufferedReader": (check_buffered_reader, False),
    "TextIOWrapper(BufferedReader)": (check_text_reader, True),
    "TextIOWrapper(raw)": (check_raw_text_reader, True),
}


def check_readers(makers, text):
    """`makers`: {kind: a function opening the text's object afresh}; every read form over each."""
    data = text.encode("utf-8")
    for kind, make in makers.items():
        for form, (check, takes_text) in READ_FORMS.items():
            try:
                check(make(), text if takes_text else data)
            except AssertionError as e:
                raise AssertionError("%s, %s: %s" % (kind, form, e)) from e


def reader_makers(ds, bucket, key, types=(0, 1, 2)):
    return {"type %d" % t: (lambda t=t: ds.open_ro(bucket, key, type=t)) for t in types}


def raised(call):
    try:
        call()
    except Exception as e:  # what is raised is the question
        return e
    raise AssertionError("nothing was raised")


def check_write_failure(ds, bucket, key, data, err, previous):
    """A checkpoint that fails raises the writer's own error through each wrapper: its errno, the
    object's text; the wrapper closed the writer, which then closes quietly, and the previous
    object stays."""
    texts = set()
    for form, (wrap, takes_text) in WRITE_FORMS.items():
        w = ds.open_wo(bucket, key)

        def run():
            with wrap(w) as f:
                f.write(data.decode("latin-1") if takes_text else data)
        e = raised(run)
        assert isinstance(e, zc.DataObjectError) and not isinstance(e, ValueError), (form, type(e), e)
        assert e.errno == err and ("errno=%d(" % err) in str(e), (form, str(e))
        texts.add(str(e))
        cause = e.__context__  # what a wrapper's close met before the close itself failed
        while cause is not None:
            assert getattr(cause, "errno", None) == err, (form, type(cause), cause)
            cause = cause.__context__
        assert w.closed and w.close() == 0, form
        assert contents(ds, bucket, key) == previous, form
    return sorted(texts)


def failure_of(e):
    """The errno display and the object's failure text of a read error, without the count that
    the read asked for (io's wrappers ask for other counts than a plain read)."""
    head, _, text = str(e).partition(", msg=")
    return head.partition("errno=")[2], text.partition("[count=")[0]


def check_read_failure(ds, bucket, key, types, err):
    """A read that fails raises the reader's own error through each wrapper, with the text that
    the object's own read gives."""
    for otype in types:
        direct = raised(lambda: ds.open_ro(bucket, key, type=otype).read())
        assert isinstance(direct, zc.DataObjectError) and direct.errno == err, (otype, direct)
        forms = {
            "BufferedReader": lambda r: io.BufferedReader(r).read(),
            "BufferedReader.readline": lambda r: io.BufferedReader(r).readline(),
            "TextIOWrapper(BufferedReader)": lambda r: io.TextIOWrapper(io.BufferedReader(r), encoding="utf-8").read(),
            "TextIOWrapper(raw)": lambda r: io.TextIOWrapper(r, encoding="utf-8").read(),
        }
        for form, call in forms.items():
            e = raised(lambda: call(ds.open_ro(bucket, key, type=otype)))
            assert type(e) is zc.DataObjectError and e.errno == err, (otype, form, type(e), e)
            assert failure_of(e) == failure_of(direct), (otype, form, str(e), str(direct))


# Every call that io refuses on a closed file: (the name the text gives, the call).
CLOSED_CALLS = [
    ("read", lambda o: o.read()),
    ("read", lambda o: o.read(4)),
    ("read", lambda o: o.read(-1)),
    ("readinto", lambda o: o.readinto(bytearray(4))),
    ("readline", lambda o: o.readline()),
    ("write", lambda o: o.write(b"x")),
    ("seek", lambda o: o.seek(0)),
    ("seek", lambda o: o.seek(0, 2)),
    ("tell", lambda o: o.tell()),
    ("flush", lambda o: o.flush()),
    ("readable", lambda o: o.readable()),
    ("writable", lambda o: o.writable()),
    ("seekable", lambda o: o.seekable()),
    ("truncate", lambda o: o.truncate()),
    ("fileno", lambda o: o.fileno()),
    ("__enter__", lambda o: o.__enter__()),
    ("__enter__", lambda o: exec("with o: pass", {"o": o})),
]


def check_closed(o, what):
    """`o` is closed: io's calls raise ValueError (and DataObjectError, EBADF); close, __exit__, the
    properties, err, error_msg and copy still answer."""
    assert o.closed is True, what
    key, size, label = o.key, o.size, o.label
    for name, call in CLOSED_CALLS:
        e = raised(lambda: call(o))
        assert isinstance(e, ValueError) and isinstance(e, zc.DataObjectError), (what, name, type(e), e)
        assert isinstance(e, zc.ClosedObjectError) and isinstance(e, RuntimeError), (what, name)
        assert e.errno == errno.EBADF, (what, name, e.errno)
        assert str(e) == "%s failed, errno=9(Bad file descriptor), msg=I/O operation on a closed object" % name, \
            (what, str(e))
    assert o.close() == 0 and o.close() == 0, what
    assert o.__exit__(None, None, None) is False, what
    assert o.__exit__(KeyError, KeyError("x"), None) is False, what
    assert (o.key, o.size, o.label, o.closed) == (key, size, label, True), what
    assert (o.err(), o.error_msg()) == ((-size, label) if size < 0 else (0, "")), what
    assert o.copy() is o, what


def close_by(how, o):
    """Closes `o` the way `how` says."""
    if how == "close":
        assert o.close() == 0
    elif how == "with":
        with o as bound:
            assert bound is o
    elif how == "with, raising":
        try:
            with o:
                raise KeyError("in the block")
        except KeyError:
            pass
    elif how == "io wrapper":
        (io.BufferedReader(o) if o.readable() else io.BufferedWriter(o)).close()
    else:
        raise AssertionError(how)


CLOSE_FORMS = ("close", "with", "with, raising", "io wrapper")


def check_closed_kinds(makers, forms=CLOSE_FORMS):
    """`makers`: {kind: a function making a fresh object of that kind}; each kind closed each way."""
    for kind, make in makers.items():
        for how in forms:
            o = make()
            assert o.closed is False, (kind, how)
            close_by(how, o)
            check_closed(o, "%s closed by %s" % (kind, how))


# read's count: (where to seek, the count (omitted: no argument), the slice of the data it gives).
OMITTED = object()
READ_COUNTS = [
    (0, OMITTED, slice(None)),
    (0, None, slice(None)),
    (0, -1, slice(None)),
    (0, -7, slice(None)),
    (0, 2 ** 64 - 1, slice(None)),
    (10, -1, slice(10, None)),
    (10, None, slice(10, None)),
    ("end", -1, slice(0, 0)),
    (0, 0, slice(0, 0)),
    (3, 5, slice(3, 8)),
    (3, True, slice(3, 4)),  # an int, as io takes it
]
# Counts io refuses too: (count, the exception).
BAD_COUNTS = [(1.5, TypeError), ("3", TypeError), (b"3", TypeError), (2 ** 64, OverflowError)]


def check_read_counts(make, data):
    for where, count, part in READ_COUNTS:
        o = make()
        at = len(data) if where == "end" else where
        assert o.seek(at) == at
        got = o.read() if count is OMITTED else o.read(count)
        assert got == data[part], (where, count, len(got))
        assert o.read(count=-1) == data[at + len(got):], (where, count)
    o = make()
    assert o.seek(4) == 4
    for count, error in BAD_COUNTS:
        e = raised(lambda: o.read(count))
        assert type(e) is error, (count, type(e), e)
    assert o.tell() == 4 and o.read(2) == data[4:6]
