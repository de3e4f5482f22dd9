"""The standard library's tarfile as the independent peer of the tar tests.

  tar_peer.py list ARCHIVE          one line per member, then "end OFFSET"
  tar_peer.py make FORMAT OUT       writes a fixture archive (gnu, pax or ustar), then lists it
  tar_peer.py make-big TOOL OUT     an archive (TOOL tarfile or gnutar) whose first member "big" is
                                    over 8 GiB (a base-256 size field) and begins with a tar archive
                                    of its own; then "after"; the file is sparse, a few KiB on disk
  tar_peer.py make-sparse KIND OUT  GNU tar's sparse member "sparse" between "plain" and "last"
                                    (KIND: gnu for the old 'S' form, or a pax sparse version 0.0,
                                    0.1 or 1.0)
  tar_peer.py make-hardlink TOOL OUT  "first", "second", then "linked", a hard link to "first";
                                    TOOL: tarfile, or a GNU tar format (gnu, oldgnu, posix,
                                    ustar, v7)
  tar_peer.py make-pax-zero OUT     "a", "b" and "c", where "a" has a pax record whose length is
                                    written with a leading zero (060): read as octal (48) it would
                                    end early and its last 12 bytes would read as "size=999"
  tar_peer.py make-pax-value KEY HEXVALUE OUT
                                    "a" (10 bytes in its size field), "b" (700) and "c" (3), where
                                    "a" has the one pax record KEY=VALUE (VALUE given as hex, so
                                    that any byte can be written); then lists it as far as tarfile
                                    gets, and an "error" line with the exception if it raises

Exit status 3 with a "skip: " line when GNU tar is not installed.

A listing that tarfile gives up ends in "error\tEXCEPTION" instead of "end".

A member line is tab-separated: "member", offset of its first header block (extended headers
included), offset of its data, type character, size, sha256 of the data (regular files of at most
64 MiB; "-" otherwise), then the name as hex. "end" gives the offset where the end blocks start.
"""

import hashlib
import io
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile

BIG = (9 << 30) + 1000  # over what 11 octal digits hold, and not a whole number of blocks
GNU_IDS = ["--owner=zk:3000000", "--group=zk:4000000"]  # beyond 7 octal digits: base-256 too


def member_lines(path):
    out = []
    try:
        with tarfile.open(path, "r:") as tar:
            for m in tar:
                digest = "-"
                if m.isreg() and 0 <= m.size <= (64 << 20):
                    digest = hashlib.sha256(tar.extractfile(m).read()).hexdigest()
                typ = m.type.decode("latin-1") if m.type else "0"
                out.append("member\t%d\t%d\t%s\t%d\t%s\t%s" % (
                    m.offset, m.offset_data, typ, m.size, digest, m.name.encode("utf-8", "surrogateescape").hex()))
            out.append("end\t%d" % tar.offset)
    except Exception as e:  # what tarfile does with a hostile archive is the answer here
        out.append("error\t%s" % type(e).__name__)
    return out


def add_bytes(tar, name, data, **kw):
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mtime = 1700000000
    info.mode = 0o644
    for k, v in kw.items():
        setattr(info, k, v)
    tar.addfile(info, io.BytesIO(data))


def add_entry(tar, name, typ, **kw):
    info = tarfile.TarInfo(name)
    info.type = typ
    info.mtime = 1700000000
    info.mode = 0o755
    for k, v in kw.items():
        setattr(info, k, v)
    tar.addfile(info)


def make(fmt, out):
    formats = {"gnu": tarfile.GNU_FORMAT, "pax": tarfile.PAX_FORMAT, "ustar": tarfile.USTAR_FORMAT}
    with tarfile.open(out, "w", format=formats[fmt]) as tar:
        add_entry(tar, "top", tarfile.DIRTYPE)
        add_bytes(tar, "top/empty", b"")
        add_bytes(tar, "top/one-block", b"x" * 512)
        add_bytes(tar, "top/odd", bytes(range(256)) * 3 + b"tail")
        # A path of 150 bytes: GNU writes an 'L' entry, pax a "path" record, ustar a prefix.
        deep = "top/" + "/".join(["d%02d-%s" % (i, "p" * 10) for i in range(10)]) + "/file"
        add_bytes(tar, deep, b"deep" * 300)
        add_entry(tar, "top/link", tarfile.SYMTYPE, linkname="top/odd")
        add_entry(tar, "top/sub", tarfile.DIRTYPE)
        add_bytes(tar, "top/sub/./x/../y", b"y" * 2000)
        if fmt != "ustar":
            add_bytes(tar, "top/" + "n" * 120, b"long leaf")
            add_entry(tar, "top/longlink", tarfile.SYMTYPE, linkname="top/" + "t" * 150)
        if fmt == "pax":
            add_bytes(tar, "top/caf\u00e9", b"utf8 name", pax_headers={"comment": "x" * 600})
        add_bytes(tar, "last", b"z" * 100000)
    return member_lines(out)


def gnu_tar():
    tar = shutil.which("tar")
    if not tar or b"GNU tar" not in subprocess.run([tar, "--version"], capture_output=True).stdout:
        sys.stdout.write("skip: GNU tar is not installed\n")
        sys.exit(3)
    return tar


def inner_archive():
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        add_bytes(t, "inner/secret", b"an inner member, never an outer one")
    return buf.getvalue()


def make_big(tool, out):
    inner = inner_archive()
    with tempfile.TemporaryDirectory() as src:
        big = os.path.join(src, "big")
        with open(big, "wb") as f:
            f.write(inner)
            f.truncate(BIG)
        with open(os.path.join(src, "after"), "wb") as f:
            f.write(b"the member after the big one")
        if tool == "gnutar":
            # GNU tar's own header of the big file: the first block of its output, then it is
            # stopped rather than left to copy 9 GiB of holes.
            p = subprocess.Popen([gnu_tar(), "--format=gnu", *GNU_IDS, "-cf", "-", "-C", src, "big"],
                                 stdout=subprocess.PIPE)
            header = p.stdout.read(512)
            p.kill()
            p.wait()
            tail = subprocess.run([gnu_tar(), "--format=gnu", *GNU_IDS, "-cf", "-", "-C", src, "after"],
                                  stdout=subprocess.PIPE, check=True).stdout
        else:
            info = tarfile.TarInfo("big")
            info.size, info.mtime, info.mode = BIG, 1700000000, 0o644
            header = info.tobuf(tarfile.GNU_FORMAT, "utf-8", "surrogateescape")
            buf = io.BytesIO()
            with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
                t.add(os.path.join(src, "after"), arcname="after")
            tail = buf.getvalue()
    assert len(header) == 512 and header[124] & 0x80, "not a base-256 size field"
    with open(out, "wb") as f:
        f.write(header)
        f.write(inner)
        # The rest of the member's data is a hole.
        f.seek(512 + (BIG + 511) // 512 * 512)
        f.write(tail)
    return member_lines(out)


def make_sparse(kind, out):
    with tempfile.TemporaryDirectory() as src:
        with open(os.path.join(src, "plain"), "wb") as f:
            f.write(b"plain" * 300)
        with open(os.path.join(src, "sparse"), "wb") as f:
            for off in (0, 4 << 20, 9 << 20):
                f.seek(off)
                f.write(b"data at %d;" % off * 100)
        with open(os.path.join(src, "last"), "wb") as f:
            f.write(b"last" * 10)
        opts = ["--format=gnu"] if kind == "gnu" else ["--format=pax", "--sparse-version=" + kind]
        subprocess.run([gnu_tar(), *opts, "-S", "-cf", out, "-C", src, "plain", "sparse", "last"], check=True)
    return member_lines(out)


def make_hardlink(tool, out):
    with tempfile.TemporaryDirectory() as src:
        for name, data in (("first", b"first" * 300), ("second", b"second" * 10)):
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        os.link(os.path.join(src, "first"), os.path.join(src, "linked"))
        names = ["first", "second", "linked"]
        if tool == "tarfile":
            with tarfile.open(out, "w", format=tarfile.PAX_FORMAT) as tar:
                for name in names:
                    tar.add(os.path.join(src, name), arcname=name)
        else:
            subprocess.run([gnu_tar(), "--format=" + tool, "-cf", out, "-C", src, *names], check=True)
    return member_lines(out)


def ustar_block(name, typ, size):
    info = tarfile.TarInfo(name)
    info.type, info.size, info.mtime, info.mode = typ, size, 1700000000, 0o644
    return info.tobuf(tarfile.USTAR_FORMAT, "utf-8", "surrogateescape")


def padded(data):
    return data + b"\0" * (-len(data) % 512)


def pax_record(key, value):
    body = b" " + key + b"=" + value + b"\n"
    n = len(body) + 1
    while len(str(n)) + len(body) != n:
        n += 1
    return str(n).encode() + body


def write_pax_abc(record, out):
    """One pax header carrying `record`, then members a, b and c: the neighbours a wrong record
    boundary or value would swallow or resize."""
    with open(out, "wb") as f:
        f.write(ustar_block("././@PaxHeader", tarfile.XHDTYPE, len(record)) + padded(record))
        for name, data in (("a", b"a" * 10), ("b", b"b" * 700), ("c", b"c" * 3)):
            f.write(ustar_block(name, tarfile.REGTYPE, len(data)) + padded(data))
        f.write(b"\0" * 1024)
    return member_lines(out)


def make_pax_value(key, value, out):
    return write_pax_abc(pax_record(key.encode("utf-8"), bytes.fromhex(value)), out)


def make_pax_zero(out):
    record = b"060 comment=" + b"c" * 36 + b"12 size=999\n"
    assert len(record) == 60 and int(record[:3], 8) == 48 and record[48:] == b"12 size=999\n"
    return write_pax_abc(record, out)


def main():
    if sys.argv[1] == "list":
        lines = member_lines(sys.argv[2])
    elif sys.argv[1] == "make":
        lines = make(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "make-big":
        lines = make_big(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "make-sparse":
        lines = make_sparse(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "make-hardlink":
        lines = make_hardlink(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "make-pax-value":
        lines = make_pax_value(sys.argv[2], sys.argv[3], sys.argv[4])
    elif sys.argv[1] == "make-pax-zero":
        lines = make_pax_zero(sys.argv[2])
    else:
        raise SystemExit("unknown command")
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
