// A stand-in for the trigger manager service on a loopback port: records each request it gets and
// answers from a script, one connection per request as the service does.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorbase/fd.h"
#include "qortest/raw_client.h"

namespace qor::trigclient::test {

struct Request {
    std::string head;  // request line and headers
    std::string body;
};

class FakeService {
public:
    FakeService() {
        listener_ = qor::svc::test::listen_loopback(16, &port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeService() {
        stop_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
        listener_.reset();
    }

    uint16_t port() const { return port_; }

    // The next replies: a JSON body sent with 200, or a whole raw reply when it starts "HTTP/".
    void answer(std::string reply) {
        std::lock_guard<std::mutex> g(lock_);
        script_.push_back(std::move(reply));
    }
    // The reply for requests the script does not cover; requests are no longer kept.
    void answer_always(std::string reply) {
        std::lock_guard<std::mutex> g(lock_);
        fallback_ = std::move(reply);
        keep_ = false;
    }
    std::vector<Request> requests() const {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            qor::base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) return;
            const int fd = conn.get();
            Request r;
            std::string in;
            char buf[4096];
            std::size_t need = std::string::npos;
            for (;;) {
                auto at = in.find("\r\n\r\n");
                if (at != std::string::npos && need == std::string::npos) {
                    r.head = in.substr(0, at);
                    auto cl = r.head.find("Content-Length: ");
                    std::size_t length = cl == std::string::npos ? 0 : std::stoul(r.head.substr(cl + 16));
                    need = at + 4 + length;
                }
                if (need != std::string::npos && in.size() >= need) break;
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                in.append(buf, static_cast<std::size_t>(n));
            }
            if (need != std::string::npos) r.body = in.substr(r.head.size() + 4);
            std::string reply;
            {
                std::lock_guard<std::mutex> g(lock_);
                if (keep_) requests_.push_back(r);
                if (!script_.empty()) {
                    reply = std::move(script_.front());
                    script_.pop_front();
                } else {
                    reply = fallback_;
                }
            }
            // "@ID" in a scripted reply stands for the id of the request it answers.
            auto id_at = r.body.find("\"id\":");
            std::string id = id_at == std::string::npos ? "null" : r.body.substr(id_at + 5, r.body.size() - id_at - 6);
            for (auto at = reply.find("@ID"); at != std::string::npos; at = reply.find("@ID")) reply.replace(at, 3, id);
            if (reply.rfind("HTTP/", 0) != 0)
                reply = "HTTP/1.0 200 OK\r\nServer: U++ RPC server\r\nContent-Length: " + std::to_string(reply.size()) +
                        "\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n" + reply;
            ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
    }

    qor::base::UniqueFd listener_;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::deque<std::string> script_;
    std::string fallback_;
    bool keep_ = true;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace qor::trigclient::test
