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
# locally), `key_of` (the bucket and key of `name`) and `uri_of` (its URI). `outcome` reads an
# object whole, or from 3 bytes before its end, and says what came of it.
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
        def read_as(reader, name, told):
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
