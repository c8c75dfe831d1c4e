// PXI resource names (INSTR by bus and device, "PXI0::5-0.0::INSTR", or by chassis and slot,
// "PXI0::CHASSIS1::SLOT4::INSTR"; BACKPLANE, "PXI0::1::BACKPLANE") and VISA's resource expressions,
// without the platform.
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

// True when the name belongs to an interface or resource class other than the PXI INSTR by bus and
// device (GPIB, TCPIP, PXI MEMACC, BACKPLANE, chassis and slot names...), rather than being malformed.
bool names_another_resource(const std::string& name);

// "PXI<board>::<bus>-<device>.<function>::INSTR".
std::string canonical_name(const PxiAddress& address);

// An instrument named by where it sits: PXI[board]::CHASSIS<c>::SLOT<s>[::FUNC<f>][::INSTR].
struct SlotAddress {
    uint32_t board = 0;
    uint32_t chassis = 0;
    uint32_t slot = 0;
    uint32_t function = 0;
};
std::optional<SlotAddress> parse_pxi_slot(const std::string& name);
// "PXI<board>::CHASSIS<c>::SLOT<s>::FUNC<f>::INSTR".
std::string canonical_slot_name(const SlotAddress& address);

// A chassis' trigger backplane: PXI[board]::<chassis>::BACKPLANE (chassis from 1).
struct BackplaneAddress {
    uint32_t board = 0;
    uint32_t chassis = 0;
};
std::optional<BackplaneAddress> parse_pxi_backplane(const std::string& name);
// "PXI<board>::<chassis>::BACKPLANE".
std::string canonical_backplane_name(const BackplaneAddress& address);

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
