// A randomized soak, bounded in time: concurrent message writers and readers, event readers with
// the instruments sending events, stream readers and writers, and handles closed at random, on two
// instruments. Every request must complete once with an allowed outcome, no message may be read
// that was not sent or be read twice, and at unload every record must be back in its pool.
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "qorpxi_fixture.h"

namespace {

using namespace qorpxi_test;

constexpr auto kSoakTime = std::chrono::milliseconds(1500);

// Shared by the soak's worker threads. The mutex guards the two id sets and the fault list, while
// the counters are atomic so that counting a request takes no lock. Faults are collected here and
// reported from the test's own thread after the joins.
struct Tally {
    std::mutex lock;
    std::set<uint32_t> written, read;
    std::vector<std::string> faults;
    std::atomic<uint64_t> requests{0}, succeeded{0};

    // Takes the lock itself, so a caller that already holds it must push to the list directly,
    // because the mutex is not recursive. At most 20 faults added this way are kept, so that one
    // repeated failure does not flood the report.
    void fault(std::string f) {
        std::lock_guard g(lock);
        if (faults.size() < 20) faults.push_back(std::move(f));
    }
    // An outcome a request may have in the soak: success, a time-out, or cancelled by a close.
    void outcome(const char* what, BOOL ok, DWORD error) {
        ++requests;
        if (ok)
            ++succeeded;
        else if (error != ERROR_SEM_TIMEOUT && error != ERROR_OPERATION_ABORTED)
            fault(std::string(what) + " failed with " + std::to_string(error));
    }
};

class Soak : public Qorpxi {};

TEST_F(Soak, ConcurrentChannelsOnTwoInstrumentsLoseAndLeakNothing) {
    boot();
    Tally tally;
    // One counter serves both instruments, so an id names one message in the whole run, and a
    // message delivered by the wrong instrument's channel twice would still show as a duplicate.
    std::atomic<uint32_t> next_id{1};
    const auto until = std::chrono::steady_clock::now() + kSoakTime;
    auto running = [&] { return std::chrono::steady_clock::now() < until; };
    const uint32_t sizes[3] = {0, 256, 512};

    auto writer = [&](int bus, unsigned seed) {
        std::mt19937 rng(seed);
        while (running()) {
            HANDLE h = CreateFileA(path(QORPXI_USER_PATH_MESSAGE, bus).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) return tally.fault("open message");
            for (int i = 0; i < 8 && running(); ++i) {
                uint32_t id = next_id++;
                // The length runs from the 8-byte header to the channel's maximum: on bus 1, 8 +
                // (0..248) gives 8..256 bytes. The rest of the message is filled with the id's low
                // byte.
                std::vector<uint8_t> m(8 + rng() % (sizes[bus] - 8 + 1), uint8_t(id));
                uint32_t words[2] = {0x00000100u, id};
                std::memcpy(m.data(), words, 8);
                {
                    // The id is recorded before the write is issued, because a reader may receive
                    // the message before WriteFile returns here. Recorded afterwards, a good
                    // message could be taken for one never written.
                    std::lock_guard g(tally.lock);
                    tally.written.insert(id);
                }
                DWORD n = 0;
                BOOL ok = WriteFile(h, m.data(), DWORD(m.size()), &n, nullptr);
                tally.outcome("message write", ok, ok ? 0 : GetLastError());
                if (ok && n != m.size()) tally.fault("message write count");
            }
            // Closing after at most 8 writes and opening again mixes handle cleanup with the other
            // threads' traffic, which is why a cancelled request is an allowed outcome.
            CloseHandle(h);
        }
    };
    auto reader = [&](int bus, bool events) {
        HANDLE h = CreateFileA(path(events ? QORPXI_USER_PATH_EVENT : QORPXI_USER_PATH_MESSAGE, bus).c_str(),
                               GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return tally.fault("open reader");
        // The buffer has the channel's full message size. A shorter one would be refused at once,
        // and that error is not among the allowed outcomes.
        std::vector<uint8_t> buf(sizes[bus]);
        while (running()) {
            DWORD n = 0;
            BOOL ok = ReadFile(h, buf.data(), DWORD(buf.size()), &n, nullptr);
            tally.outcome(events ? "event read" : "message read", ok, ok ? 0 : GetLastError());
            // Event payloads carry no id, so for events the outcome alone is checked.
            if (!ok || events) continue;
            uint32_t words[2] = {0, 0};
            if (n < 8) {
                tally.fault("short message");
                continue;
            }
            std::memcpy(words, buf.data(), 8);
            // The lock is held to the end of the iteration, so these two faults go straight into
            // the list; calling fault() here would deadlock. The set's insert reports a duplicate
            // by returning false.
            std::lock_guard g(tally.lock);
            if (!tally.written.count(words[1])) tally.faults.push_back("read a message never written");
            if (!tally.read.insert(words[1]).second) tally.faults.push_back("read a message twice");
        }
        CloseHandle(h);
    };
    auto streamer = [&](int bus, bool write, unsigned seed) {
        std::mt19937 rng(seed);
        HANDLE h = CreateFileA(path(QORPXI_USER_PATH_STREAM, bus).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) return tally.fault("open stream");
        std::vector<uint8_t> buf(80000, 0x5A);
        while (running()) {
            DWORD len = 1 + rng() % DWORD(buf.size()), n = 0;
            BOOL ok = write ? WriteFile(h, buf.data(), len, &n, nullptr) : ReadFile(h, buf.data(), len, &n, nullptr);
            tally.outcome(write ? "stream write" : "stream read", ok, ok ? 0 : GetLastError());
            // One stream request moves at most 65536 bytes. Lengths run from 1 to 80000, so a
            // request for 70000 must report 65536, and one for 500 must report 500.
            if (ok && n != std::min<DWORD>(len, 65536)) tally.fault("stream count " + std::to_string(n));
        }
        CloseHandle(h);
    };
    auto closer = [&](unsigned seed) {
        std::mt19937 rng(seed);
        const char* formats[] = {QORPXI_USER_PATH_MESSAGE, QORPXI_USER_PATH_EVENT, QORPXI_USER_PATH_STREAM};
        while (running()) {
            ::usleep(20000 + rng() % 30000);
            HANDLE h = CreateFileA(path(formats[rng() % 3], 1 + int(rng() % 2)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
    };
    auto events_source = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (running()) {
            ::usleep(2000 + rng() % 5000);
            // Sizes run from 4 to 203 bytes, so an event fits even the 256-byte buffer of the
            // reader on bus 1.
            instrument(uint8_t(1 + rng() % 2))->send_event(std::vector<uint8_t>(4 + rng() % 200, 0xE5));
        }
    };

    std::vector<std::thread> threads;
    // Six threads for each instrument, and two more that serve both, make 14. The seeds are all
    // different, so no two threads draw the same sequence.
    for (int bus = 1; bus <= 2; ++bus) {
        threads.emplace_back(writer, bus, 11u * bus);
        threads.emplace_back(writer, bus, 13u * bus);
        threads.emplace_back(reader, bus, false);
        threads.emplace_back(reader, bus, true);
        threads.emplace_back(streamer, bus, false, 17u * bus);
        threads.emplace_back(streamer, bus, true, 19u * bus);
    }
    threads.emplace_back(closer, 23u);
    threads.emplace_back(events_source, 29u);
    // Requests still pending when the time is up end by the channels' cleanup: the soak's last
    // closes, and pending message reads by their timer.
    std::atomic<bool> finished{false};
    std::thread ender([&] {
        std::this_thread::sleep_until(until);
        // One round of closes is not enough: a thread may pass its time check just before the
        // deadline and issue its request after that round. The rounds go on until the worker
        // threads have been joined.
        while (!finished) {
            for (int bus = 1; bus <= 2; ++bus)
                for (const char* f : {QORPXI_USER_PATH_EVENT, QORPXI_USER_PATH_STREAM}) {
                    HANDLE h = CreateFileA(path(f, bus).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, 0, nullptr);
                    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
                }
            ::usleep(10000);
        }
    });
    for (auto& t : threads) t.join();
    // Set only after the joins; set earlier, it could leave a worker blocked in a read that no
    // later close would end.
    finished = true;
    ender.join();

    for (auto& f : tally.faults) ADD_FAILURE() << f;
    // Time-outs are allowed outcomes, so without this minimum a run in which nothing got through
    // would pass.
    EXPECT_GT(tally.succeeded.load(), 100u) << tally.requests.load();
    EXPECT_FALSE(tally.read.empty());
    // The order matters: devices are removed, then the host stops and the driver unloads, and only
    // then does the log hold the unload line with the record counts.
    qor::kernel::pnp::remove_all();
    host_.stop();
    std::string log = debug_log();
    EXPECT_EQ(log.find("*** "), std::string::npos) << log.substr(log.find("*** "), 300);
    EXPECT_NE(log.find("QORPXI QORPXI_Unload: records not returned: 0 control, 0 message\n"), std::string::npos);
}

}  // namespace
