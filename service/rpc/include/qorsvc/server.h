// The RPC server loop: 127.0.0.1, one request per connection. Requests are read side by side,
// each connection against its own deadline; whole requests are handled one at a time on the
// server thread, in the order they completed; replies go out whole.
#pragma once

#include "qorsvc/method_registry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qor::svc {

struct ServerSettings {
    // A connection that has not delivered its whole request this long after it was accepted is
    // dropped, and so is one that takes no part of its reply for this long. Others are served
    // meanwhile.
    std::chrono::milliseconds request_timeout{5000};
};

class Server {
public:
    explicit Server(const MethodRegistry& registry = methods(), ServerSettings settings = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens 127.0.0.1:port (0 picks a free port) with address reuse and the system's largest backlog.
    // False when that fails, for example because another socket listens there.
    bool listen(std::uint16_t port);
    // Why the last listen failed, as the system said it ("Address already in use").
    std::string listen_error() const;
    std::uint16_t port() const;

    // Serves until `stop` is set; `stop` is looked at after every round of the loop, so whoever
    // sets it wakes the loop with one connection (wake_server). Returns at once when not listening.
    void run(const std::atomic<bool>& stop);

    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The stop path's wake-up call: connect to 127.0.0.1:port, send "quit", close. False when no
// connection could be made (nothing listens yet).
bool wake_server(std::uint16_t port);

}  // namespace qor::svc
