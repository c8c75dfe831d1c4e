// The fixed data the LQV05 chassis system module driver answers from: its texts, its information
// fields and its chassis EEPROM image. Plain data, no platform.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

#include "qorpxi/pxisa_eeprom.h"

namespace qor::lqv05 {

inline constexpr char kVendor[] = "QOR Instruments Corporation";
inline constexpr char kModel[] = "LQV05";  // also the name of the one module
inline constexpr char kAddressInfo[] = "SMBus1";

using Image = std::array<uint8_t, qor::sysmodule::kEepromSize>;

// Byte 0x90 is the one byte a refused EEPROM request leaves as the caller had it.
inline constexpr size_t kUntouchedOnRefusal = 0x90;

constexpr Image make_image() {
    Image im{};
    im[0x00] = 0x5A;
    im[0x01] = 0x31;
    im[0x03] = 0x04;
    for (size_t i = 0; i < sizeof(kVendor) - 1; ++i) im[0x05 + i] = uint8_t(kVendor[i]);
    for (size_t i = 0; i < sizeof(kModel) - 1; ++i) im[0x41 + i] = uint8_t(kModel[i]);
    constexpr char kSerial[] = "Axxxxxx";
    for (size_t i = 0; i < sizeof(kSerial) - 1; ++i) im[0x69 + i] = uint8_t(kSerial[i]);
    im[0x77] = 0x04;
    im[0x78] = 0x04;
    constexpr uint8_t kTail[] = {0x00, 0x01, 0x02, 0x02, 0x02, 0x02, 0x01, 0x01, 0x03, 0x02, 0x02,
                                 0x02, 0x03, 0x02, 0x03, 0x03, 0x03, 0x02, 0x04, 0x04, 0x03, 0x02};
    for (size_t i = 0; i < sizeof(kTail); ++i) im[0x7B + i] = kTail[i];
    for (size_t i = 0x91; i < im.size(); ++i) im[i] = 0xFF;
    const uint16_t sum = qor::sysmodule::eeprom_sum(im.data());
    im[PXISA_EEPROM_CHECKSUM_LOW] = uint8_t(sum);
    im[PXISA_EEPROM_CHECKSUM_HIGH] = uint8_t(sum >> 8);
    return im;
}

inline constexpr Image kImage = make_image();
static_assert(kImage[0x79] == 0x30 && kImage[0x7A] == 0x7E, "the LQV05 image's published checksum");
static_assert(qor::sysmodule::eeprom_valid(kImage.data()), "the LQV05 image passes the checksum rule");

// The value of an information field; false for the fields answered without a value (0, 1 and
// every field the table does not hold).
bool field_value(int32_t field, int32_t& value);

// Exactly equal, terminator included; a null text equals nothing.
bool same_text(const char* text, const char* fixed);

}  // namespace qor::lqv05
