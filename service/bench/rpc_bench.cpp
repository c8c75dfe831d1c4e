// Sequential RPC calls through the real server against the same bytes exchanged with a trivial
// loopback server (accept, read the request, write a canned reply, close). Prints the ratio.
#include "qorbase/fd.h"
#include "qorsvc/http_request.h"
#include "qorpxi/pxisa_trig.h"
#include "qorsvc/method_registry.h"
#include "qorsvc/server.h"
#include "qortest/raw_client.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace qor::svc;
using namespace qor::svc::test;

struct Chassis {
    int routes = 0;
};
Chassis g_chassis;
Chassis* find_chassis(int session) { return session == 0 ? &g_chassis : nullptr; }
Value set_route(Chassis& c, const std::string&, int, int, int, int) {
    ++c.routes;
    return 0;
}

const std::string kRequest =
    post(R"({"jsonrpc":"2.0","method":"SetRoute","params":[0,"bench label",1,3,2,3],"id":42})");

bool call(std::uint16_t port, std::string& reply) {
    auto fd = connect_loopback(port);
    if (!fd) return false;
    bool sent = send_all(fd.get(), kRequest);
    reply = read_to_end(fd.get());
    return sent && !reply.empty();
}

// The baseline: a server that does nothing but move the same bytes.
class TrivialServer {
public:
    explicit TrivialServer(std::string reply) : reply_(std::move(reply)) {
        listen_fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        ::setsockopt(listen_fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_fd_.get(), 5);
        socklen_t len = sizeof addr;
        ::getsockname(listen_fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~TrivialServer() {
        stop_ = true;
        connect_loopback(port_);  // wakes the accept; closed at once
        thread_.join();
        listen_fd_.reset();
    }
    std::uint16_t port() const { return port_; }

private:
    void loop() {
        char buf[16 * 1024];
        while (!stop_) {
            qor::base::UniqueFd conn(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) continue;
            const int fd = conn.get();
            std::size_t got = 0;
            while (got < kRequest.size()) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            if (got >= kRequest.size()) send_all(fd, reply_);
            ::shutdown(fd, SHUT_WR);
        }
    }
    std::string reply_;
    qor::base::UniqueFd listen_fd_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class RealServer {
public:
    RealServer() {
        registry_.add_session_method("SetRoute", {"session", "label", "sb", "sl", "db", "dl"}, &find_chassis,
                                     Value(PXISA_TRIG_INVALID), &set_route);
        server_ = std::make_unique<Server>(registry_);
        server_->listen(0);
        thread_ = std::thread([this] { server_->run(stop_); });
    }
    ~RealServer() {
        stop_ = true;
        wake_server(server_->port());
        thread_.join();
    }
    std::uint16_t port() const { return server_->port(); }

private:
    MethodRegistry registry_;
    std::unique_ptr<Server> server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

RealServer* g_real = nullptr;
TrivialServer* g_trivial = nullptr;

void BM_BareLoopback(benchmark::State& state) {
    std::string reply;
    for (auto _ : state) {
        if (!call(g_trivial->port(), reply)) state.SkipWithError("exchange failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLoopback)->UseRealTime()->MinTime(1.0);

void BM_RpcServer(benchmark::State& state) {
    std::uint16_t port = g_real->port();
    std::string reply;
    for (auto _ : state) {
        if (!call(port, reply)) state.SkipWithError("call failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RpcServer)->UseRealTime()->MinTime(1.0);

// The request handling alone, without sockets: what the server adds to the bare exchange.
void BM_HandlingOnly(benchmark::State& state) {
    MethodRegistry registry;
    registry.add_session_method("SetRoute", {"session", "label", "sb", "sl", "db", "dl"}, &find_chassis,
                                Value(PXISA_TRIG_INVALID), &set_route);
    for (auto _ : state) benchmark::DoNotOptimize(reply_for_bytes(kRequest, registry));
}
BENCHMARK(BM_HandlingOnly);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto base = times_.find("BM_BareLoopback/min_time:1.000/real_time");
        auto real = times_.find("BM_RpcServer/min_time:1.000/real_time");
        if (base != times_.end() && real != times_.end() && base->second > 0)
            std::printf("RPC server / bare loopback time per request: %.3f\n", real->second / base->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RealServer real;
    g_real = &real;
    // The baseline answers with exactly what the real server answers.
    std::string reply;
    if (!call(real.port(), reply)) {
        std::fprintf(stderr, "the RPC server did not answer\n");
        return 1;
    }
    TrivialServer trivial(reply);
    g_trivial = &trivial;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
