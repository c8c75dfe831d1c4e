// The rig the qorpxi fuzz targets share: qorpxi.sys in an in-process kernel host over a
// two-instrument machine, every channel of both instruments open, and the host's debug log watched
// for misuse ("*** " lines).
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "qortest/fuzz_rig.h"
#include "qortest/inproc_host.h"
#include "qortest/instrument_machine.h"
#include "qortest/temp_root.h"
#include "qorkrnl/hardware.h"
#include "qorkrnl/pnp.h"
#include "qormachine/machine.h"
#include "qorpxi/qorpxi_ioctl.h"

namespace qorpxi_fuzz {

namespace pnp = qor::kernel::pnp;

inline const std::string kMachine = qortest::instrument_machine("qorpxifuzz", 2, R"(
  {"at": "01:00.0", "model": "QPX-4120", "device": "0x4120", "slot": 3, "bar0": {"base": "0xd0000000", "size": 4096},
   "bar2": {"base": "0xd0010000", "size": 4096}, "mailbox": {"offset": 0, "length": 264},
   "bar4": {"base": "0xd0020000", "size": 4096}, "irq": 16},
  {"at": "02:00.0", "model": "QPX-2110", "device": "0x2110", "slot": 4, "bar0": {"base": "0xd0100000", "size": 4096},
   "bar2": {"base": "0xd0110000", "size": 4096}, "mailbox": {"offset": 256, "length": 520}, "irq": 17})");

constexpr uint32_t kMessageSize[3] = {0, 256, 512};

struct Rig {
    qortest::TempRoot root;  // this process's root from here on
    std::unique_ptr<qor::machine::Machine> machine;
    qor::kernel::test::InProcessHost host;
    HANDLE handles[3][4] = {};  // [bus][channel: message, event, stream, registers]

    Rig() {
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        machine = qor::machine::Machine::load_json(kMachine);
        qortest::fuzz_check(machine != nullptr);
        qor::kernel::set_hardware(machine.get());
        qortest::fuzz_check(host.start(QORPXI_DRIVER_PATH, "qorpxi"));
        pnp::set_resolver([](const std::string& id) {
            pnp::Binding b;
            if (id.rfind("PCI\\VEN_1B5A&", 0) == 0) b.service = "qorpxi";
            return b;
        });
        pnp::enumerate();
        const char* formats[4] = {QORPXI_USER_PATH_MESSAGE, QORPXI_USER_PATH_EVENT, QORPXI_USER_PATH_STREAM,
                                  QORPXI_USER_PATH_REGISTERS};
        for (int bus = 1; bus <= 2; ++bus)
            for (int c = 0; c < 4; ++c) {
                char p[64];
                std::snprintf(p, sizeof(p), formats[c], bus);
                handles[bus][c] = CreateFileA(p, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                qortest::fuzz_check(handles[bus][c] != INVALID_HANDLE_VALUE);
            }
    }
    // Looks only at what the host wrote since the last look: the log grows with every input, and
    // reading it whole each time slowed the run tenfold. After a roll-over the rest of the old
    // file is the earlier one.
    bool host_complained() {
        const std::string log = root.host("system/debug.log");
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(log, ec);
        if (ec) return false;
        bool found = false;
        if (size < checked_) {
            found = complaint_after(root.host("system/debug.1.log"), checked_);
            checked_ = 0;
        }
        found = complaint_after(log, checked_) || found;
        checked_ = size;
        return found;
    }
    // "*** " after `from` (a match may start just before it).
    static bool complaint_after(const std::string& path, uintmax_t from) {
        std::ifstream f(path, std::ios::binary);
        f.seekg(std::streamoff(from >= 3 ? from - 3 : 0));
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str().find("*** ") != std::string::npos;
    }
    uintmax_t checked_ = 0;  // how much of debug.log was looked at

    void stop() {
        for (auto& bus : handles)
            for (HANDLE h : bus)
                if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        pnp::remove_all();
        pnp::set_resolver(nullptr);
        host.stop();
        qor::kernel::set_hardware(nullptr);
    }
};

}  // namespace qorpxi_fuzz
