// The peripheral module table: one bus-information reply per instrument found by the last scan
// that found any, and what the three exports answer from it. Plain C++: no SetupAPI here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace qor::peripheral_enum {

inline constexpr char kVendor[] = "QOR Instruments Corporation";
inline constexpr char kModel[] = "Korvamid";
inline constexpr size_t kTextSize = 256;  // the name and resource buffers of GetName

// The driver's reply, unchanged: PCI bus, PXI slot, 1, 1. All zero when it was not obtained.
using ModuleEntry = std::array<uint32_t, 4>;
using ModuleTable = std::vector<ModuleEntry>;

// One pass over the instruments' message interfaces.
class MessageInterfaces {
public:
    enum class Reply { ok, failed, stop };
    virtual ~MessageInterfaces() = default;
    // Whether the interface at this index exists (enumeration order, from 0).
    virtual bool exists(uint32_t index) = 0;
    // Opens the interface's channel and asks for its bus information. `failed`: the open or the
    // control failed, the entry stays zero; `stop`: its path could not be had, the scan ends.
    virtual Reply bus_info(uint32_t index, ModuleEntry& reply) = 0;
};

// Counts the interfaces, then asks each for its bus information. A scan that finds any replaces
// `table`; one that finds none leaves it. False when the table can't be allocated.
bool scan(MessageInterfaces& interfaces, std::optional<ModuleTable>& table, uint32_t& count);

bool is_vendor_and_model(const char* vendor, const char* model);

// Name and resource string of entry index - 1 into buffers of kTextSize bytes; false for an index
// outside 1 to the table's size.
bool name_of(const ModuleTable& table, int32_t index, char* name, char* resource);

// An attribute of the entry a module name designates. `refused`: a name that is no decimal
// position in the table, or an attribute without a value; `zero_refused`: attribute 104, which
// writes 0 and still fails.
enum class Answer { value, refused, zero_refused };
Answer information(const ModuleTable& table, const char* module_name, int32_t attribute, uint32_t& value);

}  // namespace qor::peripheral_enum
