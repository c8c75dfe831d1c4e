// The RPC server loop: 127.0.0.1, one connection at a time, one request per connection.
#pragma once

#include "qorsvc/method_registry.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace qor::svc {

struct ServerSettings {
    // A connection that has not delivered its whole request (or taken its whole reply) by then is
    // dropped, so one stalled peer cannot hold the others off for ever.
    std::chrono::milliseconds request_timeout{5000};
};

class Server {
public:
    explicit Server(const MethodRegistry& registry = methods(), ServerSettings settings = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens 127.0.0.1:port (0 picks a free port) with address reuse and a backlog of 5.
    // False when that fails, for example because another socket listens there.
    bool listen(std::uint16_t port);
    // Why the last listen failed, as the system said it ("Address already in use").
    std::string listen_error() const;
    std::uint16_t port() const;

    // Accepts and serves connections one by one until `stop` is set; `stop` is looked at before
    // every accept, so whoever sets it wakes the loop with one connection (wake_server).
    void run(const std::atomic<bool>& stop);

    // Accepts and serves exactly one connection; false when accepting failed.
    bool serve_one();

    void close();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The stop path's wake-up call: connect to 127.0.0.1:port, send "quit", close. False when no
// connection could be made (nothing listens yet).
bool wake_server(std::uint16_t port);

}  // namespace qor::svc
