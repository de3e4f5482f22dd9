"""The module against the fake object store over HTTPS, with certificates made for the run by the
openssl command: reads that need several connections at once end cleanly, and peers whose
certificate is refused get no request and are named in the log with the reason. Each scenario
runs in a child interpreter that trusts the run's CA through SSL_CERT_FILE."""

import hashlib
import os
import shutil
import subprocess

import pytest

from conftest import (BUCKET, KEY_ID, SECRET, SUFFIX, TOKEN, fake_store_env, read_logs, run_python, write_config,
                      write_credentials)
from fake_store_client import FakeStoreProcess

HOST = "zeb-r1" + SUFFIX


def openssl(directory, *args):
    subprocess.run(["openssl"] + list(args), cwd=directory, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=60)


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    """A CA, another CA, and server certificates: for the store's names (its region host and every
    bucket under it), for another name, for the region host and a partial wildcard over the bucket
    ("b*."), expired, self-signed, and of the other CA."""
    if not shutil.which("openssl"):
        pytest.skip("the openssl command is needed to make the test certificates")
    d = str(tmp_path_factory.mktemp("certs"))
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for ca in ("ca", "other-ca"):
        openssl(d, "req", "-x509", *key, "-keyout", ca + ".key", "-out", ca + ".pem", "-subj", "/CN=" + ca, "-days", "2")
    leaves = {"store": ("ca", "DNS:%s,DNS:*.%s" % (HOST, HOST), 2),
              "wrong": ("ca", "DNS:elsewhere.example,DNS:*.elsewhere.example", 2),
              # a wildcard inside the bucket's label: names no host
              "partial": ("ca", "DNS:%s,DNS:%s*.%s" % (HOST, BUCKET[0], HOST), 2),
              "expired": ("ca", "DNS:%s,DNS:*.%s" % (HOST, HOST), -1),  # ends a day before it begins
              "foreign": ("other-ca", "DNS:%s,DNS:*.%s" % (HOST, HOST), 2)}
    for name, (ca, san, days) in leaves.items():
        with open(os.path.join(d, name + ".ext"), "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % san)
        openssl(d, "req", *key, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        openssl(d, "x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-CAcreateserial",
                "-days", str(days), "-out", name + ".pem", "-extfile", name + ".ext")
    openssl(d, "req", "-x509", *key, "-keyout", "self.key", "-out", "self.pem", "-subj", "/CN=" + HOST, "-days", "2",
            "-addext", "subjectAltName=DNS:%s,DNS:*.%s" % (HOST, HOST))
    return d


def tls_store(certs, leaf):
    store = FakeStoreProcess(SUFFIX, cert=os.path.join(certs, leaf + ".pem"), key=os.path.join(certs, leaf + ".key"))
    store.control(op="add_key", id=KEY_ID, secret=SECRET, token=TOKEN)
    return store


def https_env(certs):
    env = fake_store_env()
    env["SSL_CERT_FILE"] = os.path.join(certs, "ca.pem")
    return env


# A memory-mapped object and a prefetching listing read on worker threads whose calls start
# together: each thread's first calls for a server name once made two connection pools, one of
# which was never torn down, and the worker then spun for ever when it ended (the object's close,
# or the dataset's deletion, never returned).
@pytest.mark.deadline(120)
def test_reads_that_start_together_end_cleanly(certs, tmp_path):
    if not os.path.exists(fake_store_env()["LD_PRELOAD"].split()[-1]):
        pytest.skip("the preload library that resolves the fake's host names is not built")
    store = tls_store(certs, "store")
    try:
        want = {}
        for i in range(40):
            data = hashlib.sha256(b"%d" % i).digest() * (2000 + i)
            store.seed(BUCKET, "tls/%02d" % i, data)
            want["tls/%02d" % i] = hashlib.sha256(data).hexdigest()
        big = os.urandom(3 << 20)
        store.seed(BUCKET, "tls/big", big)
        code = """
import gc, hashlib, zeb_connector as zc
uris = ["zeb://%(bucket)s/tls/%%02d" %% i for i in range(40)]
for round in range(4):
    ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
    o = ds.open_ro(%(bucket)r, "tls/big", type=1)
    print("BIG", hashlib.sha256(o.read()).hexdigest())
    o.close()
    for o in ds.list_from_uris([zc.new_data_object(u) for u in uris], True, False):
        print("OBJ", o.key.split("/", 2)[-1], hashlib.sha256(o.read()).hexdigest())
    del ds
    gc.collect()
print("DONE")
""" % {"endpoint": store.endpoint, "creds": write_credentials(tmp_path), "config": write_config(str(tmp_path)),
       "bucket": BUCKET}
        out = run_python(code, env=https_env(certs), timeout=60).stdout.splitlines()
    finally:
        store.stop()
    assert out[-1] == "DONE"
    assert [l.split()[1] for l in out if l.startswith("BIG ")] == [hashlib.sha256(big).hexdigest()] * 4
    got = [tuple(l.split()[1:]) for l in out if l.startswith("OBJ ")]
    assert got == [(k, h) for k, h in want.items()] * 4


@pytest.mark.parametrize("leaf, reason", [
    ("wrong", "hostname mismatch"),
    ("partial", "hostname mismatch"),
    ("expired", "certificate has expired"),
    ("self", "self-signed certificate"),
    ("foreign", "unable to get local issuer certificate"),
])
def test_refused_peer_gets_no_request_and_the_log_says_why(certs, tmp_path, leaf, reason):
    if not os.path.exists(fake_store_env()["LD_PRELOAD"].split()[-1]):
        pytest.skip("the preload library that resolves the fake's host names is not built")
    store = tls_store(certs, leaf)
    try:
        store.seed(BUCKET, "secret", b"not for an unverified peer")
        code = """
import zeb_connector as zc
ds = zc.new_zeb_dataset(%(endpoint)r, cred_path=%(creds)r, config_path=%(config)r, region="r1")
try:
    ds.open_ro(%(bucket)r, "secret").read()
    print("READ")
except RuntimeError as e:
    print("REFUSED", e)
""" % {"endpoint": store.endpoint, "creds": write_credentials(tmp_path), "config": write_config(str(tmp_path)),
       "bucket": BUCKET}
        out = run_python(code, env=https_env(certs), timeout=60).stdout.splitlines()
        journal = store.control(op="journal")["entries"]
    finally:
        store.stop()
    assert out[-1].startswith("REFUSED"), out[-1]
    assert "errno=1(" in out[-1]
    assert journal == []
    assert "peer certificate refused: " + reason in read_logs(str(tmp_path))
