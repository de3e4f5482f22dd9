"""The module as a whole: what an import gives, the classes without constructors, the docstrings
that help() shows, the import-time version check end to end (the full table is the C++ test of
the check itself)."""

import glob
import json
import os
import re
import shutil
import subprocess
import sysconfig

import pytest

from conftest import BUILD, MODULE_DIR, run_python


def test_import_gives_the_api(zc):
    assert zc.__name__ == "zeb_connector"
    for name in ("DataObject", "IDataObjectIterator", "DataSet"):
        assert isinstance(getattr(zc, name), type), name
    for name in ("new_zeb_dataset", "new_data_object"):
        assert callable(getattr(zc, name)), name
    # The registration order of the module body.
    names = [n for n in vars(zc) if not n.startswith("__")]
    assert names == ["DataObject", "IDataObjectIterator", "DataSet", "new_zeb_dataset", "new_data_object",
                     "ConnectorError", "DataObjectError", "UnsupportedOperation", "ClosedObjectError"]


@pytest.mark.parametrize("cls", ["DataObject", "IDataObjectIterator"])
def test_classes_without_constructor(zc, cls):
    with pytest.raises(TypeError) as e:
        getattr(zc, cls)()
    assert str(e.value) == "zeb_connector.%s: No constructor defined!" % cls


def public_api(zc):
    """(name, object) of the module, its functions, its classes and every member that a class
    defines itself: methods, special methods and properties."""
    yield "zeb_connector", zc
    for name, value in vars(zc).items():
        if name.startswith("_"):
            continue
        yield name, value
        if not isinstance(value, type):
            continue
        for attr, member in vars(value).items():
            if attr in ("__doc__", "__module__") or type(member).__name__ == "wrapper_descriptor":
                continue  # pybind11's own refusal of a constructor, not the module's
            if attr.startswith("_") and not (attr.startswith("__") and attr.endswith("__")):
                continue
            yield "%s.%s" % (name, attr), member


def doc_text(obj):
    """The docstring without the signature line that pybind11 puts first on every function."""
    lines = (obj.__doc__ or "").strip().splitlines()
    if lines and not isinstance(obj, property) and re.match(r"^[\w.]+\(.*\)( -> .*)?$", lines[0]):
        lines = lines[1:]
    return "\n".join(lines).strip()


def test_every_public_callable_has_a_docstring(zc):
    api = dict(public_api(zc))
    # The walk reaches every kind of member.
    for name in ("new_zeb_dataset", "DataSet", "DataSet.__init__", "DataSet.open_wo", "DataObject.seek",
                 "DataObject.__exit__", "DataObject.key", "IDataObjectIterator.__next__"):
        assert name in api, name
    assert [name for name, obj in api.items() if not doc_text(obj)] == []


def test_help_shows_the_docstrings(zc, capsys):
    # help() writes through pydoc's plain pager when its output is not a terminal.
    help(zc)
    text = capsys.readouterr().out
    missing = [name for name, obj in public_api(zc) if doc_text(obj).splitlines()[0] not in text]
    assert missing == []
    help(zc.DataSet.open_wo)
    assert "Open bucket/key for writing" in capsys.readouterr().out


def test_empty_dataset_and_no_dynamic_attributes(zc):
    ds = zc.DataSet()
    assert isinstance(ds, zc.DataSet)
    o = zc.new_data_object("/a")
    for obj in (ds, o):
        with pytest.raises(AttributeError):
            obj.extra = 1


def test_empty_dataset_fails_cleanly(zc):
    # No file system and no configuration: every operation fails, none crashes.
    ds = zc.DataSet()
    assert ds.list("b", "p") is None
    assert ds.open_wo("b", "k") is None
    with pytest.raises(RuntimeError, match=r"^fail to stat object, bucket: b key: k, errno=22\(Invalid argument\)$"):
        ds.stat("b", "k")
    with pytest.raises(RuntimeError, match=r"^fail to remove object, bucket: b key: k, errno=22\(Invalid argument\)$"):
        ds.remove("b", "k")


def module_file():
    found = glob.glob(os.path.join(MODULE_DIR, "zeb_connector.cpython-310-*.so"))
    assert found, "module not built in " + MODULE_DIR
    return found[0]


def other_interpreters():
    found = []
    for minor in ("3.9", "3.11", "3.12"):
        found += sorted(glob.glob("/root/.pyenv/versions/%s.*/bin/python%s" % (minor, minor)))[:1]
    return found


@pytest.mark.parametrize("interpreter", other_interpreters() or [pytest.param(None, marks=pytest.mark.skip(
    reason="no CPython other than 3.10 on this machine"))])
def test_import_refused_by_other_interpreters(interpreter):
    # The module file loaded by hand (its name carries the 3.10 tag that other interpreters skip).
    code = """
        import importlib.machinery, json, sys, warnings
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            importlib.machinery.ExtensionFileLoader("zeb_connector", %r).load_module()
        except ImportError as e:
            print(json.dumps(["REFUSED", str(e), sys.version]))
        else:
            print(json.dumps(["LOADED", "", sys.version]))
    """ % module_file()
    outcome, text, version = json.loads(run_python(code, interpreter=interpreter, env={"PYTHONPATH": ""}).stdout)
    if "undefined symbol" in text:
        pytest.skip("the dynamic loader refused the module before its check ran: " + text)
    assert (outcome, text) == ("REFUSED", "Python version mismatch: module was compiled for Python 3.10, but the "
                                          "interpreter version is incompatible: %s." % version)


def test_import_in_fresh_310_interpreter():
    out = run_python("import sys, zeb_connector; print(sys.version_info[:2], zeb_connector.__name__)").stdout
    assert out.strip() == "(3, 10) zeb_connector"


def test_cmake_install_puts_the_module_into_site_packages(tmp_path):
    # Into a staging root (DESTDIR), so that the test writes nothing outside its directory.
    if not shutil.which("cmake"):
        pytest.skip("no cmake on PATH")
    subprocess.run(["cmake", "--install", BUILD], env=dict(os.environ, DESTDIR=str(tmp_path)), check=True,
                   stdout=subprocess.PIPE, timeout=60)
    site = str(tmp_path) + sysconfig.get_paths()["platlib"]
    installed = glob.glob(os.path.join(site, "zeb_connector.cpython-310-*.so"))
    assert len(installed) == 1, os.listdir(str(tmp_path))
    out = run_python("import zeb_connector; print(zeb_connector.__file__)", env={"PYTHONPATH": site}).stdout
    assert out.strip() == installed[0]
