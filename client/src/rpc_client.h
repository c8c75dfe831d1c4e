// One JSON-RPC exchange with the trigger manager service: a new HTTP connection to localhost on the
// service's port, one POST, one reply, with bounded connect and reply times.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor::trigclient {

struct Timeouts {
    std::chrono::milliseconds connect{5000};  // for the connection, and for each wait to send the request
    std::chrono::milliseconds reply{30000};   // from the request sent to the whole reply read
};

// The reply body of a 2xx answer; nullopt when the exchange did not complete or was not a success.
std::optional<std::string> post_json(int port, std::string_view body, const Timeouts& limits = Timeouts{});

// The service's "Port" value, read now; 9999 when missing, unreadable or out of range.
int service_port();

}  // namespace qor::trigclient
