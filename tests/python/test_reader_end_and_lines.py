"""Readers opened with the default size (0, not known until the object is read): Python's
serialisers find an object's end through seek(0, 2) and tell(), so a checkpoint written through
open_wo must read back through open_ro with the default arguments, on the local file system and on
the fake object store alike. Keys under a bucket argument that begin with "/" name objects; only
keys that are empty or all "/", and on the store paths that name a bucket alone, are refused.
readline serves its lines from a block read ahead instead of a request per byte.

Each scenario runs in a child interpreter (the store's virtual host names need the preload
library); the store's request journal tells what a scenario sent."""

import errno
import math
import os
import textwrap
import uuid

import pytest

from conftest import BUCKET, fake_store_env, run_python, split_path, write_config, write_credentials

STORE_HEAD = """
import zeb_connector as zc
ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
B = %(bucket)r
"""

LOCAL_HEAD = """
import zeb_connector as zc
ds = zc.new_zeb_dataset("", config_path=%(config)r)
B = %(bucket)r
"""


def scenario(request, where, tmp_path, body, timeout=120):
    """Runs `body` after a head that makes `ds` and names its bucket `B` (on the store the test
    bucket, locally the first component of a directory of the test's own); returns stdout."""
    config = write_config(str(tmp_path))
    if where == "store":
        store = request.getfixturevalue("fake_store")
        head = STORE_HEAD % {"endpoint": store.endpoint, "creds": write_credentials(tmp_path), "config": config,
                             "bucket": BUCKET}
        env = fake_store_env()
        prefix = "t-%s/" % uuid.uuid4().hex[:12]
    else:
        data = tmp_path / "data"
        data.mkdir(exist_ok=True)
        bucket, sub = split_path(str(data))
        head = LOCAL_HEAD % {"config": config, "bucket": bucket}
        env = None
        prefix = sub + "/"
    code = head + "P = %r\n" % prefix + textwrap.dedent(body)
    return run_python(code, env=env, timeout=timeout).stdout


def gets_of(store, key_part):
    return [e for e in store.control(op="journal")["entries"] if e["method"] == "GET" and key_part in e["target"]]


# ---------------------------------------------------------------------------------------------
# A reader's end: seek(0, 2) counts from the real size, learnt first when it is not known yet

SERIALISERS = """
import gzip, io, pickle, tarfile, zipfile
PAYLOAD = bytes((i * 131 + (i >> 9)) & 255 for i in range(300 * 1024 + 318))

def write_zipfile(w):
    with zipfile.ZipFile(w, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("weights.bin", PAYLOAD)
        z.writestr("meta.json", b"{}")

def read_zipfile(r):
    with zipfile.ZipFile(r) as z:
        return z.read("weights.bin")

def write_tarfile(w):
    with tarfile.open(fileobj=w, mode="w|") as t:
        info = tarfile.TarInfo("weights.bin")
        info.size = len(PAYLOAD)
        t.addfile(info, io.BytesIO(PAYLOAD))

def read_tarfile(r):
    with tarfile.open(fileobj=r, mode="r:") as t:
        return t.extractfile("weights.bin").read()

def write_pickle(w):
    pickle.dump({"weights": PAYLOAD}, w, protocol=pickle.HIGHEST_PROTOCOL)

def read_pickle(r):
    return pickle.load(r)["weights"]

def write_gzip(w):
    with gzip.GzipFile(fileobj=w, mode="wb") as g:
        g.write(PAYLOAD)

def read_gzip(r):
    with gzip.GzipFile(fileobj=r, mode="rb") as g:
        return g.read()
"""


@pytest.mark.parametrize("where", ["local", "store"])
@pytest.mark.parametrize("serialiser", ["zipfile", "tarfile", "pickle", "gzip"])
def test_a_checkpoint_reads_back_through_a_default_reader(request, tmp_path, where, serialiser):
    # Written through open_wo (a stream: no seek), read back through open_ro with its default
    # size, as each of the three reader types. zipfile looks for its directory from the end.
    out = scenario(request, where, tmp_path, SERIALISERS + """
name = %r
with ds.open_wo(B, P + "ckpt") as w:
    globals()["write_" + name](w)
for t in (0, 1, 2):
    r = ds.open_ro(B, P + "ckpt", type=t)
    try:
        print(t, "EXACT" if globals()["read_" + name](r) == PAYLOAD else "WRONG")
    except Exception as e:
        print(t, "FAILED", type(e).__name__, e)
""" % serialiser)
    lines = [l for l in out.splitlines() if l[:2] in ("0 ", "1 ", "2 ")]
    assert lines == ["0 EXACT", "1 EXACT", "2 EXACT"], out


@pytest.mark.parametrize("where", ["local", "store"])
def test_seek_from_the_end_of_a_reader_of_unknown_size(request, tmp_path, where):
    # Before any read: seek(0, 2) is the size, read() there is empty, seek(-10, 2) is 10 bytes
    # before the end; an object that cannot be opened fails the seek (OSError, ENOENT) for every
    # type instead of counting from 0.
    out = scenario(request, where, tmp_path, """
data = bytes((i * 7 + (i >> 8)) & 255 for i in range(300318))
with ds.open_wo(B, P + "obj") as w:
    w.write(data)
for t in (0, 1, 2):
    o = ds.open_ro(B, P + "obj", type=t)
    end = o.seek(0, 2)
    print("END", t, end, o.tell(), o.read() == b"", o.seek(-10, 2), o.read() == data[-10:], o.size)
    o = ds.open_ro(B, P + "obj", type=t)
    print("BACK", t, o.seek(-10, 2), o.read() == data[-10:])
    try:
        m = ds.open_ro(B, P + "missing", type=t)
        print("MISSING", t, "POSITION", m.seek(0, 2))
    except OSError as e:
        print("MISSING", t, e.errno)
""")
    lines = [l for l in out.splitlines() if l.startswith(("END", "BACK", "MISSING"))]
    want = []
    for t in (0, 1, 2):
        want += ["END %d 300318 300318 True 300308 True 300318" % t, "BACK %d 300308 True" % t,
                 "MISSING %d %d" % (t, errno.ENOENT)]
    assert lines == want, out


# ---------------------------------------------------------------------------------------------
# Keys that name an object and keys that name none

# (bucket, key, accepted, why); "{B}" is the scenario's bucket, "{P}" its key prefix.
STORE_KEYS = [
    ("{B}", "{P}plain.pt", True, "a plain key"),
    ("{B}", "/{P}a.pt", True, "a key beginning with /"),
    ("{B}", "/a.pt", True, "a key whose only / is its first character"),
    ("{B}", "/{P}dir/a.pt", True, "a deeper key beginning with /"),
    ("{B}", "", False, "an empty key"),
    ("{B}", "/", False, "a key of only /"),
    ("{B}", "//", False, "a key of only /"),
    ("", "{B}", False, "the path //bkt names the bucket alone"),
    ("", "{B}/", False, "the path //bkt/ names the bucket alone"),
    ("", "/{B}", False, "the path ///bkt names the bucket alone"),
]
# On a local dataset "/" bucket "/" key is a host path: "//NAME" is the file NAME at the root.
LOCAL_KEYS = [
    ("{B}", "{P}plain.pt", True, "a plain key"),
    ("{B}", "/{P}a.pt", True, "a key beginning with /"),
    ("", "{ROOT}", True, "a file one level under the root"),
    ("", "/{ROOT}", True, "the same file, its key beginning with /"),
    ("{B}", "", False, "an empty key"),
    ("{B}", "/", False, "a key of only /"),
    ("", "", False, "an empty bucket and key"),
    ("", "/", False, "the root"),
]

KEYS_BODY = """
import errno
CASES = %(cases)r
for bucket, key, _, _ in CASES:
    bucket, key = bucket.format(B=B, P=P, ROOT=ROOT), key.format(B=B, P=P, ROOT=ROOT)
    content = ("bytes of %%r" %% key).encode()
    results = []
    w = ds.open_wo(bucket, key)
    if w is None:
        results.append("wo:None")
    else:
        with w:
            w.write(content)
        results.append("wo:written")
    try:
        size = ds.stat(bucket, key).size
        results.append("stat:size" if size == len(content) else "stat:%%d" %% size)
    except OSError as e:
        results.append("stat:errno%%d" %% e.errno)
    for t in (0, 1, 2):
        try:
            got = ds.open_ro(bucket, key, type=t).read()
            results.append("ro%%d:%%s" %% (t, "exact" if got == content else "WRONG %%r" %% got[:40]))
        except OSError as e:
            results.append("ro%%d:errno%%d" %% (t, e.errno))
    print("CASE", repr((bucket, key)), " ".join(results))
"""


def expected_case(accepted):
    if accepted:
        return "wo:written stat:size ro0:exact ro1:exact ro2:exact"
    return "wo:None stat:errno22 ro0:errno22 ro1:errno22 ro2:errno22"


@pytest.fixture
def root_file():
    """A regular file one level under "/", its name (the local cases need one); removed after."""
    name = "zeb-objio-%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
    try:
        with open("/" + name, "wb") as f:
            f.write(b"placeholder")
    except OSError as e:
        pytest.skip("cannot make a file under / (%s)" % e)
    yield name
    for n in os.listdir("/"):
        if n == name or n.startswith("." + name + ".tmp-"):
            os.unlink("/" + n)


@pytest.mark.parametrize("where", ["local", "store"])
def test_keys_that_name_objects_and_keys_that_name_none(request, tmp_path, where):
    cases = STORE_KEYS if where == "store" else LOCAL_KEYS
    root = request.getfixturevalue("root_file") if where == "local" else ""
    out = scenario(request, where, tmp_path, "ROOT = %r\n" % root + KEYS_BODY % {"cases": cases})
    got = [l for l in out.splitlines() if l.startswith("CASE ")]
    assert len(got) == len(cases), out
    for line, (bucket, key, accepted, why) in zip(got, cases):
        assert line.endswith(" " + expected_case(accepted)), (why, line)


# Paths set through the key property or given as URIs are whole paths: on the store a bucket
# alone is refused whichever way it is written, and nothing is sent for it; "/bkt//a.pt" is the
# key "/a.pt" of the bucket, an object.
PATHS_BODY = """
for path in %(paths)r:
    with ds.open_wo(B, "/" + P + "a.pt") as w:
        w.write(b"the object")
    path = path.format(B=B, P=P, ROOT=ROOT)
    results = []
    for t in (0, 1):
        o = ds.open_ro(B, P + "placeholder", type=t)
        o.key = path
        try:
            results.append("ro%%d:%%r" %% (t, o.read()))
        except OSError as e:
            results.append("ro%%d:errno%%d" %% (t, e.errno))
    for prefetch in (False, True):
        for o in ds.list_from_uris([zc.new_data_object(path)], prefetch, True):
            if o.err() != 0:
                results.append("uri%%d:errno%%d" %% (prefetch, o.err()))
                continue
            try:
                results.append("uri%%d:%%r" %% (prefetch, o.read()))
            except OSError as e:
                results.append("uri%%d:errno%%d" %% (prefetch, e.errno))
    w = ds.open_wo(B, P + "other")
    w.key = path
    try:
        w.write(b"x")
        w.close()
        results.append("wo:written")
    except OSError as e:
        results.append("wo:errno%%d" %% e.errno)
    print("PATH", repr(path), " ".join(results))
"""


def test_whole_paths_naming_a_bucket_alone_are_refused_on_the_store(fake_store, request, tmp_path):
    refused = ["/{B}", "/{B}/", "//{B}//", "zeb://{B}/", "zeb://{B}"]
    fake_store.control(op="clear_journal")
    out = scenario(request, "store", tmp_path, "ROOT = ''\n" + PATHS_BODY % {"paths": refused})
    got = [l for l in out.splitlines() if l.startswith("PATH ")]
    assert [l.split(" ", 2)[2] for l in got] == \
        ["ro0:errno22 ro1:errno22 uri0:errno22 uri1:errno22 wo:errno22"] * len(refused), out
    # Nothing went to the bucket's own URL (a GET there is its listing, a PUT would create it).
    on_bucket = [e for e in fake_store.control(op="journal")["entries"]
                 if e["target"].split("?")[0] == "/" and "list-type" not in e["target"]]
    assert on_bucket == []
    out = scenario(request, "store", tmp_path, "ROOT = ''\n" + PATHS_BODY % {"paths": ["/{B}//{P}a.pt"]})
    got = [l.split(" ", 2)[2] for l in out.splitlines() if l.startswith("PATH ")]
    assert got == ["ro0:b'the object' ro1:b'the object' uri0:b'the object' uri1:b'the object' wo:written"], out


def test_a_file_at_the_root_is_an_object_on_a_local_dataset(root_file, request, tmp_path):
    out = scenario(request, "local", tmp_path, "ROOT = %r\n" % root_file + PATHS_BODY % {"paths": ["/{ROOT}"]})
    got = [l.split(" ", 2)[2] for l in out.splitlines() if l.startswith("PATH ")]
    assert got == ["ro0:b'placeholder' ro1:b'placeholder' uri0:b'placeholder' uri1:b'placeholder' wo:written"], out
    with open("/" + root_file, "rb") as f:
        assert f.read() == b"x"


# ---------------------------------------------------------------------------------------------
# readline: lines from a block read ahead

LINES_BODY = """
lines = [("%%05d:" %% i).encode() + bytes([97 + i %% 26]) * 85 for i in range(%(count)d)]
data = b"\\n".join(lines) + b"\\n"
assert len(data) == 92 * len(lines)
with ds.open_wo(B, P + "manifest.jsonl") as w:
    w.write(data)
print("WRITTEN")
import sys; sys.stdout.flush()
input()
for t in %(types)r:
    o = ds.open_ro(B, P + "manifest.jsonl", type=t)
    got = [o.readline() for _ in range(len(lines))]
    print("LINES", t, got == lines, o.tell() == len(data), o.readline(), o.tell() == len(data))
    # Other reads see the position the lines left, and lines go on from where they leave it.
    o = ds.open_ro(B, P + "manifest.jsonl", type=t)
    first = [o.readline() for _ in range(3)]
    at = o.tell()
    chunk = o.read(10)
    rest = o.readline()
    after = o.tell()
    o.seek(0)
    again = o.readline()
    o.seek(92 * 5 + 10)
    tail = o.readline()
    print("MIXED", t, first == lines[:3], at, chunk == data[276:286], rest == lines[3][10:], after, again == lines[0],
          tail == lines[5][10:], o.tell())
"""


def run_lines(request, where, tmp_path, count, types, between=None):
    """The lines scenario; `between` runs after the object is written and before it is read."""
    import subprocess
    import sys
    from conftest import child_env
    config = write_config(str(tmp_path), dataset={"prefetchUnitMB": 1})
    if where == "store":
        store = request.getfixturevalue("fake_store")
        head = STORE_HEAD % {"endpoint": store.endpoint, "creds": write_credentials(tmp_path), "config": config,
                             "bucket": BUCKET}
        env = fake_store_env()
        prefix = "lines-%s/" % uuid.uuid4().hex[:12]
    else:
        (tmp_path / "data").mkdir(exist_ok=True)
        bucket, sub = split_path(str(tmp_path / "data"))
        head = LOCAL_HEAD % {"config": config, "bucket": bucket}
        env = None
        prefix = sub + "/"
    code = head + "P = %r\n" % prefix + textwrap.dedent(LINES_BODY % {"count": count, "types": types})
    proc = subprocess.Popen([sys.executable, "-c", code], env=child_env(env), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The module may log to stdout before its log file is set: wait for the mark itself.
        head_lines = []
        while not head_lines or head_lines[-1] not in ("WRITTEN", ""):
            head_lines.append(proc.stdout.readline().rstrip("\n") if proc.stdout else "")
        if head_lines[-1] != "WRITTEN":
            proc.kill()
            pytest.fail("the child ended before writing:\n%s\n%s" % ("\n".join(head_lines), proc.stderr.read()[-4000:]))
        if between:
            between(prefix)
        out, err = proc.communicate("go\n", timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err[-4000:]
    return prefix, out


@pytest.mark.parametrize("where", ["local", "store"])
def test_readline_gives_exact_lines_and_keeps_the_position(request, tmp_path, where):
    _, out = run_lines(request, where, tmp_path, 200, (0, 1, 2))
    lines = [l for l in out.splitlines() if l.startswith(("LINES", "MIXED"))]
    want = []
    for t in (0, 1, 2):
        want += ["LINES %d True True b'' True" % t, "MIXED %d True 276 True True 368 True True %d" % (t, 92 * 6)]
    assert lines == want, out


@pytest.mark.parametrize("count, types", [(200, (0,)), (14000, (0, 2))], ids=["18KB-type0", "1.3MB-types0and2"])
def test_readline_costs_a_request_per_block_not_per_byte(fake_store, request, tmp_path, count, types):
    # 200 lines of 92 bytes once cost 18,400 GETs. A block of some KiB read ahead serves every
    # line in it: the GETs are bounded by the size over 16 KiB (not by lines or bytes). The
    # 1.3 MB manifest is larger than the type-2 reader's first block (prefetchUnitMB 1), so its
    # lines past that block come through the fallback's blocks.
    def clear(prefix):
        fake_store.control(op="clear_journal")
    prefix, out = run_lines(request, "store", tmp_path, count, types, between=clear)
    size = 92 * count
    lines = [l for l in out.splitlines() if l.startswith("LINES")]
    assert lines == ["LINES %d True True b'' True" % t for t in types], out
    gets = gets_of(fake_store, prefix + "manifest.jsonl")
    # Each type reads the object twice (all lines, then the mixed reads: 4 blocks or reads).
    bound = len(types) * (math.ceil(size / (16 * 1024)) + 1 + 6)
    assert 0 < len(gets) <= bound, (len(gets), bound)


@pytest.mark.parametrize("where", ["local", "store"])
def test_an_empty_line_and_the_end_are_told_apart(request, tmp_path, where):
    # readline drops the line end, so an empty line reads as b"" like the end: tell() against the
    # size (known once the object was read) tells them apart.
    out = scenario(request, where, tmp_path, """
with ds.open_wo(B, P + "gaps") as w:
    w.write(b"ab\\n\\ncd")
for t in (0, 1, 2):
    o = ds.open_ro(B, P + "gaps", type=t)
    seen = []
    while True:
        line = o.readline()
        if line == b"" and o.tell() == o.size:
            break
        seen.append(line)
    print("SEEN", t, seen, o.tell(), o.size)
""")
    lines = [l for l in out.splitlines() if l.startswith("SEEN")]
    assert lines == ["SEEN %d [b'ab', b'', b'cd'] 6 6" % t for t in (0, 1, 2)], out


@pytest.mark.parametrize("where", ["local", "store"])
def test_buffered_reader_keeps_the_line_ends(request, tmp_path, where, zc):
    # io.BufferedReader needs the raw object's `closed`; without it there is nothing to test here.
    if not hasattr(zc.DataObject, "closed"):
        pytest.skip("DataObject has no `closed` attribute, which io.BufferedReader needs")
    out = scenario(request, where, tmp_path, """
import io
with ds.open_wo(B, P + "gaps") as w:
    w.write(b"ab\\n\\ncd")
for t in (0, 1, 2):
    print("BUFFERED", t, io.BufferedReader(ds.open_ro(B, P + "gaps", type=t)).readlines())
""")
    lines = [l for l in out.splitlines() if l.startswith("BUFFERED")]
    assert lines == ["BUFFERED %d [b'ab\\n', b'\\n', b'cd']" % t for t in (0, 1, 2)], out
