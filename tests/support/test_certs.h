#pragma once

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zktest {

inline std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Keys and certificates made for one test run by the openssl command, in a temporary directory
// that goes with the object: nothing of the kind is ever committed. EC P-256 keys, two days of
// validity.
struct TestCerts {
    std::string dir;
    bool ok = false;

    explicit TestCerts(const char* dir_template = "/tmp/zkcerts.XXXXXX") {
        std::string t = dir_template;
        if (mkdtemp(t.data())) dir = t;
    }
    ~TestCerts() {
        if (!dir.empty()) system(("rm -rf '" + dir + "'").c_str());
    }
    TestCerts(const TestCerts&) = delete;
    TestCerts& operator=(const TestCerts&) = delete;

    std::string path(const std::string& name) const { return dir + "/" + name; }
    std::string pem(const std::string& name) const { return slurp(path(name)); }

    // Runs a shell command in the directory, quietly; true when it succeeded.
    bool sh(const std::string& cmd) const {
        if (dir.empty()) return false;
        return system(("cd '" + dir + "' && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
    }
    // A self-signed CA: NAME.key and NAME.pem.
    bool make_ca(const std::string& name, const std::string& cn) const {
        return sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
                  ".key -out " + name + ".pem -subj '/CN=" + cn + "' -days 2");
    }
    // A leaf for servers and clients signed by the CA `ca`: NAME.key and NAME.pem. An empty `san`
    // makes a certificate without alternative names, named by its subject alone. With days -1
    // it ends a day before it begins: expired from the start.
    bool make_leaf(const std::string& name, const std::string& cn, const std::string& san,
                   const std::string& ca = "ca", int days = 2) const {
        std::ofstream(path(name + ".ext")) << (san.empty() ? "" : "subjectAltName=" + san + "\n")
                                           << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,clientAuth\n";
        return sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name + ".key -out " +
                  name + ".csr -subj '/CN=" + cn + "'") &&
               sh("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                  ".key -CAcreateserial -days " + std::to_string(days) + " -out " + name + ".pem -extfile " + name +
                  ".ext");
    }
};

}  // namespace zktest
