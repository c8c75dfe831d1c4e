// The chassis EEPROM image in the maker's layout, decoded for people and scripts.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

namespace qor::pxiinfo {

using Json = nlohmann::ordered_json;

// Identification bytes, vendor, model and serial texts, the two bytes before the checksum, the
// checksum (stored, computed, valid) and the chassis table; `image` holds 256 bytes.
Json decode_eeprom(const uint8_t* image);

}  // namespace qor::pxiinfo
