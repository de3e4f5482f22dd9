"""Every failure of a DataSet call, a module function or an iterator reaches Python with its first
cause: an OSError whose errno attribute is that cause (and a RuntimeError, as the module raised
before), the errno and its text at the end of the message. Each failure is provoked for real: a
missing file, a full tmpfs, a 403 from the fake store's fault rules, a key that names a bucket
alone. The archive's local failures are in test_dataset_tar."""

import errno
import gc
import json
import os

import pytest

from conftest import BUCKET, fake_store_env, read_logs, run_python, split_path, write_config, write_credentials
from test_checkpoint import small_tmpfs, temporaries  # noqa: F401  (small_tmpfs: a fixture)
from test_dataset_tar import make_tree


def shown(err):
    return "errno=%d(%s)" % (err, os.strerror(err))


def raised(fn):
    with pytest.raises(Exception) as e:
        fn()
    return e.value


def check(e, cls, err, text, why):
    assert type(e) is cls, (why, type(e), str(e))
    assert isinstance(e, OSError) and isinstance(e, RuntimeError), why
    assert e.errno == err, (why, e.errno, str(e))
    assert str(e) == text, why


def test_dataset_calls_and_module_functions_raise_their_cause(zc, local_ds, workdir):
    data = workdir / "data"
    (data / "obj").write_bytes(b"x" * 10)
    b, k = split_path(str(data / "obj"))
    missing = k.replace("obj", "missing")
    E = zc.ConnectorError
    cases = [
        ("stat of a missing object", lambda: local_ds.stat(b, missing), E, errno.ENOENT,
         "fail to stat object, bucket: %s key: %s, %s" % (b, missing, shown(errno.ENOENT))),
        ("rename of a missing object", lambda: local_ds.rename(b, missing, b, k + "2"), E, errno.ENOENT,
         "fail to rename object, bucket: %s key: %s new_bucket: %s new_key: %s, %s"
         % (b, missing, b, k + "2", shown(errno.ENOENT))),
        ("rename onto itself", lambda: local_ds.rename(b, k, b, k), E, errno.EINVAL,
         "fail to rename object, bucket: %s key: %s new_bucket: %s new_key: %s, %s" % (b, k, b, k, shown(errno.EINVAL))),
        ("remove of a missing object", lambda: local_ds.remove(b, missing), E, errno.ENOENT,
         "fail to remove object, bucket: %s key: %s, %s" % (b, missing, shown(errno.ENOENT))),
        ("remove of a bucket alone", lambda: local_ds.remove(b, "/"), E, errno.EINVAL,
         "fail to remove object, bucket: %s key: /, %s" % (b, shown(errno.EINVAL))),
        ("listing of a missing archive", lambda: local_ds.list_from_tar(b, missing, missing, [], []), E, errno.ENOENT,
         "list_from_tar failed, failed to open tar file '/%s/%s': %s, %s"
         % (b, missing, os.strerror(errno.ENOENT), shown(errno.ENOENT))),
        ("dataset with a missing configuration file",
         lambda: zc.new_zeb_dataset("", config_path=str(workdir / "none.json")), E, errno.ENOENT,
         "new zeb dataset failed, failed to parse config file '%s': %s, %s"
         % (workdir / "none.json", os.strerror(errno.ENOENT), shown(errno.ENOENT))),
        ("dataset whose credentials file is missing",
         lambda: zc.new_zeb_dataset("http://zeb-r1.zebs.example:1", cred_path=str(workdir / "none.cred"),
                                    config_path=str(workdir / "config.json")), E, errno.ENOENT,
         "failed to initialize credential provider: credential file not found: %s, %s"
         % (workdir / "none.cred", shown(errno.ENOENT))),
    ]
    for why, call, cls, err, text in cases:
        check(raised(call), cls, err, text, why)

    # A data object that failed to open is a DataObjectError, a ConnectorError too.
    e = raised(lambda: local_ds.open_ro(b, missing, type=2))
    assert type(e) is zc.DataObjectError and isinstance(e, zc.ConnectorError) and e.errno == errno.ENOENT, str(e)
    assert str(e).startswith("open_ro failed, %s, msg=" % shown(errno.ENOENT)), str(e)
    assert issubclass(zc.UnsupportedOperation, zc.DataObjectError)


def test_archive_on_a_full_disk_says_enospc(zc, local_ds, workdir, small_tmpfs):  # noqa: F811
    src = workdir / "big"
    src.mkdir()
    (src / "a").write_bytes(os.urandom(3 << 20))
    e = raised(lambda: local_ds.gen_tar_archive(str(small_tmpfs / "a.tar"), str(small_tmpfs / "a.idx"), str(src)))
    check(e, zc.ConnectorError, errno.ENOSPC, "generate tar archive failed, " + shown(errno.ENOSPC), "full disk")


def test_archive_that_fills_the_disk_keeps_the_previous_pair(zc, workdir, small_tmpfs):  # noqa: F811
    """A local archive and index are written beside the previous pair and put in its place only
    when both are whole: a generation that runs out of space, in the archive or in its index,
    raises ENOSPC and leaves the previous pair byte for byte, still readable, and no temporary
    file. It used to truncate both first: a partial archive beside an empty index remained."""
    # A dataset of its own, gone before the tmpfs is unmounted: it keeps the archive it listed open.
    ds = zc.new_zeb_dataset("", config_path=str(workdir / "config.json"))
    try:
        fill_the_disk_under_a_pair(zc, ds, workdir, small_tmpfs)
    finally:
        del ds
        gc.collect()  # the exceptions' tracebacks hold it in cycles


def fill_the_disk_under_a_pair(zc, ds, workdir, mnt):
    tar, idx = mnt / "a.tar", mnt / "a.idx"
    bucket, tar_key = split_path(str(tar))
    idx_key = split_path(str(idx))[1]

    def pair():
        return tar.read_bytes(), idx.read_bytes()

    def listed():
        return {o.key: o.read() for o in ds.list_from_tar(bucket, tar_key, idx_key, [], [], prefetch=False)}

    def source(name, size):
        d = workdir / name
        d.mkdir()
        (d / "f").write_bytes(os.urandom(size))
        return d

    old = source("old", 5000)
    assert ds.gen_tar_archive(str(tar), str(idx), str(old)) == 0
    previous, previous_members = pair(), listed()
    assert previous_members == {str(old / "f"): (old / "f").read_bytes()}
    st = os.statvfs(str(mnt))
    free = st.f_bavail * st.f_frsize
    cases = [
        ("the archive does not fit", source("big", 3 << 20), "failed to write file "),
        # One member whose archive (header, content, end blocks) takes every free byte: the index
        # saved behind it finds none.
        ("the archive fits, its index does not", source("filling", free - 1536), "failed to write tar index header"),
    ]
    for why, src, line in cases:
        e = raised(lambda: ds.gen_tar_archive(str(tar), str(idx), str(src)))
        check(e, zc.ConnectorError, errno.ENOSPC, "generate tar archive failed, " + shown(errno.ENOSPC), why)
        assert pair() == previous, why
        assert listed() == previous_members, why
        assert temporaries(mnt) == [], why
        assert line in read_logs(str(workdir)), why
    # The space is back: the next generation replaces the pair and leaves nothing else behind.
    new = source("new", 7000)
    assert ds.gen_tar_archive(str(tar), str(idx), str(new)) == 0
    assert listed() == {str(new / "f"): (new / "f").read_bytes()}
    assert sorted(os.listdir(str(mnt))) == ["a.idx", "a.tar"]


def test_iterator_failures_raise_their_cause(zc, local_ds, workdir):
    data = workdir / "data"
    (data / "a").write_bytes(b"A")
    (data / "c").write_bytes(b"C")
    (data / "b").mkdir()  # a missing object would be skipped by the reading ahead, by design
    uris = [zc.new_data_object(str(data / n)) for n in ("a", "b", "c")]
    # Read ahead, the item fails the iterator's next(); read when first read, its read.
    for prefetch, prefix in ((True, "failed to get next object, key=%s, " % (data / "b")), (False, "read failed, ")):
        it = local_ds.list_from_uris(uris, prefetch, False)
        assert next(it).read() == b"A"
        e = raised(lambda: next(it) if prefetch else next(it).read())
        assert type(e) is zc.DataObjectError and e.errno == errno.EISDIR, (prefetch, str(e))
        assert str(e).startswith(prefix + shown(errno.EISDIR) + ", msg="), (prefetch, str(e))
        # The stream goes on after the failed item.
        assert next(it).read() == b"C"
        del it


STORE = """
import json, zeb_connector as zc
ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
B = %(bucket)r
def outcome(name, f):
    try:
        r = f()
        print(json.dumps([name, "returned", repr(r)]))
    except Exception as e:
        print(json.dumps([name, type(e).__name__, getattr(e, "errno", None), str(e)]))
"""


def store_outcomes(fake_store, tmp_path, body):
    code = STORE % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
                    "config": write_config(str(tmp_path)), "bucket": BUCKET} + body
    out = run_python(code, env=fake_store_env(), timeout=120).stdout
    return {l[0]: l[1:] for l in map(json.loads, (l for l in out.splitlines() if l.startswith("[")))}


def test_store_refusals_raise_eperm(fake_store, tmp_path):
    for k in ("deny/stat", "deny/rm", "deny/mv"):
        fake_store.seed(BUCKET, k, b"data")
    src = tmp_path / "src"
    make_tree(str(src))
    # A HEAD refused leaves the name to the listing (a caller may list what it cannot HEAD):
    # the listing is refused too.
    rules = [dict(method="HEAD", key="deny/stat"), dict(method="GET", query="deny%2Fstat"), dict(method="DELETE", key="deny/rm"),
             dict(method="PUT", key="deny/mv2"), dict(key_prefix="deny/t.")]
    for r in rules:
        fake_store.control(op="add_fault", status=403, times=-1, **r)
    try:
        got = store_outcomes(fake_store, tmp_path, """
outcome("stat", lambda: ds.stat(B, "deny/stat"))
outcome("remove", lambda: ds.remove(B, "deny/rm"))
outcome("rename", lambda: ds.rename(B, "deny/mv", B, "deny/mv2"))
outcome("archive", lambda: ds.gen_tar_archive("zeb://%%s/deny/t.tar" %% B, "zeb://%%s/deny/t.idx" %% B, %r))
""" % str(src))
    finally:
        fake_store.control(op="clear_faults")
    eperm = shown(errno.EPERM)
    assert got == {
        "stat": ["ConnectorError", errno.EPERM, "fail to stat object, bucket: %s key: deny/stat, %s" % (BUCKET, eperm)],
        "remove": ["ConnectorError", errno.EPERM, "fail to remove object, bucket: %s key: deny/rm, %s" % (BUCKET, eperm)],
        "rename": ["ConnectorError", errno.EPERM, "fail to rename object, bucket: %s key: deny/mv new_bucket: %s "
                   "new_key: deny/mv2, %s" % (BUCKET, BUCKET, eperm)],
        "archive": ["ConnectorError", errno.EPERM, "generate tar archive failed, " + eperm],
    }
    assert fake_store.dump(BUCKET, "deny/rm") == b"data" and fake_store.dump(BUCKET, "deny/mv") == b"data"


def test_a_key_that_names_a_bucket_alone_is_refused(fake_store, tmp_path):
    # Such a key made a GET of the bucket itself, whose listing was read as the object's bytes.
    fake_store.seed(BUCKET, "whole/a", b"alpha")
    keys = ["/%s/" % BUCKET, "/%s" % BUCKET, "//%s//" % BUCKET, "zeb://%s/" % BUCKET]
    got = store_outcomes(fake_store, tmp_path, """
keys = %r
for k in keys:
    for t in (0, 1):
        o = ds.open_ro(B, "whole/a", size=5, type=t)
        o.key = k
        outcome("read %%d %%s" %% (t, k), lambda: o.read())
for prefetch in (False, True):
    it = ds.list_from_uris([zc.new_data_object(keys[-1], 100), zc.new_data_object("zeb://%%s/whole/a" %% B)], prefetch, False)
    outcome("uris %%s first" %% prefetch, lambda: next(it).read())
    outcome("uris %%s second" %% prefetch, lambda: next(it).read())
""" % keys)
    for k in keys:
        for t in (0, 1):
            name, exc, err, text = ["read %d %s" % (t, k)] + got["read %d %s" % (t, k)]
            assert (exc, err) == ("DataObjectError", errno.EINVAL), (name, text)
            assert text.startswith("read failed, %s, msg=" % shown(errno.EINVAL)), (name, text)
    # Read ahead, the item fails next(); read when first read, its read.
    for prefetch, prefix in (("True", "failed to get next object, key=/%s/, " % BUCKET), ("False", "read failed, ")):
        exc, err, text = got["uris %s first" % prefetch]
        assert (exc, err) == ("DataObjectError", errno.EINVAL), text
        assert text.startswith(prefix + shown(errno.EINVAL) + ", msg="), text
        assert got["uris %s second" % prefetch] == ["returned", repr(b"alpha")]


# A dataset made while the process has only a few descriptors left, then used once the limit is
# back up. Each row leaves that many descriptor numbers free during new_zeb_dataset.
FEW_DESCRIPTORS = """
import fcntl, json, os, resource, zeb_connector as zc
B = %(bucket)r
def limit_leaving(free):
    limit, left = 3, 0
    while left < free or any(fd >= limit for fd in map(int, os.listdir("/proc/self/fd"))):
        try:
            fcntl.fcntl(limit, fcntl.F_GETFD)
        except OSError:
            left += 1
        limit += 1
    return limit
old = resource.getrlimit(resource.RLIMIT_NOFILE)
for free in range(8):
    for engine, config in ((0, %(epoll)r), (3, %(iouring)r)):
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit_leaving(free), old[1]))
        try:
            ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=config, region="r1")
        except Exception as e:
            ds, made = None, [type(e).__name__, e.errno, str(e)]
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, old)
        if ds is not None:
            try:
                made = ["used", ds.stat(B, "few/a").size, ds.open_ro(B, "few/a").read().decode()]
            except Exception as e:
                made = ["unusable", type(e).__name__, e.errno, str(e)]
            del ds
        print(json.dumps([free, engine] + made), flush=True)
"""


def test_a_dataset_made_short_of_descriptors_works_or_says_emfile(fake_store, tmp_path):
    # An executor that cannot make its event engine serves without one for good. The dataset made
    # on it was handed out as if healthy: every later request failed with ENOSYS ("Function not
    # implemented"), long after descriptors were free again, or hung its caller for ever.
    fake_store.seed(BUCKET, "few/a", b"alpha")
    configs = {}
    for engine in (0, 3):
        d = tmp_path / ("e%d" % engine)
        d.mkdir()
        configs[engine] = write_config(str(d), ioEngineType=engine)
    code = FEW_DESCRIPTORS % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
                              "epoll": configs[0], "iouring": configs[3], "bucket": BUCKET}
    out = run_python(code, env=fake_store_env(), timeout=120).stdout
    rows = [json.loads(l) for l in out.splitlines() if l.startswith("[")]
    assert len(rows) == 16, out
    for free, engine, *made in rows:
        why = "%d descriptors free, engine %d" % (free, engine)
        if made[0] == "used":
            assert made == ["used", 5, "alpha"], why
            continue
        # Refused, with the cause: whichever step ran out of descriptors.
        assert made[0] == "ConnectorError" and made[1] == errno.EMFILE, (why, made)
        assert made[2].endswith(shown(errno.EMFILE)), (why, made)
    refused = [r for r in rows if r[2] == "ConnectorError" and "no event engine for the dataset's executor" in r[4]]
    assert {r[1] for r in refused} == {0, 3}, "no row reached the executor's engine for both engines:\n" + out
    assert rows[-1][2] == "used" and rows[-2][2] == "used", out

