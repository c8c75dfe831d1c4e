// A stand-in for the operating system under OpenChassis: description files in memory and one
// system module driver whose calls are counted.
#pragma once

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "svc/open_chassis.h"

namespace qor::svc::test {

// GetCount and GetName are handed out as plain function pointers, which carry no object, so they
// find their instance through current(). The fields either record what the last call passed or set
// what the next call answers.
struct FakeDriver {
    int get_count_calls = 0;
    int get_name_calls = 0;
    // A nonzero value makes GetName return it with both buffers untouched; the call is still
    // counted and its arguments recorded.
    int get_name_status = 0;
    int last_index = 0;
    // Stays false once any GetName call has been given a name or address buffer that does not
    // start with a null.
    bool buffers_empty_at_call = true;
    std::string last_vendor, last_model;
    std::string name = "SMBUS-0", address = "pci:0:31:3";

    // Returns a reference to the pointer itself so that FakeHost can set and clear it. It must be
    // set before either driver function is called, as both dereference it unchecked.
    static FakeDriver*& current() {
        static FakeDriver* d = nullptr;
        return d;
    }
    static int32_t WINAPI GetCount(const char* vendor, const char* model, int32_t* count) {
        FakeDriver& d = *current();
        ++d.get_count_calls;
        d.last_vendor = vendor;
        d.last_model = model;
        *count = 1;
        return 0;
    }
    static int32_t WINAPI GetName(const char* vendor, const char* model, int32_t index, char* name, char* address) {
        FakeDriver& d = *current();
        ++d.get_name_calls;
        d.last_vendor = vendor;
        d.last_model = model;
        d.last_index = index;
        d.buffers_empty_at_call = d.buffers_empty_at_call && name[0] == 0 && address[0] == 0;
        if (d.get_name_status != 0) return d.get_name_status;
        std::strcpy(name, d.name.c_str());
        std::strcpy(address, d.address.c_str());
        return 0;
    }
};

// Keep one alive at a time: the constructor points the shared FakeDriver::current() at its own
// driver, and the destructor clears it whichever host set it.
class FakeHost : public OpenChassisHost {
public:
    std::map<std::string, std::string> files;  // by file name in the Windows directory
    std::vector<std::string> reads;            // every file asked for, in order
    int binds = 0;
    bool driver_registered = true;
    std::string bound_vendor, bound_model;
    FakeDriver driver;
    // Passed on as it stands in the bound driver, so by default the driver comes without an SMBus
    // operation.
    PFN_PXISA_SystemModule_SMBusOperation smbus = nullptr;

    FakeHost() { FakeDriver::current() = &driver; }
    ~FakeHost() override { FakeDriver::current() = nullptr; }

    std::optional<std::string> read_description(const std::string& file_name) override {
        // Recorded before the lookup, so files that are missing appear in the list too, and
        // repeated reads appear each time.
        reads.push_back(file_name);
        auto it = files.find(file_name);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    std::optional<SystemModuleDriver> bind_system_module(const std::string& vendor, const std::string& model) override {
        // Counted and recorded before the registration check, so a refused bind can be checked as
        // well.
        ++binds;
        bound_vendor = vendor;
        bound_model = model;
        if (!driver_registered) return std::nullopt;
        return SystemModuleDriver{&FakeDriver::GetCount, &FakeDriver::GetName, smbus};
    }
};

// A KQV20 as the resource manager describes it: segments 1 to 3 and a bridge each way between
// neighbours, every line mapped to the line of the same number.
inline std::string kqv20_description(
    int chassis = 1, const std::string& serial = "S1234",
    const std::string& slot1_extra = "InstanceName = \"SMBUS-0\"\nAddressInfo = \"a:1\"\n") {
    // The chassis number goes into every section name: 2 gives [Chassis2], [Chassis2Slot1],
    // [Chassis2TriggerBridge1] and so on. The slot1_extra text is pasted in whole, so each of its
    // lines needs its own newline.
    const std::string c = "Chassis" + std::to_string(chassis);
    std::string s = "[" + c +
                    "]\n"
                    "Vendor = \"QOR Instruments Corporation\"\n"
                    "Model = \"KQV20\"\n"
                    "SerialNumber = \"" +
                    serial +
                    "\"\n"
                    "TriggerBusList = \"1,2,3\"\n"
                    "TriggerBridgeList = \"1,2,3,4\"\n\n"
                    "[" +
                    c +
                    "Slot1]\n"
                    "Vendor = \"QOR Instruments Corporation\"\n"
                    "Model = \"KQE-8426\"\n" +
                    slot1_extra + "\n";
    // Row b becomes section TriggerBridge b+1, so the first row is bridge 1 from segment 1 to 2
    // and the last is bridge 4 from 3 to 2. The row count must agree with TriggerBridgeList above.
    const int bridges[4][2] = {{1, 2}, {2, 1}, {2, 3}, {3, 2}};  // source, destination
    for (int b = 0; b < 4; ++b) {
        s += "[" + c + "TriggerBridge" + std::to_string(b + 1) + "]\n" +
             "SourceTriggerBus = " + std::to_string(bridges[b][0]) + "\n" +
             "DestinationTriggerBus = " + std::to_string(bridges[b][1]) + "\n" + "LineMappingSpec = 1\n\n";
    }
    // All the bridges name mapping 1, so this one section serves them all; its lines run from
    // PXI_TRIG0 = "0" to PXI_TRIG7 = "7".
    s += "[" + c + "LineMappingSpec1]\n";
    for (int i = 0; i < 8; ++i) s += "PXI_TRIG" + std::to_string(i) + " = \"" + std::to_string(i) + "\"\n";
    return s;
}

}  // namespace qor::svc::test
