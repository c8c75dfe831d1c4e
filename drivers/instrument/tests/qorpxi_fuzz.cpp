// Fuzzes what reaches qorpxi.sys from user mode and does not wait for the instrument: every I/O
// control with any code and buffer lengths, register transfers at any file position and length on
// an instrument with a window and one without, message reads and writes of refused lengths, and
// event writes. The driver runs in an in-process kernel host over a two-instrument machine. A
// reply must never reach past what the caller's buffer holds (canaries after it), a reported byte
// count never exceed the buffer, and the kernel host must report no misuse ("*** " lines).
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/fuzz_rig.h"
#include "qortest/inproc_host.h"
#include "qortest/instrument_machine.h"
#include "qortest/temp_root.h"
#include "qorkrnl/hardware.h"
#include "qorkrnl/pnp.h"
#include "qormachine/machine.h"
#include "qorpxi/qorpxi_ioctl.h"

namespace {

namespace pnp = qor::kernel::pnp;

const std::string kMachine = qortest::instrument_machine("qorpxifuzz", 2, R"(
  {"at": "01:00.0", "model": "QPX-4120", "device": "0x4120", "slot": 3, "bar0": {"base": "0xd0000000", "size": 4096},
   "bar2": {"base": "0xd0010000", "size": 4096}, "mailbox": {"offset": 0, "length": 264},
   "bar4": {"base": "0xd0020000", "size": 4096}, "irq": 16},
  {"at": "02:00.0", "model": "QPX-2110", "device": "0x2110", "slot": 4, "bar0": {"base": "0xd0100000", "size": 4096},
   "bar2": {"base": "0xd0110000", "size": 4096}, "mailbox": {"offset": 256, "length": 520}, "irq": 17})");

constexpr uint8_t kCanary = qortest::kFuzzCanary;
constexpr uint32_t kMessageSize[3] = {0, 256, 512};

using qortest::fuzz_check;

struct Rig {
    qortest::TempRoot root;  // this process's root from here on
    std::unique_ptr<qor::machine::Machine> machine;
    qor::kernel::test::InProcessHost host;
    HANDLE handles[3][4] = {};  // [bus][channel: message, event, stream, registers]

    Rig() {
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        machine = qor::machine::Machine::load_json(kMachine);
        fuzz_check(machine != nullptr);
        qor::kernel::set_hardware(machine.get());
        fuzz_check(host.start(QORPXI_DRIVER_PATH, "qorpxi"));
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
                fuzz_check(handles[bus][c] != INVALID_HANDLE_VALUE);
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

const DWORD kCodes[] = {IOCTL_QORPXI_GET_MESSAGE_SIZE, IOCTL_QORPXI_GET_BUS_INFO,   IOCTL_QORPXI_GET_REGISTER_INFO,
                        IOCTL_QORPXI_READ_REGISTER,    IOCTL_QORPXI_WRITE_REGISTER, IOCTL_QORPXI_MAP_BAR,
                        IOCTL_QORPXI_UNMAP_BAR};

using Reader = qortest::FuzzReader;

void control(Rig& r, Reader& in) {
    int bus = 1 + in.byte() % 2, channel = in.byte() % 4;
    uint8_t pick = in.byte();
    DWORD code = pick < 224 ? kCodes[pick % 7] : in.word();
    DWORD in_len = in.byte() % 40, out_len = in.byte() % 40;
    std::vector<uint8_t> output;
    DWORD n = 0;
    const BOOL ok =
        qortest::fuzz_control(r.handles[bus][channel], code, in.bytes(in_len + 1), in_len, out_len, output, &n);
    // A mapping made here is undone at once, so that the next input starts from the same state.
    if (ok && code == IOCTL_QORPXI_MAP_BAR && n == sizeof(QORPXI_MAPPING64)) {
        QORPXI_MAPPING64 m;
        std::memcpy(&m, output.data(), sizeof(m));
        fuzz_check(
            DeviceIoControl(r.handles[bus][channel], IOCTL_QORPXI_UNMAP_BAR, &m.address, 8, nullptr, 0, &n, nullptr));
    }
}

void transfer(Rig& r, Reader& in, bool write) {
    int bus = 1 + in.byte() % 2;
    uint32_t offset = in.word();
    DWORD length = in.byte() % 3 == 0 ? in.word() % 8192 : in.byte() % 24;
    std::vector<uint8_t> buf(length + 16, kCanary);
    LONG high = 0;
    SetFilePointer(r.handles[bus][3], LONG(offset), &high, FILE_BEGIN);
    DWORD n = 0xFFFFFFFF;
    BOOL ok = write ? WriteFile(r.handles[bus][3], buf.data(), length, &n, nullptr)
                    : ReadFile(r.handles[bus][3], buf.data(), length, &n, nullptr);
    for (size_t i = length; i < buf.size(); ++i) fuzz_check(buf[i] == kCanary);
    if (ok) fuzz_check(n <= length);
}

// Lengths the message and event channels refuse at once; never one that would wait.
void refused(Rig& r, Reader& in) {
    int bus = 1 + in.byte() % 2;
    bool event = in.byte() & 1, write = in.byte() & 1;
    uint32_t size = kMessageSize[bus];
    DWORD length = write ? (event ? in.byte() : size + 1 + in.byte()) : in.byte() % size;
    std::vector<uint8_t> buf(length + 16, kCanary);
    HANDLE h = r.handles[bus][event ? 1 : 0];
    DWORD n = 0xFFFFFFFF;
    BOOL ok = write ? WriteFile(h, buf.data(), length, &n, nullptr) : ReadFile(h, buf.data(), length, &n, nullptr);
    fuzz_check(!ok);
    for (size_t i = 0; i < buf.size(); ++i) fuzz_check(buf[i] == kCanary);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& r = qortest::fuzz_rig<Rig>();
    Reader in{data, size};
    for (int op = 0; op < 16 && in.n; ++op) {
        switch (in.byte() % 4) {
        case 0: control(r, in); break;
        case 1: transfer(r, in, false); break;
        case 2: transfer(r, in, true); break;
        default: refused(r, in); break;
        }
    }
    static unsigned runs = 0;
    if (++runs % 512 == 0) fuzz_check(!r.host_complained());
    return 0;
}
