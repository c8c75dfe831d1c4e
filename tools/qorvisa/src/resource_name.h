// PXI INSTR resource names ("PXI0::5-0.0::INSTR") and VISA's resource expressions, without the
// platform.
#pragma once

#include <stdint.h>

#include <optional>
#include <regex>
#include <string>

namespace qor::visa {

struct PxiAddress {
    uint32_t board = 0;  // the PXI interface number
    uint32_t bus = 0;
    uint32_t device = 0;
    uint32_t function = 0;
};

// Accepts, case-insensitively, PXI[board]::bus-device[.function][::INSTR] and
// PXI[board]::device[::function][::INSTR] (bus 0). nullopt when the text is no such name.
std::optional<PxiAddress> parse_pxi_instr(const std::string& name);

// True when the name belongs to an interface or resource class this library does not serve (GPIB,
// TCPIP, PXI MEMACC, chassis and slot names...), rather than being malformed.
bool names_another_resource(const std::string& name);

// "PXI<board>::<bus>-<device>.<function>::INSTR".
std::string canonical_name(const PxiAddress& address);

// VISA's resource expressions: ? one character, * and + repeat what precedes, [list] and [^list],
// (a|b), \ quotes the next character; case-insensitive, over the whole name. Attribute filters
// ({...}) are not offered.
class ResourceExpression {
public:
    explicit ResourceExpression(const std::string& expression);
    bool valid() const { return re_.has_value(); }
    bool matches(const std::string& name) const { return re_ && std::regex_match(name, *re_); }

private:
    std::optional<std::regex> re_;  // none for an expression that is not valid
};

}  // namespace qor::visa
