// The buffer lengths each I/O control takes, as one table: which buffer, its length for a 64-bit
// and a 32-bit caller, and the words the refusal prints. Plain C++ so that unit tests reach it.
#pragma once

#include <stdint.h>

#include "qorpxi/qorpxi_ioctl.h"

namespace qorpxi {

struct LengthRule {
    uint32_t code;
    const char* routine;  // the routine the refusal names
    bool input;           // the input buffer's length, else the output's
    uint32_t native;      // the length a 64-bit caller gives
    uint32_t wow64;       // the length a 32-bit caller gives
    const char* what;     // "<what> (<given>) is not <length>"
    bool log_newline;     // the logged text ends with a newline, as it always has for this control
};

// In the order the checks are made; a control without a rule takes any length.
constexpr LengthRule kLengthRules[] = {
    {IOCTL_QORPXI_GET_MESSAGE_SIZE, "QORPXI_DeviceControl", false, 4, 4, "Get message size buf len", false},
    {IOCTL_QORPXI_GET_BUS_INFO, "QORPXI_DeviceControl", false, 16, 16, "Get bus info buf len", false},
    {IOCTL_QORPXI_GET_REGISTER_INFO, "QORPXI_DeviceControl", false, 16, 16, "Get register info buf len", true},
    {IOCTL_QORPXI_READ_REGISTER, "IoctlReadRegister", true, 8, 8, "input buf len", false},
    {IOCTL_QORPXI_READ_REGISTER, "IoctlReadRegister", false, 8, 8, "output buf len", false},
    {IOCTL_QORPXI_WRITE_REGISTER, "IoctlWriteRegister", true, 8, 8, "input buf len", false},
    {IOCTL_QORPXI_MAP_BAR, "IoctlMapBar", false, 16, 8, "Mapped bar info buf len", false},
    {IOCTL_QORPXI_UNMAP_BAR, "IoctlUnmapBar", true, 8, 4, "Unmap addr buf len", false},
};

constexpr uint32_t rule_length(const LengthRule& r, bool wow64) { return wow64 ? r.wow64 : r.native; }

// The first rule a control's buffers break, or null when they keep every rule.
constexpr const LengthRule* broken_length_rule(uint32_t code, bool wow64, uint32_t in_len, uint32_t out_len) {
    for (const LengthRule& r : kLengthRules)
        if (r.code == code && (r.input ? in_len : out_len) != rule_length(r, wow64)) return &r;
    return nullptr;
}

}  // namespace qorpxi
