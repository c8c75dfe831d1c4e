// The machine of a running system root, reached over a Machine connection to its qorsys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qorbase/fd.h"

namespace qor::machine::live {

struct Result {
    uint32_t error = 0;  // Win32 error from qorsys, 0 on success
    uint32_t value = 0;
    std::string data;  // text or bytes; on failure, why
};

class Connection {
public:
    // Connects to the qorsys of root (and makes root the current one). False with why.
    bool open(const std::string& root, std::string* error);
    // One request (a message of the Machine connection) and its reply. False when qorsys is gone or
    // answers out of turn; the request itself may still fail in out.error.
    bool call(uint32_t type, uint32_t a, uint32_t b, uint32_t c, const std::vector<std::string>& strings, Result& out);

private:
    qor::base::UniqueFd fd_;
};

}  // namespace qor::machine::live
