// Helpers of the synchronisation and process tests; each test makes its own root (qortest/temp_root.h).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>

#include "qortest/temp_root.h"

namespace qor::test {

inline bool shm_exists(const std::string& shm_name) {
    struct stat st;
    return stat(("/dev/shm" + shm_name).c_str(), &st) == 0;
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace qor::test
