// The module's entry point: the interpreter check, then the module body in its fixed order.

#include "connector/python/pybind.h"
#include "connector/python/pybind_docs.h"

#include <cstdlib>
#include <exception>
#include <string>

#include "connector/dataset/dataset.h"
#include "connector/iterators/mp_server.h"

namespace {

PyModuleDef zeb_connector_def;

// Tests run datasets without root: the run directory ("/var/run/zeb-connector/") is not theirs to
// write. The override has to be in place before the first dataset, and child interpreters that a
// test starts must get it too, so it travels in the environment.
constexpr const char* RUN_DIR_FOR_TEST_ENV = "ZEB_CONNECTOR_RUN_DIR_FOR_TEST";
// Tests of a shared listing's teardown shorten its wait for an idle process (milliseconds) rather
// than stop a process for the whole default.
constexpr const char* MP_IDLE_WAIT_FOR_TEST_ENV = "ZEB_CONNECTOR_MP_IDLE_WAIT_MS_FOR_TEST";

void module_body(pybind11::module_& m) {
    if (const char* dir = getenv(RUN_DIR_FOR_TEST_ENV); dir && *dir) set_connector_run_dir_for_test(dir);
    if (const char* ms = getenv(MP_IDLE_WAIT_FOR_TEST_ENV); ms && *ms) {
        set_mp_idle_client_wait_for_testing(strtoull(ms, nullptr, 10));
    }
    zebpy::bind_data_object(m);
    zebpy::bind_iterator(m);
    zebpy::bind_dataset(m);
    zebpy::bind_functions(m);
    zebpy::register_exceptions(m);
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_zeb_connector() {
    // Before anything touches the interpreter's structures: their layout is the built-for
    // release's.
    std::string mismatch = zebpy::python_version_mismatch(zebpy::BUILT_FOR_PYTHON, Py_GetVersion());
    if (!mismatch.empty()) {
        PyErr_SetString(PyExc_ImportError, mismatch.c_str());
        return nullptr;
    }
    pybind11::detail::get_internals();
    auto m = pybind11::module_::create_extension_module("zeb_connector", zebpy::doc::MODULE, &zeb_connector_def);
    try {
        module_body(m);
        return m.ptr();
    } catch (pybind11::error_already_set& e) {
        pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
        return nullptr;
    }
}
