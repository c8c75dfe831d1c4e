// PXI INSTR resource names ("PXI0::5-0.0::INSTR") and VISA's resource expressions, without the
// platform.
#pragma once

#include <stdint.h>

#include <optional>
#include <utility>
#include <vector>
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

// VISA's resource expressions: ? one character, * and + repeat the character or list before them,
// [list] and [^list] with ranges, (a|b) groups of alternatives, \ quotes the next character;
// case-insensitive, over the whole name. Matching takes time linear in the expression times the
// name, whatever the expression. Not offered: attribute filters ({...}) and repeated groups.
constexpr size_t kMaxExpression = 256;
class ResourceExpression {
public:
    explicit ResourceExpression(const std::string& expression);
    bool valid() const { return valid_; }
    bool matches(const std::string& name) const;

    // One character position: a character, any character, or a list; repeated or not.
    struct Atom {
        enum Kind { literal, any, list } kind = literal;
        char c = 0;
        bool negated = false;
        std::vector<std::pair<char, char>> ranges;
        bool repeated = false;  // zero or more times
    };
    using Sequence = std::vector<Atom>;

private:
    bool valid_ = false;
    std::vector<Sequence> alternatives_;  // groups expanded: the name must match one of them
};

}  // namespace qor::visa
