// Cost of the simulated hardware on the paths drivers hit most, each beside a baseline that does
// the same data movement without the model: a configuration read through mechanism #1 against the
// direct accessor, and a driver-style EEPROM word read through the SMBus host registers against a
// plain copy of two bytes out of the image.
#include <benchmark/benchmark.h>

#include <cstring>

#include "qormachine/machine.h"

namespace {

std::unique_ptr<qor::machine::Machine> machine() {
    auto path = qor::machine::machine_file("kqv20");
    auto m = path ? qor::machine::Machine::load_file(*path) : nullptr;
    if (m) m->set_smbus_byte_time_ns(0);
    return m;
}

void BM_ConfigReadDirect(benchmark::State& state) {
    auto m = machine();
    uint32_t v = 0;
    for (auto _ : state) {
        m->pci_config_read({0, 0x1f, 3}, 0x20, &v, 4);
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ConfigReadDirect);

void BM_ConfigReadMechanism1(benchmark::State& state) {
    auto m = machine();
    for (auto _ : state) {
        m->port_write(0xCF8, 4, 0x80000000u | 0x1f << 11 | 3 << 8 | 0x20);
        benchmark::DoNotOptimize(m->port_read(0xCFC, 4));
    }
}
BENCHMARK(BM_ConfigReadMechanism1);

void BM_EepromWordBaseline(benchmark::State& state) {
    auto m = machine();
    const auto image = m->eeprom_contents();
    uint8_t out[2];
    unsigned off = 0;
    for (auto _ : state) {
        std::memcpy(out, image.data() + off, 2);
        off = (off + 2) & 0xFE;
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_EepromWordBaseline);

void BM_EepromWordThroughHost(benchmark::State& state) {
    auto m = machine();
    const uint16_t b = *m->smbus_io_base();
    unsigned off = 0;
    for (auto _ : state) {
        m->port_write(b + 0, 1, 0xFE);
        m->port_write(b + 4, 1, 0xA5);
        m->port_write(b + 3, 1, off);
        m->port_write(b + 2, 1, 0x4C);
        while (m->port_read(b + 0, 1) & 0x01) {
        }
        benchmark::DoNotOptimize(m->port_read(b + 5, 1));
        benchmark::DoNotOptimize(m->port_read(b + 6, 1));
        off = (off + 2) & 0xFE;
    }
}
BENCHMARK(BM_EepromWordThroughHost);

// Prints each model path's time as a ratio to its baseline from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        ratio("BM_ConfigReadMechanism1", "BM_ConfigReadDirect");
        ratio("BM_EepromWordThroughHost", "BM_EepromWordBaseline");
    }

private:
    void ratio(const std::string& subject, const std::string& base) {
        if (times_.count(subject) && times_.count(base) && times_[base] > 0)
            std::printf("ratio %s / %s = %.1f\n", subject.c_str(), base.c_str(), times_[subject] / times_[base]);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
