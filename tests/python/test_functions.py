"""The module functions: new_data_object's keys and sizes, new_zeb_dataset's arguments, its
choice of credential provider and its failure texts."""

import errno
import json
import os
import textwrap

import pytest

from conftest import (KEY_ID, SECRET, TOKEN, fake_store_env, run_python, read_logs, write_config,
                      write_credentials)


@pytest.mark.parametrize("key, accepted, why", [
    ("zeb://", True, "the scheme alone"),
    ("/", True, "a slash alone"),
    ("zeb://bkt/dir/obj", True, "an object URI"),
    ("/tmp/file", True, "a path"),
    ("", False, "empty"),
    ("zeb:/bkt/obj", False, "one slash after the scheme"),
    ("zeb:", False, "shorter than the scheme"),
    ("bkt/obj", False, "a bucket without scheme or slash"),
])
def test_new_data_object_keys(zc, key, accepted, why):
    if accepted:
        o = zc.new_data_object(key, 7, "lbl")
        assert (o.key, o.size, o.label) == (key, 7, "lbl"), why
    else:
        with pytest.raises(RuntimeError) as e:
            zc.new_data_object(key)
        assert e.value.errno == errno.EINVAL, why
        assert str(e.value) == "invalid zeb key: %s, should start with 'zeb://' or '/', errno=22(%s)" % (
            key, os.strerror(errno.EINVAL)), why


def test_new_data_object_sizes_and_keywords(zc):
    o = zc.new_data_object(key="/a")
    assert (o.size, o.label, o.err(), o.error_msg()) == (0, "", 0, "")
    # Unsigned 64-bit: 2**63 lands negative and the object counts as failed.
    o = zc.new_data_object("/a", size=2 ** 63, label="x")
    assert o.size == -2 ** 63
    o = zc.new_data_object("/a", 2 ** 64 - 1)
    assert o.size == -1 and o.err() == 1 and o.error_msg() == ""
    for bad in (-1, 2 ** 64, 1.5, "3"):
        with pytest.raises(TypeError):
            zc.new_data_object("/a", bad)
    with pytest.raises(TypeError):
        zc.new_data_object()


def test_read_without_file_system(zc):
    o = zc.new_data_object("/a")
    with pytest.raises(RuntimeError) as e:
        o.read()
    assert str(e.value) == ("read failed, errno=38(Function not implemented), msg=fs can't be nullptr [key=/a]")
    assert o.label == "fs can't be nullptr [key=/a]"
    assert o.err() == 38


class RecordingProvider:
    """A credential provider that counts its calls."""

    def __init__(self):
        self.calls = 0

    def get_credentials(self):
        self.calls += 1
        return type("C", (), {"access_key_id": KEY_ID, "access_key_secret": SECRET, "security_token": TOKEN})()


def test_local_dataset_needs_no_credentials(zc, workdir):
    provider = RecordingProvider()
    ds = zc.new_zeb_dataset(endpoint="", cred_path=str(workdir / "missing-credentials"), cred_provider=provider,
                            config_path=str(workdir / "config.json"), total=1)
    assert isinstance(ds, zc.DataSet)
    assert provider.calls == 0


def test_dataset_creation_failure_text(zc, workdir):
    with pytest.raises(RuntimeError) as e:
        zc.new_zeb_dataset("", config_path=str(workdir / "no-such-config.json"))
    assert str(e.value).startswith("new zeb dataset failed, ")
    assert len(str(e.value)) > len("new zeb dataset failed, ")
    with pytest.raises(TypeError):
        zc.new_zeb_dataset("", id=2 ** 31)


@pytest.mark.parametrize("endpoint, region, why", [
    ("http://zeb-r1.zebs.example:1\r\nX-Injected: 1", "r1", "a CR LF in the endpoint would end the Host line"),
    ("http://zeb-r1.zebs.example:1\n", "r1", "a lone LF in the endpoint"),
    ("http://zeb-r1.zebs.example:1", "r1\r\nX-Injected: 1", "a CR LF in the region would end the signature's line"),
    ("http://zeb-r1.zebs.example:1", "r1\r", "a lone CR in the region"),
])
def test_line_breaks_in_endpoint_or_region_refuse_creation(zc, workdir, endpoint, region, why):
    # Such a dataset was made, and then every request failed with ENOBUFS, blamed on the header
    # buffer.
    with pytest.raises(RuntimeError) as e:
        zc.new_zeb_dataset(endpoint, cred_path=write_credentials(workdir), config_path=str(workdir / "config.json"),
                           region=region)
    assert "must not hold a CR, LF or NUL byte" in str(e.value), why


# The endpoint is read once, when the dataset is made: [http:// | https:// (any case)] host
# [":" 1 to 5 digits of 1-65535] and a lone trailing "/". Each row: the text after the host
# (or the whole endpoint when it holds "{h}"), and None when it is accepted or the fragment of the
# failure text.
H = "zeb-r1.zebs.example"


# Refused endpoints that the failure text names otherwise than written: as every log line names a
# URL, without user information, query or fragment, and with control bytes escaped.
NAMED_AS = {
    "http://{h}?a=b": "http://{h}",
    "http://{h}#f": "http://{h}",
    "http://ak:sk@{h}": "http://{h}",
    "http://zeb-r1\t.zebs.example:1": "http://zeb-r1\\t.zebs.example:1",
}


@pytest.mark.parametrize("endpoint, fault, why", [
    ("http://{h}:18916", None, "a port"),
    ("HTTP://{h}:18916", None, "schemes are case-insensitive"),
    ("Http://{h}:18916/", None, "schemes are case-insensitive; a lone trailing slash"),
    ("{h}", None, "no scheme: https"),
    ("http://{h}:080", "its port has a leading zero", "reached port 80"),
    ("https://{h}:65535", None, "the highest port"),
    ("http://{h}:18916abc", "its port is not 1 to 5 digits",
     "letters after the port were sent as a path prefix while the key alone was signed"),
    ("http://{h}:80x", "its port is not 1 to 5 digits", "a letter after the port"),
    ("http://{h}:+80", "its port is not 1 to 5 digits", "a sign"),
    ("http://{h}:-1", "its port is not 1 to 5 digits", "a negative port"),
    ("http://{h}:", "its port is not 1 to 5 digits", "an empty port"),
    ("http://{h}:99999999999", "its port is not 1 to 5 digits", "far too many digits"),
    ("http://{h}:0", "its port is outside 1-65535", "port 0 failed every request with EINVAL"),
    ("http://{h}:65536", "its port is outside 1-65535", "above 65535"),
    ("http://{h}:18916 ", "it holds a blank or a control byte", "a trailing blank gave each request line a fourth field"),
    ("http://zeb-r1 .zebs.example:1", "it holds a blank or a control byte", "a blank in the host went into Host"),
    ("http://zeb-r1\t.zebs.example:1", "it holds a blank or a control byte", "a tab in the host"),
    ("ftp://{h}", "its scheme is neither http nor https", "another scheme"),
    ("http://{h}:1/p", "it carries a path", "a path"),
    ("http://{h}?a=b", "it carries a query", "a query"),
    ("http://{h}#f", "it carries a fragment", "a fragment"),
    ("http://ak:sk@{h}", "it carries user information", "user information"),
    ("http://", "it carries no host", "no host"),
    ("http://127.0.0.1:9000", "its host is an IP address", "an IPv4 address"),
    ("http://[::1]:9000", "its host is an IP address", "an IPv6 address"),
])
def test_endpoint_is_read_at_creation(zc, workdir, endpoint, fault, why):
    shown = NAMED_AS.get(endpoint, endpoint).replace("{h}", H)
    endpoint = endpoint.replace("{h}", H)
    make = lambda: zc.new_zeb_dataset(endpoint, cred_path=write_credentials(workdir),
                                      config_path=str(workdir / "config.json"), region="r1")
    if fault is None:
        assert isinstance(make(), zc.DataSet), why
        return
    with pytest.raises(zc.ConnectorError) as e:
        make()
    assert e.value.errno == errno.EINVAL, why
    assert ("new zeb dataset failed, invalid endpoint '%s': %s" % (shown, fault)) in str(e.value), why
    assert str(e.value).endswith("errno=22(%s)" % os.strerror(errno.EINVAL)), str(e.value)


def test_refused_endpoint_secrets_reach_neither_log_nor_exception(tmp_path):
    # In a fresh interpreter: before any dataset names its log files, the log (at INFO, as every
    # call sets it) is this process's standard output, where the refusal's INFO and ERROR lines go.
    rows = [
        ("https://ak:SECRET-u@%s" % H, "https://%s" % H, "it carries user information"),
        ("http://%s:1?X-Zeb-Signature=SECRET-q" % H, "http://%s:1" % H, "it carries a query"),
        ("https://%s#SECRET-f" % H, "https://%s" % H, "it carries a fragment"),
    ]
    proc = run_python("""
        import zeb_connector as zc
        for endpoint in %r:
            try:
                zc.new_zeb_dataset(endpoint, cred_path=%r, config_path=%r, region="r1")
            except zc.ConnectorError as e:
                print("RAISED", e.errno, str(e))
    """ % ([r[0] for r in rows], write_credentials(tmp_path), write_config(str(tmp_path))))
    raised = [l for l in proc.stdout.splitlines() if l.startswith("RAISED ")]
    assert len(raised) == len(rows), proc.stdout
    for (endpoint, shown, fault), line in zip(rows, raised):
        assert line.startswith("RAISED %d new zeb dataset failed, invalid endpoint '%s': %s" % (
            errno.EINVAL, shown, fault)), line
    log = [l for l in proc.stdout.splitlines() if not l.startswith("RAISED ")]
    for endpoint, shown, fault in rows:
        assert [l for l in log if "|INFO |" in l and ("endpoint: " + shown) in l], proc.stdout
        assert [l for l in log if "|ERROR|" in l and ("invalid endpoint '%s': %s" % (shown, fault)) in l], proc.stdout
    assert "SECRET" not in proc.stdout + proc.stderr, proc.stdout + proc.stderr


def test_deeply_nested_configuration_is_refused(tmp_path):
    # Valid JSON that nests 80,000 levels deep inside a section nobody reads: the dataset's deep
    # copies of the document ran out of stack (SIGSEGV) on the main thread. In a fresh interpreter,
    # so that a crash fails this test only.
    conf = json.load(open(write_config(str(tmp_path))))
    deep = "[" * 80000 + "]" * 80000
    path = str(tmp_path / "deep.json")
    with open(path, "w") as f:
        f.write(json.dumps(conf)[:-1] + ', "unused": ' + deep + "}")
    proc = run_python("""
        import errno, zeb_connector as zc
        try:
            zc.new_zeb_dataset("", config_path=%r)
        except RuntimeError as e:
            print("refused", e)
    """ % path)
    assert "refused new zeb dataset failed" in proc.stdout, proc.stdout
    # The configuration never named its log files: the line comes to standard output.
    assert "nests deeper than 128 levels" in proc.stdout, proc.stdout[-2000:]


def test_every_call_sets_the_log_level_to_info(tmp_path):
    # A configuration at ERROR keeps INFO lines out of its log; the next call raises the level to
    # INFO before anything else, so its own first lines reach that log although it fails.
    (tmp_path / "quiet").mkdir()
    quiet = write_config(str(tmp_path / "quiet"), logLevel=3)
    run_python("""
        import zeb_connector as zc
        ds = zc.new_zeb_dataset("", config_path=%r)
        try:
            zc.new_zeb_dataset("", config_path=%r, uuid="second")
        except RuntimeError as e:
            print(e)
    """ % (quiet, str(tmp_path / "missing.json")))
    lines = read_logs(str(tmp_path / "quiet")).splitlines()
    second = [i for i, line in enumerate(lines) if "uuid: second" in line]
    assert second and "|INFO |" in lines[second[0]], lines
    assert not [line for line in lines[:second[0]] if "|INFO |" in line]


def test_host_allocations_stay_on_the_heap_after_creation(tmp_path):
    # Creating a dataset sets the process's heap thresholds. Large allocations of the host (the
    # bytes of each read, its own arrays) must keep coming from the heap, not from a fresh mapping
    # faulted in page by page every time; and a large freed heap is still given back.
    config = write_config(str(tmp_path))
    out = run_python("""
        import json, resource, zeb_connector as zc
        SIZES = [256 << 10, 1 << 20, 16 << 20]
        def faults_per_allocation(size, rounds=24):
            src = bytearray(size)
            for _ in range(3):
                bytes(src)  # the heap grows once
            start = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
            for _ in range(rounds):
                bytes(src)
            return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - start) / rounds
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize()
        # First, as a host that opens its dataset at start does: no earlier large free has
        # moved the C library's thresholds yet.
        ds = zc.new_zeb_dataset("", config_path=%r)
        after = [faults_per_allocation(s) for s in SIZES]
        base = rss()
        one = bytearray(b"x" * (1 << 20))
        held = [bytes(one) for _ in range(256)]
        peak = rss()
        del held
        print(json.dumps({"sizes": SIZES, "after": after,
                          "held": peak - base, "kept": rss() - base}))
    """ % config).stdout
    r = json.loads(out.strip().splitlines()[-1])
    for size, after in zip(r["sizes"], r["after"]):
        # A fresh mapping per allocation faults every page of it.
        assert after < size // 4096 / 8, "%d-byte allocations: %.0f page faults each" % (size, after)
    assert r["held"] >= 200 << 20, r
    assert r["kept"] < 100 << 20, "a freed 256 MiB heap must go back to the system: %r" % r


# Provider choice against an endpoint: each case in a fresh interpreter (the Python provider starts
# a refresher thread and registers an exit hook; the main log level changes).

PROVIDER_CASE = textwrap.dedent("""
    import os, sys, time, zeb_connector as zc
    calls = []
    class Creds:
        access_key_id = %(key_id)r
        access_key_secret = %(secret)r
        security_token = %(token)r
    class Good:
        def get_credentials(self):
            calls.append(1)
            return Creds()
    class NoMethod:
        pass
    class RaisesSecondTime:
        def get_credentials(self):
            calls.append(1)
            if len(calls) > 1:
                raise RuntimeError("vault sealed")
            return Creds()
    class IntSecret:
        def get_credentials(self):
            c = Creds(); c.access_key_secret = 12345
            return c
    def threads(gone=None):
        # A thread just joined stays listed for a moment: with `gone`, wait (5 s at most) for it.
        deadline = time.monotonic() + 5
        while True:
            names = []
            for t in os.listdir("/proc/self/task"):
                try:
                    names.append(open("/proc/self/task/%%s/comm" %% t).read().strip())
                except FileNotFoundError:  # it left between the listing and the read
                    pass
            if gone is None or gone not in names or time.monotonic() > deadline:
                return sorted(names)
            time.sleep(0.001)
    def attempt(**kw):
        try:
            ds = zc.new_zeb_dataset(%(endpoint)r, config_path=%(config)r, region="r1", **kw)
        except RuntimeError as e:
            return "ERR " + str(e)
        del ds
        return "OK"
    def result(*values):  # the log shares standard output until a dataset moves it to a file
        print("RESULT", *values)
""")


def provider_case(fake_store, tmp_path, body):
    """Runs `body` after PROVIDER_CASE; returns (what it passed to result(), all its output)."""
    config = write_config(str(tmp_path))
    code = PROVIDER_CASE % {"key_id": KEY_ID, "secret": SECRET, "token": TOKEN, "endpoint": fake_store.endpoint,
                            "config": config} + body
    out = run_python(code, env=fake_store_env()).stdout
    return [l[len("RESULT "):] for l in out.splitlines() if l.startswith("RESULT ")], out


def test_cred_path_wins_over_provider(fake_store, tmp_path):
    creds = write_credentials(tmp_path)
    results, _ = provider_case(fake_store, tmp_path, """
result(attempt(cred_path=%r, cred_provider=Good()), len(calls))
""" % creds)
    assert results == ["OK 0"]


def test_cred_path_names_one_file_for_the_dataset_s_life(fake_store, tmp_path):
    # The file named at creation is the one read at every reload. A relative path was resolved
    # at each reload, so after a chdir the dataset signed with another directory's credentials;
    # a path with a NUL byte read the file its text before the NUL names.
    fake_store.seed("bkt", "cred/o", b"named file")
    named, other = tmp_path / "named", tmp_path / "other"
    named.mkdir()
    other.mkdir()
    # An expiry in the past: every getter reads the file again, at most once per second.
    expired = {"AccessKeyId": KEY_ID, "AccessKeySecret": SECRET, "SecurityToken": TOKEN,
               "Expiration": "2020-01-01T00:00:00Z"}
    (named / "cred.json").write_text(json.dumps(expired))
    (other / "cred.json").write_text(json.dumps(dict(expired, AccessKeyId="AKUNKNOWN", SecurityToken="")))
    results, _ = provider_case(fake_store, tmp_path, """
os.chdir(%(named)r)
ds = zc.new_zeb_dataset(%(endpoint)r, cred_path="cred.json", config_path=%(config)r, region="r1")
result(ds.open_ro(bucket="bkt", key="cred/o").read())
os.chdir(%(other)r)
time.sleep(1.1)
try:
    result(ds.open_ro(bucket="bkt", key="cred/o").read())
except RuntimeError as e:
    result("read failed", getattr(e, "errno", None))
del ds
result(attempt(cred_path=%(with_nul)r))
""" % {"named": str(named), "other": str(other), "endpoint": fake_store.endpoint,
       "config": write_config(str(tmp_path)), "with_nul": str(named / "cred.json") + "\0.old"})
    assert results == ["b'named file'", "b'named file'",
                       "ERR failed to initialize credential provider, errno=22(Invalid argument)"], results


def test_python_provider_used_and_its_thread_stopped(fake_store, tmp_path):
    results, _ = provider_case(fake_store, tmp_path, """
result(attempt(cred_provider=Good()), len(calls) >= 1)
result("pycred-update" in threads(gone="pycred-update"))
""")
    assert results == ["OK True", "False"]


def test_python_provider_failure_texts(fake_store, tmp_path):
    results, out = provider_case(fake_store, tmp_path, """
result(attempt(cred_provider=NoMethod()))
result(attempt(cred_provider=IntSecret()))
result(attempt(cred_provider=RaisesSecondTime()))
result("pycred-update" in threads(gone="pycred-update"))
""")
    assert results == [
        # The factory's own first update failing leaves no reason to tell (its ERROR line has it);
        # a failed refresh does.
        "ERR failed to initialize credential provider, errno=22(Invalid argument)",
        "ERR failed to initialize credential provider, errno=22(Invalid argument)",
        "ERR failed to initialize credential provider: python error: RuntimeError: vault sealed",
        "False",
    ]
    assert "python error: AttributeError: 'NoMethod' object has no attribute 'get_credentials'" in out
    assert "python error: TypeError: access_key_secret must be str, bytes, bytearray or None, not int" in out
    # The secret never reaches the output (the log goes to stdout until a dataset configures it)
    # nor the log files.
    logs = read_logs(str(tmp_path))
    for text in (out, logs):
        assert SECRET not in text and TOKEN not in text and "12345" not in text


def test_interpreter_exit_with_a_live_python_provider(fake_store, tmp_path):
    # The dataset and its provider are still alive when the interpreter finalises: the exit hook
    # stops the refresher first, and the process ends cleanly (run_python checks the exit code).
    results, _ = provider_case(fake_store, tmp_path, """
ds = zc.new_zeb_dataset(%r, cred_provider=Good(), config_path=%r, region="r1")
result("pycred-update" in threads())
""" % (fake_store.endpoint, write_config(str(tmp_path))))
    assert results == ["True"]


def test_default_credentials_path(fake_store, tmp_path):
    if os.path.exists("/root/.brindlewharf/credentials"):
        pytest.skip("this machine has a default credentials file; the test must not read or change it")
    results, out = provider_case(fake_store, tmp_path, """
result(attempt())
""")
    assert ("neither cred path nor provider is provided, using default cred path /root/.brindlewharf/credentials"
            in out)
    assert len(results) == 1 and results[0].startswith("ERR failed to initialize credential provider: ")


def test_keywords_and_bucket_dataset(fake_store, tmp_path):
    creds = write_credentials(tmp_path)
    results, _ = provider_case(fake_store, tmp_path, """
ds = zc.new_zeb_dataset(endpoint=%r, cred_path=%r, config_path=%r, uuid="u1", id=0, total=1, region="r1")
result(type(ds).__name__)
""" % (fake_store.endpoint, creds, write_config(str(tmp_path))))
    assert results == ["DataSet"]
