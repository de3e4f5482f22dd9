// The module functions new_zeb_dataset and new_data_object.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "connector/auth/credential-provider.h"
#include "connector/dataset/dataset.h"
#include "connector/objects/object_basic.h"
#include "connector/python/pybind.h"
#include "connector/python/pybind_docs.h"
#include "connector/python/python-credential-provider.h"
#include "runtime/common/current.h"
#include "runtime/common/ylog.h"

namespace zebpy {
namespace {

// The provider a dataset of `endpoint` signs with: none for the local file system (empty
// endpoint), else the credentials file `cred_path`, else the Python object `cred_provider`, else
// the default credentials file. Loaded once here, so that a dataset never starts with
// credentials it cannot read.
std::unique_ptr<CredentialProvider> make_provider(std::string_view endpoint, const std::string& cred_path,
                                                  const py::object& cred_provider) {
    if (endpoint.empty()) return nullptr;
    std::unique_ptr<CredentialProvider> provider;
    if (!cred_path.empty()) {
        provider.reset(new_file_credential_provider(std::string_view(cred_path)));
    } else if (cred_provider.is_none()) {
        LOG_INFO("neither cred path nor provider is provided, using default cred path ", default_credentials_path);
        provider.reset(new_file_credential_provider(default_credentials_path));
    } else {
        // The provider takes a reference of its own; the argument keeps the caller's.
        provider.reset(new_python_credential_provider(cred_provider.ptr()));
    }
    if (!provider) {
        const int e = zelkor::get_errno();
        throw CallFailure(e, "failed to initialize credential provider" + errno_suffix(e));
    }
    std::string error;
    // A Python provider is deleted here with the interpreter lock held, as it must be.
    if (!provider->refresh(&error)) {
        const int e = zelkor::get_errno();
        throw CallFailure(e, "failed to initialize credential provider: " + error + errno_suffix(e));
    }
    return provider;
}

std::unique_ptr<DataSet> py_new_zeb_dataset(std::string_view endpoint, const std::string& cred_path,
                                            const py::object& cred_provider, std::string_view config_path,
                                            std::string_view uuid, int32_t id, int32_t total,
                                            std::string_view region) {
    // Before anything else; the configuration file may set another level below.
    zelkor::main_log_channel.set_level(zelkor::LOG_LEVEL_INFO);
    std::unique_ptr<CredentialProvider> provider = make_provider(endpoint, cred_path, cred_provider);
    std::string error;
    DataSet* ds = new_zeb_dataset(endpoint, provider.get(), config_path, uuid, id, total, &error, region);
    if (!ds) {
        const int e = zelkor::get_errno();
        throw CallFailure(e, "new zeb dataset failed, " + error + errno_suffix(e));  // the provider is still ours
    }
    provider.release();  // the dataset owns it now
    return std::unique_ptr<DataSet>(ds);
}

std::unique_ptr<IDataObject> py_new_data_object(std::string_view key, uint64_t size, std::string_view label) {
    std::unique_ptr<IDataObject> o(new_data_object(key, size, label));
    if (!o) {
        const int e = zelkor::get_errno();
        throw CallFailure(e, "invalid zeb key: " + std::string(key) + ", should start with 'zeb://' or '/'" +
                                 errno_suffix(e));
    }
    return o;
}

}  // namespace

void bind_functions(py::module_& m) {
    m.def("new_zeb_dataset", &py_new_zeb_dataset, py::arg("endpoint"), py::arg("cred_path") = "",
          py::arg("cred_provider") = py::none(), py::arg("config_path") = "", py::arg("uuid") = "", py::arg("id") = 0,
          py::arg("total") = 1, py::arg("region") = "", doc::NEW_ZEB_DATASET);
    m.def("new_data_object", &py_new_data_object, py::arg("key"), py::arg("size") = 0, py::arg("label") = "", doc::NEW_DATA_OBJECT);
}

}  // namespace zebpy
