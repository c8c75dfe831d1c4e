// The SMBus host controller engine: the register sequences of the Intel ICH SMBus host for every
// transfer type, the chassis EEPROM read and GPIO 17. Platform-free: it reaches the hardware only
// through `Hardware`, so it runs the same against the HAL in the driver and a model in tests.
//
// Every transaction is bracketed: a pre-start check (busy, stale status cleared) and a completion
// check (time-out: kill and clear; status bits mapped to one result). Nothing here sleeps: waits
// are the hardware's microsecond busy waits.
#pragma once

#include <stdint.h>

#include "qorpxi/smbhost_ioctl.h"

namespace smbhost {

// Internal results; the driver maps them to NT status codes in one place.
enum Result : int32_t {
    kSuccess = 0,
    kBadBlockCount = -1,
    kInvalidRequest = -2,
    kTimeout = -4,      // the host stayed busy
    kDeviceError = -5,  // no acknowledge, or a bad block byte count
    kBusError = -6,     // collision, or the host busy before a start
    kFailed = -7,       // the transaction failed (killed)
};

// How the engine reaches the hardware: I/O ports and a microsecond busy wait.
class Hardware {
public:
    virtual uint8_t in8(uint32_t port) = 0;
    virtual void out8(uint32_t port, uint8_t value) = 0;
    virtual uint32_t in32(uint32_t port) = 0;
    virtual void out32(uint32_t port, uint32_t value) = 0;
    virtual void delay_us(uint32_t microseconds) = 0;

protected:
    ~Hardware() = default;
};

// Performance-counter ticks a delay of `microseconds` spins for: rounded up, never short.
uint64_t delay_ticks(uint32_t microseconds, uint64_t frequency);

// Transfer types of a transaction.
enum TransferType : unsigned { kQuick = 0, kByte = 1, kByteData = 2, kWordData = 3, kProcessCall = 4, kBlock = 5 };

constexpr unsigned kWorkBufferSize = 34;  // count byte, 32 data bytes, one spare

// The time between status reads while a transaction runs: 1000 us unless the driver's
// "PollInterval" names 5 to 1000 us.
constexpr uint32_t kDefaultPollUs = 1000;
constexpr uint32_t kFastestPollUs = 5;
// The poll interval a configured value gives: itself when it is 5 to 1000, else the default.
uint32_t poll_interval_us(uint32_t configured);

class Engine {
public:
    // `poll_us` is the time between status reads (see poll_interval_us); however short, a wait
    // still times out after 101 reads' worth of the default interval.
    Engine(Hardware& hw, uint32_t io_base, uint32_t gpio_base, uint32_t poll_us = kDefaultPollUs);

    // Drives GPIO 17 as an output, high or low; nothing without a GPIO block.
    void gpio17(bool on);

    // One transaction of `type` to the 8-bit `address` (bit 0 set here for a read phase); the work
    // buffer w holds what is written and receives what is read (for a block: w[0] the count).
    int32_t transaction(uint16_t address, bool pec, bool read, uint8_t command, unsigned type,
                        uint8_t w[kWorkBufferSize]);

    // Decodes a device-control request into a transaction and writes the reply back into it.
    int32_t request(SMBHOST_REQUEST& r);

    // One EEPROM word at `offset` into out[0..1].
    int32_t eeprom_word(uint8_t offset, uint8_t out[2]);

    // The 256-byte chassis EEPROM into out, from the cache when *cached is set; a complete read
    // fills the cache and sets *cached. A failed read leaves both untouched.
    int32_t read_eeprom(uint8_t* cached, uint8_t cache[SMBHOST_EEPROM_SIZE], uint8_t out[SMBHOST_EEPROM_SIZE]);

private:
    uint8_t reg(unsigned offset);
    void set(unsigned offset, uint8_t value);
    void set_and_wait(unsigned offset, uint8_t value);
    uint8_t data(unsigned offset);  // a data register read and its gap

    int32_t pre_start();
    int32_t complete(uint8_t status, bool timed_out);
    // Polls every poll interval while `busy(status)`, for at most 101 default intervals; true when
    // it timed out.
    template <class Busy>
    bool poll(uint8_t* status, Busy busy);
    int32_t run_command(uint8_t command);
    int32_t block_transfer(bool read, uint8_t w[kWorkBufferSize]);
    void drain();
    void gpio_bit(unsigned offset, bool set);

    Hardware& hw_;
    uint32_t io_base_;
    uint32_t gpio_base_;
    uint32_t poll_us_;     // between status reads
    unsigned poll_reads_;  // status reads before a wait counts as a time-out
};

}  // namespace smbhost
