"""The standard library's tarfile as the independent peer of the tar tests.

  tar_peer.py list ARCHIVE          one line per member, then "end OFFSET"
  tar_peer.py make FORMAT OUT       writes a fixture archive (gnu, pax or ustar), then lists it

A member line is tab-separated: "member", offset of its first header block (extended headers
included), offset of its data, type character, size, sha256 of the data (regular files of at most
64 MiB; "-" otherwise), then the name as hex. "end" gives the offset where the end blocks start.
"""

import hashlib
import io
import sys
import tarfile


def member_lines(path):
    out = []
    with tarfile.open(path, "r:") as tar:
        for m in tar:
            digest = "-"
            if m.isreg() and m.size <= (64 << 20):
                digest = hashlib.sha256(tar.extractfile(m).read()).hexdigest()
            typ = m.type.decode("latin-1") if m.type else "0"
            out.append("member\t%d\t%d\t%s\t%d\t%s\t%s" % (
                m.offset, m.offset_data, typ, m.size, digest, m.name.encode("utf-8", "surrogateescape").hex()))
        out.append("end\t%d" % tar.offset)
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


def main():
    if sys.argv[1] == "list":
        lines = member_lines(sys.argv[2])
    elif sys.argv[1] == "make":
        lines = make(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit("unknown command")
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
