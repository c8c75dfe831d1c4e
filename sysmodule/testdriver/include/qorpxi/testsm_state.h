// The side channel of the test system module driver: its two bridge registers, scripted statuses
// and call counters, in a small file under the system root that the test (one process) and the
// driver (loaded by another, e.g. the service) both map.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "qorbase/fd.h"

namespace qor::testsm {

inline constexpr uint32_t kMagic = 0x54534D31;  // "TSM1"
inline constexpr int kTextMax = 64;
inline constexpr int kScriptMax = 16;

struct State {
    uint32_t magic;
    // Register words (byte 0 in the low half) of commands 0x1C and 0x1E at address 0x58.
    std::atomic<int32_t> bridge0, bridge1;
    // Statuses answered by the next reads / writes, in order; when used up, *_status answers.
    std::atomic<int32_t> read_script[kScriptMax], write_script[kScriptMax];
    std::atomic<int32_t> read_script_len, write_script_len, read_script_pos, write_script_pos;
    std::atomic<int32_t> read_status, write_status;
    std::atomic<int32_t> get_name_status;
    // Counters.
    std::atomic<int32_t> attaches, get_count_calls, get_name_calls, reads, writes, other_ops;
    // What GetName answers for index 1, and what the last SMBus operation was given.
    char name[kTextMax], address_info[kTextMax];
    char last_name[kTextMax], last_address_info[kTextMax];
    std::atomic<int32_t> last_protocol, last_address, last_command, last_pec, last_wr_count;
    // The module count GetCount answers; 0 answers 1.
    std::atomic<int32_t> module_count;
};

// "<root>/testsm.bin".
inline std::string state_path(const std::string& root) { return root + "/testsm.bin"; }

// Maps the state file; with create, makes it (power-on registers 0xFF00) if it does not exist.
// Null when it cannot be mapped. The mapping lives until the process ends.
inline State* map_state(const std::string& root, bool create) {
    const std::string path = state_path(root);
    const qor::base::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644));
    if (!file) return nullptr;
    const int fd = file.get();
    struct stat st {};
    bool fresh = ::fstat(fd, &st) == 0 && st.st_size == 0;
    if (fresh && ::ftruncate(fd, sizeof(State)) != 0) return nullptr;
    if (!fresh && st.st_size < off_t(sizeof(State))) return nullptr;
    // The mapping outlives the descriptor.
    void* p = ::mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return nullptr;
    auto* s = static_cast<State*>(p);
    if (fresh) {
        s->bridge0 = 0xFF00;
        s->bridge1 = 0xFF00;
        __builtin_memcpy(s->name, "TESTSM-1", 9);
        __builtin_memcpy(s->address_info, "testbus:0", 10);
        s->magic = kMagic;
    }
    return s->magic == kMagic ? s : nullptr;
}

}  // namespace qor::testsm
