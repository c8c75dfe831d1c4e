#include "qorsvc/server.h"

#include "qorsvc/http_request.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qor::svc {

using Clock = std::chrono::steady_clock;

namespace {
// Every client that connects while another is served waits in the backlog: with the five places
// of old a burst of clients overflowed it, and each dropped attempt waited a second to retry.
constexpr int kBacklog = SOMAXCONN;
// After a refused request the peer may still be sending; reading a little of it before closing
// keeps the kernel from resetting the connection over our 400 reply.
constexpr std::chrono::milliseconds kDrainTime{200};
constexpr std::size_t kDrainLimit = 64 * 1024;
// Connections read at once; more wait in the listen backlog. Each costs a descriptor and what its
// peer has sent so far.
constexpr std::size_t kMaxConnections = 64;
// A request body this large leaves freed heap behind that the heap may keep unless compacted.
constexpr std::size_t kTrimAfter = 1 << 20;

// Winsock stays started while one of these lives.
struct WinsockUse {
    WinsockUse() {
        WSADATA data;
        started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockUse() {
        if (started) ::WSACleanup();
    }
    WinsockUse(const WinsockUse&) = delete;
    WinsockUse& operator=(const WinsockUse&) = delete;
    bool started = false;
};

// Owns one socket; closes it when dropped.
class UniqueSocket {
public:
    UniqueSocket() = default;
    explicit UniqueSocket(SOCKET s) : s_(s) {}
    UniqueSocket(UniqueSocket&& other) noexcept : s_(std::exchange(other.s_, INVALID_SOCKET)) {}
    UniqueSocket& operator=(UniqueSocket&& other) noexcept {
        if (this != &other) reset(std::exchange(other.s_, INVALID_SOCKET));
        return *this;
    }
    ~UniqueSocket() { reset(); }
    SOCKET get() const { return s_; }
    explicit operator bool() const { return s_ != INVALID_SOCKET; }
    void reset(SOCKET s = INVALID_SOCKET) {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        s_ = s;
    }

private:
    SOCKET s_ = INVALID_SOCKET;
};

// No transfer on a served connection may block the loop. On Windows the accepted socket is made
// non-blocking; a POSIX transfer says itself that it may not wait, which spares a system call per
// connection.
#ifdef _WIN32
bool set_nonblocking(SOCKET s) {
    u_long on = 1;
    return ::ioctlsocket(s, FIONBIO, &on) == 0;
}
constexpr int kNoWait = 0;
bool make_nonblocking_accepted(SOCKET s) { return set_nonblocking(s); }
#else
constexpr int kNoWait = MSG_DONTWAIT;
bool make_nonblocking_accepted(SOCKET) { return true; }
#endif

// With no connection in flight a POSIX loop waits in accept itself, as a bare server does: a poll
// before each accept cost a wake-up through the poll machinery and two more system calls per
// request. The listener's receive time-out bounds that wait, so a stop set without a wake-up is
// still seen within a second. Winsock bounds no accept by time: there the listener stays
// non-blocking and the loop always waits in poll.
#ifdef _WIN32
constexpr bool kWaitInAccept = false;
bool prepare_listener(SOCKET s) { return set_nonblocking(s); }
#else
constexpr bool kWaitInAccept = true;
bool prepare_listener(SOCKET s) {
    const timeval second{1, 0};
    return ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second) == 0;
}
#endif

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The failures a listen meets, in words; the rest by number.
std::string socket_error_text(int code) {
    switch (code) {
    case WSAEADDRINUSE: return "Address already in use";
    case WSAEACCES: return "Permission denied";
    case WSAEADDRNOTAVAIL: return "Cannot assign requested address";
    case WSAEMFILE: return "Too many open sockets";
    case WSAENOBUFS: return "No buffer space available";
    case WSANOTINITIALISED: return "Winsock not started";
    default: return "Winsock error " + std::to_string(code);
    }
}

// One accepted connection through its three phases: reading its request (until its own deadline),
// writing its reply (whole, as long as the peer keeps taking it), draining after a refusal.
struct Connection {
    enum class Phase { Reading, Writing, Draining };

    explicit Connection(UniqueSocket socket, Clock::time_point read_deadline)
        : fd(std::move(socket)), deadline(read_deadline) {}

    UniqueSocket fd;
    Phase phase = Phase::Reading;
    Clock::time_point deadline;  // reading: the request's; writing: of the next progress; draining: the end
    std::unique_ptr<RequestReader> reader = std::make_unique<RequestReader>();
    std::string reply;
    std::size_t sent = 0;
    std::size_t drained = 0;
    bool close_after_write = false;  // a reply of ours ends the exchange; a 400 is followed by draining
    bool done = false;
};

// What recv/send gave: bytes moved, nothing for now, or the end (closed or broken).
enum class Io { Moved, Later, End };

Io receive(Connection& c, char* into, std::size_t size, std::size_t& got) {
    for (;;) {
        const int n = static_cast<int>(::recv(c.fd.get(), into, static_cast<int>(size), kNoWait));
        if (n > 0) {
            got = static_cast<std::size_t>(n);
            return Io::Moved;
        }
        if (n == 0) return Io::End;
        const int error = ::WSAGetLastError();
        if (error == WSAEINTR) continue;
        return error == WSAEWOULDBLOCK ? Io::Later : Io::End;
    }
}

}  // namespace

struct Server::Impl {
    Impl(const MethodRegistry& r, ServerSettings s) : registry(r), settings(s) {}

    void start_reply(Connection& c, std::string bytes, bool then_drain) {
        c.reply = std::move(bytes);
        c.sent = 0;
        c.phase = Connection::Phase::Writing;
        c.close_after_write = !then_drain;
        c.deadline = Clock::now() + settings.request_timeout;
    }

    void start_draining(Connection& c) {
        ::shutdown(c.fd.get(), SD_SEND);
        c.phase = Connection::Phase::Draining;
        c.deadline = Clock::now() + kDrainTime;
    }

    void finish_writing(Connection& c) {
        const bool large = c.reply.size() >= kTrimAfter;
        c.reply = std::string();
        if (large) give_back_memory();
        if (c.close_after_write) {
            c.done = true;  // closing ends the reply
        } else {
            start_draining(c);
        }
    }

    void on_readable(Connection& c) {
        if (c.phase == Connection::Phase::Draining) {
            std::size_t got = 0;
            Io r = receive(c, buffer.data(), buffer.size(), got);
            if (r == Io::End) c.done = true;
            if (r == Io::Moved && (c.drained += got) >= kDrainLimit) c.done = true;
            return;
        }
        // Reading: everything the socket holds now, then back to the others.
        for (;;) {
            std::size_t got = 0;
            Io r = receive(c, buffer.data(), buffer.size(), got);
            if (r == Io::Later) return;
            if (r == Io::End) {
                c.reader->finish();
            } else {
                c.reader->feed(std::string_view(buffer.data(), got));
            }
            if (c.reader->state() == RequestReader::State::Complete) {
                complete.push_back(&c);
                c.phase = Connection::Phase::Writing;  // nothing to write yet: not polled until handled
                return;
            }
            if (c.reader->state() == RequestReader::State::Bad) {
                start_reply(c, std::string(kBadRequestReply), true);
                return;
            }
        }
    }

    void on_writable(Connection& c) {
        while (c.sent < c.reply.size()) {
            const int left = static_cast<int>(std::min<std::size_t>(c.reply.size() - c.sent, 1 << 30));
            const int n = static_cast<int>(::send(c.fd.get(), c.reply.data() + c.sent, left, kNoWait));
            if (n > 0) {
                c.sent += static_cast<std::size_t>(n);
                // The peer is taking the reply: it gets the whole of it, however long it is.
                c.deadline = Clock::now() + settings.request_timeout;
                continue;
            }
            const int error = n < 0 ? ::WSAGetLastError() : 0;
            if (error == WSAEINTR) continue;
            if (error == WSAEWOULDBLOCK) return;
            c.done = true;  // the peer went away
            return;
        }
        finish_writing(c);
    }

    // Handles the complete requests in the order they completed, on this thread.
    void handle_complete() {
        bool large = false;
        while (!complete.empty()) {
            Connection& c = *complete.front();
            complete.pop_front();
            large = large || c.reader->body().size() >= kTrimAfter;
            std::string reply = reply_for_body(c.reader->body(), registry);
            c.reader.reset();
            if (reply.empty()) {
                c.done = true;
            } else {
                start_reply(c, std::move(reply), false);
                on_writable(c);
            }
        }
        if (large) give_back_memory();
    }

    static void give_back_memory() { ::HeapCompact(::GetProcessHeap(), 0); }

    // A new connection is read at once (its request is usually there already) and, when whole,
    // served before the next is accepted, as a bare server would. False when none was accepted.
    bool accept_one() {
        UniqueSocket socket(::accept(listener.get(), nullptr, nullptr));
        if (!socket) return false;
        if (!make_nonblocking_accepted(socket.get())) return true;  // dropped: the loop must never block on it
        connections.push_back(std::make_unique<Connection>(std::move(socket), Clock::now() + settings.request_timeout));
        on_readable(*connections.back());
        handle_complete();
        if (connections.back()->done) connections.pop_back();
        return true;
    }

    // What the listener holds after poll found it ready. A listener that waits takes one: another
    // accept could block the connections in flight, and with none left the next round waits in it.
    void accept_waiting() {
        while (connections.size() < kMaxConnections && accept_one())
            if (kWaitInAccept) return;
    }

    // One round: wait for any connection (or a new one) to be ready or for the nearest deadline,
    // move what can be moved, handle what completed, drop what expired. With none in flight a
    // waiting listener is the whole round.
    void step() {
        if (kWaitInAccept && connections.empty()) {
            accept_one();
            return;
        }
        polled.clear();
        const bool accepting = connections.size() < kMaxConnections;
        if (accepting) polled.push_back({listener.get(), POLLIN, 0});
        auto nearest = Clock::now() + std::chrono::seconds(1);
        for (auto& c : connections) {
            short events = 0;
            if (c->phase == Connection::Phase::Reading || c->phase == Connection::Phase::Draining) events = POLLIN;
            if (c->phase == Connection::Phase::Writing && !c->reply.empty()) events = POLLOUT;
            polled.push_back({c->fd.get(), events, 0});
            nearest = std::min(nearest, c->deadline);
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count();
        int n = ::WSAPoll(polled.data(), static_cast<ULONG>(polled.size()),
                          static_cast<INT>(std::clamp<long long>(wait + 1, 0, 1000)));
        if (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEINTR)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::size_t first = accepting ? 1 : 0;
        for (std::size_t i = first; n > 0 && i < polled.size(); ++i) {
            Connection& c = *connections[i - first];
            if (polled[i].revents == 0) continue;
            if (c.phase == Connection::Phase::Writing) {
                on_writable(c);
            } else {
                on_readable(c);
            }
        }
        handle_complete();
        if (accepting && n > 0 && (polled[0].revents & POLLIN)) accept_waiting();
        const auto now = Clock::now();
        for (auto& c : connections) {
            // Stalled before its request was whole: dropped without a reply. A peer that stopped
            // taking its reply, or a drain that ran its time, ends the same way.
            if (!c->done && c->deadline <= now && !(c->phase == Connection::Phase::Writing && c->reply.empty()))
                c->done = true;
        }
        std::erase_if(connections, [](const std::unique_ptr<Connection>& c) { return c->done; });
    }

    const MethodRegistry& registry;
    ServerSettings settings;
    WinsockUse winsock;
    UniqueSocket listener;
    std::string listen_error;
    std::vector<std::unique_ptr<Connection>> connections;
    std::deque<Connection*> complete;  // whole requests not yet handled, in the order they completed
    std::vector<WSAPOLLFD> polled;     // one round's poll set, kept between rounds
    std::array<char, 16 * 1024> buffer{};
};

Server::Server(const MethodRegistry& registry, ServerSettings settings)
    : impl_(std::make_unique<Impl>(registry, settings)) {}

Server::~Server() { close(); }

bool Server::listen(std::uint16_t port) {
    impl_->listener.reset();
    const sockaddr_in address = loopback(port);
    const BOOL reuse = TRUE;
    UniqueSocket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    // The loop accepts what is waiting and goes back to its other connections; its wait is bounded.
    const bool ok = listener &&
                    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                                 sizeof reuse) == 0 &&
                    ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(listener.get(), kBacklog) == 0 && prepare_listener(listener.get());
    if (!ok) {
        impl_->listen_error =
            impl_->winsock.started ? socket_error_text(::WSAGetLastError()) : socket_error_text(WSANOTINITIALISED);
        return false;
    }
    impl_->listener = std::move(listener);
    return true;
}

std::string Server::listen_error() const { return impl_->listen_error; }

std::uint16_t Server::port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (!impl_->listener || ::getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

void Server::run(const std::atomic<bool>& stop) {
    while (!stop.load() && impl_->listener) {
        try {
            impl_->step();
        } catch (...) {
            // Out of memory while answering: the connections in flight are dropped.
            impl_->complete.clear();
            impl_->connections.clear();
        }
    }
    impl_->complete.clear();
    impl_->connections.clear();
}

void Server::close() {
    if (!impl_) return;
    impl_->listener.reset();
}

bool wake_server(std::uint16_t port) {
    WinsockUse winsock;
    if (!winsock.started) return false;
    const sockaddr_in address = loopback(port);
    UniqueSocket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return false;
    ::send(socket.get(), "quit", 4, 0);
    return true;
}

}  // namespace qor::svc
