// A kernel host serving the current root's socket from inside this process, with the test
// driver loaded: what qorsys does for device connections, without qorsys.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorbase/fd.h"

namespace qor::kernel::test {

class InProcessHost {
public:
    // Listens on the current root's socket and loads the driver as `service`.
    // Returns false (and stops) when any step fails.
    bool start(const std::string& driver_path, const std::string& service = "qortest");
    // Stops listening, waits for every connection to end and unloads the driver.
    void stop();
    ~InProcessHost() { stop(); }

private:
    void accept_loop();
    std::string service_ = "qortest";
    qor::base::UniqueFd listen_fd_;
    std::thread acceptor_;
    std::mutex clients_lock_;
    std::vector<std::thread> clients_;
};

}  // namespace qor::kernel::test
