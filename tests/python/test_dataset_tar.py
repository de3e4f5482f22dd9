"""DataSet.gen_tar_archive, list_from_tar and open_ro type 3, with Python's tarfile as the
independent reader and writer of the archives: a directory tree archived exactly as its regular
files, other writers' archives indexed and served, the argument rules and the failure texts, and
an archive written to and read from the fake object store."""

import base64
import io
import os
import shutil
import subprocess
import tarfile
import textwrap

import pytest

from conftest import (BUCKET, fake_store_env, make_files, read_logs, run_python, split_path, write_config,
                      write_credentials)

ENOENT_TEXT = os.strerror(2)
ERANGE_TEXT = os.strerror(34)
EINVAL_TEXT = os.strerror(22)
EIO_TEXT = os.strerror(5)


def make_tree(root):
    """Regular files of every size class, a symlink, a link to a directory, a fifo and an empty
    directory; returns {path: bytes} of the regular files."""
    files = {}
    for d in ("", "sub", "sub/deeper", "hollow"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for rel, data in (("a.txt", b"alpha\n"), ("empty", b""), ("sub/one-block", bytes(range(256)) * 2),
                      ("sub/big.bin", os.urandom(3 * 1024 * 1024 + 17)), ("sub/deeper/" + "n" * 120, b"long" * 999)):
        path = os.path.join(root, rel)
        with open(path, "wb") as f:
            f.write(data)
        files[path] = data
    os.symlink("a.txt", os.path.join(root, "link"))
    os.symlink("sub", os.path.join(root, "dirlink"))
    os.mkfifo(os.path.join(root, "fifo"))
    return files


def tar_members(path):
    """{name: bytes} of every member tarfile reads from the archive, and every member's type."""
    got, types = {}, set()
    with tarfile.open(path, "r:") as t:
        for m in t:
            types.add(m.type)
            if m.isreg():
                got[m.name] = t.extractfile(m).read()
    return got, types


def write_ustar(path, members):
    """An archive of `members` ({name: bytes}, in order) written by tarfile in the ustar format."""
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as t:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))


def names(path):
    bucket, key = split_path(path)
    return bucket, key


@pytest.fixture
def tar_ds(zc, tmp_path):
    # Prefetch blocks of 4 MiB: the tree's largest file is 3 MiB.
    ds = zc.new_zeb_dataset("", config_path=write_config(str(tmp_path), dataset={"prefetchUnitMB": 4}))
    yield ds
    del ds


def test_tree_archives_exactly_its_regular_files(tar_ds, tmp_path):
    src = str(tmp_path / "src")
    files = make_tree(src)
    tar_path, idx_path = str(tmp_path / "t.tar"), str(tmp_path / "t.idx")
    # A trailing "/" names the same directory.
    assert tar_ds.gen_tar_archive(tar_path=tar_path, index_path=idx_path, source_path=src + "/") == 0
    got, types = tar_members(tar_path)
    assert types == {tarfile.REGTYPE}, "only regular files are archived"
    assert got == files

    bucket, tar_key = names(tar_path)
    idx_key = names(idx_path)[1]
    for prefetch in (False, True):
        it = tar_ds.list_from_tar(bucket=bucket, tar_key=tar_key, index_key=idx_key, chunk_iter=[], size_iter=[],
                                  prefetch=prefetch)
        assert len(it) == len(files)
        listed = {o.key: o.read() for o in it}
        assert listed == files, prefetch
    # Member i by number, served from the index, in any order.
    order = [m for m in tarfile.open(tar_path).getnames()]
    for i in reversed(range(len(order))):
        o = tar_ds.open_ro(bucket, tar_key, size=i, type=3, label=idx_key)
        assert (o.key, o.size, o.label) == (order[i], len(files[order[i]]), str(i))
        assert o.read() == files[order[i]]


def test_index_only_over_tarfile_archives_with_long_names(tar_ds, tmp_path):
    path = str(tmp_path / "pax.tar")
    members = [("top/" + "d" * 60 + "/" + "n" * 80 + "/file%d" % i, os.urandom(1000 * i + 1)) for i in range(6)]
    with tarfile.open(path, "w", format=tarfile.PAX_FORMAT) as t:
        for i, (name, data) in enumerate(members):
            if i == 2:
                info = tarfile.TarInfo("top/dir")
                info.type = tarfile.DIRTYPE
                t.addfile(info)
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    # index_only by keyword; the source is not looked at.
    assert tar_ds.gen_tar_archive(path, path + ".idx", "", index_only=True) == 0
    bucket, key = names(path)
    for i, (name, data) in enumerate(members):
        o = tar_ds.open_ro(bucket, key, i, 3, key + ".idx")
        assert (o.key, o.read()) == (name, data)
    # Member numbers with prefetch come in the list's order; without prefetch the numbers are
    # not ranges: the process's share (all of it) is served.
    it = tar_ds.list_from_tar(bucket, key, key + ".idx", [4, 0, 5], [], prefetch=True)
    assert [(o.label, o.read()) for o in it] == [("4", members[4][1]), ("0", members[0][1]), ("5", members[5][1])]
    it = tar_ds.list_from_tar(bucket, key, key + ".idx", (4, 0), (), prefetch=False)
    assert [o.label for o in it] == [str(i) for i in range(len(members))]
    it = tar_ds.list_from_tar(bucket, key, key + ".idx", range(1, 2), range(2, 3), prefetch=False)
    assert [o.key for o in it] == [members[1][0], members[2][0]]


def test_archives_of_no_entries_list_nothing(tar_ds, tmp_path):
    """An archive of no entries (its end blocks alone) from GNU tar, tarfile and gen_tar_archive of
    an empty directory, with the module's index, was refused as no archive at all. An index of no
    members beside an archive that has some is still refused."""
    (tmp_path / "none").mkdir()
    makers = [
        ("tarfile", lambda path: tarfile.open(path, "w").close()),
        ("gen_tar_archive of an empty directory",
         lambda path: tar_ds.gen_tar_archive(path, path + ".own.idx", str(tmp_path / "none"))),
    ]
    if shutil.which("tar"):
        makers.append(("GNU tar", lambda path: subprocess.run(["tar", "-cf", path, "--files-from", "/dev/null"],
                                                              check=True, timeout=30)))
    for i, (why, make) in enumerate(makers):
        path = str(tmp_path / ("empty%d.tar" % i))
        make(path)
        with open(path, "rb") as f:
            data = f.read()
        assert len(data) >= 1024 and data == bytes(len(data)), why
        assert tar_ds.gen_tar_archive(path, path + ".idx", "", index_only=True) == 0
        bucket, key = names(path)
        for idx in [key + ".idx"] + ([key + ".own.idx"] if os.path.exists(path + ".own.idx") else []):
            for prefetch in (False, True):
                it = tar_ds.list_from_tar(bucket, key, idx, [], [], prefetch=prefetch)
                assert (len(it), list(it)) == (0, []), (why, idx, prefetch)
            # Member 0 is out of range, as past the end of any archive.
            with pytest.raises(RuntimeError) as e:
                tar_ds.open_ro(bucket, key, size=0, type=3, label=idx)
            assert e.value.errno == 34, (why, str(e.value))
            assert str(e.value).endswith("msg=failed to open tar file with index '0': " + ERANGE_TEXT), why

    # The index of an empty archive beside one with a member: refused, with or without prefetch.
    full = str(tmp_path / "full.tar")
    write_ustar(full, {"m": b"data"})
    shutil.copyfile(str(tmp_path / "empty0.tar.idx"), full + ".idx")
    bucket, key = names(full)
    for prefetch in (False, True):
        with pytest.raises(RuntimeError) as e:
            tar_ds.list_from_tar(bucket, key, key + ".idx", [], [], prefetch=prefetch)
        assert e.value.errno == 5 and "failed to init tar archive: " + EIO_TEXT in str(e.value), str(e.value)
    assert "tar index does not match the archive: no end of archive where the index ends" in read_logs(str(tmp_path))


def test_index_only_refuses_an_archive_that_opening_refuses(tar_ds, tmp_path):
    """512 zero bytes and then a whole archive of three members was indexed with success (an index
    of 529 bytes) and then refused when opened. Indexing refuses it now, as it refuses sparse
    members and hard links, and the index that was there stays; the archive without the zero
    block, and a zero block before a directory alone, are still indexed and open."""
    members = {"m%d" % i: b"x%d" % i * (200 + i) for i in range(3)}
    whole = str(tmp_path / "whole.tar")
    write_ustar(whole, members)
    with open(whole, "rb") as f:
        archive = f.read()
    only_dir = io.BytesIO()
    with tarfile.open(fileobj=only_dir, mode="w", format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo("d")
        info.type = tarfile.DIRTYPE
        t.addfile(info)
    cases = [
        ("512 zero bytes before a whole archive", bytes(512) + archive, 22, None),
        ("an empty file", b"", 22, None),
        ("the archive itself", archive, 0, members),
        ("512 zero bytes before a directory alone", bytes(512) + only_dir.getvalue(), 0, {}),
    ]
    for i, (why, data, err, listed) in enumerate(cases):
        path = str(tmp_path / ("t%d.tar" % i))
        with open(path, "wb") as f:
            f.write(data)
        with open(path + ".idx", "wb") as f:
            f.write(b"the previous index")
        bucket, key = names(path)
        if err:
            with pytest.raises(RuntimeError, match="generate tar archive failed") as e:
                tar_ds.gen_tar_archive(path, path + ".idx", "", index_only=True)
            assert e.value.errno == err, (why, str(e.value))
            with open(path + ".idx", "rb") as f:
                assert f.read() == b"the previous index", why
            continue
        assert tar_ds.gen_tar_archive(path, path + ".idx", "", index_only=True) == 0, why
        it = tar_ds.list_from_tar(bucket, key, key + ".idx", [], [], prefetch=False)
        assert {o.key: o.read() for o in it} == listed, why
    assert "not a tar file: members behind a zero first block" in read_logs(str(tmp_path))
    assert [n for n in os.listdir(str(tmp_path)) if ".tmp-" in n] == []


def test_other_writers_big_and_sparse_members(tar_ds, tmp_path):
    """A member over 8 GiB (its size in base-256, as tarfile and GNU tar write it) whose data is an
    archive itself: two members, never the inner one. A sparse member of GNU tar: the index is
    refused rather than the packed form served as the file."""
    big_size = (9 << 30) + 1000
    inner = io.BytesIO()
    with tarfile.open(fileobj=inner, mode="w", format=tarfile.USTAR_FORMAT) as t:
        info = tarfile.TarInfo("inner/secret")
        info.size = 6
        t.addfile(info, io.BytesIO(b"secret"))
    after = io.BytesIO()
    with tarfile.open(fileobj=after, mode="w", format=tarfile.GNU_FORMAT) as t:
        info = tarfile.TarInfo("after")
        info.size = 5
        t.addfile(info, io.BytesIO(b"after"))
    path = str(tmp_path / "big.tar")
    info = tarfile.TarInfo("big")
    info.size = big_size
    with open(path, "wb") as f:  # sparse: the big member's data after the inner archive is a hole
        f.write(info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape"))
        f.write(inner.getvalue())
        f.seek(512 + (big_size + 511) // 512 * 512)
        f.write(after.getvalue())
    assert tar_ds.gen_tar_archive(path, path + ".idx", "", index_only=True) == 0
    bucket, key = names(path)
    assert len(tar_ds.list_from_tar(bucket, key, key + ".idx", [], [], prefetch=False)) == 2
    o = tar_ds.open_ro(bucket, key, 1, 3, key + ".idx")
    assert (o.key, o.read()) == ("after", b"after")

    gnu_tar = shutil.which("tar")
    if not gnu_tar or b"GNU tar" not in subprocess.run([gnu_tar, "--version"], capture_output=True).stdout:
        pytest.skip("GNU tar is not installed")
    src = tmp_path / "src"
    src.mkdir()
    with open(src / "sparse", "wb") as f:
        f.write(b"head")
        f.seek(4 << 20)
        f.write(b"tail")
    sparse = str(tmp_path / "sparse.tar")
    subprocess.run([gnu_tar, "--format=pax", "-S", "-cf", sparse, "-C", str(src), "sparse"], check=True)
    with pytest.raises(RuntimeError, match="generate tar archive failed"):
        tar_ds.gen_tar_archive(sparse, sparse + ".idx", "", index_only=True)


def test_other_writers_hard_links_are_refused(tar_ds, tmp_path):
    """A hard link has no data of its own; the index cannot point it at its target's, so the
    archive is refused rather than listed with two files of three."""
    src = tmp_path / "src"
    src.mkdir()
    (src / "first").write_bytes(b"first" * 100)
    (src / "second").write_bytes(b"second")
    os.link(str(src / "first"), str(src / "linked"))
    path = str(tmp_path / "links.tar")
    with tarfile.open(path, "w") as t:
        for name in ("first", "second", "linked"):
            t.add(str(src / name), arcname=name)
    assert [m.type for m in tarfile.open(path)][-1] == tarfile.LNKTYPE
    with pytest.raises(RuntimeError, match="generate tar archive failed"):
        tar_ds.gen_tar_archive(path, path + ".idx", "", index_only=True)
    assert "hard link tar member not supported" in read_logs(str(tmp_path))


class Sized:
    """An iterable that states a length, yields `items`, then raises `error` when one is given."""

    def __init__(self, length, items=(), error=None):
        self.length, self.items, self.error = length, list(items), error

    def __len__(self):
        return self.length

    def __iter__(self):
        yield from self.items
        if self.error:
            raise self.error


def test_list_from_tar_arguments_and_failures(tar_ds, tmp_path):
    path = str(tmp_path / "small.tar")
    write_ustar(path, {"m%d" % i: b"x" * i for i in range(5)})
    assert tar_ds.gen_tar_archive(path, path + ".idx", "", True) == 0
    bucket, key = names(path)
    idx = key + ".idx"

    # Lengths are asked of both: an iterator without one fails with the length query's error.
    with pytest.raises(TypeError):
        tar_ds.list_from_tar(bucket, key, idx, iter([1]), [])
    with pytest.raises(TypeError):
        tar_ds.list_from_tar(bucket, key, idx, [], (i for i in []))
    # A length of 0 is an empty list, whatever iterating would yield: the whole share.
    assert len(tar_ds.list_from_tar(bucket, key, idx, Sized(0, [3]), [])) == 5
    # An error of the iteration passes unchanged; items must be unsigned 64-bit integers.
    with pytest.raises(ValueError, match="walk failed"):
        tar_ds.list_from_tar(bucket, key, idx, Sized(2, [1], error=ValueError("walk failed")), [])
    for bad in ([-1], [1.5], ["2"], [2 ** 64]):
        with pytest.raises(RuntimeError) as e:
            tar_ds.list_from_tar(bucket, key, idx, bad, [])
        assert str(e.value).startswith("Unable to cast Python instance of type "), bad
    with pytest.raises(TypeError):
        tar_ds.list_from_tar(bucket, key, idx, 5, [])
    with pytest.raises(TypeError):
        tar_ds.list_from_tar(bucket, key, idx, [])

    # The native failures with their reasons.
    with pytest.raises(RuntimeError) as e:
        tar_ds.list_from_tar(bucket, key + ".none", idx, [], [])
    assert str(e.value) == "list_from_tar failed, failed to open tar file '/%s/%s.none': %s, errno=2(%s)" % (
        bucket, key, ENOENT_TEXT, ENOENT_TEXT)
    with pytest.raises(RuntimeError) as e:
        tar_ds.list_from_tar(bucket, key, idx, [1, 2], [1], prefetch=True)
    assert str(e.value) == "list_from_tar failed, failed to create tarfile iterator: %s, errno=22(%s)" % (
        EINVAL_TEXT, EINVAL_TEXT)

    # open_ro type 3 past the last member, and of an archive that is not there.
    with pytest.raises(RuntimeError) as e:
        tar_ds.open_ro(bucket, key, size=5, type=3, label=idx)
    msg = "failed to open tar file with index '5': " + ERANGE_TEXT
    assert str(e.value) == "open_ro failed, errno=34(%s), msg=%s" % (ERANGE_TEXT, msg)
    with pytest.raises(RuntimeError) as e:
        tar_ds.open_ro(bucket, "none.tar", size=0, type=3, label=idx)
    assert str(e.value).endswith("msg=failed to open tar file '/%s/none.tar': %s" % (bucket, ENOENT_TEXT))
    # The cache is keyed by the names: after the failure the archive opens again.
    assert tar_ds.open_ro(bucket, key, size=3, type=3, label=idx).read() == b"xxx"


def test_failed_member_without_prefetch_raises_even_with_include_errors(tar_ds, tmp_path):
    path = str(tmp_path / "broken.tar")
    write_ustar(path, {"m%d" % i: bytes([i]) * 600 for i in range(3)})
    assert tar_ds.gen_tar_archive(path, path + ".idx", "", True) == 0
    with open(path, "r+b") as f:  # member 1's header checksum, after the index was made
        f.seek(1536 + 148)
        b = f.read(1)
        f.seek(1536 + 148)
        f.write(bytes([b[0] ^ 1]))
    bucket, key = names(path)
    it = tar_ds.list_from_tar(bucket, key, key + ".idx", [], [], prefetch=False, include_errors=True)
    assert next(it).read() == b"\0" * 600
    with pytest.raises(RuntimeError) as e:
        next(it)
    assert str(e.value).startswith("failed to get next object, key=1, errno=")
    # With prefetch the caller's include_errors holds: the failure comes as an object.
    it = tar_ds.list_from_tar(bucket, key, key + ".idx", [], [], prefetch=True, include_errors=True)
    got = list(it)
    failed = [o for o in got if o.size < 0]
    assert [(o.key, o.error_msg()) for o in failed] == [("1", "failed to get next tar file")]
    assert sorted((o.label, o.read()) for o in got if o.size >= 0) == [("0", b"\0" * 600), ("2", b"\2" * 600)]


def test_gen_tar_archive_failures(tar_ds, tmp_path):
    src = str(tmp_path / "src")
    make_tree(src)
    with open(str(tmp_path / "not.tar"), "wb") as f:
        f.write(b"x" * 4096)
    # Each with the errno of its first cause: an OSError's errno, and at the end of the text.
    cases = [
        ("no source", 22, dict(tar_path=str(tmp_path / "o1.tar"), index_path=str(tmp_path / "o1.idx"), source_path="")),
        ("tar file in a missing directory", 2,
         dict(tar_path=str(tmp_path / "none/o2.tar"), index_path=str(tmp_path / "o2.idx"), source_path=src)),
        ("index file in a missing directory", 2,
         dict(tar_path=str(tmp_path / "o3.tar"), index_path=str(tmp_path / "none/o3.idx"), source_path=src)),
        ("missing source directory", 2,
         dict(tar_path=str(tmp_path / "o4.tar"), index_path=str(tmp_path / "o4.idx"),
              source_path=str(tmp_path / "nosrc"))),
        ("index only of a file that is no archive", 22,
         dict(tar_path=str(tmp_path / "not.tar"), index_path=str(tmp_path / "o5.idx"), source_path="",
              index_only=True)),
    ]
    for why, err, kw in cases:
        with pytest.raises(OSError) as e:
            tar_ds.gen_tar_archive(**kw)
        assert isinstance(e.value, RuntimeError) and e.value.errno == err, (why, str(e.value))
        assert str(e.value) == "generate tar archive failed, errno=%d(%s)" % (err, os.strerror(err)), why
    assert not os.path.exists(str(tmp_path / "o1.tar")), "nothing is opened without a source"
    with pytest.raises(TypeError):
        tar_ds.gen_tar_archive(str(tmp_path / "x.tar"), str(tmp_path / "x.idx"))


def test_archive_in_the_object_store(fake_store, tmp_path):
    src = str(tmp_path / "src")
    files = make_tree(src)
    code = textwrap.dedent("""
        import zeb_connector as zc
        ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
        B = %(bucket)r
        assert ds.gen_tar_archive("zeb://%%s/tar/t.tar" %% B, "zeb://%%s/tar/t.idx" %% B, %(src)r) == 0
        assert ds.gen_tar_archive("zeb://%%s/tar/t.tar" %% B, "zeb://%%s/tar/t2.idx" %% B, "", index_only=True) == 0
        n = len(ds.list_from_tar(B, "tar/t.tar", "tar/t2.idx", [], []))
        for i in range(n):
            o = ds.open_ro(B, "tar/t.tar", size=i, type=3, label="tar/t2.idx")
            print("MEMBER", o.key, o.read().hex())
        for o in ds.list_from_tar(B, "tar/t.tar", "tar/t2.idx", [], [], prefetch=True):
            print("LISTED", o.key, o.read().hex())
    """) % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
            "config": write_config(str(tmp_path), dataset={"prefetchUnitMB": 4}), "bucket": BUCKET, "src": src}
    out = run_python(code, env=fake_store_env(), timeout=120).stdout
    archive = fake_store.dump(BUCKET, "tar/t.tar")
    assert fake_store.dump(BUCKET, "tar/t2.idx") == fake_store.dump(BUCKET, "tar/t.idx")
    path = str(tmp_path / "copy.tar")
    with open(path, "wb") as f:
        f.write(archive)
    got, _ = tar_members(path)
    assert got == files
    for tag in ("MEMBER", "LISTED"):
        read = {line.split()[1]: bytes.fromhex(line.split()[2] if len(line.split()) > 2 else "")
                for line in out.splitlines() if line.startswith(tag + " ")}
        assert read == files, tag


PAIR = textwrap.dedent("""
    import zeb_connector as zc
    ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
    B = %(bucket)r
    try:
        ds.gen_tar_archive("zeb://%%s/pair/t.tar" %% B, "zeb://%%s/pair/t.idx" %% B, %(src)r)
        print("GENERATED")
    except RuntimeError as e:
        print("RAISED", e)
    try:
        for o in ds.list_from_tar(B, "pair/t.tar", "pair/t.idx", [], []):
            print("MEMBER", o.key, o.read().hex())
    except RuntimeError as e:
        print("UNREADABLE", e)
""")


def test_failed_upload_keeps_the_previous_archive_and_index(fake_store, tmp_path):
    """gen_tar_archive into the store while a step of the archive's or the index's upload fails:
    the call raises, and the previous archive and index stay as the pair they were, which
    list_from_tar still reads; no upload is left open. The new index used to be published beside
    the previous archive, which it does not describe, and that archive could no longer be read;
    and a new archive was published before its index had been sent."""
    trees = {}
    for name, size in (("old", 3000), ("new", 2000)):
        trees[name] = {}
        os.makedirs(str(tmp_path / name))
        for i in range(4):
            path = str(tmp_path / name / ("f%d" % i))
            trees[name][path] = (b"%s-%d:" % (name.encode(), i)) * ((size + 1000 * i) // 7)
            with open(path, "wb") as f:
                f.write(trees[name][path])
    config = write_config(str(tmp_path), dataset={"prefetchUnitMB": 4})

    def generate(tree):
        out = run_python(PAIR % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
                                 "config": config, "bucket": BUCKET, "src": str(tmp_path / tree)},
                         env=fake_store_env(), timeout=120).stdout
        members = {line.split()[1]: bytes.fromhex(line.split()[2]) for line in out.splitlines()
                   if line.startswith("MEMBER ")}
        return out, members

    fake_store.control(op="clear_faults")
    out, members = generate("old")
    assert "GENERATED" in out and members == trees["old"], out[-2000:]
    previous = {key: fake_store.dump(BUCKET, key) for key in ("pair/t.tar", "pair/t.idx")}
    faults = {
        "a part of the archive refused": {"method": "PUT", "key": "pair/t.tar", "query": "partNumber=1&"},
        "the archive's Complete refused": {"method": "POST", "key": "pair/t.tar", "query": "uploadId="},
        "the index's Initiate refused": {"method": "POST", "key": "pair/t.idx", "query": "uploads"},
        "a part of the index refused": {"method": "PUT", "key": "pair/t.idx", "query": "partNumber=1&"},
        "the archive's Complete failed after its 200": {"method": "POST", "key": "pair/t.tar", "query": "uploadId=",
                                                        "status": 200, "code": "InternalError"},
        # Error documents that the document reader refuses: a bare ">", a prefixed root.
        "the archive's Complete failed after its 200, its message holding >": {
            "method": "POST", "key": "pair/t.tar", "query": "uploadId=", "status": 200, "chunked": True,
            "body": "<Error><Code>InternalError</Code><Message>size > limit</Message></Error>"},
        "the archive's Complete failed after its 200, under a prefixed root": {
            "method": "POST", "key": "pair/t.tar", "query": "uploadId=", "status": 200,
            "body": '<z:Error xmlns:z="urn:zeb"><z:Code>InternalError</z:Code></z:Error>'},
        # Error documents past a prolog that the root's scan once could not follow, and a body
        # whose root cannot be found, which proves nothing: the new index was written beside the
        # previous archive.
        "the archive's Complete failed after its 201, in UTF-16 BE": {
            "method": "POST", "key": "pair/t.tar", "query": "uploadId=", "status": 201, "chunked": True,
            "chunk_size": 7, "body_b64": base64.b64encode(
                '\ufeff<?xml version="1.0" encoding="UTF-16"?><Error><Code>InternalError</Code></Error>'
                .encode("utf-16-be")).decode()},
        "the archive's Complete failed after its 206, past a DOCTYPE whose subset holds ' and ]": {
            "method": "POST", "key": "pair/t.tar", "query": "uploadId=", "status": 206,
            "body": "<!DOCTYPE Error [<!-- it's ] -->]><Error><Code>InternalError</Code></Error>"},
        "the archive's Complete failed after its 200, past a comment of 300,000 bytes": {
            "method": "POST", "key": "pair/t.tar", "query": "uploadId=", "status": 200,
            "body": "<!--" + "x" * 299993 + "--><Error><Code>InternalError</Code></Error>"},
        "the archive's Complete answered 200 with a prolog cut short": {
            "method": "POST", "key": "pair/t.tar", "query": "uploadId=", "status": 200,
            "body": '<?xml version="1.0"?>\n<!-- the service stopped'},
    }
    for why, fault in faults.items():
        fake_store.control(op="add_fault", **dict({"status": 500, "times": -1}, **fault))
        try:
            out, members = generate("new")
        finally:
            fake_store.control(op="clear_faults")
        assert "RAISED generate tar archive failed" in out, (why, out[-2000:])
        assert {key: fake_store.dump(BUCKET, key) for key in previous} == previous, why
        assert members == trees["old"], (why, out[-2000:])
        assert [u for u in fake_store.control(op="uploads")["uploads"] if u["key"].startswith("pair/")] == [], why
    out, members = generate("new")
    assert "GENERATED" in out and members == trees["new"], out[-2000:]


def test_archive_whose_complete_reply_was_lost_is_refused_beside_the_previous_index(fake_store, tmp_path):
    """The store applies the new archive's Complete but the reply never arrives: the call raises,
    the index upload is given up, and the store holds the new archive of 12 members beside the
    index of the previous one of 4 members of the same sizes. Read as a pair, the first four
    members would be served as the whole archive, without an error; the pair is refused (EIO)."""
    trees = {}
    for name, count in (("old", 4), ("new", 12)):
        trees[name] = {}
        os.makedirs(str(tmp_path / name))
        for i in range(count):
            path = str(tmp_path / name / ("f%02d" % i))
            trees[name][path] = (b"%s-%02d:" % (name.encode(), i)) * 150
            with open(path, "wb") as f:
                f.write(trees[name][path])
    config = write_config(str(tmp_path), dataset={"prefetchUnitMB": 4})

    def generate(tree):
        return run_python(PAIR % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
                                  "config": config, "bucket": BUCKET, "src": str(tmp_path / tree)},
                          env=fake_store_env(), timeout=120).stdout

    fake_store.control(op="clear_faults")
    out = generate("old")
    assert "GENERATED" in out and out.count("MEMBER ") == 4, out[-2000:]
    old_index = fake_store.dump(BUCKET, "pair/t.idx")
    fake_store.control(op="add_fault", method="POST", key="pair/t.tar", query="uploadId=", close_after=0)
    try:
        out = generate("new")
    finally:
        fake_store.control(op="clear_faults")
    assert "RAISED generate tar archive failed" in out, out[-2000:]
    assert fake_store.dump(BUCKET, "pair/t.idx") == old_index
    path = str(tmp_path / "applied.tar")
    with open(path, "wb") as f:
        f.write(fake_store.dump(BUCKET, "pair/t.tar"))
    assert tar_members(path)[0] == trees["new"], "the store applied the new archive"
    assert "MEMBER " not in out, out[-2000:]
    assert "UNREADABLE list_from_tar failed, failed to init tar archive: " + EIO_TEXT in out, out[-2000:]
    assert "tar index does not match the archive" in read_logs(str(tmp_path))


def test_regenerated_archive_is_read_anew(tar_ds, tmp_path):
    """An archive the dataset has open is written again in place, with more members of the same
    sizes: every later listing shows the new archive whole, not the new bytes through the old
    index (which silently lost members), also after index_only over a replaced archive."""
    src = tmp_path / "src"
    src.mkdir()
    tar_path, idx_path = str(tmp_path / "t.tar"), str(tmp_path / "t.idx")
    bucket, tar_key = names(tar_path)
    idx_key = names(idx_path)[1]

    def listed(prefetch):
        it = tar_ds.list_from_tar(bucket, tar_key, idx_key, [], [], prefetch=prefetch)
        return {o.key: o.read() for o in it}

    def write(version, count):
        files = {}
        for i in range(count):
            path = str(src / ("f%d" % i))
            files[path] = (b"v%d-%d" % (version, i)) * 100
            with open(path, "wb") as f:
                f.write(files[path])
        return files

    files = write(1, 3)
    assert tar_ds.gen_tar_archive(tar_path, idx_path, str(src)) == 0
    assert listed(False) == files
    files = write(2, 5)
    assert tar_ds.gen_tar_archive(tar_path, idx_path, str(src)) == 0
    for prefetch in (False, True):
        assert listed(prefetch) == files, prefetch
    order = [m.name for m in tarfile.open(tar_path)]
    assert tar_ds.open_ro(bucket, tar_key, size=4, type=3, label=idx_key).read() == files[order[4]]

    # Another writer replaces the archive; the index is made again through the dataset.
    files = {"m%d" % i: b"w%d" % i * 300 for i in range(7)}
    write_ustar(tar_path, files)
    assert tar_ds.gen_tar_archive(tar_path, idx_path, "", index_only=True) == 0
    assert listed(True) == files


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_local_pair_replaces_its_files_as_checkpoints_do(tar_ds, tmp_path):
    """A local archive and index are written to temporary siblings and renamed over the files they
    replace, as a local checkpoint is: a file that exists keeps its mode, owner and group, a name
    that is a symbolic link stays one and the file it leads to is replaced, a new file is 0644
    less the umask, and no temporary file stays."""
    out = tmp_path / "out"
    out.mkdir()
    src = tmp_path / "src"
    src.mkdir()
    (src / "f").write_bytes(b"first")
    tar, idx, real_idx = out / "t.tar", out / "t.idx", out / "real.idx"
    assert tar_ds.gen_tar_archive(str(tar), str(real_idx), str(src)) == 0
    for path in (tar, real_idx):
        assert os.stat(str(path)).st_mode & 0o7777 == 0o644 & ~current_umask()
    os.symlink("real.idx", str(idx))
    # A checkpoint beside them, made the same way, to compare with.
    ckpt, ckpt_link = out / "c.real", out / "c.link"
    ckpt.write_bytes(b"old")
    os.symlink("c.real", str(ckpt_link))
    for path in (tar, ckpt):
        os.chown(str(path), 65534, 65534)
        os.chmod(str(path), 0o640)
    (src / "f").write_bytes(b"second, longer")
    assert tar_ds.gen_tar_archive(str(tar), str(idx), str(src)) == 0
    with tar_ds.open_wo(*split_path(str(ckpt_link))) as w:
        w.write(b"new")
    for path in (tar, ckpt):
        st = os.stat(str(path))
        assert (st.st_mode & 0o7777, st.st_uid, st.st_gid) == (0o640, 65534, 65534), path
    assert (os.readlink(str(idx)), os.readlink(str(ckpt_link))) == ("real.idx", "c.real")
    assert ckpt.read_bytes() == b"new"
    bucket, tar_key = names(str(tar))
    it = tar_ds.list_from_tar(bucket, tar_key, names(str(idx))[1], [], [], prefetch=False)
    assert {o.key: o.read() for o in it} == {str(src / "f"): b"second, longer"}
    assert sorted(os.listdir(str(out))) == ["c.link", "c.real", "real.idx", "t.idx", "t.tar"]


def test_pair_written_inside_its_source_tree_archives_only_the_tree(tar_ds, tmp_path):
    """An archive and index written into the directory being archived: the temporary files they
    are written through are the generation's own output, never members (one would be archived
    empty or half-written under a name that no longer exists once the pair is published). A
    previous pair there is an ordinary file of the tree and is archived as it stood."""
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    for rel, data in (("a", b"alpha" * 300), ("sub/b", os.urandom(70000)), ("sub/c", b"")):
        (src / rel).write_bytes(data)
    # The second pair replaces an index of the first, and the first archive stays in the tree.
    for tar, idx in ((src / "t.tar", src / "t.idx"), (src / "sub" / "t.tar", src / "t.idx")):
        files = {}
        for d, _, ns in os.walk(str(src)):
            for n in ns:
                with open(os.path.join(d, n), "rb") as f:
                    files[os.path.join(d, n)] = f.read()
        assert tar_ds.gen_tar_archive(str(tar), str(idx), str(src)) == 0
        got = tar_members(str(tar))[0]
        assert sorted(got) == sorted(files)
        assert got == files
        bucket, tar_key = names(str(tar))
        for prefetch in (False, True):
            it = tar_ds.list_from_tar(bucket, tar_key, names(str(idx))[1], [], [], prefetch=prefetch)
            assert {o.key: o.read() for o in it} == files, prefetch
        assert not [n for _, _, ns in os.walk(str(src)) for n in ns if ".tmp-" in n], "no temporary file stays"


def test_failed_local_generation_keeps_the_previous_pair(tar_ds, tmp_path):
    """A generation that fails after it wrote part of an archive or index leaves the previous
    pair as it was (it used to write both in place: a walk that failed part way published the
    archive of the files it had reached, and an index made from a file that is no archive was
    left empty), and no temporary file."""
    out = tmp_path / "out"
    out.mkdir()
    tar, idx = str(out / "t.tar"), str(out / "t.idx")
    bucket, tar_key = names(tar)
    idx_key = names(idx)[1]
    old = tmp_path / "old"
    old.mkdir()
    files = make_files(old, 3)
    assert tar_ds.gen_tar_archive(tar, idx, str(old)) == 0
    with open(tar, "rb") as f, open(idx, "rb") as g:
        previous = (f.read(), g.read())
    # A tree whose walk fails where it meets a path over 1023 bytes.
    deep = tmp_path / "deep"
    deep.mkdir()
    make_files(deep, 3)
    (deep / "zz" / ("d" * 200) / ("e" * 200) / ("f" * 200) / ("g" * 200) / ("h" * 200)).mkdir(parents=True)
    (deep / "zz" / ("d" * 200) / ("e" * 200) / ("f" * 200) / ("g" * 200) / ("h" * 200) / "x").write_bytes(b"x")
    with open(str(out / "not.tar"), "wb") as f:
        f.write(b"x" * 4096)
    cases = [
        ("a walk that fails part way", 36, dict(tar_path=tar, index_path=idx, source_path=str(deep))),
        ("index only of a file that is no archive", 22,
         dict(tar_path=str(out / "not.tar"), index_path=idx, source_path="", index_only=True)),
    ]
    for why, err, kw in cases:
        with pytest.raises(OSError) as e:
            tar_ds.gen_tar_archive(**kw)
        assert e.value.errno == err, (why, str(e.value))
        with open(tar, "rb") as f, open(idx, "rb") as g:
            assert (f.read(), g.read()) == previous, why
        it = tar_ds.list_from_tar(bucket, tar_key, idx_key, [], [], prefetch=True)
        assert {o.key: o.read() for o in it} == files, why
        assert sorted(os.listdir(str(out))) == ["not.tar", "t.idx", "t.tar"], why


def test_archive_and_index_named_by_one_path_are_refused(tar_ds, tmp_path):
    """Saving the index over the archive destroyed the archive and reported success."""
    src = str(tmp_path / "src")
    make_tree(src)
    tar_path = str(tmp_path / "t.tar")
    assert tar_ds.gen_tar_archive(tar_path, tar_path + ".idx", src) == 0
    with open(tar_path, "rb") as f:
        archive = f.read()
    os.symlink(tar_path, str(tmp_path / "link.tar"))
    cases = [
        ("index only, one path", tar_path, tar_path, True),
        ("index only, another spelling", tar_path, str(tmp_path / "." / "t.tar"), True),
        ("index only, a link to the archive", tar_path, str(tmp_path / "link.tar"), True),
        ("an existing archive", tar_path, tar_path, False),
        ("a new file under two spellings", str(tmp_path / "new.tar"), str(tmp_path / "." / "new.tar"), False),
    ]
    for why, tar, idx, index_only in cases:
        with pytest.raises(RuntimeError, match="generate tar archive failed"):
            tar_ds.gen_tar_archive(tar, idx, "" if index_only else src, index_only=index_only)
        with open(tar_path, "rb") as f:
            assert f.read() == archive, why
    assert read_logs(str(tmp_path)).count("tar file and tar index file are one file") == len(cases)


def test_archive_and_index_named_by_one_object_are_refused(fake_store, tmp_path):
    src = str(tmp_path / "src")
    files = make_tree(src)
    code = textwrap.dedent("""
        import zeb_connector as zc
        ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
        T = "zeb://%(bucket)s/one/t.tar"
        assert ds.gen_tar_archive(T, T + ".idx", %(src)r) == 0
        for index_only in (True, False):
            try:
                ds.gen_tar_archive(T, T, "" if index_only else %(src)r, index_only=index_only)
            except RuntimeError as e:
                print("REFUSED", e)
    """) % {"endpoint": fake_store.endpoint, "creds": write_credentials(tmp_path),
            "config": write_config(str(tmp_path), dataset={"prefetchUnitMB": 4}), "bucket": BUCKET, "src": src}
    out = run_python(code, env=fake_store_env(), timeout=120).stdout
    assert out.count("REFUSED generate tar archive failed") == 2
    path = str(tmp_path / "copy.tar")
    with open(path, "wb") as f:
        f.write(fake_store.dump(BUCKET, "one/t.tar"))
    assert tar_members(path)[0] == files


def test_prefetch_pool_held_by_the_caller(zc, tmp_path):
    """A consumer that keeps every prefetched member (as list() does) waited in next() for ever,
    with one range and with several (whose shuffle holds back half the pool): next() refuses with
    ENOBUFS instead, and the stream goes on once the caller gives blocks back."""
    # 8 blocks of 1 MiB (prefetchConcurrency 8); the shuffle of several ranges holds back 4.
    ds = zc.new_zeb_dataset("", config_path=write_config(str(tmp_path), dataset={"prefetchMB": 8}))
    path = str(tmp_path / "held.tar")
    write_ustar(path, {"m%02d" % i: bytes([i]) * 700 for i in range(40)})
    assert ds.gen_tar_archive(path, path + ".idx", "", index_only=True) == 0
    bucket, key = names(path)
    text = ("failed to get next object, errno=105(No buffer space available), msg=every block of the prefetch pool "
            "(8) is held by objects already handed out or queued in other iterators of the dataset%s: close or copy "
            "some of them (or finish or delete those iterators) before asking for the next one")
    for why, chunks, sizes, held, shuffled in (("one range", [], [], 8, ""),
                                               ("several ranges", [0, 20], [20, 20], 4,
                                                " or held back for shuffling (4)")):
        it = ds.list_from_tar(bucket, key, key + ".idx", chunks, sizes, prefetch=True)
        kept = [next(it) for _ in range(held)]
        for _ in range(2):  # the refusal leaves the stream where it was
            with pytest.raises(RuntimeError) as e:
                next(it)
            assert str(e.value) == text % shuffled, why
        # Closing, copying (a copy holds no block) or deleting an object gives its block back.
        got = {kept[0].label: kept[0].read()}
        kept[0].close()
        kept[1] = kept[1].copy()
        got[kept[2].label] = kept[2].read()
        del kept[2]
        kept += [next(it) for _ in range(3)]  # one block each given back
        with pytest.raises(RuntimeError):
            next(it)
        got.update((o.label, o.read()) for o in kept[1:])
        del kept[:]
        got.update((o.label, o.read()) for o in it)  # no name keeps the last one
        assert got == {str(i): bytes([i]) * 700 for i in range(40)}, why
        del kept, it


def io_uring_refusal():
    """Why this host cannot set up io_uring, or None when it can."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    params = ctypes.create_string_buffer(120)  # struct io_uring_params
    fd = libc.syscall(425, 4, params)  # io_uring_setup on x86-64
    if fd < 0:
        return "io_uring is not available: " + os.strerror(ctypes.get_errno())
    os.close(fd)
    return None


IO_URING_MEMBERS = """
    import tarfile, zeb_connector as zc
    from test_dataset_tar import make_tree
    from conftest import split_path, write_config
    d = %(dir)r
    files = make_tree(d + "/src")
    tar_path, idx_path = d + "/t.tar", d + "/t.idx"
    # A default dataset's first call makes this thread a runtime thread with the epoll engine,
    # which it keeps for the io_uring dataset made next.
    plain = zc.new_zeb_dataset("", config_path=write_config(d + "/plain"))
    plain.stat(*split_path(d + "/src/a.txt"))
    ds = zc.new_zeb_dataset("", config_path=write_config(d, dataset={"prefetchUnitMB": 4}, ioEngineType=3))
    assert ds.gen_tar_archive(tar_path=tar_path, index_path=idx_path, source_path=d + "/src") == 0
    bucket, tar_key = split_path(tar_path)
    idx_key = split_path(idx_path)[1]
    for prefetch in (False, True):
        it = ds.list_from_tar(bucket=bucket, tar_key=tar_key, index_key=idx_key, chunk_iter=[], size_iter=[],
                              prefetch=prefetch)
        assert {o.key: o.read() for o in it} == files, prefetch
    order = tarfile.open(tar_path).getnames()
    for i in reversed(range(len(order))):
        assert ds.open_ro(bucket, tar_key, size=i, type=3, label=idx_key).read() == files[order[i]], i
    # Past the end: the same failure as on the default engine.
    try:
        ds.open_ro(bucket, tar_key, size=len(order), type=3, label=idx_key)
        raise AssertionError("a member past the end opened")
    except RuntimeError as e:
        assert "failed to open tar file with index '%%d': %%s" %% (len(order), %(erange)r) in str(e), str(e)
    print("OK")
"""


def test_io_uring_dataset_reads_members_on_a_thread_of_another_engine(tmp_path):
    # ioEngineType 3: list_from_tar without prefetch and open_ro type 3 read the archive in the
    # caller's call; on a thread whose engine is epoll they failed with ENOSYS.
    why = io_uring_refusal()
    if why:
        pytest.skip(why)
    os.mkdir(str(tmp_path / "plain"))
    out = run_python(IO_URING_MEMBERS % {"dir": str(tmp_path), "erange": ERANGE_TEXT}).stdout
    assert out.splitlines()[-1] == "OK"
