"""The module against the project's fake object store on loopback (signing on): listing, ranged
and whole reads, reads into buffers, URI lists with prefetch, a checkpoint written with open_wo and
read back memory-mapped, stat, rename and remove. Each scenario runs in a child interpreter
that reaches the fake's virtual host names through the preload library."""

import ast
import errno
import hashlib
import inspect
import json
import os
import socket
import textwrap
import threading

import pytest

from conftest import (BUCKET, KEY_ID, SECRET, TOKEN, fake_store_env, read_logs, run_python, write_config,
                      write_credentials)

SCENARIO = textwrap.dedent("""
    import hashlib, zeb_connector as zc
    ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
    B = %(bucket)r
""")


def scenario(fake_store, tmp_path, body, timeout=90, endpoint=None, env=None):
    code = SCENARIO % {"endpoint": endpoint or fake_store.endpoint, "creds": write_credentials(tmp_path),
                       "config": write_config(str(tmp_path)), "bucket": BUCKET} + body
    return run_python(code, env=dict(fake_store_env(), **(env or {})), timeout=timeout).stdout


def test_list_and_read(fake_store, tmp_path):
    # Empty objects are not listed (they stand for directories); deeper keys are.
    objs = {"ls/a": b"alpha" * 100, "ls/b": bytes(range(256)) * 64, "ls/c/d": b"deep", "ls/e": b"", "other": b"x"}
    for k, v in objs.items():
        fake_store.seed(BUCKET, k, v)
    out = scenario(fake_store, tmp_path, """
import json
print("LIST", json.dumps(sorted(o.key for o in ds.list(B, "ls/"))))
o = ds.open_ro(B, "ls/b")
assert o.read(10) == bytes(range(10))
o.seek(250)
assert o.read(12) == bytes(range(250, 256)) + bytes(range(6))
o.seek(0)
whole = o.read()
assert whole == bytes(range(256)) * 64, len(whole)
buf = bytearray(300)
o.seek(1)
assert o.readinto(buf) == 300 and bytes(buf) == (bytes(range(256)) * 2)[1:301]
m = ds.open_ro(B, "ls/a", type=2)
assert m.read() == b"alpha" * 100
st = ds.stat(B, "ls/b")
assert st.size == 256 * 64
print("OK")
""")
    lines = out.splitlines()
    assert lines[-1] == "OK"
    listed = json.loads(lines[-2][len("LIST "):])
    assert listed == ["/%s/ls/a" % BUCKET, "/%s/ls/b" % BUCKET, "/%s/ls/c/d" % BUCKET]


def test_uri_list_with_prefetch(fake_store, tmp_path):
    want = {}
    for i in range(40):
        data = hashlib.sha256(b"%d" % i).digest() * (i + 1)
        fake_store.seed(BUCKET, "uris/%02d" % i, data)
        want["zeb://%s/uris/%02d" % (BUCKET, i)] = hashlib.sha256(data).hexdigest()
    out = scenario(fake_store, tmp_path, """
uris = [zc.new_data_object("zeb://%s/uris/%02d" % (B, i)) for i in range(40)]
uris.append(zc.new_data_object("zeb://%s/uris/missing" % B))
for prefetch in (False, True):
    for o in ds.list_from_uris(uris[:40], prefetch, False):
        print(prefetch, o.key, hashlib.sha256(o.read()).hexdigest())
# A missing object is reported in the stream when errors are asked for.
failed = [o for o in ds.list_from_uris(uris[-1:], True, True)]
print("MISSING", len(failed), failed[0].err() if failed else None)
""")
    lines = out.splitlines()
    for prefetch in ("False", "True"):
        got = [l.split()[1:] for l in lines if l.startswith(prefetch + " ")]
        # In list order, each with the bytes stored under its key.
        assert [(k.rsplit("/", 1)[-1], d) for k, d in got] == [(u.rsplit("/", 1)[-1], d) for u, d in want.items()]
    assert lines[-1] == "MISSING 1 2"


def test_checkpoint_write_mmap_rename_remove(fake_store, tmp_path):
    out = scenario(fake_store, tmp_path, """
payload = bytes((i * 131) % 251 for i in range(5 * 1024 * 1024 + 17))
w = ds.open_wo(B, "ckpt/step1")
view = memoryview(payload)
for off in range(0, len(payload), 1 << 20):
    assert w.write(view[off:off + (1 << 20)]) == len(view[off:off + (1 << 20)])
assert w.close() == 0
r = ds.open_ro(B, "ckpt/step1", type=1)
assert r.read() == payload
ds.rename(B, "ckpt/step1", B, "ckpt/final")
try:
    ds.stat(B, "ckpt/step1")
    print("STILL THERE")
except RuntimeError as e:
    print(e)
print(ds.stat(B, "ckpt/final").size)
ds.remove(B, "ckpt/final")
print("REMOVED")
""", timeout=120)
    lines = out.splitlines()
    assert lines[-3:] == ["fail to stat object, bucket: %s key: ckpt/step1, errno=2(No such file or directory)"
                          % BUCKET, str(5 * 1024 * 1024 + 17), "REMOVED"]
    assert fake_store.dump(BUCKET, "ckpt/final") is None


def mapped_checkpoint_run(fake_store, tmp_path, key, checkpoint, body, **fault):
    """Seeds `key` with 24 units of 1 MiB (bytes 0-255 repeated) and runs `body` in a child whose
    checkpoint settings are `checkpoint`, every GET of the key meeting the fault rule `fault`;
    returns the child's output and the journal's GETs of the key."""
    fake_store.seed(BUCKET, key, bytes(range(256)) * (24 * 4096))
    config = write_config(str(tmp_path), checkpoint=checkpoint)
    code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path), "config": config,
                       "bucket": BUCKET} + textwrap.dedent(body)
    fake_store.control(op="clear_journal")
    fake_store.control(op="add_fault", method="GET", key=key, times=-1, **fault)
    try:
        out = run_python(code, env=fake_store_env(), timeout=120).stdout
    finally:
        fake_store.control(op="clear_faults")
    gets = [e for e in fake_store.control(op="journal")["entries"] if e["method"] == "GET" and key in e["target"]]
    return out, gets


def test_closing_a_mapped_object_ends_its_prefetch(fake_store, tmp_path):
    # Close waited for the prefetch to read every unit of the object, though nobody may read the
    # mapping after close: behind a store that answers every read late, one late answer per unit
    # (hours for a large checkpoint, the caller blocked in close). Only the reads in flight count.
    out, gets = mapped_checkpoint_run(fake_store, tmp_path, "late/ckpt", {
        "prefetchIoSizeMB": 1, "prefetchConcurrency": 2, "prefetchWorker": 1}, """
        o = ds.open_ro(B, "late/ckpt", type=1)
        assert o.read(10) == bytes(range(10))
        o.close()
        print("CLOSED")
    """, delay_ms=500)
    assert out.splitlines()[-1] == "CLOSED", out
    # The reader's unit, and per prefetch task the unit it was reading and one or two more that it
    # may have started before close came; not the 24 units of the object.
    assert len(gets) <= 1 + 2 * 3, len(gets)


def test_a_mapped_read_on_a_failing_store_stops_at_the_failed_unit(fake_store, tmp_path):
    # A store that fails every read after the first two: the read fetched every remaining unit,
    # each with its own tries, before it raised (a 1 GiB checkpoint: thousands of doomed
    # requests, the interpreter lock held). Once a unit has failed, nothing more is asked for.
    # The mapping's faults read 1 MiB and the prefetch 2 MiB, so the journal tells them apart.
    out, entries = mapped_checkpoint_run(fake_store, tmp_path, "failing/ckpt", {
        "prefetchIoSizeMB": 2, "prefetchConcurrency": 1, "prefetchWorker": 1}, """
        o = ds.open_ro(B, "failing/ckpt", type=1)
        try:
            o.read()
            print("READ")
        except OSError as e:
            print("RAISED", e.errno, o.label)
        o.close()
    """, status=500, skip=2)
    last = out.splitlines()[-1].split(" ", 2)
    assert last[:2] == ["RAISED", str(errno.EIO)], out
    # The failed unit, a fault's or the prefetch's: both fail the object.
    failed = tuple(int(last[2].split("[%s=" % f)[1].split("]")[0]) for f in ("pos", "count"))

    def span(e):
        first, end = dict((n.lower(), v) for n, v in e["headers"])["range"][len("bytes="):].split("-")
        return int(first), int(end) - int(first) + 1
    gets = [(span(e), e["status"] in (200, 206)) for e in entries]
    assert failed in {g for g, _ in gets}, (failed, gets)
    # Where the failure falls among the requests bounds nothing: the units under way when it is
    # recorded finish their try, and the reader may start one more between the failed unit's last
    # request and the failure being recorded (two faults in flight at once is common: the reader
    # let go by a prefetch fill while its own fault's read still runs). What lets the reader and
    # the prefetch move on is a read that succeeded, and the store lets two through; a failed
    # unit's zeros are filled only once its failure is recorded. So the reader asks for its first
    # unit and at most one more per read that succeeded, and the prefetch task, one unit at a
    # time, for at most one more than those of its own that read. Any further unit was asked for
    # after the failure: without the rule, the read went on through every unit of the object.
    def units(size):
        return sorted({g for g, _ in gets if g[1] == size})
    read = sum(ok for _, ok in gets)
    assert len(units(1 << 20)) <= 1 + read, (units(1 << 20), gets)
    assert len(units(2 << 20)) <= 1 + sum(ok for g, ok in gets if g[1] == 2 << 20), (units(2 << 20), gets)


def userfaultfd_refusal():
    """Why this process may not use userfaultfd (which a mapped object's faults need), or None."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.syscall(323, os.O_CLOEXEC | os.O_NONBLOCK)  # userfaultfd, x86-64
    if fd < 0:
        return "userfaultfd refused: " + os.strerror(ctypes.get_errno())
    os.close(fd)
    return None


# The GETs of one failed read of a mapped object: two ranged GETs, each sent twice (the store's
# own retries of a server error). A fault's read is tried 4 times, a prefetch read once.
GETS_PER_FAILED_READ = 2 * 2
FAULT_TRIES = 4


@pytest.mark.deadline(180)
@pytest.mark.parametrize("reader", [False, True], ids=["no reader", "a reader"])
@pytest.mark.parametrize("mib", [16, 128])
def test_a_failed_prefetch_read_fails_the_mapped_object(fake_store, tmp_path, mib, reader):
    # A store that answers 503 to every read after the first: the prefetch pass asked for every
    # unit of the object, each with the store's retries, and its failures failed nothing (128 MiB:
    # 513 GETs within a second, the object still whole to its readers; with a reader, the pass
    # went on while the reader's fault tried its unit). Now the first prefetch unit that fails
    # fails the object, reader or not: the reads in flight end, nothing more is asked for,
    # whatever the size.
    why = userfaultfd_refusal()
    if why:
        pytest.skip(why)
    prefix = "pf/ckpt%d-" % mib
    key = prefix + "00000"
    fake_store.control(op="seed_many", bucket=BUCKET, prefix=prefix, count=1, size=mib << 20)
    config = write_config(str(tmp_path), checkpoint={
        "prefetchIoSizeMB": 1, "prefetchConcurrency": 4, "prefetchWorker": 1})
    body = """
        o = ds.open_ro(B, %(key)r, type=1)
        if %(reader)r:
            try:
                o.read()
                print("READ")
            except OSError as e:
                print("FAILED", e.errno)
        else:
            # The first read(0) sets the object up and starts its prefetch, touching no page; once
            # the object has failed, a read raises. The failure comes with the first failed read,
            # well within a second: a generous bound.
            import time
            deadline = time.monotonic() + 30
            try:
                while time.monotonic() < deadline:
                    assert o.read(0) == b""
                    time.sleep(0.05)
                print("NOT FAILED")
            except OSError as e:
                print("FAILED", e.errno)
        print(o.label)
        o.close()
    """ % {"key": key, "reader": reader}
    code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path), "config": config,
                       "bucket": BUCKET} + textwrap.dedent(body)
    fake_store.control(op="clear_journal")
    fake_store.control(op="add_fault", method="GET", key=key, times=-1, status=503, skip=1)
    try:
        out = run_python(code, env=fake_store_env(), timeout=150).stdout
    finally:
        fake_store.control(op="clear_faults")
    gets = [e for e in fake_store.control(op="journal")["entries"] if e["method"] == "GET" and key in e["target"]]
    lines = out.splitlines()
    assert lines[-2] == "FAILED %d" % errno.EIO, out
    assert lines[-1].startswith("failed to pread [key=/%s/%s][pos=" % (BUCKET, key)), out
    # The first GET, then the reads under way when the failure came: the four prefetch tasks' one
    # each and, with a reader, its faults' with their tries (one woken by the first GET's fill while
    # its own fault was being read, one more for a fault reported twice).
    assert len(gets) <= 1 + (4 + 3 * FAULT_TRIES) * GETS_PER_FAILED_READ, len(gets)


def test_an_endpoint_written_with_a_trailing_slash_reaches_the_same_objects(fake_store, tmp_path):
    # The slash went into every request: signed for "host:port/" and "/bkt/key", sent to Host
    # "host:port" with target "//key"; the strict fake refused each one.
    fake_store.seed(BUCKET, "slash/a", b"alpha")
    out = scenario(fake_store, tmp_path, """
assert ds.open_ro(B, "slash/a").read() == b"alpha"
assert ds.stat(B, "slash/a").size == 5
w = ds.open_wo(B, "slash/b")
w.write(memoryview(b"beta"))
assert w.close() == 0
print("LIST", sorted(o.key for o in ds.list(B, "slash/")))
""", endpoint=fake_store.endpoint + "/")
    assert out.splitlines()[-1] == "LIST ['/%s/slash/a', '/%s/slash/b']" % (BUCKET, BUCKET), out
    assert fake_store.dump(BUCKET, "slash/b") == b"beta"


@pytest.mark.parametrize("spelling", ["HTTP://{hp}", "Http://{hp}/", "http://{h}:{p5}"],
                         ids=["upper-case scheme", "mixed-case scheme and a slash", "five digits"])
def test_the_target_sent_is_the_one_signed(fake_store, tmp_path, spelling):
    # The endpoint is read once: the connection, the Host header, the target and the signature
    # all come from that reading. The strict fake checks the signature over the Host and target
    # it received, so each request in the journal agrees with its signature when it was answered
    # (an endpoint whose port was followed by letters sent "/abc/k" signed as "/k").
    host, _, port = fake_store.endpoint[len("http://"):].partition(":")
    # Five digits: a leading zero when the store's port has fewer.
    endpoint = spelling.format(hp="%s:%s" % (host, port), h=host, p5=port.zfill(5))
    fake_store.seed(BUCKET, "agree/a b", b"payload")
    fake_store.control(op="clear_journal")
    out = scenario(fake_store, tmp_path, """
print("READ", ds.open_ro(B, "agree/a b").read())
print("LIST", [o.key for o in ds.list(B, "agree/")])
""", endpoint=endpoint)
    assert "READ b'payload'" in out and "LIST ['/%s/agree/a b']" % BUCKET in out, out
    journal = fake_store.control(op="journal")["entries"]
    assert journal, out
    for e in journal:
        assert e["host"] == "%s.%s:%s" % (BUCKET, host, port), e
        assert e["target"].startswith(("/agree/a%20b", "/?")), e
        assert e["status"] in (200, 206), e
    # Independently of the fake's own check: the signature verifies over the target and Host sent.
    import sign_verifier
    for e in journal:
        auth = [v for n, v in e["headers"] if n.lower() == "authorization"][0]
        listed = {n.lower() for n in sign_verifier.AUTH_RE.match(auth.encode()).group("listed").decode().split(";") if n}
        path, _, query = e["target"].partition("?")
        head = b"".join(("%s: %s\r\n" % (n, v)).encode("latin-1") for n, v in e["headers"]
                        if n.lower() in listed | {"authorization", "content-type", "content-md5"}
                        or n.lower().startswith("x-zeb-"))
        sign_verifier.verify({"method": e["method"].encode(), "bucket": BUCKET.encode(),
                              "object": path[1:].encode("latin-1"), "host": e["host"].encode("latin-1"),
                              "region": b"r1", "query": query.encode("latin-1"), "head": head,
                              "id": KEY_ID.encode(), "secret": SECRET.encode(), "token": TOKEN.encode()})


def test_an_empty_bucket_is_refused_before_anything_is_sent(fake_store, tmp_path):
    # Requests address "<bucket>.<host>": an empty bucket asked the resolver for ".<host>" and sent
    # a signed listing there. Every call that takes a bucket refuses it with EINVAL; a listing
    # raises at its first object, as listing failures do.
    fake_store.control(op="clear_journal")
    out = scenario(fake_store, tmp_path, """
import errno
good = "zeb://%s/t" % B
calls = {
    "list": lambda: list(ds.list("", "p")),
    "list all": lambda: list(ds.list("", "")),
    "list dir": lambda: list(ds.list("", "dir/")),
    "list_with_preload": lambda: list(ds.list_with_preload("", "p", False)),
    "list_from_tar": lambda: ds.list_from_tar("", "a.tar", "a.idx", [], []),
    "gen_tar_archive target": lambda: ds.gen_tar_archive("zeb:///t.tar", good + ".idx", "zeb://%s/src/" % B),
    "gen_tar_archive index": lambda: ds.gen_tar_archive(good + ".tar", "zeb:///t.idx", "zeb://%s/src/" % B),
    "gen_tar_archive source": lambda: ds.gen_tar_archive(good + ".tar", good + ".idx", "zeb:///src/"),
    "open_ro": lambda: ds.open_ro("", "dir/k").read(),
    "stat": lambda: ds.stat("", "dir/k"),
    "rename": lambda: ds.rename("", "dir/k", B, "k2"),
    "rename to": lambda: ds.rename(B, "dir/k", "", "k2"),
    "remove": lambda: ds.remove("", "dir/k"),
}
for name, call in calls.items():
    try:
        call()
        print("NOT REFUSED", name)
    except zc.ConnectorError as e:
        print("REFUSED", name, e.errno == errno.EINVAL, "bucket" in str(e) or "errno=22" in str(e))
print("OPEN_WO", ds.open_wo(bucket="", key="dir/k"))
# With include_errors the listing's failure is handed out as an object, as every listing failure.
print("INCLUDED", [(o.key, o.size) for o in ds.list_with_preload("", "p", True)])
""")
    lines = out.splitlines()
    refused = [l for l in lines if l.startswith(("REFUSED", "NOT REFUSED"))]
    assert len(refused) == 13 and all(l.startswith("REFUSED") and l.endswith("True True") for l in refused), out
    assert "OPEN_WO None" in lines, out
    assert "INCLUDED [('', -22)]" in lines, out
    assert fake_store.control(op="journal")["entries"] == []
    assert "invalid bucket: the object store needs a bucket name" in read_logs(str(tmp_path))


def test_a_host_name_that_does_not_resolve_is_no_missing_object(fake_store, tmp_path):
    # The failed lookup was reported as ENOENT: the prefetching URI list skipped every object
    # as missing and ended as an empty success, and stat could not tell it from a missing key.
    out = scenario(fake_store, tmp_path, """
uris = [zc.new_data_object("zeb://%s/k%d" % (B, i)) for i in range(3)]
def outcome(f):
    try:
        return "OK %r" % (f(),)
    except RuntimeError as e:
        return "RAISED " + str(e)
print("URIS", outcome(lambda: [(o.key, o.err()) for o in ds.list_from_uris(uris, True, False)]))
print("STAT", outcome(lambda: ds.stat(B, "k0").size))
""", endpoint="http://zeb-r1.nohost.example:1", env={"ZK_FAKE_NO_HOSTS": ".nohost.example"})
    lines = {l.split(" ", 1)[0]: l.split(" ", 1)[1] for l in out.splitlines() if l.startswith(("URIS ", "STAT "))}
    assert lines["URIS"] == ("RAISED failed to get next object, key=/%s/k0, errno=113(No route to host), "
                             "msg=failed to read object" % BUCKET), out
    assert lines["STAT"] == "RAISED fail to stat object, bucket: %s key: k0, errno=113(No route to host)" % BUCKET
    assert "DNS resolve failed, name = %s.zeb-r1.nohost.example" % BUCKET in read_logs(str(tmp_path))


def test_a_host_name_that_does_not_resolve_is_no_io_error_in_batch_get(fake_store, tmp_path):
    # Batch get turned the lookup's EHOSTUNREACH into EIO for every object of the batch, in the
    # prefetching URI list and in the multi-process iterator alike, where every other read says
    # EHOSTUNREACH. A key that a batch cannot carry goes by a ranged GET and says the same.
    body = """
uris = lambda: [zc.new_data_object(b"zeb://" + B.encode() + b"/" + k) for k in (b"k0", b"k1", b"k\\x01")]
def outcome(make):
    try:
        return "OK %r" % ([(o.key.rsplit("/", 1)[-1], o.err(), o.label) for o in make()],)
    except RuntimeError as e:
        return "RAISED " + str(e)
print("URIS", outcome(lambda: ds.list_from_uris(uris(), True, True)))
print("PRELOAD", outcome(lambda: ds.list_from_uris_with_preload(uris(), True)))
print("RAISES", outcome(lambda: ds.list_from_uris(uris(), True, False)))
"""
    code = SCENARIO % {"endpoint": "http://zeb-r1.nohost.example:1", "creds": write_credentials(tmp_path),
                       "config": write_config(str(tmp_path), dataset={"enableBatchGet": True, "batchGetSize": 4}),
                       "bucket": BUCKET} + body
    out = run_python(code, env=dict(fake_store_env(), ZK_FAKE_NO_HOSTS=".nohost.example"), timeout=120).stdout
    lines = {l.split(" ", 1)[0]: l.split(" ", 1)[1] for l in out.splitlines() if l.startswith(("URIS ", "PRELOAD ", "RAISES "))}
    want = [("k0", 113, "failed to batch read object"), ("k1", 113, "failed to batch read object"),
            ("k\x01", 113, "failed to read object")]
    for kind in ("URIS", "PRELOAD"):
        got = lines.get(kind, "")
        assert got.startswith("OK "), (kind, out)
        assert sorted(ast.literal_eval(got[3:])) == sorted(want), (kind, got)
    assert lines["RAISES"] == ("RAISED failed to get next object, key=/%s/k0, errno=113(No route to host), "
                               "msg=failed to batch read object" % BUCKET), out


def test_a_store_whose_listing_does_not_advance_fails_the_listing(fake_store, tmp_path):
    # The service hands out the first page again and again under one token: the listing fails
    # after the page that repeats, instead of handing out the same objects for ever.
    fake_store.control(op="seed_many", bucket=BUCKET, prefix="loopy/", count=2500, size=3)
    fake_store.control(op="add_fault", method="GET", query="list-type", times=40, list_token="repeat")
    try:
        out = scenario(fake_store, tmp_path, """
seen = []
try:
    for o in ds.list(B, "loopy/"):
        seen.append(o.key)
    print("ENDED")
except Exception as e:
    print("FAILED", type(e).__name__)
print("SEEN", len(seen), len(set(seen)))
""")
    finally:
        fake_store.control(op="clear_faults")
    lines = out.splitlines()
    assert lines[-2].startswith("FAILED"), out
    seen, distinct = map(int, lines[-1].split()[1:])
    assert seen == distinct <= 2500, out


@pytest.mark.parametrize("fast_list", [False, True], ids=["pages", "parallel"])
def test_a_store_that_answers_empty_pages_under_fresh_tokens_fails_the_listing(fake_store, tmp_path, fast_list):
    # Every page is empty and carries a new token: the listing fails with EIO after a few
    # requests, where it used to ask for pages for as long as the store kept answering.
    config = write_config(str(tmp_path), dataset={"enableFastList": fast_list, "listConcurrency": 8, "listWorker": 2})
    code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path), "config": config,
                       "bucket": BUCKET} + """
try:
    print("LISTED", len(list(ds.list(B, "hollow/"))))
except Exception as e:
    print("FAILED", e)
"""
    fake_store.control(op="clear_journal")
    fake_store.control(op="add_fault", method="GET", query="list-type", times=300, list_token="empty")
    try:
        out = run_python(code, env=fake_store_env(), timeout=90).stdout
    finally:
        fake_store.control(op="clear_faults")
    pages = [e for e in fake_store.control(op="journal")["entries"] if "list-type" in e["target"]]
    assert "FAILED" in out and "errno=5(" in out, out
    assert 1 <= len(pages) <= 8, (len(pages), out)


@pytest.mark.parametrize("rule", [{"list_token": "drop"},
                                  {"skip": 1, "status": 200, "body": "<Error><Code>AccessDenied</Code></Error>"}],
                         ids=["truncated without a token", "no listing"])
@pytest.mark.parametrize("fast_list", [False, True], ids=["pages", "parallel"])
def test_a_page_that_would_cut_the_listing_short_fails_it(fake_store, tmp_path, fast_list, rule):
    # Pages that say more keys follow but carry no token to ask for them, or replies after the
    # first that are no listing at all (an error document sent with 200): the listing hands out
    # what it got and then fails with EBADMSG. It used to end there, 1000 of 2500 objects listed
    # as the whole prefix.
    fake_store.control(op="seed_many", bucket=BUCKET, prefix="cut/", count=2500, size=3)
    config = write_config(str(tmp_path), dataset={"enableFastList": fast_list, "listConcurrency": 8, "listWorker": 2})
    code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path), "config": config,
                       "bucket": BUCKET} + """
seen = []
try:
    for o in ds.list(B, "cut/"):
        seen.append(o.key)
    print("ENDED")
except zc.DataObjectError as e:
    print("FAILED", e)
print("SEEN", len(seen), len(set(seen)))
"""
    fake_store.control(op="add_fault", method="GET", query="list-type", times=-1, **rule)
    try:
        out = run_python(code, env=fake_store_env(), timeout=90).stdout
    finally:
        fake_store.control(op="clear_faults")
    lines = out.splitlines()
    assert lines[-2].startswith("FAILED") and "errno=74(" in lines[-2], out
    seen, distinct = map(int, lines[-1].split()[1:])
    assert seen == distinct < 2500, out


@pytest.mark.parametrize("fast_list", [False, True], ids=["pages", "parallel"])
def test_a_prefix_that_names_an_object_lists_it(fake_store, tmp_path, fast_list):
    # "img" is an object and the prefix of others: both listings hand it out. The parallel
    # listing began after the prefix and left it out.
    for k in ("im", "img", "img/x", "img1", "imh"):
        fake_store.seed(BUCKET, k, k.encode())
    config = write_config(str(tmp_path), dataset={"enableFastList": fast_list, "listConcurrency": 8, "listWorker": 2})
    code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path), "config": config,
                       "bucket": BUCKET} + """
print("LISTED", sorted((o.key, o.read()) for o in ds.list(B, "img")))
"""
    out = run_python(code, env=fake_store_env(), timeout=90).stdout
    want = [("/%s/%s" % (BUCKET, k), k.encode()) for k in ("img", "img/x", "img1")]
    assert "LISTED %r" % want in out, out[-1000:]


# Size texts of a listed entry and the size they list (None: the page is refused). A Size that
# was no number read as 0 (and the entry was dropped as an empty object from a listing that
# ended cleanly) or as its leading digits, wrapped past 2^64, or landed negative at 2^63; a
# negative one became an object failed with the errno it spelled (-2: a missing one, skipped).
LISTED_SIZES = [("", None), ("abc", None), ("5abc", None), ("9223372036854775808", None),
                ("18446744073709551616", None), ("18446744073709551621", None), (" 5", 5), ("+5", 5),
                ("-2", None)]


@pytest.mark.parametrize("door", ["list", "parallel", "preload"])
def test_a_listed_size_that_is_no_number_fails_the_listing(fake_store, tmp_path, door):
    # Each prefix sz<i>/ is served one page of two entries, the second with the Size text of row
    # i: a page with a Size that is no decimal number from 0 to 2^63 - 1 fails the
    # listing with EBADMSG, none of its entries handed out, and the text names that errno.
    for i, (text, _) in enumerate(LISTED_SIZES):
        fake_store.seed(BUCKET, "sz%d/a" % i, b"hello")
        fake_store.seed(BUCKET, "sz%d/b" % i, b"world")
        page = "".join("<Contents><Key>sz%d/%s</Key><LastModified>2024-05-06T07:08:09.000Z</LastModified>"
                       "<Size>%s</Size></Contents>" % (i, k, n) for k, n in (("a", "5"), ("b", text)))
        fake_store.control(op="add_fault", method="GET", query="prefix=sz%d%%2F" % i, times=-1, status=200,
                           body="<ListBucketResult>%s</ListBucketResult>" % page)
    config = write_config(str(tmp_path), dataset={"enableFastList": door == "parallel", "listConcurrency": 8,
                                                  "listWorker": 2})
    code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path), "config": config,
                       "bucket": BUCKET} + """
listing = ds.list_with_preload if %(preload)r else (lambda b, p, e: ds.list(b, p))
for i in range(%(rows)d):
    seen = []
    try:
        for o in listing(B, "sz%%d/" %% i, False):
            seen.append((o.key.rsplit("/", 1)[1], o.size, o.read()))
        print("ENDED", i, sorted(seen))
    except zc.DataObjectError as e:
        print("FAILED", i, e.errno, seen, str(e))
""" % {"preload": door == "preload", "rows": len(LISTED_SIZES)}
    try:
        out = run_python(code, env=fake_store_env(), timeout=90).stdout
    finally:
        fake_store.control(op="clear_faults")
    lines = [l for l in out.splitlines() if l.startswith(("ENDED", "FAILED"))]
    assert len(lines) == len(LISTED_SIZES), out
    for line, (i, (text, size)) in zip(lines, enumerate(LISTED_SIZES)):
        if size is None:
            assert line.startswith("FAILED %d 74 [] " % i) and "errno=74(" in line, (text, line)
        else:
            assert line == "ENDED %d %r" % (i, [("a", 5, b"hello"), ("b", size, b"world")]), (text, line)


def test_a_listed_size_beyond_memory_fails_as_the_wrong_size_it_is(fake_store, tmp_path):
    # A listing claims 1 PiB for an object of 5 bytes: read() of the whole object failed with
    # ENOMEM (the buffer was sized by the claim before the store was asked) and left the object
    # looking healthy. The store's own size shows the claim wrong: EBADMSG, the object failed.
    # Its neighbour, listed right, reads whole.
    fake_store.seed(BUCKET, "claim/a", b"hello")
    fake_store.seed(BUCKET, "claim/b", b"world")
    page = "".join("<Contents><Key>claim/%s</Key><LastModified>2024-05-06T07:08:09.000Z</LastModified>"
                   "<Size>%d</Size></Contents>" % (k, n) for k, n in (("a", 1 << 50), ("b", 5)))
    fake_store.control(op="add_fault", method="GET", query="list-type", status=200,
                       body="<ListBucketResult>%s</ListBucketResult>" % page)
    try:
        out = scenario(fake_store, tmp_path, """
for o in ds.list(B, "claim/"):
    try:
        print("READ", o.key, o.read())
    except zc.DataObjectError as e:
        print("FAILED", o.key, e.errno, o.err())
""")
    finally:
        fake_store.control(op="clear_faults")
    assert out.splitlines()[-2:] == ["FAILED /%s/claim/a 74 74" % BUCKET, "READ /%s/claim/b b'world'" % BUCKET], out


def test_a_bucket_that_names_another_host_reaches_no_host(fake_store, tmp_path):
    # A bucket is written in front of the endpoint into the URL's authority: "127.0.0.1:PORT"
    # would read as that host and port, and the signed request with its security token would go
    # there. Every entry point refuses such a bucket with EINVAL and connects nowhere.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    port = listener.getsockname()[1]
    heard = []

    def accept():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                continue
            conn.settimeout(5)
            try:
                heard.append(conn.recv(4096))
                # A quick final answer, so that a client that did come here ends at once.
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass
            conn.close()

    stop = threading.Event()
    watcher = threading.Thread(target=accept, daemon=True)
    watcher.start()
    try:
        out = scenario(fake_store, tmp_path, """
def outcome(f):
    try:
        f()
        return "succeeded"
    except RuntimeError as e:
        return str(e)
for b in ["127.0.0.1:%(port)d", "127.0.0.1:%(port)d#", "x@127.0.0.1:%(port)d"]:
    print("STAT", outcome(lambda: ds.stat(b, "k")))
    print("READ", outcome(lambda: ds.open_ro(b, "k").read()))
    print("LIST", outcome(lambda: list(ds.list(b, "k/"))))
    print("WRITE", outcome(lambda: ds.open_wo(b, "k").write(memoryview(b"x"))))
    print("REMOVE", outcome(lambda: ds.remove(b, "k")))
    uri = zc.new_data_object("zeb://%%s/k" %% b)
    print("URIS", [o.err() for o in ds.list_from_uris([uri], True, True)])
""" % {"port": port})
    finally:
        stop.set()
        watcher.join()
        listener.close()
    assert heard == []
    lines = out.splitlines()
    assert len([l for l in lines if l.startswith("URIS ")]) == 3
    for line in lines:
        if line.startswith(("READ ", "LIST ", "WRITE ")):
            assert "errno=22(" in line, line
        elif line.startswith("URIS "):
            assert line == "URIS [22]", line
        elif line.startswith(("STAT ", "REMOVE ")):
            assert "succeeded" not in line, line


def test_uri_lists_read_empty_objects_alike_with_and_without_batch_get(fake_store, tmp_path):
    # A URI that does not tell its size is asked for as a range of one block, which the store
    # refuses with 416 for an empty object; the empty object is still read as empty, as it is
    # without batch get, with its size told or not, among objects of other sizes and a missing one.
    sizes = {"ez/a": 0, "ez/b": 5, "ez/c": 0, "ez/d": (1 << 20) + 3}
    for k, n in sizes.items():
        fake_store.seed(BUCKET, k, bytes(i % 251 for i in range(n)))
    body = """
for told in (False, True):
    uris = [zc.new_data_object("zeb://%%s/%%s" %% (B, k), n if told else 0) for k, n in %r]
    uris.append(zc.new_data_object("zeb://%%s/ez/missing" %% B))
    got = []
    for o in ds.list_from_uris(uris, True, True):
        same = o.err() == 0 and o.read() == bytes(i %% 251 for i in range(o.size))
        got.append("err%%d" %% o.err() if o.err() else str(same) + str(o.size))
    print(told, got)
""" % sorted(sizes.items())
    for batch in (False, True):
        code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
                           "config": write_config(str(tmp_path), dataset={"enableBatchGet": batch, "batchGetSize": 4}),
                           "bucket": BUCKET} + body
        out = run_python(code, env=fake_store_env(), timeout=90).stdout.splitlines()
        want = "['True0', 'True5', 'True0', 'True%d', 'err2']" % ((1 << 20) + 3)
        assert [l for l in out if l.startswith(("False ", "True "))] == ["False " + want, "True " + want], (batch, out)


def test_a_uri_holding_a_nul_reads_no_other_object(fake_store, tmp_path):
    # The file systems take C strings: "nk/a\0b" cut at its NUL names "nk/a". Each way a URI list
    # is read gives the item EINVAL instead of the bytes of that other object.
    fake_store.seed(BUCKET, "nk/a", b"OBJECT A")
    fake_store.seed(BUCKET, "nk/a\0b", b"OBJECT A NUL B")
    fake_store.seed(BUCKET, "nk/c", b"OBJECT C")
    for batch in (False, True):
        body = """
uris = [zc.new_data_object("zeb://%s/nk/a\\0b" % B), zc.new_data_object("zeb://%s/nk/c" % B)]
for prefetch in (False, True):
    got = []
    for o in ds.list_from_uris(uris, prefetch, True):
        try:
            got.append(o.read())
        except RuntimeError as e:
            got.append(str(e).split(",")[0] + " " + str(e).split("errno=")[1][:2])
    print(prefetch, got)
"""
        code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
                           "config": write_config(str(tmp_path), dataset={"enableBatchGet": batch, "batchGetSize": 2}),
                           "bucket": BUCKET} + body
        out = run_python(code, env=fake_store_env(), timeout=90).stdout.splitlines()
        for prefetch in ("False", "True"):
            line = [l for l in out if l.startswith(prefetch + " ")]
            assert line == ["%s ['read failed 22', b'OBJECT C']" % prefetch], (batch, out)


def test_stat_and_rename_during_a_server_error_change_nothing(fake_store, tmp_path):
    # A HEAD answered 503 (twice: the client's retry too) says nothing about the key. The stat
    # fails instead of reporting the object as the directory of the keys below its name, and a
    # rename whose own stat meets the error (the dataset's check before it passed) moves none of
    # those keys and fails instead of reporting success.
    keys = {"hiccup/ck": b"CHECKPOINT" * 10, "hiccup/ck/meta": b"m", "hiccup/ck/shard": b"s"}
    for k, v in keys.items():
        fake_store.seed(BUCKET, k, v)
    # In order: the stat's two HEADs, then the rename's, after the one the dataset sends first.
    fake_store.control(op="add_fault", method="HEAD", key="hiccup/ck", status=503, times=2)
    fake_store.control(op="add_fault", method="HEAD", key="hiccup/ck", status=503, times=2, skip=1)
    try:
        out = scenario(fake_store, tmp_path, """
for name, f in (("STAT", lambda: ds.stat(B, "hiccup/ck").size),
                ("RENAME", lambda: ds.rename(B, "hiccup/ck", B, "hiccup/ck2"))):
    try:
        print(name, "returned", f())
    except RuntimeError:
        print(name, "raised")
print("AFTER", ds.stat(B, "hiccup/ck").size)
""")
    finally:
        fake_store.control(op="clear_faults")
    assert out.splitlines()[-3:] == ["STAT raised", "RENAME raised", "AFTER 100"], out
    for k, v in keys.items():
        assert fake_store.dump(BUCKET, k) == v, k
    assert fake_store.dump(BUCKET, "hiccup/ck2/meta") is None


def test_rename_whose_copy_failed_after_its_200_keeps_the_source(fake_store, tmp_path):
    # A copy answered 200 whose body is an error document (the service failed after its status
    # line), or whose body breaks off, copied nothing that is known: the rename raises and the
    # source stays, where deleting it after such a "copy" lost the object.
    cut = "<CopyObjectResult><ETag>e</ETag><LastModified>%s</LastModified></CopyObjectResult>" % ("x" * 2000)
    faults = {  # the fault, the errno the rename raises
        "error document": ({"status": 200, "code": "InternalError"}, errno.EIO),
        "error document, chunked": ({"status": 200, "code": "InternalError", "chunked": True, "chunk_size": 5},
                                    errno.EIO),
        "body cut": ({"status": 200, "body": cut, "close_after": 600}, errno.ECONNRESET),
    }
    for why, (fault, err) in faults.items():
        fake_store.seed(BUCKET, "mv/src", b"the only copy")
        fake_store.control(op="remove", bucket=BUCKET, key="mv/dst")
        fake_store.control(op="add_fault", method="PUT", key="mv/dst", times=-1, **fault)
        try:
            out = scenario(fake_store, tmp_path, """
try:
    print("RENAME returned", ds.rename(B, "mv/src", B, "mv/dst"))
except RuntimeError as e:
    print("RENAME raised", e.errno)
""")
        finally:
            fake_store.control(op="clear_faults")
        assert out.splitlines()[-1] == "RENAME raised %d" % err, (why, out)
        assert fake_store.dump(BUCKET, "mv/src") == b"the only copy", why
    out = scenario(fake_store, tmp_path, 'print("RENAME returned", ds.rename(B, "mv/src", B, "mv/dst"))')
    assert out.splitlines()[-1] == "RENAME returned None", out
    assert fake_store.dump(BUCKET, "mv/dst") == b"the only copy" and fake_store.dump(BUCKET, "mv/src") is None


def test_a_first_seek_from_the_end_to_before_the_start_is_refused(fake_store, tmp_path):
    # The seek that opens the reader (its size unknown): one byte before the start was kept as
    # the position, with the errno the open left behind, and the reader then read as empty.
    fake_store.seed(BUCKET, "sk/obj", bytes(range(256)) * 4)
    out = scenario(fake_store, tmp_path, """
for otype in (0, 1):
    for offset in (-1025, -1026):
        o = ds.open_ro(B, "sk/obj", type=otype)
        try:
            print("SEEK", otype, offset, "returned", o.seek(offset, 2))
        except OSError as e:
            print("SEEK", otype, offset, e.errno, o.tell(), o.read(2).hex())
""")
    lines = [line for line in out.splitlines() if line.startswith("SEEK ")]
    assert lines == ["SEEK %d %d 22 0 0001" % (t, o) for t in (0, 1) for o in (-1025, -1026)], out


def _batch_scenario(fake_store, tmp_path, body):
    code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
                       "config": write_config(str(tmp_path), dataset={"enableBatchGet": True, "batchGetSize": 4}),
                       "bucket": BUCKET} + body
    return run_python(code, env=fake_store_env(), timeout=90).stdout.splitlines()


def test_batch_get_records_whose_meta_frames_name_no_size(fake_store, tmp_path):
    # A store whose meta frames leave out the object size: each object is what arrived for it,
    # checked against the size its URI told (5000 for an object of 100 bytes is a failure, not
    # the 100 bytes nor an empty read) and against the size carried over from the record before.
    fake_store.seed(BUCKET, "nz/a", bytes(range(100)))
    fake_store.seed(BUCKET, "nz/b", b"B" * 5000)
    fake_store.seed(BUCKET, "nz/c", b"C" * 5017)
    fake_store.control(op="add_fault", query="x-zeb-batchGet", batch_no_size="*", times=-1)
    try:
        out = _batch_scenario(fake_store, tmp_path, """
uris = [zc.new_data_object("zeb://%s/nz/a" % B, 0), zc.new_data_object("zeb://%s/nz/a" % B, 5000),
        zc.new_data_object("zeb://%s/nz/a" % B, 100)]
print("TOLD", [(o.err(), len(o.read()) if o.err() == 0 else None) for o in ds.list_from_uris(uris, True, True)])
""")
        assert "TOLD [(0, 100), (74, None), (0, 100)]" in out, out[-3:]
    finally:
        fake_store.control(op="clear_faults")
    # Only record 2's size line is dropped: it carries record 1's 5000 over, which its 5017
    # bytes do not match; with its own size it reads whole.
    for rule, want in (({"batch_no_size": "2"}, "[(0, 5000), (74, None)]"), ({}, "[(0, 5000), (0, 5017)]")):
        fake_store.control(op="add_fault", query="x-zeb-batchGet", **rule)
        try:
            out = _batch_scenario(fake_store, tmp_path, """
uris = [zc.new_data_object("zeb://%s/nz/b" % B), zc.new_data_object("zeb://%s/nz/c" % B)]
print("CARRIED", [(o.err(), len(o.read()) if o.err() == 0 else None) for o in ds.list_from_uris(uris, True, True)])
""")
            assert "CARRIED " + want in out, (rule, out[-3:])
        finally:
            fake_store.control(op="clear_faults")


def _mod_251_pattern(n):
    # Byte i of n is (7 i + n) mod 251, which repeats every 251 bytes: one period repeated and
    # cut, made at once (a generator over millions of bytes took most of a test's time).
    period = bytes((i * 7 + n) % 251 for i in range(251))
    return (period * (n // 251 + 1))[:n]


def test_batch_get_holds_objects_larger_than_a_block_to_the_size_their_uri_told(fake_store, tmp_path):
    # Objects of 3 MiB and 3 MiB + 17 read in blocks of 1 MiB: each data frame fills its range,
    # which fits any size. The size of record 2's meta frame, dropped (record 1's 3 MiB carried
    # over) or false, outranked the size its URI told, and read() gave 3 MiB, or 3 MiB + 5, of
    # 3 MiB + 17 bytes as the whole object. A size carried over from another record never stands
    # for the object; an announced size that is not the told one fails the object alone.
    sizes = {"bg/a": 3 << 20, "bg/b": (3 << 20) + 17}
    for k, n in sizes.items():
        fake_store.seed(BUCKET, k, _mod_251_pattern(n))
    body = inspect.getsource(_mod_251_pattern) + """
sizes = %r
expected = {k: _mod_251_pattern(n) for k, n in sizes.items()}
def outcome(o):
    if o.err():
        return (o.key.rsplit("/", 1)[-1], o.err())
    try:
        data = o.read()
    except zc.DataObjectError as e:
        return (o.key.rsplit("/", 1)[-1], "read failed")
    k = "bg/" + o.key.rsplit("/", 1)[-1]
    return (o.key.rsplit("/", 1)[-1], len(data), data == expected[k])
for told in (True, False):
    uris = lambda: [zc.new_data_object("zeb://%%s/%%s" %% (B, k), n if told else 0) for k, n in sorted(sizes.items())]
    print("URIS", told, sorted(outcome(o) for o in ds.list_from_uris(uris(), True, True)))
    print("PRELOAD", told, sorted(outcome(o) for o in ds.list_from_uris_with_preload(uris(), True)))
""" % sizes
    whole = [("a", 3 << 20, True), ("b", (3 << 20) + 17, True)]
    cases = [
        ("as the store says", {}, whole, whole),
        ("record 2 without a size", {"batch_no_size": "2"}, whole, [whole[0], ("b", 74)]),
        ("record 2 with a size 12 short", {"batch_false_size": {"2": -12}}, [whole[0], ("b", 74)], None),
        ("record 2 with a size 12 over", {"batch_false_size": {"2": 12}}, [whole[0], ("b", 74)], None),
    ]
    for why, rule, want_told, want_untold in cases:
        if rule:
            fake_store.control(op="add_fault", query="x-zeb-batchGet", times=-1, **rule)
        try:
            out = _batch_scenario(fake_store, tmp_path, body)
        finally:
            fake_store.control(op="clear_faults")
        for kind in ("URIS", "PRELOAD"):
            assert "%s True %r" % (kind, want_told) in out, (why, kind, out[-4:])
            # A size the store gets wrong for an object whose URI told none cannot be caught.
            if want_untold is not None:
                assert "%s False %r" % (kind, want_untold) in out, (why, kind, out[-4:])


def test_batch_get_reads_a_key_that_is_not_utf8_apart_from_its_neighbours(fake_store, tmp_path):
    # The store refuses a batch body that is not UTF-8 whole: the odd key goes by a ranged GET,
    # its three neighbours by one batch get, all four read.
    fake_store.seed(BUCKET, "nu/caf\udce9", b"LATIN-1 NAME")
    for k in ("nu/a", "nu/b", "nu/c"):
        fake_store.seed(BUCKET, k, k.encode() * 10)
    fake_store.control(op="clear_journal")
    out = _batch_scenario(fake_store, tmp_path, """
uris = [zc.new_data_object(b"zeb://" + B.encode() + b"/" + k) for k in (b"nu/a", b"nu/caf\\xe9", b"nu/b", b"nu/c")]
print("READ", [o.read() if o.err() == 0 else o.err() for o in ds.list_from_uris(uris, True, True)])
""")
    assert "READ [%r, b'LATIN-1 NAME', %r, %r]" % (b"nu/a" * 10, b"nu/b" * 10, b"nu/c" * 10) in out, out[-3:]
    journal = fake_store.control(op="journal")["entries"]
    assert [e["status"] for e in journal if e["method"] == "POST"] == [200], journal
    assert [e["status"] for e in journal if e["method"] == "GET"] == [206], journal


# One process of a job that shares a listing of the store: it reads until its stream ends, says
# how (END, RAISED errno, or ERROBJ errno for the error object include_errors hands out, and
# whether anything came after it), and keeps its iterator until told to exit, so that process 0's
# service outlives every other process's last request.
SHARED_LISTING_PROCESS = """
    import json, sys, zeb_connector as zc
    endpoint, creds, config, uuid, me, total, bucket, prefix, include_errors = %r
    ds = zc.new_zeb_dataset(endpoint, cred_path=creds, config_path=config, region="r1", uuid=uuid, id=me,
                            total=total)
    it = ds.list_with_preload(bucket, prefix, include_errors)
    keys, how = [], "END"
    try:
        for o in it:
            if how != "END":
                how += " THEN " + o.key
            elif o.size < 0:
                how = "ERROBJ %%d %%r" %% (o.err(), o.key)
            else:
                keys.append(o.key)
    except Exception as e:
        how = "RAISED %%s %%s" %% (type(e).__name__, getattr(e, "errno", None))
    print("KEYS", json.dumps(keys), flush=True)
    print("HOW", how, flush=True)
    assert sys.stdin.readline().strip() == "exit"
    del it
"""

# (why, objects under the prefix, the fault on every listing page, dataset settings, errno, objects
#  listed before the failure: pages hold 1000)
SHARED_LISTING_FAILURES = [
    ("after the first page", 3000, {"skip": 1, "status": 500}, {}, errno.EIO, 1000),
    ("at the first page", 3000, {"status": 500}, {}, errno.EIO, 0),
    ("every page slower than timeoutMs", 300, {"delay_ms": 1500}, {"timeoutMs": 300}, errno.ETIMEDOUT, 0),
]


@pytest.mark.parametrize("total", [2, 4])
@pytest.mark.parametrize("why,count,fault,settings,err,listed", SHARED_LISTING_FAILURES,
                         ids=[f[0] for f in SHARED_LISTING_FAILURES])
@pytest.mark.deadline(150)
def test_every_process_of_a_failed_shared_listing_gets_the_failure(fake_store, tmp_path, why, count, fault,
                                                                   settings, err, listed, total):
    # The failure reached the one process whose request drew it; every other process was told the
    # end and left its loop as if the listing were complete (with 500 of 3000 objects, or none).
    # Each process ends with the failure instead: raised, or handed out as an error object with
    # include_errors (odd processes here), and nothing after it.
    from test_iterator import Child
    prefix = "mb%d-%d/" % (count, total)
    fake_store.control(op="seed_many", bucket=BUCKET, prefix=prefix, count=count, size=3)
    config = write_config(str(tmp_path), dataset=dict({"prefetchUnitMB": 1}, **settings))
    creds = write_credentials(tmp_path)
    uuid = "failed-shared-%d-%d-%d" % (os.getpid(), count, total)
    fake_store.control(op="add_fault", method="GET", bucket=BUCKET, query="list-type", times=-1, **fault)
    children = []
    try:
        for me in range(total):
            args = (fake_store.endpoint, creds, config, uuid, me, total, BUCKET, prefix, me % 2 == 1)
            children.append(Child(SHARED_LISTING_PROCESS % (args,), str(tmp_path / ("stderr-%d" % me)),
                                  fake_store_env()))
        seen = []
        for me, c in enumerate(children):
            keys = json.loads(c.expect("KEYS", timeout=120))
            how = c.expect("HOW")
            want = "ERROBJ %d ''" % err if me % 2 == 1 else "RAISED DataObjectError %d" % err
            assert how == want, (me, how, open(str(tmp_path / ("stderr-%d" % me))).read()[-2000:])
            seen += keys
        for c in children:
            c.say("exit")
        for me, c in enumerate(children):
            assert c.proc.wait(timeout=60) == 0, open(str(tmp_path / ("stderr-%d" % me))).read()[-2000:]
    finally:
        fake_store.control(op="clear_faults")
        for c in children:
            c.close()
    assert len(seen) == len(set(seen)) == listed, (len(seen), len(set(seen)))
    assert all(k.startswith("/%s/%s" % (BUCKET, prefix)) for k in seen)
