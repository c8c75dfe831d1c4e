// Pnp connections (SetupAPI and the configuration manager in qorwin): one PnpRequest in, one
// snapshot of the device tree out. A snapshot is a PnpReply followed by zero-terminated strings:
// kDeviceStrings per device, then kInterfaceStrings per interface. Lists (hardware and compatible
// IDs) are joined with '\n'; numbers are decimal text.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "qorsys/protocol.h"

namespace qor::sys {

// Pnp is kind 6, so the request is 0x600 and the reply 0x680, the start of the block's upper half.
constexpr uint32_t kMsgPnpSnapshot = msg_block(ConnKind::Pnp);
constexpr uint32_t kMsgPnpReply = msg_block(ConnKind::Pnp) + 0x80;
static_assert(in_block(kMsgPnpSnapshot, ConnKind::Pnp) && in_block(kMsgPnpReply, ConnKind::Pnp));

#pragma pack(push, 1)
struct PnpRequest {
    uint32_t reserved;
};
// The field name nstrings is required by unpack_with_strings, which reads it to know how many
// strings follow.
struct PnpReply {
    uint32_t error;  // Win32 error; ERROR_NOT_READY without a kernel host
    uint32_t devices;
    uint32_t interfaces;
    uint32_t nstrings;
};
#pragma pack(pop)

// One device of a snapshot. A new field needs a place in both encode_pnp and decode_pnp and a
// change to kDeviceStrings, because the strings carry no names and are told apart by position
// alone.
struct PnpDevice {
    std::string instance_id, parent_id, enumerator, description, class_name, class_guid, manufacturer, location,
        service, pdo_name;
    std::vector<std::string> hardware_ids, compatible_ids;
    uint32_t bus_number = 0, address = 0, ui_number = 0, state = 0;
};

struct PnpInterface {
    std::string class_guid, path, instance_id;
    bool enabled = false;
};

// Ten texts, two joined lists and four numbers per device. decode_pnp checks the total against
// this, so it must match what encode_pnp pushes.
constexpr uint32_t kDeviceStrings = 16;
constexpr uint32_t kInterfaceStrings = 4;

// An entry must not contain '\n' itself, or it comes back as two. An empty list and a list of one
// empty string both become "", which split_lines reads as an empty list.
inline std::string join_lines(const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "\n" : "") + v[i];
    return out;
}

// The loop runs while at <= size so that an empty last entry is kept: "a\n" gives "a", then at = 2
// equals the size and "" is added. "a\nb" gives "a" and "b", after which at = 4 ends the loop.
inline std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t at = 0;
    while (!s.empty() && at <= s.size()) {
        size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Flattens everything into one list of strings, all devices first and then all interfaces, in the
// exact order decode_pnp reads them.
inline std::vector<uint8_t> encode_pnp(uint32_t error, const std::vector<PnpDevice>& devices,
                                       const std::vector<PnpInterface>& interfaces) {
    std::vector<std::string> s;
    for (auto& d : devices) {
        for (auto* t : {&d.instance_id, &d.parent_id, &d.enumerator, &d.description, &d.class_name, &d.class_guid,
                        &d.manufacturer, &d.location, &d.service, &d.pdo_name})
            s.push_back(*t);
        s.push_back(join_lines(d.hardware_ids));
        s.push_back(join_lines(d.compatible_ids));
        for (uint32_t n : {d.bus_number, d.address, d.ui_number, d.state}) s.push_back(std::to_string(n));
    }
    for (auto& i : interfaces) {
        s.push_back(i.class_guid);
        s.push_back(i.path);
        s.push_back(i.instance_id);
        s.push_back(i.enabled ? "1" : "0");
    }
    PnpReply head{error, uint32_t(devices.size()), uint32_t(interfaces.size()), uint32_t(s.size())};
    return pack_with_strings(head, s);
}

// False for a malformed snapshot.
inline bool decode_pnp(const std::vector<uint8_t>& payload, uint32_t& error, std::vector<PnpDevice>& devices,
                       std::vector<PnpInterface>& interfaces) {
    // A true result only means the snapshot is well formed; the caller still has to look at error.
    // On false, the output arguments are left as they were.
    PnpReply head{};
    std::vector<std::string> s;
    if (!unpack_with_strings(payload, head, s)) return false;
    // This check keeps every s[at++] below in range. The products need 64 bits: 0x10000000 devices
    // times 16 would wrap to 0 in 32 bits and match an empty string list.
    if (uint64_t(head.devices) * kDeviceStrings + uint64_t(head.interfaces) * kInterfaceStrings != s.size())
        return false;
    error = head.error;
    devices.clear();
    interfaces.clear();
    size_t at = 0;
    // Text that does not start with a number reads as 0; it does not make the snapshot malformed.
    auto number = [&](const std::string& t) { return uint32_t(std::strtoul(t.c_str(), nullptr, 10)); };
    for (uint32_t k = 0; k < head.devices; ++k) {
        PnpDevice d;
        for (auto* t : {&d.instance_id, &d.parent_id, &d.enumerator, &d.description, &d.class_name, &d.class_guid,
                        &d.manufacturer, &d.location, &d.service, &d.pdo_name})
            *t = s[at++];
        d.hardware_ids = split_lines(s[at++]);
        d.compatible_ids = split_lines(s[at++]);
        d.bus_number = number(s[at++]);
        d.address = number(s[at++]);
        d.ui_number = number(s[at++]);
        d.state = number(s[at++]);
        devices.push_back(std::move(d));
    }
    for (uint32_t k = 0; k < head.interfaces; ++k) {
        PnpInterface i;
        i.class_guid = s[at++];
        i.path = s[at++];
        i.instance_id = s[at++];
        // Anything other than "1" counts as disabled.
        i.enabled = s[at++] == "1";
        interfaces.push_back(std::move(i));
    }
    return true;
}

}  // namespace qor::sys
