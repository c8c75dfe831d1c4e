// A fresh system root that simulates a chosen machine (its machine.json), for tests that reach
// the machine from this process (port I/O, the PCI scan); the including test links qormachine.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "qormachine/machine.h"
#include "qortest/temp_root.h"

namespace qortest {

// A shipped machine (or a machine file) loaded in this process; null when it is missing or does
// not load.
inline std::unique_ptr<qor::machine::Machine> shipped_machine(const std::string& name) {
    auto file = qor::machine::machine_file(name);
    return file ? qor::machine::Machine::load_file(*file) : nullptr;
}

class MachineRoot : public TempRoot {
public:
    bool use_machine(const std::string& name) const {
        auto file = qor::machine::machine_file(name);
        if (!file) return false;
        std::error_code ec;
        std::filesystem::copy_file(*file, host("machine.json"), std::filesystem::copy_options::overwrite_existing, ec);
        return !ec;
    }
};

}  // namespace qortest
