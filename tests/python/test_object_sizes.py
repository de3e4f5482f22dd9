"""A size a reader is given (a listing's, a URI's, open_ro's `size`) is held against the object's
own at the first read, on the object store and on local files, by every kind of reader: an object
of another size fails with EBADMSG instead of handing out a prefix of it, or bytes from the
middle of it as its end. Each scenario runs in a child interpreter (the store's virtual host names
need the preload library there)."""

import errno
import hashlib
import textwrap

import pytest

from conftest import BUCKET, fake_store_env, run_python, write_config, write_credentials

# The child's side: `ds` (batch get off) and `ds_batch` (batch get on) over one place, `put`
# (replace the object `name` by `data`: a new upload on the store, a file renamed over the old one
# locally), `key_of` (the bucket and key of `name`) and `uri_of` (its URI). `read_as` makes the
# objects of one kind of reader; `outcome` reads an object whole, or from 3 bytes before its end,
# and says what came of it.
COMMON = textwrap.dedent("""
    import base64, hashlib, json, os, socket, zeb_connector as zc
    WHERE, B = %(where)r, %(bucket)r
    def data(n, tag):
        period = bytes((i * 7 + tag) %% 251 for i in range(251))
        return (period * (n // 251 + 1))[:n]
    if WHERE == "store":
        ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
        ds_batch = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config_batch)r,
                                      region="r1")
        ctl = socket.create_connection(("127.0.0.1", %(control_port)d))
        ctl_reply = ctl.makefile("r")
        def put(name, content):
            op = {"op": "seed", "bucket": B, "key": "sz/" + name, "data": base64.b64encode(content).decode()}
            ctl.sendall((json.dumps(op) + "\\n").encode())
            assert json.loads(ctl_reply.readline())["ok"]
        def key_of(name):
            return B, "sz/" + name
        def uri_of(name):
            return "zeb://%%s/sz/%%s" %% (B, name)
        LIST = (B, "sz/")
    else:
        ds = zc.new_zeb_dataset("", config_path=%(config)r)
        ds_batch = zc.new_zeb_dataset("", config_path=%(config_batch)r)
        ROOT = %(root)r
        def put(name, content):
            with open(os.path.join(ROOT, "." + name), "wb") as f:
                f.write(content)
            os.rename(os.path.join(ROOT, "." + name), os.path.join(ROOT, name))
        def key_of(name):
            b, _, k = os.path.join(ROOT, name)[1:].partition("/")
            return b, k
        def uri_of(name):
            return os.path.join(ROOT, name)
        LIST = key_of("")
    def read_as(reader, name, told):
        # The objects a reader makes of `name` given the size `told`.
        if reader.startswith("open_ro"):
            return [ds.open_ro(*key_of(name), told, type=int(reader[-1]))]
        uris = [zc.new_data_object(uri_of(name), told)]
        if reader == "uris":
            return list(ds.list_from_uris(uris, False, True))
        if reader == "uris prefetch":
            return list(ds.list_from_uris(uris, True, True))
        if reader == "uris prefetch batch get":
            return list(ds_batch.list_from_uris(uris, True, True))
        return list(ds.list_from_uris_with_preload(uris, True))
    def outcome(o, tail=False):
        if o.err():
            return o.err()
        try:
            if tail:
                o.seek(-3, 2)
            got = o.read()
        except zc.DataObjectError as e:
            return e.errno
        return ("read", len(got), hashlib.sha256(got).hexdigest())
""")

SIZES = [700, 5000, 3 << 20]


def run_scenario(fake_store, tmp_path, where, body):
    root = tmp_path / "data"
    root.mkdir(exist_ok=True)
    config = write_config(str(tmp_path))
    (tmp_path / "batch").mkdir(exist_ok=True)
    config_batch = write_config(str(tmp_path / "batch"), dataset={"enableBatchGet": True, "batchGetSize": 4})
    values = {"where": where, "bucket": BUCKET, "config": config, "config_batch": config_batch, "root": str(root),
              "endpoint": "", "creds": "", "control_port": 0}
    env = None
    if where == "store":
        values.update(endpoint=fake_store.endpoint, creds=write_credentials(tmp_path),
                      control_port=fake_store.control_port)
        env = fake_store_env()
    out = run_python(COMMON % values + textwrap.dedent(body), env=env, timeout=150).stdout
    return [eval(line[4:]) for line in out.splitlines() if line.startswith("OUT ")]


@pytest.fixture(params=["store", "local"])
def where(request, fake_store):
    return request.param


def data(n, tag):
    period = bytes((i * 7 + tag) % 251 for i in range(251))
    return (period * (n // 251 + 1))[:n]


def read_whole(content):
    """What outcome() says of an object read whole (or its last 3 bytes) as `content`."""
    return ("read", len(content), hashlib.sha256(content).hexdigest())


@pytest.mark.deadline(200)
def test_a_listed_object_replaced_by_one_of_another_size_fails_its_first_read(fake_store, tmp_path, where):
    # Listed at n bytes, then replaced by a version of n + 100 (or n - 100, or n with other
    # bytes). read() gave the first n bytes of the longer version, and seek(-3, 2) + read() three
    # bytes from its middle, as success; the shorter one failed with EIO. A listing's size is the
    # object's size at the listing: another size fails the object with EBADMSG on either read.
    # The same size reads the version found.
    cases = [("longer", 100, errno.EBADMSG), ("shorter", -100, errno.EBADMSG), ("same size", 0, None)]
    got = run_scenario(fake_store, tmp_path, where, """
        sizes, cases = %r, %r
        for why, delta, _ in cases:
            for tail in (False, True):
                for n in sizes:
                    put("o%%d" %% n, data(n, 1))
                listed = {o.key.rsplit("/", 1)[-1]: o for o in ds.list(*LIST)}
                for n in sizes:
                    put("o%%d" %% n, data(n + delta, 2))
                for n in sizes:
                    o = listed["o%%d" %% n]
                    print("OUT", repr((why, tail, n, o.size, outcome(o, tail))))
    """ % (SIZES, cases))
    assert len(got) == len(cases) * 2 * len(SIZES), got
    want = {why: err for why, _, err in cases}
    for why, tail, n, listed_size, result in got:
        assert listed_size == n, (why, n)
        if want[why] is None:
            assert result == read_whole(data(n, 2)[-3:] if tail else data(n, 2)), (why, tail, n, result)
        else:
            assert result == want[why], (why, tail, n, result)


@pytest.mark.deadline(300)
def test_a_size_given_to_any_reader_is_held_to_the_object(fake_store, tmp_path, where):
    # Every kind of reader given a size: open_ro's ranged (type 0) and mapped (type 1) objects,
    # URI lists read without prefetch, with prefetch (whole objects into pool blocks of 1 MiB, with
    # and without batch get) and with preload. A size one short, half, one over or 3 MiB too
    # large fails the object with EBADMSG on each of them; the right size, and 0 (not known: the
    # object's own is used), read it whole. Before, 36 of these objects read as a prefix.
    readers = ["open_ro type 0", "open_ro type 1", "uris", "uris prefetch", "uris prefetch batch get",
               "uris preload"]
    got = run_scenario(fake_store, tmp_path, where, """
        sizes = %r
        for n in sizes:
            put("g%%d" %% n, data(n, 3))
        for reader in %r:
            for n in sizes:
                for told in (n - 1, n // 2, n + 1, n + (3 << 20), n, 0):
                    objs = read_as(reader, "g%%d" %% n, told)
                    print("OUT", repr((reader, n, told, [outcome(o) for o in objs])))
                    del objs  # the blocks of prefetched objects go back to the pool
    """ % (SIZES, readers))
    assert len(got) == len(readers) * len(SIZES) * 6, got
    wrong = []
    for reader, n, told, results in got:
        want = [read_whole(data(n, 3))] if told in (n, 0) else [errno.EBADMSG]
        if results != want:
            wrong.append((reader, n, told, results))
    assert not wrong, wrong


@pytest.mark.deadline(200)
def test_an_object_replaced_between_its_stat_and_its_first_read_fails(fake_store, tmp_path):
    # A reader given no size asks the store for it (a HEAD) when it opens, then reads with GETs.
    # An object replaced between the two read as the new version cut to the old size (a prefix
    # of it, as success), or as the old size's worth of the shorter new one. The HEAD's size is
    # held against the first GET's like a given one. The store here answers the HEAD with the
    # other version's size, which is what a replacement between the two requests looks like.
    got = run_scenario(fake_store, tmp_path, "store", """
        sizes = %r
        def head_says(name, n):
            op = {"op": "add_fault", "method": "HEAD", "bucket": B, "key": "sz/" + name,
                  "headers": {"Content-Length": str(n)}, "times": 1}
            ctl.sendall((json.dumps(op) + "\\n").encode())
            assert "index" in json.loads(ctl_reply.readline())
        for n in sizes:
            put("h%%d" %% n, data(n, 4))
            for reader in ("open_ro type 0", "open_ro type 1", "uris"):
                for head in (n - 100, n + 100, n):
                    head_says("h%%d" %% n, head)
                    if reader == "uris":
                        objs = list(ds.list_from_uris([zc.new_data_object(uri_of("h%%d" %% n), 0)], False, True))
                    else:
                        objs = [ds.open_ro(*key_of("h%%d" %% n), 0, type=int(reader[-1]))]
                    print("OUT", repr((reader, n, head, [outcome(o) for o in objs])))
                    del objs
    """ % SIZES)
    assert len(got) == len(SIZES) * 3 * 3, got
    wrong = []
    for reader, n, head, results in got:
        want = [read_whole(data(n, 4))] if head == n else [errno.EBADMSG]
        if results != want:
            wrong.append((reader, n, head, results))
    assert not wrong, wrong


# The child's side of the scenarios below: `stream_whole` has the store answer every GET of
# `name` with 200 and the whole object, chunked (no length), whatever its Range says, as a proxy
# that ignores Range and streams; `drain` reads an object to its end by read, readinto or
# readline (lines without their ends; the data holds no empty line) and says what came of it.
STREAMED = """
    def stream_whole(name):
        op = {"op": "add_fault", "method": "GET", "bucket": B, "key": "sz/" + name, "whole_200": True,
              "chunked": True, "chunk_size": 3000, "times": -1}
        ctl.sendall((json.dumps(op) + "\\n").encode())
        assert "index" in json.loads(ctl_reply.readline())
    def drain(o, how):
        if o.err():
            return o.err()
        parts = []
        try:
            if how == "read":
                parts.append(bytes(o.read()))
            elif how == "readinto":
                buf = bytearray(70000)
                while True:
                    k = o.readinto(buf)
                    if not k:
                        break
                    parts.append(bytes(buf[:k]))
            else:
                while True:
                    line = o.readline()
                    if not line:
                        break
                    parts.append(bytes(line))
        except zc.DataObjectError as e:
            return e.errno
        got = b"".join(parts)
        return ("read", len(got), hashlib.sha256(got).hexdigest())
"""


@pytest.mark.deadline(400)
def test_a_given_size_is_held_against_a_whole_object_streamed_without_a_length(fake_store, tmp_path):
    # A store or proxy that ignores Range and streams the whole object chunked tells the object's
    # size only where its body ends. Given 80,000 for 100,000 bytes, a ranged reader read the
    # first 80,000 bytes and then the end as success, and a mapped one given 1 MiB for 1.5 MiB read
    # 1 MiB and ended cleanly: every reader stopped at the given end without looking further. The
    # read that reaches the given end now reads past it: a body that goes on there, or ends
    # before it, fails the object with EBADMSG, by read, readinto and readline alike; the right
    # size, and 0 (the store's HEAD tells it), read the object whole.
    readers = ["open_ro type 0", "open_ro type 1", "uris", "uris prefetch", "uris preload"]
    sizes = {100000: [80000, 99999, 100001, 120000, 100000, 0], 3 << 19: [1 << 20, (3 << 19) + 1, 2 << 20, 3 << 19, 0]}
    got = run_scenario(fake_store, tmp_path, "store", textwrap.dedent(STREAMED) + textwrap.dedent("""
        sizes = %r
        for n in sizes:
            put("c%%d" %% n, data(n, 5))
            stream_whole("c%%d" %% n)
        for reader in %r:
            for how in ("read", "readinto", "readline"):
                for n, given in sizes.items():
                    for told in given:
                        objs = read_as(reader, "c%%d" %% n, told)
                        print("OUT", repr((reader, how, n, told, [drain(o, how) for o in objs])))
                        del objs
    """ % (sizes, readers)))
    assert len(got) == len(readers) * 3 * sum(len(g) for g in sizes.values()), got
    wrong = []
    for reader, how, n, told, results in got:
        content = data(n, 5)
        if how == "readline":
            content = content.replace(b"\n", b"")  # lines come without their ends
        want = [read_whole(content)] if told in (n, 0) else [errno.EBADMSG]
        if results != want:
            wrong.append((reader, how, n, told, results))
    assert not wrong, wrong


@pytest.mark.deadline(300)
def test_a_mapped_object_given_a_size_far_beyond_its_own_fails_at_its_first_read(fake_store, tmp_path, where):
    # A mapped reader (open_ro type 1) was mapped at the size given before any reply could refute
    # it: 2^63 - 1 and 2^40 for a 5,000-byte object failed with ENOMEM ("failed to init object"),
    # and 2 GiB had read() fill 2 GiB before it raised EBADMSG. It fails with EBADMSG at its first
    # read now, by read and readinto, whether the store answers the range or streams the whole
    # object, with nothing of the given size mapped or filled: the process's resident memory (now
    # and at its peak) grows by far less than that.
    got = run_scenario(fake_store, tmp_path, where, textwrap.dedent(STREAMED) + textwrap.dedent("""
        import resource
        def resident_kib():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
        put("m5000", data(5000, 6))
        for shape in ["ranged"] + (["streamed whole"] if WHERE == "store" else []):
            if shape == "streamed whole":
                stream_whole("m5000")
            for told in ((1 << 63) - 1, 1 << 40, 2 << 30):
                for how in ("read", "readinto"):
                    o = ds.open_ro(*key_of("m5000"), told, type=1)
                    now, peak = resident_kib(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
                    try:
                        r = ("read", len(o.read())) if how == "read" else o.readinto(bytearray(100))
                    except zc.DataObjectError as e:
                        r = e.errno
                    grew = (resident_kib() - now, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak)
                    print("OUT", repr((shape, told, how, r, o.err(), grew)))
                    del o
    """))
    shapes = 2 if where == "store" else 1
    assert len(got) == shapes * 3 * 2, got
    wrong = []
    for shape, told, how, result, err, grew in got:
        # KiB: a quarter of a GiB is far below every size given and far above what the reader needs.
        if result != errno.EBADMSG or err != errno.EBADMSG or max(grew) > (256 << 10):
            wrong.append((shape, told, how, result, err, grew))
    assert not wrong, wrong


# The reply shapes of the table below: the fault rule fields every GET of an object is answered
# with (none: the store's own 206 naming the object's size).
SHAPES = {
    "206 naming the size": {},
    "206 naming no size": {"unknown_total": True},
    "206 naming no size, chunked": {"unknown_total": True, "chunked": True, "chunk_size": 3000},
    "whole object with its length": {"whole_200": True},
    "whole object streamed without a length": {"whole_200": True, "chunked": True, "chunk_size": 3000},
}


@pytest.mark.deadline(400)
def test_a_given_size_is_held_one_byte_past_its_end_whatever_the_reply_shape(fake_store, tmp_path):
    # A cache still filling answers a range with "Content-Range: bytes 0-79999/*", naming no
    # size. Given 80,000 for 100,000 bytes, every reader read 80,000 bytes and then the end as
    # success, and a mapped one given 1 MiB for 1.5 MiB read 1 MiB; a ranged reader whose first
    # read started at or past a size too small (4,000 for 5,000 bytes, seek(4000) or past it)
    # got b"" without a request. Whatever the reply's shape, the read that reaches the given end,
    # or starts at or past it, now asks one byte past it: a byte there fails the object with
    # EBADMSG, an end there reads it as it is.
    readers = ["open_ro type 0", "open_ro type 1", "uris", "uris prefetch", "uris preload"]
    whole = {100000: [80000, 100000, 0], 3 << 19: [1 << 20, 3 << 19]}
    # (given, seek): a ranged reader's first read, 10 bytes there.
    firsts = [(4000, 4000), (4000, 4500), (4999, 4999), (4999, 4000), (5000, 5000), (5000, 4990)]
    got = run_scenario(fake_store, tmp_path, "store", textwrap.dedent("""
        shapes, whole, firsts = %r, %r, %r
        def answer_as(name, rule):
            ctl.sendall((json.dumps({"op": "clear_faults"}) + "\\n").encode())
            assert json.loads(ctl_reply.readline())["ok"]
            if rule:
                op = dict(rule, op="add_fault", method="GET", bucket=B, key="sz/" + name, times=-1)
                ctl.sendall((json.dumps(op) + "\\n").encode())
                assert "index" in json.loads(ctl_reply.readline())
        for n in whole:
            put("w%%d" %% n, data(n, 7))
        put("f5000", data(5000, 8))
        for shape, rule in shapes.items():
            for n, given in whole.items():
                answer_as("w%%d" %% n, rule)
                for reader in %r:
                    for told in given:
                        objs = read_as(reader, "w%%d" %% n, told)
                        print("OUT", repr(("whole", shape, reader, n, told, [outcome(o) for o in objs])))
                        del objs
            answer_as("f5000", rule)
            for told, at in firsts:
                o = ds.open_ro(*key_of("f5000"), told, type=0)
                o.seek(at)
                first = rest = None
                try:
                    first = ("read", bytes(o.read(10)))
                    rest = ("read", bytes(o.read()))
                except zc.DataObjectError as e:
                    if first is None:
                        first = e.errno
                    else:
                        rest = e.errno
                print("OUT", repr(("first", shape, told, at, first, rest)))
                del o
        answer_as("f5000", {})  # the store's own replies again for whoever comes next
    """ % (SHAPES, whole, firsts, readers)))
    assert len(got) == len(SHAPES) * (len(readers) * sum(len(g) for g in whole.values()) + len(firsts)), got
    wrong = []
    for row in got:
        if row[0] == "whole":
            _, shape, reader, n, told, results = row
            want = [read_whole(data(n, 7))] if told in (n, 0) else [errno.EBADMSG]
            if results != want:
                wrong.append(row)
            continue
        _, shape, told, at, first, rest = row
        content = data(5000, 8)
        if told == 5000:
            want = (("read", content[at:at + 10]), ("read", content[at + 10:]))
        elif at + 10 < told and not SHAPES[shape].get("unknown_total") and not SHAPES[shape].get("chunked"):
            want = (errno.EBADMSG, None)  # the reply names the object's size at once
        elif at + 10 < told:
            # Short of the given end, the first read tells nothing yet; the one that reaches it does.
            want = (("read", content[at:at + 10]), errno.EBADMSG)
        else:
            want = (errno.EBADMSG, None)
        if (first, rest) != want:
            wrong.append(row)
    assert not wrong, wrong


@pytest.mark.deadline(300)
def test_a_read_at_a_given_end_waits_for_the_size_to_be_held(fake_store, tmp_path):
    # Given 50,000 for 100,000 bytes, a first read at the given end, and the store answering the
    # look one byte past it with a length that is not the range's (refused: EIO) or not before the
    # client's timeout: the mapped reader (type 1) returned b"" as the end of the object, where
    # the ranged one (type 0) raised EIO. A read at or past a size still only given returns the end
    # only once the size is held; otherwise it fails with the hold's errno, on both readers. A
    # store that answers after one refusal settles it: EBADMSG for half, the end for the right size.
    (tmp_path / "fast").mkdir()
    fast = write_config(str(tmp_path / "fast"), dataset={"timeoutMs": 300})
    cases = [("half, refused", 50000, {"length_delta": 1}, -1, errno.EIO),
             ("half, late", 50000, {"delay_ms": 1500}, -1, errno.ETIMEDOUT),
             ("right size, refused", 100000, {"length_delta": 1}, -1, errno.EIO),
             ("half, refused once", 50000, {"length_delta": 1}, 1, errno.EBADMSG),
             ("right size, refused once", 100000, {"length_delta": 1}, 1, b"")]
    got = run_scenario(fake_store, tmp_path, "store", """
        cases, fast = %r, %r
        ds_fast = zc.new_zeb_dataset(%r, cred_path=%r, config_path=fast, region="r1")
        put("e100000", data(100000, 9))
        def answer(rule, times):
            ctl.sendall((json.dumps({"op": "clear_faults"}) + "\\n").encode())
            assert json.loads(ctl_reply.readline())["ok"]
            op = dict(rule, op="add_fault", method="GET", bucket=B, key="sz/e100000", times=times)
            ctl.sendall((json.dumps(op) + "\\n").encode())
            assert "index" in json.loads(ctl_reply.readline())
        for why, told, rule, times, _ in cases:
            for kind in (0, 1):
                answer(rule, times)
                o = ds_fast.open_ro(*key_of("e100000"), told, type=kind)
                o.seek(told)
                try:
                    r = bytes(o.read())
                except zc.DataObjectError as e:
                    r = e.errno
                print("OUT", repr((why, kind, r, o.err())))
                del o
        ctl.sendall((json.dumps({"op": "clear_faults"}) + "\\n").encode())
        assert json.loads(ctl_reply.readline())["ok"]
    """ % (cases, fast, fake_store.endpoint, write_credentials(tmp_path)))
    assert len(got) == len(cases) * 2, got
    want = {why: result for why, _, _, _, result in cases}
    wrong = [row for row in got if row[2] != want[row[0]] or row[3] != (0 if want[row[0]] == b"" else want[row[0]])]
    assert not wrong, wrong
