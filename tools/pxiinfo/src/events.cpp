#include "events.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qor::pxiinfo {
namespace {

using Clock = std::chrono::steady_clock;

// A comment line now and then finds the streams whose browser closed without a word.
constexpr std::chrono::seconds kHeartbeat{10};

// The browser reconnects this soon after it lost the stream.
constexpr const char* kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\nretry: 1000\n\n";

// Never blocks: a browser that stops reading loses its stream instead of stalling the server.
bool send_text(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string event(const std::string& report) { return "data: " + report + "\n\n"; }

}  // namespace

EventStreams::~EventStreams() {
    for (int fd : streams_) ::close(fd);
}

void EventStreams::add(int socket, const std::string& report) {
    if (!send_text(socket, kHead + event(report))) {
        ::close(socket);
        return;
    }
    last_ = report;
    due_ = Clock::now() + check_;
    beat_ = Clock::now() + kHeartbeat;
    streams_.push_back(socket);
}

void EventStreams::send_all(const std::string& text) {
    std::vector<int> kept;
    for (int fd : streams_) {
        if (send_text(fd, text))
            kept.push_back(fd);
        else
            ::close(fd);
    }
    streams_ = std::move(kept);
}

void EventStreams::tend(const Report& report) {
    if (streams_.empty()) return;
    std::vector<pollfd> fds;
    for (int fd : streams_) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 0) < 0) return;
    // A stream's browser sends nothing after its request: anything readable is its goodbye.
    std::vector<int> kept;
    for (const pollfd& p : fds) {
        if (p.revents == 0)
            kept.push_back(p.fd);
        else
            ::close(p.fd);
    }
    streams_ = std::move(kept);
    if (streams_.empty() || Clock::now() < due_) return;
    const std::string latest = report();
    if (latest != last_) {
        send_all(event(latest));
        last_ = latest;
    } else if (Clock::now() >= beat_) {
        send_all(": still here\n\n");
        beat_ = Clock::now() + kHeartbeat;
    }
    due_ = Clock::now() + check_;
}

}  // namespace qor::pxiinfo
