// The kernel host as qorsys uses it. qorsys is built against the kernel host library when the tree
// has it; without it, kernel-driver services cannot start and device connections are refused.
#pragma once

#include <cstdint>
#include <string>

#include "qorbase/fd.h"
#include "qorkrnl/host.h"

namespace qor::sys::kernel_port {

bool available();
int32_t load_driver(const std::string& service, const std::string& host_path);
int32_t unload_driver(const std::string& service);
void shutdown();
// Serves a device connection on fd until it ends; fd stays the caller's to close.
void serve_client(int fd, const qor::kernel::ClientIdentity& who);

}  // namespace qor::sys::kernel_port
