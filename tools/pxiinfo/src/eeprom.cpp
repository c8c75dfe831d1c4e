#include "eeprom.h"

#include <cstdio>
#include <string>

#include "qorpxi/pxisa_eeprom.h"

namespace qor::pxiinfo {
namespace {

// Layout offsets, inclusive ranges.
constexpr unsigned kIdFirst = 0x00, kIdLast = 0x04;
constexpr unsigned kVendorFirst = 0x05, kVendorLast = 0x40;
constexpr unsigned kModelFirst = 0x41, kModelLast = 0x68;
constexpr unsigned kSerialFirst = 0x69, kSerialLast = 0x76;
constexpr unsigned kTableFirst = 0x7B, kTableLast = 0x90;

// A text field ends at its first zero or at the end of its range; bytes that are not printable
// are shown as '?' so that a damaged part cannot put control characters on a terminal.
std::string text(const uint8_t* image, unsigned first, unsigned last) {
    std::string s;
    for (unsigned i = first; i <= last && image[i] != 0; ++i)
        s += (image[i] >= 0x20 && image[i] < 0x7F) ? char(image[i]) : '?';
    return s;
}

std::string hex(unsigned value, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, value);
    return buf;
}

Json bytes(const uint8_t* image, unsigned first, unsigned last) {
    Json list = Json::array();
    for (unsigned i = first; i <= last; ++i) list.push_back(image[i]);
    return list;
}

}  // namespace

Json decode_eeprom(const uint8_t* image) {
    Json out;
    out["identification"] = bytes(image, kIdFirst, kIdLast);
    out["vendor"] = text(image, kVendorFirst, kVendorLast);
    out["model"] = text(image, kModelFirst, kModelLast);
    out["serial"] = text(image, kSerialFirst, kSerialLast);
    out["byte_0x77"] = image[0x77];
    out["byte_0x78"] = image[0x78];
    out["checksum_stored"] = hex(sysmodule::eeprom_stored_checksum(image), 4);
    out["checksum_computed"] = hex(sysmodule::eeprom_sum(image), 4);
    out["checksum_valid"] = sysmodule::eeprom_valid(image);
    out["chassis_table"] = bytes(image, kTableFirst, kTableLast);
    return out;
}

}  // namespace qor::pxiinfo
