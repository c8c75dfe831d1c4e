#include "events.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace qor::pxiinfo {
namespace {

using Clock = std::chrono::steady_clock;

// A comment line now and then finds the streams whose browser closed without a word.
constexpr std::chrono::seconds kHeartbeat{10};
// How long an accepted connection may stay silent before it is closed.
constexpr std::chrono::seconds kSilence{10};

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
    for (const Waiting& w : waiting_) ::close(w.fd);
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

int EventStreams::next_request(int listener, const Report& report) {
    for (;;) {
        const auto now = Clock::now();
        std::vector<Waiting> still;
        for (const Waiting& w : waiting_) {
            if (now - w.since < kSilence)
                still.push_back(w);
            else
                ::close(w.fd);
        }
        waiting_ = std::move(still);
        std::vector<pollfd> fds = {{listener, POLLIN, 0}};
        for (const Waiting& w : waiting_) fds.push_back({w.fd, POLLIN, 0});
        for (int fd : streams_) fds.push_back({fd, POLLIN, 0});
        int timeout = waiting_.empty() ? -1 : 1000;
        if (!streams_.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due_ - now).count();
            timeout = int(std::clamp<long long>(left, 0, check_.count()));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
        int ready = -1;
        for (size_t i = 0; i < waiting_.size(); ++i)
            if (fds[1 + i].revents && ready < 0) ready = int(i);
        // A stream's browser sends nothing after its request: anything readable is its goodbye.
        std::vector<int> kept;
        for (size_t i = 1 + waiting_.size(); i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                kept.push_back(fds[i].fd);
            else
                ::close(fds[i].fd);
        }
        streams_ = std::move(kept);
        if (!streams_.empty() && Clock::now() >= due_) {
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
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) waiting_.push_back({fd, Clock::now()});
        }
        if (ready >= 0) {
            const int fd = waiting_[size_t(ready)].fd;
            waiting_.erase(waiting_.begin() + ready);
            return fd;
        }
    }
}

}  // namespace qor::pxiinfo
