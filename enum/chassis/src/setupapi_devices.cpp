/*
 * Reads the present PCI devices from Windows. SetupApiPciDevices::open obtains a device set and
 * hands it to a walk object, which owns it from then on. next moves the shared data_ to another
 * device and the property reads work on that one, so they are valid only after next has returned a
 * device. Parent IDs come from the configuration manager, everything else from SetupAPI.
 */
#include "setupapi_devices.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <vector>

namespace qor::chassis_enum {
namespace {

constexpr DWORD kClassNameSize = 32;

// A text property read into `size` bytes; false when it doesn't fit or can't be read.
bool fixed_text(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, DWORD size, std::string& out) {
    std::vector<char> buf(size, '\0');
    if (!SetupDiGetDeviceRegistryPropertyA(set, data, property, nullptr, reinterpret_cast<PBYTE>(buf.data()), size,
                                           nullptr))
        return false;
    // Registry text is not guaranteed to end in a zero, so the last byte is forced to one before
    // the buffer is read as a string.
    buf.back() = '\0';
    out = buf.data();
    return true;
}

class SetupApiWalk : public PciDeviceWalk {
public:
    explicit SetupApiWalk(HDEVINFO set) : set_(set) {}
    ~SetupApiWalk() override { SetupDiDestroyDeviceInfoList(set_); }
    // A copy would destroy the same device set a second time.
    SetupApiWalk(const SetupApiWalk&) = delete;
    SetupApiWalk& operator=(const SetupApiWalk&) = delete;

    Next next() override {
        data_ = {};
        // SetupAPI checks cbSize and refuses the structure without it, so it is set again after
        // each clearing.
        data_.cbSize = sizeof data_;
        if (SetupDiEnumDeviceInfo(set_, index_, &data_)) {
            ++index_;
            return Next::device;
        }
        const DWORD error = GetLastError();
        // Running out of items is the normal end; a last error of zero is treated the same way,
        // and anything else fails the walk.
        return error == ERROR_NO_MORE_ITEMS || error == ERROR_SUCCESS ? Next::end : Next::failed;
    }

    // The buffer grows to whatever size the system asks for.
    bool description(std::string& out) override {
        std::vector<char> buf(64, '\0');
        for (;;) {
            DWORD needed = 0;
            if (SetupDiGetDeviceRegistryPropertyA(set_, &data_, SPDRP_DEVICEDESC, nullptr,
                                                  reinterpret_cast<PBYTE>(buf.data()), DWORD(buf.size()), &needed))
                break;
            // A retry happens only if the system asks for more than was offered, say 200 bytes
            // after 64, so the loop can't spin on an unchanged size.
            if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= buf.size()) return false;
            buf.assign(needed, '\0');
        }
        // The extra zero ends the text even when the property fills the whole buffer without a
        // terminator.
        buf.push_back('\0');
        out = buf.data();
        return true;
    }

    // A device no driver package has been installed for has no class at all; it is of no class
    // discovery looks for, so it is skipped like any other class, not taken for a failed read.
    bool class_name(std::string& out) override {
        if (fixed_text(set_, &data_, SPDRP_CLASS, kClassNameSize, out)) return true;
        out.clear();
        // ERROR_INVALID_DATA is what SetupAPI reports for a property that doesn't exist. A name
        // too long for the buffer gives another error and stays a failure.
        return GetLastError() == ERROR_INVALID_DATA;
    }

    bool instance_id(std::string& out) override {
        char buf[kInstanceIdSize] = {};
        if (!SetupDiGetDeviceInstanceIdA(set_, &data_, buf, sizeof buf, nullptr)) return false;
        buf[sizeof buf - 1] = '\0';
        out = buf;
        return true;
    }

    bool parent_id(std::string& out) override {
        DEVINST parent = 0;
        char buf[kInstanceIdSize] = {};
        // The configuration manager finds the parent from the device instance handle that SetupAPI
        // left in data_.
        if (CM_Get_Parent(&parent, data_.DevInst, 0) != CR_SUCCESS ||
            CM_Get_Device_IDA(parent, buf, sizeof buf, 0) != CR_SUCCESS)
            return false;
        buf[sizeof buf - 1] = '\0';
        out = buf;
        return true;
    }

    bool bus_number(uint32_t& out) override {
        DWORD bus = 0;
        if (!SetupDiGetDeviceRegistryPropertyA(set_, &data_, SPDRP_BUSNUMBER, nullptr, reinterpret_cast<PBYTE>(&bus),
                                               sizeof bus, nullptr))
            return false;
        out = bus;
        return true;
    }

private:
    HDEVINFO set_;
    DWORD index_ = 0;
    SP_DEVINFO_DATA data_{};
};

}  // namespace

std::unique_ptr<PciDeviceWalk> SetupApiPciDevices::open() {
    // With no class GUID given, DIGCF_ALLCLASSES is needed to get devices of every setup class;
    // "PCI" limits the set to that enumerator.
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return nullptr;
    return std::make_unique<SetupApiWalk>(set);
}

}  // namespace qor::chassis_enum
