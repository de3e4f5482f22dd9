"""An object is read from one version: when the store replaces it by a version of the same size
while a reader is part-way through it, the rest of the read fails with EIO instead of handing out
the old version's first bytes followed by the new one's. Each scenario runs in a child
interpreter (the store's virtual host names need the preload library there)."""

import errno

import pytest

from test_object_sizes import data, read_whole, run_scenario


@pytest.mark.deadline(300)
def test_a_same_size_version_stored_during_a_read_never_splices(fake_store, tmp_path):
    # The store replaces the object right after the reader's first GET, with a version of the
    # same length and other bytes, whose replies carry another etag and Last-Modified, with and
    # without the whole object's checksum. Readers: open_ro type 0 read in pieces, type 1, and
    # list_from_uris with prefetch (the first block of 1 MiB prefetched, the rest read later).
    # Before, every reader that needed a second GET returned the spliced bytes as success when
    # the replies carried no checksum.
    readers = ["open_ro type 0 in pieces", "open_ro type 1", "uris prefetch"]
    sizes = [5000, (1 << 20) + 1, (3 << 20) + 17]
    got = run_scenario(fake_store, tmp_path, "store", """
        sizes, readers = %r, %r
        def control(op):
            ctl.sendall((json.dumps(op) + "\\n").encode())
            reply = json.loads(ctl_reply.readline())
            assert reply["ok"], reply
        def read_as(reader, name, n):
            if reader == "uris prefetch":
                objs = list(ds.list_from_uris([zc.new_data_object(uri_of(name), n)], True, True))
                return [outcome(o) for o in objs]
            o = ds.open_ro(*key_of(name), n, type=int(reader[len("open_ro type ")]))
            if reader.endswith("in pieces"):
                try:
                    got = o.read(1000)
                    got += o.read()
                except zc.DataObjectError as e:
                    return [e.errno]
                return [("read", len(got), hashlib.sha256(got).hexdigest())]
            return [outcome(o)]
        for crc in (True, False):
            for reader in readers:
                for n in sizes:
                    name = "v%%d" %% n
                    put(name, data(n, 5))
                    hide = {} if crc else {"x-zeb-hash-crc64ecma": ""}
                    new = base64.b64encode(data(n, 6)).decode()
                    control({"op": "add_fault", "method": "GET", "bucket": B, "key": "sz/" + name,
                             "replace_b64": new, "headers": hide})
                    control({"op": "add_fault", "method": "GET", "bucket": B, "key": "sz/" + name,
                             "times": -1, "headers": hide})
                    print("OUT", repr((crc, reader, n, read_as(reader, name, n))))
                    control({"op": "clear_faults"})
                    # The version stored is read whole by a reader that starts after it.
                    print("OUT", repr(("after", reader, n, read_as(reader, name, n))))
    """ % (sizes, readers))
    assert len(got) == 2 * 2 * len(readers) * len(sizes), got
    wrong, failed = [], set()
    for crc, reader, n, results in got:
        if crc == "after":
            if results != [read_whole(data(n, 6))]:
                wrong.append((crc, reader, n, results))
            continue
        # One version whole, or EIO; never the two spliced. A type 1 object reads ahead beside
        # its page faults: the first reply back may be the new version's, which it then reads.
        if results not in ([read_whole(data(n, 5))], [read_whole(data(n, 6))], [errno.EIO]):
            wrong.append((crc, reader, n, results))
        if results == [errno.EIO]:
            failed.add((crc, reader, n))
    assert not wrong, wrong
    # Readers that must go back to the store after the first GET saw the replacement.
    for crc in (True, False):
        for n in sizes:
            assert (crc, "open_ro type 0 in pieces", n) in failed, (crc, n)
        for n in sizes[1:]:
            assert (crc, "uris prefetch", n) in failed, (crc, n)
