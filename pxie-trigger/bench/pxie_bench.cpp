// SetReservation and GetLineInformation per call against the table read alone, on a table moved
// by memcpy as a stand-in for the driver's copy. Each operation benchmark also times the bare read
// in the same run and reports its cost as a multiple of it ("x_read"), both in the thread's CPU
// time: on a busy machine the wall clock also counts other processes' turns.
#include <benchmark/benchmark.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "sessions_core.h"

namespace {

using namespace qor::pxie;

class CopyStore : public TableStore {
public:
    bool read(TrigMgrInfo& table) override {
        memcpy(table.chassis, records_, sizeof records_);
        table.nTotalClient = table.gs_vtChassiSize = table.nWriteIndex = 0;
        return true;
    }
    bool write(TrigMgrInfo& table) override {
        records_[table.nWriteIndex] = table.chassis[table.nWriteIndex];
        return true;
    }
    bool lock() override {
        mutex_.lock();
        return true;
    }
    void unlock() override { mutex_.unlock(); }

private:
    TrigChassisInfo records_[TRIGMGR_MAX_CHASSIS] = {};
    std::mutex mutex_;
};

class Quiet : public ChassisHardware {
public:
    void read_chassis_description(int32_t, TrigChassisInfo& r) override {
        strcpy(r.szVendor, "QOR Instruments Corporation");
        strcpy(r.szModel, "KQV20A");
    }
    void read_controller_description(int32_t, TrigChassisInfo&) override {}
    void bind(const TrigChassisInfo&) override {}
    void forget() override {}
    BusAccess read_register(const TrigChassisInfo&, uint8_t, uint8_t*) override { return BusAccess::no_driver; }
    BusAccess write_register(const TrigChassisInfo&, uint8_t, const uint8_t*) override { return BusAccess::no_driver; }
};

struct Fixture {
    TrigMgrInfo table{};
    CopyStore store;
    Quiet hw;
    TriggerManager tm{table, store, hw};
    int32_t session = 0;
    Fixture() {
        // A busy table: nine chassis, 250 sessions, the session under test the last one, so every
        // lookup walks nearly the whole table.
        for (int c = 1; c <= 9; ++c)
            for (int k = 0; k < (c < 9 ? TRIGMGR_MAX_CLIENTS : 10); ++k) {
                char label[16];
                snprintf(label, sizeof label, "c%d", k);
                tm.OpenChassis(c, label, &session);
            }
    }
};

double thread_cpu_ns() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

double ReadNanoseconds(Fixture& f) {
    constexpr int kReads = 20000;
    double start = thread_cpu_ns();
    for (int i = 0; i < kReads; ++i) {
        f.tm.ReadTrigMgrInfo();
        benchmark::ClobberMemory();
    }
    return (thread_cpu_ns() - start) / kReads;
}

template <typename Op>
void RunAgainstRead(benchmark::State& state, Fixture& f, Op op) {
    double read_ns = ReadNanoseconds(f);
    int64_t calls = 0;
    double start = thread_cpu_ns();
    for (auto _ : state) {
        if (op() != PXISA_TRIG_SUCCESS) {
            state.SkipWithError("operation failed");
            return;
        }
        ++calls;
    }
    double op_ns = (thread_cpu_ns() - start) / double(calls ? calls : 1);
    state.counters["read_ns"] = read_ns;
    state.counters["x_read"] = op_ns / read_ns;
}

void BM_TableReadAlone(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        f.tm.ReadTrigMgrInfo();
        benchmark::ClobberMemory();
    }
}

void BM_SetReservation(benchmark::State& state) {
    Fixture f;
    int32_t reserve = 1;
    RunAgainstRead(state, f, [&] {
        int32_t status = f.tm.SetReservation(f.session, Segment(2), Line(4), reserve);
        reserve ^= 1;
        return status;
    });
}

void BM_GetLineInformation(benchmark::State& state) {
    Fixture f;
    f.tm.SetReservation(f.session, Segment(2), Line(4), 1);
    int32_t st = 0, seg = 0, line = 0;
    char label[kLabelOutput];
    RunAgainstRead(state, f,
                   [&] { return f.tm.GetLineInformation(f.session, Segment(2), Line(4), &st, &seg, &line, label); });
}

BENCHMARK(BM_TableReadAlone);
BENCHMARK(BM_SetReservation);
BENCHMARK(BM_GetLineInformation);

}  // namespace

BENCHMARK_MAIN();
