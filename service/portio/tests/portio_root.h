// A fresh system root for one test, with a chosen machine and chosen port-I/O libraries in
// System32; removed again with everything in it.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "qorbase/root.h"
#include "qormachine/machine.h"

namespace qor::svc::test {

// Owns a temporary directory for its lifetime. Copying is disabled because the first copy
// destroyed would delete the directory under the other.
class PortIoRoot {
public:
    PortIoRoot() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char tmpl[] = "/tmp/qor-scan-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) dir_ = tmpl;
        std::filesystem::create_directories(system32());
        qor::base::set_root(dir_);
    }
    ~PortIoRoot() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PortIoRoot(const PortIoRoot&) = delete;
    PortIoRoot& operator=(const PortIoRoot&) = delete;

    std::string system32() const { return dir_ + "/drive_c/Windows/System32"; }
    const std::string& dir() const { return dir_; }

    // Returns false for an unknown machine or a failed copy. A second call replaces the earlier
    // machine.
    bool use_machine(const std::string& name) {
        auto file = qor::machine::machine_file(name);
        if (!file) return false;
        std::error_code ec;
        std::filesystem::copy_file(*file, dir_ + "/machine.json",
                                   std::filesystem::copy_options::overwrite_existing, ec);
        return !ec;
    }
    // Copies a built library under the name the loader will look for, which may differ from its
    // own.
    bool install(const std::string& built, const std::string& windows_name) {
        std::error_code ec;
        std::filesystem::copy_file(built, system32() + "/" + windows_name,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        return !ec;
    }

private:
    std::string dir_;
};

}  // namespace qor::svc::test
