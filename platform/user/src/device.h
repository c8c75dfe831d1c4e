// A user-mode handle on a device: one connection to qorsys, whose kernel host runs the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "handle_table.h"
#include "qorbase/fd.h"
#include "qorsys/segment.h"

namespace qor::win {

class DeviceFile : public Object {
public:
    // Opens an NT device name ("\??\NAME"). Returns nullptr with *error set on failure.
    static std::shared_ptr<DeviceFile> open(const std::string& nt_name, DWORD access, DWORD share, DWORD* error);

    // One request; type is a device message of qorsys/protocol_device.h. Output lands in out
    // (at most out_len bytes); *transferred gets the driver's byte count. FALSE with the last
    // error set on failure; data still arrives with ERROR_MORE_DATA.
    BOOL request(uint32_t type, uint32_t code, const void* in, DWORD in_len, void* out, DWORD out_len, int64_t offset,
                 DWORD* transferred);

    std::mutex position_lock;
    int64_t position = 0;  // the file position of reads and writes without an OVERLAPPED

    // Cleanup and close reach the driver; waits for them unless another thread is mid-request.
    void on_close() override;
    ~DeviceFile() override;

private:
    explicit DeviceFile(int fd) : fd_(fd) {}
    qor::base::UniqueFd fd_;  // the connection to qorsys
    std::atomic<bool> closing_{false};
    std::mutex io_;  // a handle without FILE_FLAG_OVERLAPPED runs one request at a time
    // The shared segment of large reads and writes, made at the first one; guarded by io_.
    bool segment_ready();
    bool segment_tried_ = false;
    qor::sys::Segment segment_;
};

}  // namespace qor::win
