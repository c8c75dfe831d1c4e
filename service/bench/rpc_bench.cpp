// Sequential RPC calls through the real server against the same bytes exchanged with the bare
// loopback server (accept, read the request, write a canned reply, close). Prints the ratio.
#include "qorbase/fd.h"
#include "qorsvc/http_request.h"
#include "qorpxi/pxisa_trig.h"
#include "qorsvc/method_registry.h"
#include "qorsvc/server.h"
#include "qortest/loopback_baseline.h"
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
// Only session 0 resolves, which is the first element of params in kBody; another session number
// yields null.
Chassis* find_chassis(int session) { return session == 0 ? &g_chassis : nullptr; }
Value set_route(Chassis& c, const std::string&, int, int, int, int) {
    ++c.routes;
    return 0;
}

// As the client library writes it.
const std::string kBody = R"({"jsonrpc":"2.0","method":"SetRoute","params":[0,"bench label",1,3,2,3],"id":42})";
// Content-Length is computed from kBody, so the body can be edited without touching the header.
// kBody has to stay defined above this line, since both are initialised in order of definition.
const std::string kRequest =
    "POST / HTTP/1.1\r\nHost: localhost:9999\r\nContent-Type: application/json\r\nContent-Length: " +
    std::to_string(kBody.size()) + "\r\n\r\n" + kBody;

class RealServer {
public:
    RealServer() {
        registry_.add_session_method("SetRoute", {"session", "label", "sb", "sl", "db", "dl"}, &find_chassis,
                                     Value(PXISA_TRIG_INVALID), &set_route);
        server_ = std::make_unique<Server>(registry_);
        // Listening happens before the thread starts, so port() can be used as soon as the
        // constructor returns. Port 0 lets the system pick a free port, and main reads the result
        // back through port().
        server_->listen(0);
        thread_ = std::thread([this] { server_->run(stop_); });
    }
    ~RealServer() {
        // The flag is set before the wake-up, so a run loop roused by wake_server finds it already
        // true. The join must finish before the members are destroyed, because the thread uses
        // server_ and stop_, and destroying a joinable std::thread ends the process.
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

// Both pointers stay null until main sets them, which it does before running the benchmarks.
RealServer* g_real = nullptr;
qor::test::BareLoopbackServer* g_bare = nullptr;

void BM_BareLoopback(benchmark::State& state) {
    const std::uint16_t port = g_bare->port();
    for (auto _ : state) {
        if (qor::test::bare_exchange(port, kRequest) <= 0) state.SkipWithError("exchange failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareLoopback)->UseRealTime()->MinTime(1.0);

void BM_RpcServer(benchmark::State& state) {
    const std::uint16_t port = g_real->port();
    for (auto _ : state) {
        if (qor::test::bare_exchange(port, kRequest) <= 0) state.SkipWithError("call failed");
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
        // Times are keyed by the full benchmark name, so a later run with the same name replaces
        // the earlier one.
        for (const auto& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // The keys repeat the suffixes that MinTime(1.0) and UseRealTime() add to the registered
        // names. Changing either registration without these strings makes the lookup miss, and the
        // ratio line is silently left out, as it is when a filter skips one of the two. Times of
        // 30 and 20 would print 1.500.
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
    const std::string reply = round_trip(real.port(), kRequest);
    if (body_of(reply).empty()) {
        std::fprintf(stderr, "the RPC server did not answer\n");
        return 1;
    }
    // Declared after real, so it is destroyed first.
    qor::test::BareLoopbackServer bare(kRequest.size(), reply);
    g_bare = &bare;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
