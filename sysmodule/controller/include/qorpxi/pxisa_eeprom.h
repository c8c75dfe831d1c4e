// The chassis EEPROM checksum rule, which every system module driver that hands out an image
// follows: a 16-bit sum over every byte but the two that hold it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PXISA_EEPROM_CHECKSUM_LOW 0x79   // low byte of the stored checksum
#define PXISA_EEPROM_CHECKSUM_HIGH 0x7A  // high byte

#ifdef __cplusplus
namespace qor::sysmodule {

constexpr size_t kEepromSize = 256;

constexpr bool eeprom_checksum_byte(size_t offset) {
    return offset == PXISA_EEPROM_CHECKSUM_LOW || offset == PXISA_EEPROM_CHECKSUM_HIGH;
}

// The sum modulo 65536 of the 254 bytes outside the checksum.
constexpr uint16_t eeprom_sum(const uint8_t* image) {
    uint16_t sum = 0;
    for (size_t i = 0; i < kEepromSize; ++i)
        if (!eeprom_checksum_byte(i)) sum = uint16_t(sum + image[i]);
    return sum;
}

constexpr uint16_t eeprom_stored_checksum(const uint8_t* image) {
    return uint16_t(image[PXISA_EEPROM_CHECKSUM_LOW] | image[PXISA_EEPROM_CHECKSUM_HIGH] << 8);
}

// Valid: the sum matches the stored checksum and the summed bytes are not all zero (an erased or
// unread part would otherwise pass with checksum 0).
constexpr bool eeprom_valid(const uint8_t* image) {
    bool any = false;
    for (size_t i = 0; i < kEepromSize; ++i)
        if (!eeprom_checksum_byte(i) && image[i] != 0) any = true;
    return any && eeprom_sum(image) == eeprom_stored_checksum(image);
}

}  // namespace qor::sysmodule
#endif
