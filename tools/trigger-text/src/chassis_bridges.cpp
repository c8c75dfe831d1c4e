/*
 * Binds the system module driver of a chassis and moves 16-bit words to and from its bridge device
 * over the SMBus. ChassisBridges::open picks the module from the PXI system description and keeps
 * the driver's entry points with the module's name and address, which read and write pass on with
 * each call. smbus_hint runs that path once and turns a failed read into text.
 */
#include "qorpxi/chassis_bridges.h"

#include <windows.h>

#include "qorpxi/trigger_bridge.h"
#include "qorpxi/trigger_text.h"

namespace qor::trigtext {
namespace {

// The files are tried for each key separately, so a value absent from pxisys.ini may still come
// from pxiesys.ini; empty when neither has it.
std::string description(const std::string& section, const char* key) {
    char windows[MAX_PATH] = "";
    GetWindowsDirectoryA(windows, sizeof windows);
    char value[256] = "";
    for (const char* file : {"\\pxisys.ini", "\\pxiesys.ini"}) {
        GetPrivateProfileStringA(section.c_str(), key, "", value, sizeof value, (std::string(windows) + file).c_str());
        if (value[0]) break;
    }
    return value;
}

}  // namespace

std::optional<ChassisBridges> ChassisBridges::open(int chassis, std::string& error) {
    const std::string section = "Chassis" + std::to_string(chassis);
    const std::string slot1 = section + "Slot1";
    // Model alone decides for slot 1. Vendor then comes from the same section, so a slot-1 entry
    // without one ends in the error below, not in the chassis' own module.
    const bool controller = !description(slot1, "Model").empty();
    const std::string vendor = description(controller ? slot1 : section, "Vendor");
    const std::string model = description(controller ? slot1 : section, "Model");
    if (vendor.empty() || model.empty()) {
        error = "the PXI system description names no system module for chassis " + std::to_string(chassis);
        return std::nullopt;
    }
    ChassisBridges b;
    if (sysmodule::bind(vendor, model, b.entries_) != sysmodule::BindStatus::ok) {
        error = "the system module driver of " + vendor + " " + model + " does not bind";
        return std::nullopt;
    }
    b.name_ = controller ? description(slot1, "InstanceName") : "";
    b.address_ = controller ? description(slot1, "AddressInfo") : "";
    // Name and address are used as a pair: if either is missing, both are replaced by those of the
    // driver's first module.
    if (b.name_.empty() || b.address_.empty()) {
        int32_t count = 0;
        char name[256] = "", address[256] = "";
        if (b.entries_.get_count(vendor.c_str(), model.c_str(), &count) != SM_SUCCESS || count < 1 ||
            b.entries_.get_name(vendor.c_str(), model.c_str(), 1, name, address) != SM_SUCCESS) {
            error = "the system module driver of " + vendor + " " + model + " finds no module";
            return std::nullopt;
        }
        b.name_ = name;
        b.address_ = address;
    }
    return b;
}

int32_t ChassisBridges::read(int reg, uint16_t& word) const {
    uint8_t rd[SMBUS_BLOCK_MAX] = {};
    int32_t count = 2;
    const int32_t st = entries_.smbus_operation(name_.c_str(), address_.c_str(), SMBUS_READ_WORD, trig::kBridgeAddress,
                                                reg, 0, 0, nullptr, &count, rd);
    // Low byte first: rd[0] = 0x34 and rd[1] = 0x12 give 0x1234.
    if (st == SM_SUCCESS) word = uint16_t(rd[0] | rd[1] << 8);
    return st;
}

int32_t ChassisBridges::write(int reg, uint16_t word) const {
    uint8_t wr[2] = {uint8_t(word & 0xFF), uint8_t(word >> 8)};
    int32_t count = 0;
    return entries_.smbus_operation(name_.c_str(), address_.c_str(), SMBUS_WRITE_WORD, trig::kBridgeAddress, reg, 0, 2,
                                    wr, &count, wr);
}

std::string smbus_hint(int chassis) {
    std::string error;
    const auto bridges = ChassisBridges::open(chassis, error);
    // A chassis that cannot be opened is not a bus failure, so the reason in error is dropped.
    if (!bridges) return "";
    uint16_t word = 0;
    const int32_t st = bridges->read(trig::kBridgeRegister[0], word);
    return st == SM_SUCCESS ? "" : bus_failure_text(st);
}

}  // namespace qor::trigtext
