"""Shared ground of the module's tests (CPython 3.10, pytest).

- The module comes from ZEB_CONNECTOR_BUILD/python (default: build/python of this tree).
- Datasets never touch /root, /etc, /var/log or /var/run: every test's configuration file puts the
  main and audit logs under its own temporary directory, and the run directory is moved to a
  session directory through ZEB_CONNECTOR_RUN_DIR_FOR_TEST, which the module reads once when it
  is imported (set here, before any import, and inherited by every child interpreter).
- Every test has a deadline: faulthandler dumps the stacks and ends the whole run when a test
  passes it (the module holds the interpreter lock while it waits, so a Python-level alarm could
  not fire). Child interpreters get subprocess timeouts of their own.
- Scenarios that change process-wide state (logging, fork, a refused import, credential
  refreshers) run in a fresh interpreter: run_python().
"""

import atexit
import faulthandler
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("ZEB_CONNECTOR_BUILD", os.path.join(ROOT, "build"))
MODULE_DIR = os.path.join(BUILD, "python")
FAKE_HOSTS_LIB = os.path.join(BUILD, "tests", "support", "libzk_fake_hosts.so")
DEFAULT_DEADLINE = 60

_RUN_DIR = tempfile.mkdtemp(prefix="zeb-py-run-")
os.environ["ZEB_CONNECTOR_RUN_DIR_FOR_TEST"] = _RUN_DIR + "/"
atexit.register(shutil.rmtree, _RUN_DIR, True)
for path in (MODULE_DIR, os.path.join(ROOT, "tests", "fakes")):
    if path not in sys.path:
        sys.path.insert(0, path)

from fake_store_client import FakeStoreProcess  # noqa: E402  (found through the path above)


def pytest_configure(config):
    config.addinivalue_line("markers", "deadline(seconds): this test's own deadline (default %d s)" % DEFAULT_DEADLINE)


@pytest.fixture(autouse=True)
def _deadline(request):
    marker = request.node.get_closest_marker("deadline")
    seconds = marker.args[0] if marker else DEFAULT_DEADLINE
    faulthandler.dump_traceback_later(seconds, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def child_env(extra=None):
    """The environment of a child interpreter: the module on its path, Debian's pytest helpers."""
    env = dict(os.environ)
    paths = [MODULE_DIR, HERE] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["PYTHONFAULTHANDLER"] = "1"
    if extra:
        env.update(extra)
    return env


def run_python(code, timeout=60, env=None, interpreter=None, check=True):
    """Runs `code` (dedented) in a fresh interpreter; returns the CompletedProcess. With `check`,
    a non-zero exit fails the test with the child's output."""
    proc = subprocess.run([interpreter or sys.executable, "-c", textwrap.dedent(code)], env=child_env(env),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout, text=True)
    if check and proc.returncode != 0:
        pytest.fail("child interpreter failed (%d)\n--- stdout\n%s\n--- stderr\n%s"
                    % (proc.returncode, proc.stdout[-4000:], proc.stderr[-4000:]))
    return proc


def write_config(directory, dataset=None, checkpoint=None, **top):
    """A configuration file in `directory` whose logs stay there; returns its path."""
    conf = {
        "logLevel": 1,
        "logPath": os.path.join(directory, "log") + "/",
        "auditPath": os.path.join(directory, "audit") + "/",
        "datasetConfig": {"prefetchMB": 64, "prefetchUnitMB": 1, "prefetchConcurrency": 8, "prefetchWorker": 2},
        # Write objects take their whole ring buffer at the first write: keep it small.
        "checkpointConfig": {"uploadBufferSizeMB": 16, "writeIoSizeMB": 4, "uploadIoSizeMB": 4},
    }
    conf["datasetConfig"].update(dataset or {})
    conf["checkpointConfig"].update(checkpoint or {})
    conf.update(top)
    path = os.path.join(directory, "config.json")
    with open(path, "w") as f:
        json.dump(conf, f)
    return path


def load_script(name, path):
    """The Python file at `path` (a script or benchmark of the tree) as a module named `name`."""
    import importlib.util
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def split_path(path):
    """(bucket, key) of an absolute host path, as a local dataset names it: "/" bucket "/" key."""
    assert path.startswith("/")
    bucket, _, key = path[1:].partition("/")
    return bucket, key


def read_logs(directory):
    """Everything the main logs under `directory` hold."""
    text = []
    logdir = os.path.join(directory, "log")
    for name in sorted(os.listdir(logdir)) if os.path.isdir(logdir) else []:
        with open(os.path.join(logdir, name), errors="replace") as f:
            text.append(f.read())
    return "".join(text)


@pytest.fixture
def zc():
    import zeb_connector
    return zeb_connector


@pytest.fixture
def workdir(tmp_path):
    """A test's directory with its configuration file (config.json) and a data/ folder."""
    (tmp_path / "data").mkdir()
    write_config(str(tmp_path))
    return tmp_path


@pytest.fixture
def local_ds(zc, workdir):
    """A local dataset whose configuration keeps its logs in the test's directory."""
    ds = zc.new_zeb_dataset("", config_path=str(workdir / "config.json"))
    yield ds
    del ds


def make_files(directory, count, size_of=lambda i: 100 + i, name="obj%04d"):
    """`count` files in `directory` whose bytes tell their name and offset; returns {path: bytes}."""
    files = {}
    for i in range(count):
        path = os.path.join(str(directory), name % i)
        stem = (name % i).encode() + b":"
        data = (stem * (size_of(i) // len(stem) + 1))[:size_of(i)]
        with open(path, "wb") as f:
            f.write(data)
        files[path] = data
    return files


# ---------------------------------------------------------------------------------------------
# The fake object store, as a child process.

SUFFIX = ".zebs.example"
REGION = "r1"
BUCKET = "bkt"
KEY_ID = "AKPYTEST01"
SECRET = "py-secret/+="
TOKEN = "py-token.1"


@pytest.fixture(scope="session")
def fake_store():
    if not os.path.exists(FAKE_HOSTS_LIB):
        pytest.skip("the preload library that resolves the fake's host names is not built: " + FAKE_HOSTS_LIB)
    store = FakeStoreProcess(SUFFIX)
    store.control(op="add_key", id=KEY_ID, secret=SECRET, token=TOKEN)
    yield store
    store.stop()


def fake_store_env():
    """What a child interpreter needs to reach the fake store by its virtual host names."""
    # A preload already in place (a sanitizer runtime, which must come first) stays ahead.
    preload = " ".join(p for p in (os.environ.get("LD_PRELOAD", ""), FAKE_HOSTS_LIB) if p)
    return {"LD_PRELOAD": preload, "ZK_FAKE_HOSTS": SUFFIX}


def write_credentials(directory, key_id=KEY_ID, secret=SECRET, token=TOKEN):
    path = os.path.join(str(directory), "credentials")
    with open(path, "w") as f:
        json.dump({"AccessKeyId": key_id, "AccessKeySecret": secret, "SecurityToken": token, "Expiration": ""}, f)
    return path
