"""How object paths name their bucket on the object store, through the module against the fake
store: one rule for URIs, a reader's key and bucket arguments. A path that names no bucket
("zeb:///k/o0", "//k/o0") and a bucket argument holding "/" are refused with EINVAL before
anything is sent, instead of reaching the bucket that the text after them names."""

import ast

import pytest

from conftest import BUCKET, fake_store_env, read_logs, run_python, write_config, write_credentials

SCENARIO = """
import errno, zeb_connector as zc
ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
B = %(bucket)r
"""

# A bucket of its own whose object "o0" a path without a bucket must never reach.
OTHER = "k"


def scenario(fake_store, tmp_path, body, dataset=None):
    code = SCENARIO % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
                       "config": write_config(str(tmp_path), dataset=dataset), "bucket": BUCKET} + body
    return run_python(code, env=fake_store_env(), timeout=120).stdout


def sent_to(fake_store, bucket):
    """The journal's requests addressed to `bucket`."""
    return [e for e in fake_store.control(op="journal")["entries"] if e["host"].split(".", 1)[0] == bucket]


@pytest.mark.parametrize("batch_get", [False, True], ids=["ranged reads", "batch get"])
def test_a_uri_without_a_bucket_fails_at_its_place_and_reaches_no_other_bucket(fake_store, tmp_path, batch_get):
    # "zeb:///k/o0" (a URI made of an empty bucket variable) read bucket k's o0 as success without
    # prefetch, with prefetch when batch get was off, and through the multi-process iterator; with
    # batch get it ended the whole list. It now fails alone, with EINVAL, at its place.
    fake_store.seed(OTHER, "o0", b"other bucket")
    for k in ("p/a", "p/b"):
        fake_store.seed(BUCKET, k, k.encode())
    fake_store.control(op="clear_journal")
    out = scenario(fake_store, tmp_path, """
uris = lambda: [zc.new_data_object(u) for u in ("zeb://%s/p/a" % B, "zeb:///k/o0", "/%s/p/b" % B, "//k/o0")]
def outcome(o):
    if o.err():
        return ("failed", o.err())
    try:
        return ("read", o.read())
    except zc.ConnectorError as e:
        return ("failed", e.errno)
for prefetch in (False, True):
    print("URIS", prefetch, [outcome(o) for o in ds.list_from_uris(uris(), prefetch, True)])
print("PRELOAD", [outcome(o) for o in ds.list_from_uris_with_preload(uris(), True)])
# Without include_errors the refusal raises at the item, as any failed item does.
for prefetch in (False, True):
    got = []
    try:
        for o in ds.list_from_uris(uris(), prefetch, False):
            got.append(o.read())
    except zc.ConnectorError as e:
        got.append(e.errno)
    print("RAISES", prefetch, got)
""", dataset={"enableBatchGet": batch_get, "batchGetSize": 2})
    want = [("read", b"p/a"), ("failed", 22), ("read", b"p/b"), ("failed", 22)]
    got = {}
    for line in out.splitlines():
        kind, _, rest = line.partition(" ")
        if kind in ("URIS", "RAISES"):
            prefetch, _, rest = rest.partition(" ")
            got[kind, prefetch] = ast.literal_eval(rest)
        elif kind == "PRELOAD":
            got[kind] = sorted(ast.literal_eval(rest))  # the multi-process iterator keeps no order
    assert got == {("URIS", "False"): want, ("URIS", "True"): want, "PRELOAD": sorted(want),
                   ("RAISES", "False"): [b"p/a", 22], ("RAISES", "True"): [b"p/a", 22]}, out
    assert sent_to(fake_store, OTHER) == []
    assert "invalid object name: the path names no bucket" in read_logs(str(tmp_path))


def test_a_reader_key_without_a_bucket_reads_no_other_bucket(fake_store, tmp_path):
    # Setting a reader's key to "//k/o0" read bucket k's o0 (ranged and mapped readers); a key
    # that names a bucket reads from it, whatever reader it is set on.
    fake_store.seed(OTHER, "o0", b"other bucket")
    fake_store.seed(BUCKET, "keyed", b"own bytes")
    fake_store.control(op="clear_journal")
    out = scenario(fake_store, tmp_path, """
for t in (0, 1):
    for key in ("//k/o0", "zeb:///k/o0", "/k/o0"):
        o = ds.open_ro(B, "keyed", type=t)
        o.key = key
        try:
            print("KEY", t, key, repr(o.read()))
        except zc.ConnectorError as e:
            print("KEY", t, key, "errno", e.errno)
""")
    lines = sorted(l for l in out.splitlines() if l.startswith("KEY "))
    assert lines == sorted(["KEY %d %s errno 22" % (t, k) for t in (0, 1) for k in ("//k/o0", "zeb:///k/o0")] +
                           ["KEY %d /k/o0 b'other bucket'" % t for t in (0, 1)]), out
    # Only the reads that named bucket k went there: one ranged reader, one mapped one.
    assert {e["target"].split("?")[0] for e in sent_to(fake_store, OTHER)} == {"/o0"}


def test_a_bucket_holding_a_slash_is_refused_by_every_call(fake_store, tmp_path):
    # list refused bucket "a/b", every other call addressed bucket "a" with the key "b/<key>":
    # open_wo("a/b", "ckpt/x") wrote a checkpoint into bucket a as b/ckpt/x.
    fake_store.seed("a", "b/ckpt/old", b"stored in a")
    fake_store.seed("a", "b/t.tar", b"")
    fake_store.control(op="clear_journal")
    out = scenario(fake_store, tmp_path, """
S = "a/b"
calls = {
    "stat": lambda: ds.stat(S, "ckpt/old"),
    "open_ro 0": lambda: ds.open_ro(S, "ckpt/old").read(),
    "open_ro 1": lambda: ds.open_ro(S, "ckpt/old", type=1).read(),
    "open_ro 2": lambda: ds.open_ro(S, "ckpt/old", type=2).read(),
    "open_ro 3": lambda: ds.open_ro(S, "t.tar", 0, 3, "t.idx").read(),
    "remove": lambda: ds.remove(S, "ckpt/old"),
    "rename from": lambda: ds.rename(S, "ckpt/old", B, "moved"),
    "rename to": lambda: ds.rename(B, "moved", S, "ckpt/new"),
    "list": lambda: list(ds.list(S, "ckpt/")),
    "list_with_preload": lambda: list(ds.list_with_preload(S, "ckpt/", False)),
    "list_from_tar": lambda: ds.list_from_tar(S, "t.tar", "t.idx", [], []),
}
for name, call in calls.items():
    try:
        call()
        print("NOT REFUSED", name)
    except zc.ConnectorError as e:
        print("REFUSED", name, e.errno, "holds no '/'" in str(e) or e.errno == errno.EINVAL)
w = ds.open_wo(bucket=S, key="ckpt/x")
if w is not None:
    w.write(memoryview(b"checkpoint"))
    w.close()
print("OPEN_WO", w)
""")
    refused = [l for l in out.splitlines() if "REFUSED" in l]
    assert len(refused) == 11 and all(l.startswith("REFUSED") and l.endswith(" 22 True") for l in refused), out
    assert "OPEN_WO None" in out.splitlines(), out
    assert fake_store.control(op="journal")["entries"] == []
    assert fake_store.dump("a", "b/ckpt/x") is None
    assert fake_store.dump("a", "b/ckpt/old") == b"stored in a"
    assert "invalid bucket: a bucket name holds no '/'" in read_logs(str(tmp_path))


def test_a_stat_record_closes_as_io_closes_anything(fake_store, tmp_path):
    # Its close raised UnsupportedOperation (ENOSYS), so a with block over it raised at its end.
    fake_store.seed(BUCKET, "stat/a", b"12345")
    out = scenario(fake_store, tmp_path, """
with ds.stat(B, "stat/a") as s:
    print("SIZE", s.size, s.key)
s = ds.stat(B, "stat/a")
print("CLOSE", s.close(), s.close())
""")
    assert "SIZE 5 /%s/stat/a" % BUCKET in out.splitlines(), out
    assert "CLOSE 0 0" in out.splitlines(), out
