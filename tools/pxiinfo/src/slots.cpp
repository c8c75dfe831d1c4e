/*
 * Joins two tables keyed by PCI bus and device, one of device descriptions from the Windows setup
 * API and one of slots from the system description, onto the instrument list. Each instrument's
 * VISA resource string supplies the bus and device used for the lookup. place_instruments must run
 * before slot_map, which picks a chassis' instruments by the "chassis" value written there and
 * otherwise finds none. What cannot be matched stays null and raises no error.
 */
#include "slots.h"

#include <windows.h>
#include <setupapi.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "qorpxi/trigger_args.h"

namespace qor::pxiinfo {
namespace {

constexpr int kMaxChassisNumber = 64;
constexpr int kMaxSlot = 32;

using BusDevice = std::pair<int, int>;

// The device description of every present PCI function 0, by bus and device.
std::map<BusDevice, std::string> pci_descriptions() {
    std::map<BusDevice, std::string> out;
    HDEVINFO set = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVINFO_DATA data{};
    // SetupDiEnumDeviceInfo fails unless cbSize holds the structure's size beforehand, and the
    // loop would then end at once with an empty map.
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
        DWORD bus = 0, address = 0;
        char text[256] = "";
        // A function lacking any of the three properties is passed over, so one incomplete device
        // does not end the scan.
        if (!SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_BUSNUMBER, nullptr, reinterpret_cast<PBYTE>(&bus),
                                               sizeof bus, nullptr) ||
            !SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_ADDRESS, nullptr, reinterpret_cast<PBYTE>(&address),
                                               sizeof address, nullptr) ||
            !SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_DEVICEDESC, nullptr, reinterpret_cast<PBYTE>(text),
                                               sizeof text, nullptr))
            continue;
        // The address is the device number in the high word, the function in the low one.
        if ((address & 0xFFFF) == 0) out[{int(bus), int(address >> 16)}] = text;
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

// Bus and device of a VISA PXI resource "PXI<n>::<bus>-<device>[.<function>]::INSTR".
bool bus_device(const std::string& resource, BusDevice& out) {
    unsigned n = 0, bus = 0, device = 0;
    // All three numbers must be read. "PXI0::5-3.1::INSTR" gives bus 5, device 3, and the ".1" is
    // left unread; "PXI0::INSTR" yields one number and is refused.
    if (std::sscanf(resource.c_str(), "PXI%u::%u-%u", &n, &bus, &device) != 3) return false;
    out = {int(bus), int(device)};
    return true;
}

// The entry at bus and device, else the only one on that bus: an instrument's resource may name
// its device otherwise than the PCI tree does.
template <class T>
const T* at_place(const std::map<BusDevice, T>& map, BusDevice at) {
    if (auto it = map.find(at); it != map.end()) return &it->second;
    const T* only = nullptr;
    for (const auto& [place, value] : map)
        if (place.first == at.first) {
            // With two candidates on the bus and no exact match, the answer is null, not an
            // arbitrary pick.
            if (only) return nullptr;
            only = &value;
        }
    return only;
}

// Text that does not start with a number gives 0, which or_null later turns into null for a
// segment. Trailing text is ignored: "3x" gives 3.
int number(const std::string& text) {
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    return end != text.c_str() ? int(v) : 0;
}

// Each slot the system description places a PCI function in: (chassis, slot, trigger bus).
struct Slot {
    int chassis = 0, slot = 0, segment = 0;
};
std::map<BusDevice, Slot> described_slots() {
    std::map<BusDevice, Slot> out;
    for (int c = 1; c <= kMaxChassisNumber; ++c) {
        const std::string sec = "Chassis" + std::to_string(c);
        // Chassis numbers may have gaps, so a missing one is skipped and the search goes on to the
        // limit.
        if (trigtext::described_value(sec, "Vendor").empty()) continue;
        for (int s = 1; s <= kMaxSlot; ++s) {
            const std::string slot = sec + "Slot" + std::to_string(s);
            const std::string bus = trigtext::described_value(slot, "PCIBusNumber");
            if (bus.empty()) continue;
            // A slot without a device number is filed under device 0, and a later slot with the
            // same bus and device replaces the earlier one.
            out[{number(bus), number(trigtext::described_value(slot, "PCIDeviceNumber"))}] = {
                c, s, number(trigtext::described_value(slot, "TriggerBus"))};
        }
    }
    return out;
}

Json or_null(int v) { return v ? Json(v) : Json(); }

// The instrument driver's installation names each card "QOR Instruments <model> PXI Express
// instrument"; any other description is shown whole.
std::string model_of(const std::string& description) {
    static const std::string kHead = "QOR Instruments ", kTail = " PXI Express instrument";
    // The strict length test keeps head and tail from overlapping and the model from being empty:
    // "QOR Instruments KQE-8426 PXI Express instrument" gives "KQE-8426".
    if (description.size() > kHead.size() + kTail.size() && description.rfind(kHead, 0) == 0 &&
        description.compare(description.size() - kTail.size(), kTail.size(), kTail) == 0)
        return description.substr(kHead.size(), description.size() - kHead.size() - kTail.size());
    return description;
}

}  // namespace

void place_instruments(Json& instruments) {
    if (!instruments.contains("modules")) return;
    const auto models = pci_descriptions();
    const auto slots = described_slots();
    for (auto& m : instruments["modules"]) {
        // Set first so that the keys exist even when the resource cannot be parsed; slot_map reads
        // "model" and "segment" through a const reference, where a missing key is not allowed.
        m["model"] = nullptr;
        m["chassis"] = nullptr;
        m["segment"] = nullptr;
        BusDevice at;
        if (!m.contains("resource") || !bus_device(m["resource"].get<std::string>(), at)) continue;
        if (const std::string* description = at_place(models, at)) m["model"] = model_of(*description);
        // Looked up apart from the model, so either may be known without the other.
        if (const Slot* slot = at_place(slots, at)) {
            m["chassis"] = slot->chassis;
            m["segment"] = or_null(slot->segment);
        }
    }
}

Json slot_map(const Json& chassis, const Json& instruments) {
    Json slots = Json::array();
    const Json& s1 = chassis["slot1"];
    if (!s1.value("model", "").empty()) {
        const std::string sec = "Chassis" + std::to_string(chassis["number"].get<int>()) + "Slot1";
        // The slot-1 segment is read straight from the description by section name, with no bus
        // and device match.
        slots.push_back({{"slot", 1},
                         {"segment", or_null(number(trigtext::described_value(sec, "TriggerBus")))},
                         {"module", s1["instance"]},
                         {"model", s1["model"]},
                         {"resource", s1["address"]}});
    }
    for (const auto& m : instruments.value("modules", Json::array()))
        if (m.value("chassis", Json()) == chassis["number"])
            slots.push_back({{"slot", m["slot"]},
                             {"segment", m["segment"]},
                             {"module", m["name"]},
                             {"model", m["model"]},
                             {"resource", m["resource"]}});
    std::stable_sort(slots.begin(), slots.end(), [](const Json& a, const Json& b) {
        return a["slot"].is_number() && b["slot"].is_number() && a["slot"].get<int>() < b["slot"].get<int>();
    });
    return slots;
}

}  // namespace qor::pxiinfo
