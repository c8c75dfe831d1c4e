// The page's live updates: server-sent event streams that get the report each time it changes.
// The trigger managers tell nobody of a change, so the server reads the report while a stream is
// open and sends it only when it differs from the last one sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace qor::pxiinfo {

class EventStreams {
public:
    using Report = std::function<std::string()>;  // the current report as one line of JSON

    explicit EventStreams(std::chrono::milliseconds check = std::chrono::milliseconds(500)) : check_(check) {}
    ~EventStreams();
    EventStreams(const EventStreams&) = delete;
    EventStreams& operator=(const EventStreams&) = delete;

    // Drops the streams whose browser went away and, when a check is due, reads the report and
    // sends it where it changed (else a comment line now and then). Never blocks; the server calls
    // it often, between requests.
    void tend(const Report& report);

    // Streams open now.
    size_t size() const { return streams_.size(); }

    // Takes over an accepted connection that asked for /events: the stream's head, then `report`.
    void add(int socket, const std::string& report);

    // Checks at the next wait instead of after the interval (an action changed the state).
    void check_soon() { due_ = std::chrono::steady_clock::time_point{}; }

private:
    void send_all(const std::string& text);

    std::chrono::milliseconds check_;
    std::chrono::steady_clock::time_point due_{};
    std::chrono::steady_clock::time_point beat_{};
    std::string last_;
    std::vector<int> streams_;
};

}  // namespace qor::pxiinfo
