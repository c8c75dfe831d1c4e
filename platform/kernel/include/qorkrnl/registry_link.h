// The registry under the kernel's registry calls. qorsys links its root's registry before it loads
// drivers; with none linked every key is missing (drivers then run on their defaults).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qorkrnl/host.h"

namespace qor::kernel {

// One value of a key given by its full path ("HKEY_LOCAL_MACHINE\SYSTEM\..."): false when the key
// or the value does not exist.
using RegistryReader = bool (*)(const std::string& key, const std::string& name, uint32_t* type,
                                std::vector<uint8_t>* data);

QORKRNL_API void set_registry_reader(RegistryReader reader);

}  // namespace qor::kernel
