// The Win32 edge of the plug-in: discovery over the instrument driver's registers interface class,
// and a session's hold on one instrument's registers channel (its handle, window and mapping).
#pragma once

#include <windows.h>
#include <setupapi.h>

#include <string>
#include <vector>

#include "plugin_rules.h"

namespace qor::visa_plugin {

// Every instrument whose registers interface answers the bus-information control, in interface
// order; the scan ends at the first one that doesn't, keeping those before it.
std::vector<DeviceRecord> discover_instruments();

class RegistersChannel {
public:
    RegistersChannel() = default;
    ~RegistersChannel();
    RegistersChannel(const RegistersChannel&) = delete;
    RegistersChannel& operator=(const RegistersChannel&) = delete;

    // Opens the instrument's registers channel and reads its window; a failure leaves the channel
    // without a handle or without a window, never half-built otherwise.
    void open(const DeviceRecord& record);

    const Window& window() const { return window_; }
    // The driver's user mapping of the whole window.
    bool map(void*& address);
    // Sends the address value as given; the driver unmaps the window it handed out.
    bool unmap(void* address);
    // Positions the channel at a byte offset (its low 32 bits) from the window's start.
    bool seek(uint64_t offset);
    // One 4-byte transfer at the current position, which the driver advances by 4.
    bool read(uint32_t& value);
    bool write(uint32_t value);

private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;   // the device information set obtained at open
    std::vector<char> detail_;              // the registers interface's detail, kept with the set
    std::string path_;                      // "\\?\qor-pxi-registers<bus>"
    HANDLE handle_ = INVALID_HANDLE_VALUE;  // the registers channel, invalid until opened
    Window window_;                         // from the register information; absent without one
};

}  // namespace qor::visa_plugin
