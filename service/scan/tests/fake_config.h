// A configuration space built by hand, served as an access method: topologies the shipped
// machines do not have (loops, odd capability lists) are easy to make here.
#pragma once

#include <array>
#include <cstring>
#include <map>

#include "qorsvc/pci_scan.h"

namespace qor::svc::test {

// Holds 256-byte configuration spaces in a map and serves them through method, whose read is a
// static function and so finds its instance through current(). Constructing a second instance
// takes over that pointer and destroying one clears it, so keep a single instance alive while
// reading. The references that function() and bridge() return stay valid as more are added, since
// map nodes do not move.
class FakeConfig {
public:
    using Space = std::array<uint8_t, 256>;

    FakeConfig() { current() = this; }
    ~FakeConfig() { current() = nullptr; }

    Space& function(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor, uint16_t device, uint8_t header = 0) {
        Space& s = spaces_[key(bus, dev, fn)];
        s.fill(0);
        put16(s, 0x00, vendor);
        put16(s, 0x02, device);
        s[0x0E] = header;
        return s;
    }
    // A subordinate of 0 means the same bus as secondary.
    Space& bridge(uint8_t bus, uint8_t dev, uint16_t vendor, uint16_t device, uint8_t secondary,
                  uint8_t subordinate = 0) {
        Space& s = function(bus, dev, 0, vendor, device, 1);
        put16(s, 0x0A, 0x0604);
        s[0x18] = bus;
        s[0x19] = secondary;
        s[0x1A] = subordinate ? subordinate : secondary;
        return s;
    }
    static void put16(Space& s, unsigned off, uint16_t v) {
        s[off] = uint8_t(v);
        s[off + 1] = uint8_t(v >> 8);
    }
    static void put32(Space& s, unsigned off, uint32_t v) {
        put16(s, off, uint16_t(v));
        put16(s, off + 2, uint16_t(v >> 16));
    }

    const qor::svc::scan::PciAccessMethod method{"fake", [] { return true; }, &read, [] {}};
    unsigned reads = 0;

private:
    // Bus 2, device 3, function 1 gives 0x200 | 0x18 | 1 = 0x219.
    static uint32_t key(uint8_t bus, uint8_t dev, uint8_t fn) { return uint32_t(bus) << 8 | dev << 3 | fn; }
    static FakeConfig*& current() {
        static FakeConfig* c = nullptr;
        return c;
    }
    static uint32_t read(uint8_t bus, uint8_t dev, uint8_t fn, unsigned off, unsigned len) {
        FakeConfig* c = current();
        ++c->reads;
        auto it = c->spaces_.find(key(bus, dev, fn));
        // An absent function reads as all ones, 0xFFFF for two bytes. Four bytes are handled apart
        // because shifting a 32-bit value by 32 is undefined.
        if (it == c->spaces_.end() || off + len > 256) return len == 4 ? 0xFFFFFFFFu : (1u << (8 * len)) - 1;
        uint32_t v = 0;
        std::memcpy(&v, it->second.data() + off, len);
        return v;
    }
    std::map<uint32_t, Space> spaces_;
};

}  // namespace qor::svc::test
