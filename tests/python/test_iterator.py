"""IDataObjectIterator over local datasets: the listings, their end, failed items with and without
include_errors, the conversion of URI lists, and lifetimes (objects and iterators outliving the
Python name of their dataset)."""

import errno
import json
import os
import select
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import child_env, make_files, run_python, split_path, write_config


def drain(it):
    out = {}
    for o in it:
        out[o.key] = o.read()
    return out


def test_list_local_directory(zc, local_ds, workdir):
    files = make_files(workdir / "data", 20)
    it = local_ds.list(*split_path(str(workdir / "data")))
    assert iter(it) is it
    assert len(it) == 0 and not it  # only tar listings know their length
    assert drain(it) == files
    for _ in range(2):  # the end stays the end
        with pytest.raises(StopIteration):
            next(it)


@pytest.mark.parametrize("prefetch", [False, True])
def test_list_from_uris(zc, local_ds, workdir, prefetch):
    files = make_files(workdir / "data", 30, size_of=lambda i: 1000 * i)
    uris = [zc.new_data_object(p, len(d), "label%d" % i) for i, (p, d) in enumerate(files.items())]
    it = local_ds.list_from_uris(uris, prefetch, False)
    got = [(o.key, o.label, o.read()) for o in it]
    assert got == [(p, "label%d" % i, d) for i, (p, d) in enumerate(files.items())]


def test_list_from_uris_conversion(zc, local_ds, workdir):
    files = make_files(workdir / "data", 2)
    paths = list(files)
    objs = [zc.new_data_object(p) for p in paths]
    # Any iterable, with or without a length.
    it = local_ds.list_from_uris(iter(objs), True, False)
    # The records were copied during the call: later changes do not show.
    objs[0].key = "/changed"
    assert [o.key for o in it] == paths
    assert [o.key for o in local_ds.list_from_uris((o for o in [zc.new_data_object(paths[1])]), False, False)] == \
        [paths[1]]
    with pytest.raises(RuntimeError) as e:
        local_ds.list_from_uris([zc.new_data_object(paths[0]), 1], False, False)
    assert str(e.value).startswith("Unable to cast Python instance of type <class 'int'>")
    with pytest.raises(TypeError):
        local_ds.list_from_uris(5, False, False)

    def broken():
        yield zc.new_data_object(paths[0])
        raise KeyError("from the iterable")
    with pytest.raises(KeyError, match="from the iterable"):
        local_ds.list_from_uris(broken(), True, False)
    # Flags are positional only.
    with pytest.raises(TypeError):
        local_ds.list_from_uris(objs, prefetch=True, include_errors=False)


FAILED_CONVERSIONS = """
    import gc, json, os, time, zeb_connector as zc
    ds = zc.new_zeb_dataset("", config_path=%(config)r)
    good = zc.new_data_object(%(path)r)
    def counts(threads_at_most=None):
        # A thread just joined stays listed for a moment: wait (5 s at most) for the count to fall.
        gc.collect()
        deadline = time.monotonic() + 5
        while True:
            n = len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))
            if threads_at_most is None or n[0] <= threads_at_most or time.monotonic() > deadline:
                return n
            time.sleep(0.001)
    def broken():
        yield good
        raise KeyError("from the iterable")
    calls = [lambda u: ds.list_from_uris(u, True, False), lambda u: ds.list_from_uris(u, False, False),
             lambda u: ds.list_from_uris_with_preload(u, False)]
    for call in calls:  # once each, so that every lazily made resource exists
        assert [o.read() for o in call([good])] == [b"payload"]
    before = counts()
    for _ in range(3):
        for call in calls:
            for uris, error in (([good, 1], RuntimeError), (broken(), KeyError)):
                try:
                    call(uris)
                except error:
                    pass
                else:
                    raise AssertionError("no error")
    print(json.dumps([before, counts(before[0])]))
"""


def test_failed_conversion_leaves_nothing_behind(workdir):
    path = workdir / "data" / "one"
    path.write_bytes(b"payload")
    code = FAILED_CONVERSIONS % {"config": write_config(str(workdir)), "path": str(path)}
    before, after = json.loads(run_python(code).stdout.strip().splitlines()[-1])
    # At most as many threads: one on its way out when the first count was taken may be gone.
    assert after[0] <= before[0] and after[1] == before[1], "threads and descriptors before and after"


def test_failed_item_with_and_without_include_errors(zc, local_ds, workdir):
    files = make_files(workdir / "data", 2)
    a, b = list(files)
    bad = str(workdir / "data" / "a-directory")
    os.mkdir(bad)  # opens, but cannot be read
    uris = lambda: [zc.new_data_object(p) for p in (a, bad, b)]

    it = local_ds.list_from_uris(uris(), True, False)
    assert next(it).key == a
    with pytest.raises(RuntimeError) as e:
        next(it)
    text = str(e.value)
    assert text.startswith("failed to get next object, key=%s, errno=21(Is a directory), msg=" % bad), text
    assert next(it).key == b  # the next call asks for the following item
    with pytest.raises(StopIteration):
        next(it)

    it = local_ds.list_from_uris(uris(), True, True)
    got = list(it)
    assert [o.key for o in got] == [a, bad, b]
    failed = got[1]
    assert failed.size < 0 and failed.err() == 21 and failed.error_msg() == failed.label != ""


@pytest.mark.parametrize("given", [2 ** 63, 2 ** 63 + 1, 2 ** 64 - 1], ids=["2^63", "2^63+1", "2^64-1"])
def test_items_given_an_impossible_size_never_pass_for_healthy_empty_objects(zc, workdir, given):
    """A size of 2^63 or more given to new_data_object lands negative: the item is a failed one.
    Every reader hands it out failed (a negative size, whose reads raise an errno; raised without
    include_errors) or reads the object for what it is; none hands it out as a healthy empty
    object (the shared listing did for 2^63: minus 2^63 cut to 32 bits is 0, and its read then
    raised UnsupportedOperation)."""
    files = make_files(workdir / "data", 1)
    path, data = next(iter(files.items()))
    ds = zc.new_zeb_dataset("", config_path=str(workdir / "config.json"), uuid="impossible-size")
    readers = {"uris": lambda u: ds.list_from_uris(u, False, True),
               "uris prefetch": lambda u: ds.list_from_uris(u, True, True),
               "uris preload": lambda u: ds.list_from_uris_with_preload(u, True)}
    for reader, make in readers.items():
        got = list(make([zc.new_data_object(path, given)]))
        assert len(got) == 1, reader
        o = got[0]
        if o.size >= 0:
            assert (o.err(), o.read()) == (0, data), reader
            continue
        with pytest.raises(zc.DataObjectError) as e:
            o.read()
        assert e.value.errno > 0 and not isinstance(e.value, zc.UnsupportedOperation), (reader, str(e.value))
        del got, o
        with pytest.raises(zc.DataObjectError) as e:
            list(ds.list_from_uris_with_preload([zc.new_data_object(path, given)], False)) if reader == "uris preload" \
                else list(ds.list_from_uris([zc.new_data_object(path, given)], reader != "uris", False))
        assert e.value.errno > 0, reader


def test_listing_failure_then_stop(zc, local_ds, workdir):
    it = local_ds.list(*split_path(str(workdir / "no-such-directory")))
    with pytest.raises(RuntimeError) as e:
        next(it)
    assert str(e.value) == ("failed to get next object, key=, errno=2(No such file or directory), "
                            "msg=failed to list objects")
    with pytest.raises(StopIteration):
        next(it)


def test_preload_listings_single_process(zc, local_ds, workdir):
    files = make_files(workdir / "data", 12)
    assert drain(local_ds.list_with_preload(*split_path(str(workdir / "data")), False)) == files
    uris = [zc.new_data_object(p) for p in files]
    assert drain(local_ds.list_from_uris_with_preload(uris, False)) == files


@pytest.mark.parametrize("source", ["prefix", "uris"])
@pytest.mark.parametrize("total,zero_first", [(1, True), (3, False), (3, True)],
                         ids=["one-process", "zero-ends-last", "zero-ends-first"])
def test_shared_listing_again_while_the_ended_iterator_is_still_bound(zc, workdir, source, total, zero_first):
    """An epoch loop (`it = ds.list_with_preload(...)` and drain it, again and again) makes the next
    listing while the previous, ended iterator is still bound to `it`. Once every process of the
    job has been told the end, the ended listing's service holds nothing any process could ask
    for: the next listing starts (it once got None every other epoch, the socket still bound).
    While another process has not yet been told the end, process 0's ended stream keeps serving
    it. Processes are datasets of one uuid here, as in a job."""
    files = make_files(workdir / "data", 9)
    config = str(workdir / "config.json")
    datasets = [zc.new_zeb_dataset("", config_path=config, uuid="epochs-%d-%s" % (total, source), id=i, total=total)
                for i in range(total)]
    uris = [zc.new_data_object(p) for p in files]

    def start(ds):
        if source == "prefix":
            return ds.list_with_preload(*split_path(str(workdir / "data")), False)
        return ds.list_from_uris_with_preload(uris, False)

    its = [None] * total
    for epoch in range(3):
        got = {}
        for i in range(total):
            its[i] = start(datasets[i])
            assert its[i] is not None, (epoch, i)
        # Process 0 drains its share before or after the others ask for theirs.
        order = [0] + list(range(1, total)) if zero_first else list(range(1, total)) + [0]
        for i in order:
            part = drain(its[i])
            assert not set(part) & set(got), epoch
            got.update(part)
        assert got == files, epoch
    if total > 1:
        # A service that another process has yet to ask keeps its socket: a second listing of the
        # uuid cannot start.
        live = start(datasets[0])
        assert start(datasets[0]) is None
        del live


def test_several_python_threads(zc, local_ds, workdir):
    # Several Python threads use the dataset in turn (one at a time, as the rule says), while
    # another thread wants the interpreter lock for pure Python work; nothing waits for a thread
    # that needs it.
    files = make_files(workdir / "data", 64, size_of=lambda i: 4096 + i)
    paths = list(files)
    errors = []
    turn = threading.Lock()

    def reader(part):
        try:
            with turn:
                for p in part:
                    assert local_ds.open_ro(*split_path(p)).read() == files[p]
                for o in local_ds.list_from_uris([zc.new_data_object(p) for p in part], True, False):
                    assert o.read() == files[o.key]
        except BaseException as e:  # reported below, on the test's thread
            errors.append(e)

    spinning = [True]

    def spinner():
        n = 0
        while spinning[0]:
            n += 1

    readers = [threading.Thread(target=reader, args=(paths[i::4],)) for i in range(4)]
    spin = threading.Thread(target=spinner)
    spin.start()
    for t in readers:
        t.start()
    for t in readers:
        t.join(30)
    spinning[0] = False
    spin.join(30)
    assert not any(t.is_alive() for t in readers + [spin])
    assert errors == []


def in_thread(fn):
    """Runs fn on another thread; its result, or the exception it raised."""
    out = []

    def run():
        try:
            out.append(fn())
        except BaseException as e:  # handed to the test's thread
            out.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join(30)
    assert not t.is_alive(), "the other thread hangs"
    return out[0]


def assert_busy(result):
    # An OSError with its errno, for callers that test for it, and a RuntimeError as before.
    assert isinstance(result, RuntimeError) and isinstance(result, OSError), result
    assert result.errno == errno.EBUSY, result
    assert str(result).startswith("dataset busy, errno=16(Device or resource busy), msg=a dataset is used from one "
                                  "thread at a time: thread "), result


def test_second_thread_fails_at_once(zc, local_ds, workdir):
    # Two threads that each iterated over a prefetching iterator of one dataset deadlocked: one
    # waited in next() for a block held by the other's objects, holding the interpreter lock the
    # other needed. The rule is enforced instead: while one thread occupies the dataset another
    # fails at once.
    files = make_files(workdir / "data", 24)
    paths = list(files)
    uris = lambda: [zc.new_data_object(p) for p in paths]
    it = local_ds.list_from_uris(uris(), True, False)
    assert next(it).key == paths[0]
    # Held by an iteration in progress: every entry of another thread fails, none waits.
    for call in (lambda: local_ds.list_from_uris(uris(), True, False), lambda: local_ds.stat(*split_path(paths[0])),
                 lambda: local_ds.list(*split_path(str(workdir / "data")))):
        assert_busy(in_thread(call))
    other = local_ds.list_from_uris(uris(), False, False)  # the holder itself may open more
    assert [o.key for o in it] == paths[1:]
    # The holder's first iteration has ended, its second not: still held.
    assert_busy(in_thread(lambda: local_ds.stat(*split_path(paths[0]))))
    del other
    # Free again: another thread may take it, and hold it in turn.
    got = in_thread(lambda: local_ds.stat(*split_path(paths[0])).size)
    assert got == len(files[paths[0]])
    # An iterator handed to another thread, its holder's only one, goes with it.
    it = local_ds.list_from_uris(uris(), True, False)
    assert in_thread(lambda: [o.key for o in it]) == paths
    del it

    # In a call (here: while the dataset reads the caller's iterable) another thread fails too.
    seen = []

    def items():
        seen.append(in_thread(lambda: local_ds.stat(*split_path(paths[0]))))
        yield zc.new_data_object(paths[0])
    assert [o.key for o in local_ds.list_from_uris(items(), False, False)] == paths[:1]
    assert_busy(seen[0])


POOL_EXHAUSTED = ("every block of the prefetch pool (%d) is held by objects already handed out or queued in other "
                  "iterators of the dataset: close or copy some of them (or finish or delete those iterators) before "
                  "asking for the next one")
OWN_POOL_EXHAUSTED = ("every block of the prefetch pool (%d) is held by objects already handed out: close or copy some "
                      "of them before asking for the next one")


def assert_starved(it, text):
    """next() refuses with ENOBUFS and `text`, twice: the refusal leaves the stream where it was."""
    for _ in range(2):
        with pytest.raises(RuntimeError) as e:
            next(it)
        assert str(e.value) == "failed to get next object, errno=105(No buffer space available), msg=" + text


def test_prefetch_pool_held_by_the_caller(zc, workdir):
    # The pool has 8 blocks (prefetchMB 4 with prefetchConcurrency 8); every prefetched object
    # holds one until it is closed, copied or deleted. Keeping all 8 made the 9th next() wait for
    # ever: only the caller, inside that next(), could free one.
    ds = zc.new_zeb_dataset("", config_path=write_config(str(workdir), dataset={"prefetchMB": 4}))
    files = make_files(workdir / "data", 12)
    paths = list(files)
    it = ds.list_from_uris([zc.new_data_object(p) for p in paths], True, False)
    kept = [next(it) for _ in range(8)]
    assert_starved(it, POOL_EXHAUSTED % 8)
    kept[0].close()
    kept.append(next(it))
    kept[1] = kept[1].copy()  # the copy holds no block: the next one can be read
    kept.append(next(it))
    del kept[2]
    kept.append(next(it))
    assert [o.key for o in kept[-3:]] == paths[8:11]
    del kept[:]
    assert [o.key for o in it] == paths[11:]
    del it, ds


@pytest.mark.parametrize("second_source", ["uris", "tar"])
@pytest.mark.deadline(60)
def test_prefetch_pool_queued_in_another_iterator(zc, workdir, second_source):
    # Two prefetching iterators share the dataset's pool of 8 blocks, as in zip(first, second).
    # The first one's prefetch runs on the dataset's prefetch executor before the second one's
    # starts there, and fills every block; next() of the second then waited for ever with the
    # interpreter lock held (not even an interrupt ended it): only the caller, inside that
    # next(), could free a block, by taking from the first iterator or deleting it.
    ds = zc.new_zeb_dataset("", config_path=write_config(str(workdir), dataset={"prefetchMB": 4}))
    files = make_files(workdir / "data", 40)
    paths = list(files)
    tar_bucket, tar_key = split_path(str(workdir / "a.tar"))
    assert ds.gen_tar_archive(tar_path=str(workdir / "a.tar"), index_path=str(workdir / "a.idx"),
                              source_path=str(workdir / "data") + "/") == 0

    def read(o):
        return files[o.key] == o.read()

    first = ds.list_from_uris([zc.new_data_object(p) for p in paths[:20]], True, False)
    if second_source == "uris":
        second = ds.list_from_uris([zc.new_data_object(p) for p in paths[20:]], True, False)
    else:
        second = ds.list_from_tar(bucket=tar_bucket, tar_key=tar_key, index_key=tar_key[:-3] + "idx",
                                  chunk_iter=[20], size_iter=[20], prefetch=True)
    assert read(next(first))
    assert_starved(second, POOL_EXHAUSTED % 8)
    # Deleting the first one gives its blocks back.
    del first
    assert sum(read(o) for o in second) == 20


def test_preloaded_listing_pool_held_by_the_caller(zc, workdir):
    # list_with_preload reads into a pool of its own, 8 blocks here (prefetchConcurrency 8):
    # keeping every object it gave made the 9th next() wait for ever, as in list(it).
    ds = zc.new_zeb_dataset("", config_path=write_config(str(workdir), dataset={"prefetchMB": 4}))
    files = make_files(workdir / "data", 12)
    it = ds.list_with_preload(*split_path(str(workdir / "data")), False)
    kept = [next(it) for _ in range(8)]
    assert_starved(it, OWN_POOL_EXHAUSTED % 8)
    got = {o.key: o.read() for o in kept}
    del kept[:2]
    kept += [next(it), next(it)]
    got.update((o.key, o.read()) for o in kept[-2:])
    del kept
    got.update((o.key, o.read()) for o in it)
    assert got == files
    del it, ds


@pytest.mark.deadline(60)
def test_preloaded_listing_deleted_while_the_service_never_answers(workdir):
    # Process 1 of 2 whose list service takes the request and never answers (a stuck process 0):
    # deleting the iterator breaks the call off instead of waiting for an answer that may never
    # come. The service here gives up after 15 s, so a delete that waits shows as a slow one.
    make_files(workdir / "data", 3)
    uuid = "test-silent-service-%d" % os.getpid()
    sock_path = os.environ["ZEB_CONNECTOR_RUN_DIR_FOR_TEST"] + uuid + ".sock"
    asked = workdir / "asked"
    srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    srv.bind(sock_path)
    srv.listen(8)
    held = []
    finished = threading.Event()

    def serve():
        end = time.monotonic() + 15
        while not finished.is_set() and time.monotonic() < end:
            if select.select([srv], [], [], 0.05)[0]:
                c, _ = srv.accept()
                held.append(c)
                c.settimeout(1)
                try:
                    if len(c.recv(48, socket.MSG_WAITALL)) == 48:  # a header and its 8-byte request
                        asked.touch()
                except OSError:
                    pass
        for c in held:
            c.close()

    server = threading.Thread(target=serve)
    server.start()
    try:
        out = run_python("""
            import os, time, zeb_connector as zc
            ds = zc.new_zeb_dataset("", config_path=%r, uuid=%r, id=1, total=2)
            it = ds.list_with_preload(*%r, False)
            end = time.monotonic() + 10
            while not os.path.exists(%r) and time.monotonic() < end:
                time.sleep(0.01)
            assert os.path.exists(%r), "the service never got the request"
            start = time.monotonic()
            del it
            print("DELETE %%.2f" %% (time.monotonic() - start))
        """ % (write_config(str(workdir)), uuid, split_path(str(workdir / "data")), str(asked), str(asked)),
                         timeout=45).stdout
    finally:
        finished.set()
        server.join()
        srv.close()
        os.unlink(sock_path)
    took = float(out.split("DELETE ")[1].split()[0])
    assert took < 5, "the delete waited %.2f s for the silent service" % took


EARLY_DELETES = """
    import time, zeb_connector as zc
    config, uuid, total, bucket, prefix, count = %r
    datasets = [zc.new_zeb_dataset("", config_path=config, uuid=uuid, id=i, total=total) for i in range(total)]
    deleting = 0.0
    for _ in range(20):
        it = datasets[0].list_with_preload(bucket, prefix, False)
        got = [next(it).key]
        # The other processes (here: datasets of the same uuid) take the rest and are told the end:
        # nothing is left for the service to wait for but process 0's own client.
        for ds in datasets[1:]:
            got += [o.key for o in ds.list_with_preload(bucket, prefix, False)]
        assert len(set(got)) == len(got) <= count, got
        start = time.monotonic()
        del it
        deleting += time.monotonic() - start
    print("DELETING %%.2f" %% deleting)
"""


@pytest.mark.parametrize("engine", [0, 3], ids=["epoll", "io_uring"])
@pytest.mark.parametrize("total", [1, 3])
@pytest.mark.deadline(120)
def test_preloaded_listing_deleted_before_its_end(workdir, engine, total):
    # Process 0's iterator deleted before its end: the list service waited a second for that
    # process's own client to be told the end, which it never would be as it was going away, so
    # every early delete held the interpreter lock for a second, also with one process.
    if engine == 3:
        from test_dataset_tar import io_uring_refusal
        why = io_uring_refusal()
        if why:
            pytest.skip(why)
    # Process 0's pool holds 8 objects of the 60, so its client waits for a block and is never
    # told the end while the other processes take the rest.
    make_files(workdir / "data", 60)
    uuid = "test-early-delete-%d-%d-%d" % (os.getpid(), engine, total)
    config = write_config(str(workdir), dataset={"prefetchMB": 4}, ioEngineType=engine)
    args = (config, uuid, total) + split_path(str(workdir / "data")) + (60,)
    out = run_python(EARLY_DELETES % (args,), timeout=100).stdout
    took = float(out.split("DELETING ")[1].split()[0])
    # 20 s when each delete waits its second; a few milliseconds each otherwise.
    assert took < 5, "20 early deletes took %.2f s" % took


# One process of a job: lists, takes one object (so its client has asked the service), then
# deletes its iterator when told to and says how long the delete took.
JOB_PROCESS = """
    import sys, time, zeb_connector as zc
    config, uuid, me, total, bucket, prefix = %r
    ds = zc.new_zeb_dataset("", config_path=config, uuid=uuid, id=me, total=total)
    it = ds.list_with_preload(bucket, prefix, False)
    next(it)
    print("READY", flush=True)
    assert sys.stdin.readline().strip() == "delete"
    start = time.monotonic()
    del it
    print("DELETED %%.3f" %% (time.monotonic() - start), flush=True)
    sys.stdin.readline()
"""


class Child:
    """A fresh interpreter driven line by line over its standard input and output."""

    def __init__(self, code, stderr_path, env=None):
        self.err = open(stderr_path, "w")
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.err, env=child_env(env))
        self.pending = b""
        self.seen = []  # every line read so far

    def say(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def expect(self, word, timeout=30):
        """The rest of the next line that starts with `word` (the module's first log line, written
        before its configuration names a log file, goes to standard output too)."""
        end = time.monotonic() + timeout
        while True:
            while b"\n" not in self.pending:
                left = end - time.monotonic()
                assert left > 0, "no %s line in %d s" % (word, timeout)
                if select.select([self.proc.stdout], [], [], left)[0]:
                    chunk = os.read(self.proc.stdout.fileno(), 4096)
                    assert chunk, "the child ended before its %s line (exit %s)" % (word, self.proc.wait())
                    self.pending += chunk
            line, _, self.pending = self.pending.partition(b"\n")
            self.seen.append(line.decode(errors="replace"))
            head, _, rest = self.seen[-1].partition(" ")
            if head == word:
                return rest

    def all_lines(self, timeout=30):
        """Every line the child wrote, those `expect` went past included, once it has ended."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            assert left > 0, "the child did not end in %d s" % timeout
            if select.select([self.proc.stdout], [], [], left)[0]:
                chunk = os.read(self.proc.stdout.fileno(), 4096)
                if not chunk:
                    break
                self.pending += chunk
        self.seen += [line.decode(errors="replace") for line in self.pending.split(b"\n") if line]
        self.pending = b""
        return self.seen

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.err.close()


# (why, processes in the job, the processes that keep their iterator while process 0 deletes its own)
JOBS = [
    ("of 2, every process deletes early", 2, ()),
    ("of 4, every process deletes early", 4, ()),
    ("of 2, process 1 keeps its iterator", 2, (1,)),
    ("of 4, process 2 keeps its iterator", 4, (2,)),
]


@pytest.mark.parametrize("why,total,keepers", JOBS, ids=[j[0] for j in JOBS])
@pytest.mark.deadline(120)
def test_job_whose_processes_delete_their_iterators_early(workdir, why, total, keepers):
    # Process 0's list service waited its whole second at teardown for the other processes'
    # clients although they had deleted their iterators and could never ask again: only process
    # 0's own client counted as gone. A process that keeps its iterator may still ask and is still
    # waited for, until it has asked nothing for the idle wait.
    # 400 objects: no process is told the end, as each holds at most a pool of 8 and a batch.
    make_files(workdir / "data", 400)
    uuid = "test-job-delete-%d-%d-%d" % (os.getpid(), total, len(keepers))
    config = write_config(str(workdir), dataset={"prefetchMB": 4})
    bucket, prefix = split_path(str(workdir / "data"))
    children = []
    try:
        for i in range(total):
            # Process 0 waits 1.5 s for a process that holds its connection and asks nothing.
            env = {"ZEB_CONNECTOR_MP_IDLE_WAIT_MS_FOR_TEST": "1500"} if i == 0 else None
            children.append(Child(JOB_PROCESS % ((config, uuid, i, total, bucket, prefix),),
                                  str(workdir / ("stderr-%d" % i)), env))
        for c in children:
            c.expect("READY")
        for i in range(1, total):
            if i not in keepers:
                children[i].say("delete")
                children[i].expect("DELETED")
        children[0].say("delete")
        took = float(children[0].expect("DELETED"))
        for i in keepers:
            children[i].say("delete")
            children[i].expect("DELETED")
        for c in children:
            c.say("exit")
        for i, c in enumerate(children):
            assert c.proc.wait(timeout=30) == 0, open(str(workdir / ("stderr-%d" % i))).read()[-2000:]
    finally:
        for c in children:
            c.close()
    if keepers:
        # The teardown waits out its idle wait for the process that may still ask.
        assert 1.4 <= took < 5, "process 0's delete took %.3f s" % took
    else:
        assert took < 0.5, "process 0's delete took %.3f s: its teardown waited for gone processes" % took


# One process of a job of two that share a listing. Process 0 reads nothing until told to go, so
# that process 1 holds its share first; then it reads to the end, and its iterator goes at the end
# of its loop. Process 1 sleeps `pause` s after each object and, with `stop_after`, stops itself
# (SIGSTOP) after that many objects.
SLOW_JOB_PROCESS = """
    import os, signal, sys, time, zeb_connector as zc
    config, uuid, me, bucket, prefix, pause, stop_after = %r
    ds = zc.new_zeb_dataset("", config_path=config, uuid=uuid, id=me, total=2)
    it = ds.list_with_preload(bucket, prefix, False)
    if me == 0:
        print("READY", flush=True)
        assert sys.stdin.readline().strip() == "go"
    n = 0
    try:
        for o in it:
            assert o.read() == open(o.key, "rb").read(), o.key
            print("OBJ", o.key, flush=True)
            n += 1
            if n == stop_after:
                os.kill(os.getpid(), signal.SIGSTOP)
            time.sleep(pause)
    except zc.ConnectorError as e:
        print("FAILED", e.errno, str(e).replace("\\n", " "), flush=True)
    start = time.monotonic()
    del it
    print("DELETED %%.3f" %% (time.monotonic() - start), flush=True)
"""


def stopped(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rpartition(")")[2].split()[0] in ("T", "t")


# (why, process 1's pause after each object, the objects after which it stops itself (0: never),
#  how long it stays stopped, process 0's wait for an idle process in ms (None: the default))
SLOW_JOBS = [
    # Process 1 asks for its next batch once every 8 objects, 2.4 s apart: none in the second
    # after process 0's delete.
    ("process 1 sleeps after each object", 0.3, 0, 0, None),
    ("process 1 stopped for 2 s after 5 objects", 0, 5, 2.0, None),
    ("process 1 stopped longer than process 0 waits", 0, 5, 3.0, 1000),
]


@pytest.mark.parametrize("why,pause,stop_after,stopped_for,idle_wait_ms", SLOW_JOBS, ids=[j[0] for j in SLOW_JOBS])
@pytest.mark.deadline(90)
def test_slow_process_of_a_shared_listing(workdir, why, pause, stop_after, stopped_for, idle_wait_ms):
    # Process 0's delete waited about a second for a process it had served and not yet told the
    # end, then closed the service: a slower process got all it held, then ConnectorError ENOENT
    # ("failed to list objects") for a listing that was complete. It is waited for while it holds
    # its connection and keeps asking; one that asks nothing for longer than the wait learns that
    # the service closed before its end (ESHUTDOWN), not that an object is missing.
    files = make_files(workdir / "data", 60)
    uuid = "test-slow-job-%d-%d-%d" % (os.getpid(), stop_after, stopped_for)
    # Pools of 8 blocks and batches of 8: each process holds 16 objects before process 0 goes.
    config = write_config(str(workdir), dataset={"prefetchMB": 4, "batchGetSize": 8})
    bucket, prefix = split_path(str(workdir / "data"))
    env0 = {"ZEB_CONNECTOR_MP_IDLE_WAIT_MS_FOR_TEST": str(idle_wait_ms)} if idle_wait_ms else None
    p0 = Child(SLOW_JOB_PROCESS % ((config, uuid, 0, bucket, prefix, 0, 0),), str(workdir / "stderr-0"), env0)
    p1 = None
    try:
        p0.expect("READY")
        p1 = Child(SLOW_JOB_PROCESS % ((config, uuid, 1, bucket, prefix, pause, stop_after),),
                   str(workdir / "stderr-1"))
        p1.expect("OBJ")
        if stop_after:
            end = time.monotonic() + 30
            while not stopped(p1.proc.pid):
                assert time.monotonic() < end, "process 1 never stopped"
                time.sleep(0.01)
        p0.say("go")
        if stop_after:
            time.sleep(stopped_for)
            os.kill(p1.proc.pid, signal.SIGCONT)
        lines = [p0.all_lines(), p1.all_lines()]
        for i, c in enumerate((p0, p1)):
            assert c.proc.wait(timeout=30) == 0, open(str(workdir / ("stderr-%d" % i))).read()[-2000:]
    finally:
        for c in (p0, p1):
            if c:
                c.close()
    got = [[line.split(" ", 1)[1] for line in ls if line.startswith("OBJ ")] for ls in lines]
    failed = [[line.split(" ", 2)[1:] for line in ls if line.startswith("FAILED ")] for ls in lines]
    assert len(set(got[0] + got[1])) == len(got[0]) + len(got[1]), "an object was handed out twice"
    assert failed[0] == []
    took0 = float([line for line in lines[0] if line.startswith("DELETED ")][0].split()[1])
    if idle_wait_ms:
        assert len(failed[1]) == 1, lines[1][-5:]
        err, text = failed[1][0]
        assert int(err) == errno.ESHUTDOWN, text
        assert "list service of process 0 closed before this process was told the end of the listing" in text
        # Process 1 got everything it held before it learnt it.
        assert len(got[1]) >= 16 and set(got[0] + got[1]) <= set(files)
        assert 0.9 <= took0 < 2.9, "process 0's delete took %.2f s" % took0
    else:
        assert failed[1] == [], lines[1][-5:]
        assert sorted(got[0] + got[1]) == sorted(files)
    assert not os.path.exists(os.environ["ZEB_CONNECTOR_RUN_DIR_FOR_TEST"] + uuid + ".sock")


# One process of a job of two that share a listing: it reads its stream to the end and says how
# it ended.
LATE_JOB_PROCESS = """
    import zeb_connector as zc
    config, uuid, me, bucket, prefix = %r
    ds = zc.new_zeb_dataset("", config_path=config, uuid=uuid, id=me, total=2)
    n = 0
    try:
        for o in ds.list_with_preload(bucket, prefix, False):
            n += 1
        print("END", n, flush=True)
    except zc.ConnectorError as e:
        print("FAILED", n, type(e).__name__, e.errno, str(e).replace("\\n", " "), flush=True)
"""


@pytest.mark.deadline(60)
def test_a_process_that_comes_after_process_0_has_gone_finds_no_list_service(workdir):
    # Process 0 read the whole listing and ended before process 1 first asked: process 1 found no
    # socket file and raised ENOENT, as if an object were missing. It learns that no list service
    # was there to ask (ESHUTDOWN).
    make_files(workdir / "data", 10)
    uuid = "test-late-job-%d" % os.getpid()
    config = write_config(str(workdir))
    bucket, prefix = split_path(str(workdir / "data"))
    first = run_python(LATE_JOB_PROCESS % ((config, uuid, 0, bucket, prefix),)).stdout
    assert "END 10" in first, first[-2000:]
    assert not os.path.exists(os.environ["ZEB_CONNECTOR_RUN_DIR_FOR_TEST"] + uuid + ".sock")
    late = run_python(LATE_JOB_PROCESS % ((config, uuid, 1, bucket, prefix),)).stdout
    failed = [line.split(" ", 4)[1:] for line in late.splitlines() if line.startswith("FAILED ")]
    assert len(failed) == 1, late[-2000:]
    count, cls, err, text = failed[0]
    assert (count, cls, int(err)) == ("0", "DataObjectError", errno.ESHUTDOWN), text
    assert "no list service was found" in text, text


LIFETIME = """
    import gc, sys, zeb_connector as zc
    ds = zc.new_zeb_dataset("", config_path=%(config)r)
    data_dir = %(data)r
    bucket, key = data_dir[1:].split("/", 1)
    paths = sorted(data_dir + "/" + n for n in __import__("os").listdir(data_dir))
    it = ds.list_from_uris([zc.new_data_object(p) for p in paths], True, False)
    first = next(it)
    ro = ds.open_ro(bucket, key + "/obj0001", type=%(otype)d)
    wo = ds.open_wo(*%(out)r[1:].split("/", 1))
    listing = ds.list(bucket, key)
    del ds
    gc.collect()
    # Every object and iterator still works: they keep the dataset.
    n = 1 + sum(1 for o in it)
    assert n == len(paths), n
    assert first.read() == open(paths[0], "rb").read()
    assert ro.read(4) == b"obj0"
    assert wo.write(b"12345") == 5 and wo.close() == 0
    assert len(list(listing)) == len(paths)
    # Dropped in an order where the dataset's last holder goes first.
    del listing, it
    gc.collect()
    del ro
    del wo
    assert first.read() == b""
    del first
    gc.collect()
    print("DONE")
"""



THREADS_THAT_MAKE_DATASETS = """
    import collections, gc, os, threading, time, zeb_connector as zc
    data_dir = %(data)r
    paths = sorted(data_dir + "/" + n for n in os.listdir(data_dir))

    def work():
        ds = zc.new_zeb_dataset("", config_path=%(config)r)
        assert [o.read()[:3] for o in ds.list_from_uris([zc.new_data_object(p) for p in paths], True, False)] == \\
            [b"obj"] * len(paths)
        del ds
        gc.collect()

    def descriptors():
        # What each open descriptor is ("anon_inode:[eventpoll]", a path), by count; the one
        # listdir used is gone when readlink looks.
        seen = collections.Counter()
        for n in os.listdir("/proc/self/fd"):
            try:
                seen[os.readlink("/proc/self/fd/" + n)] += 1
            except FileNotFoundError:
                pass
        return seen

    work()  # the main thread's dataset opens the process's log files and stays a runtime thread
    before = descriptors()
    for _ in range(5):
        t = threading.Thread(target=work)
        t.start()
        t.join(30)
        assert not t.is_alive()
    # A joined thread still runs its native exit handlers for a moment: wait (5 s at most).
    deadline = time.monotonic() + 5
    while descriptors() - before and time.monotonic() < deadline:
        time.sleep(0.001)
    print("LEFT", sorted((descriptors() - before).elements()))
"""


def test_threads_that_make_datasets_leave_nothing_behind(workdir):
    # The thread that makes a dataset becomes a runtime thread; one that then ended kept its event
    # engine (an epoll and an eventfd descriptor, and the vCPU's memory) for good, so a job that
    # made a dataset in each worker thread leaked them per thread.
    make_files(workdir / "data", 5)
    code = THREADS_THAT_MAKE_DATASETS % {"config": write_config(str(workdir)), "data": str(workdir / "data")}
    assert run_python(code).stdout.strip().splitlines()[-1] == "LEFT []"


@pytest.mark.parametrize("otype", [0, 1, 2])
def test_dataset_deleted_before_its_objects(workdir, otype):
    make_files(workdir / "data", 5)
    code = LIFETIME % {"config": write_config(str(workdir)), "data": str(workdir / "data"), "otype": otype,
                       "out": str(workdir / "written")}
    assert run_python(code).stdout.strip().endswith("DONE")
    assert (workdir / "written").read_bytes() == b"12345"
