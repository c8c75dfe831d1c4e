// Fuzzes qorsys's server of Machine connections (what qor-machine sends) with decoded requests:
// every kind of request with arguments near and past their ranges, instrument commands with any
// words, fault names real and not, payloads whose string count lies, and sometimes a message of
// another kind, which ends the connection. The root's machine is a KQV20 with two instruments.
// Checks:
// - every request gets exactly one well-formed reply, in order, and the server ends the
//   connection once the peer stops writing;
// - no handler throws (the server would answer ERROR_NOT_ENOUGH_MEMORY) and every refusal says why;
// - what the requests changed is what a fresh connection then shows: the EEPROM bytes, the bridge
//   registers and the number of armed faults, as the accepted requests set them.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "machine_hook.h"
#include "machine_server.h"
#include "qorsys/protocol.h"
#include "qorsys/wire.h"
#include "qortest/fuzz_rig.h"
#include "qortest/process.h"
#include "qortest/temp_root.h"
#include "qorwin/winerror.h"

namespace {

using namespace qor::sys;
using qortest::fuzz_check;

struct Reply {
    uint32_t error = 0;
    std::string data;
};

// What the accepted requests have set, as the machine must show it afterwards.
struct Expected {
    std::vector<int> eeprom;  // 256 bytes
    int bridge_1c = 0, bridge_1e = 0;
    size_t faults = 0;
};

// One connection's exchange: the frames are written from another thread (replies may be large),
// the replies read here until the server closes its end.
std::vector<Reply> exchange(const std::vector<uint8_t>& sent) {
    int fds[2];
    fuzz_check(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    std::thread server([fd = fds[1]] { machine_server()(qor::base::UniqueFd(fd), {1, 1, false}); });
    std::thread writer([&] {
        fuzz_check(::write(fds[0], sent.data(), sent.size()) == ssize_t(sent.size()));
        ::shutdown(fds[0], SHUT_WR);
    });
    std::vector<Reply> replies;
    for (FrameHeader h; recv_exact(fds[0], &h, sizeof(h));) {
        fuzz_check(h.type == kMsgMachineReply && h.length >= sizeof(MachineReply) && h.length <= kMaxPayload);
        std::vector<uint8_t> payload(h.length);
        fuzz_check(recv_exact(fds[0], payload.data(), payload.size()));
        MachineReply head;
        std::memcpy(&head, payload.data(), sizeof(head));
        replies.push_back({head.error, std::string(payload.begin() + sizeof(head), payload.end())});
    }
    writer.join();
    server.join();  // a server that never ends the connection hangs here: the run times out
    ::close(fds[0]);
    return replies;
}

void frame(std::vector<uint8_t>& out, uint32_t type, const std::vector<uint8_t>& payload) {
    const FrameHeader h{type, uint32_t(payload.size())};
    const auto* b = reinterpret_cast<const uint8_t*>(&h);
    out.insert(out.end(), b, b + sizeof(h));
    out.insert(out.end(), payload.begin(), payload.end());
}

nlohmann::json shown() {
    std::vector<uint8_t> sent;
    frame(sent, kMsgMachineShowJson, pack_with_strings(MachineRequest{}, {}));
    const auto r = exchange(sent);
    fuzz_check(r.size() == 1 && r[0].error == 0);
    auto j = nlohmann::json::parse(r[0].data, nullptr, false);
    fuzz_check(!j.is_discarded() && j.contains("smbus"));
    return j;
}

Expected expected_from(const nlohmann::json& j) {
    Expected e;
    const auto& s = j["smbus"];
    e.eeprom = s["eeprom"].get<std::vector<int>>();
    e.bridge_1c = s["bridge"]["0x1C"].get<int>();
    e.bridge_1e = s["bridge"]["0x1E"].get<int>();
    e.faults = s["faults"].size();
    return e;
}

struct Rig {
    qortest::TempRoot root;
    Expected state;
    Rig() { reload(); }
    // A fresh machine: after a card is pulled or the system slept, the model above no longer holds.
    void reload() {
        root.write("machine.json", qortest::read_file(MACHINE_FILE));
        std::string why;
        fuzz_check(attach_machine(root.path(), &why));
        state = expected_from(shown());
        fuzz_check(state.eeprom.size() == 256);
    }
    void stop() { detach_machine(); }
};

// Near the values a request checks, or any word.
uint32_t argument(qortest::FuzzReader& in) {
    static const uint32_t near[] = {0,    1,    2,    4,    7,     8,     10,     0x1C,   0x1E,    0x52,
                                    0x58, 0x7F, 0x80, 0xFF, 0x100, 0xCF8, 0xF000, 0xFFFF, 0x10000, kMachineAnyAddress};
    const uint8_t pick = in.byte();
    if (pick < 100) return near[pick % std::size(near)];
    if (pick < 220) return pick - 100;
    return in.word();
}

std::string text(qortest::FuzzReader& in) {
    std::string s;
    for (uint8_t n = in.byte() % 12; n && in.n; --n) {
        const char c = char(in.byte());
        s += c ? c : '0';
    }
    return s;
}

std::string word_text(qortest::FuzzReader& in) {
    static const char* words[] = {"on",         "off",      "0",         "10",      "0x10", "77",
                                  "0x00100077", "ffffffff", "100000000", "3600001", "-1",   ""};
    const uint8_t pick = in.byte();
    return pick < 200 ? words[pick % std::size(words)] : text(in);
}

std::vector<std::string> strings_for(uint32_t type, qortest::FuzzReader& in) {
    static const char* faults[] = {"no_ack", "collision", "failed", "stuck_busy", "block_count", "bad_pec"};
    static const char* ops[] = {"show", "window", "message", "event", "mute", "slow", "short", "remove"};
    std::vector<std::string> s;
    const uint8_t pick = in.byte();
    if (type == kMsgMachineFaultInject && pick < 200) {
        s.push_back(faults[pick % std::size(faults)]);
    } else if (type == kMsgMachineInstrument && pick < 220) {
        s.push_back(ops[pick % std::size(ops)]);
        for (uint8_t n = in.byte() % 4; n; --n) s.push_back(word_text(in));
    } else {
        for (uint8_t n = pick % 3; n; --n) s.push_back(text(in));
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& rig = qortest::fuzz_rig<Rig>();
    qortest::FuzzReader in{data, size};
    static const uint32_t types[] = {kMsgMachineShow,         kMsgMachineBridges,     kMsgMachineExportPci,
                                     kMsgMachineExportSmbios, kMsgMachineSetBridge,   kMsgMachineSetEeprom,
                                     kMsgMachineFaultInject,  kMsgMachineFaultClear,  kMsgMachinePortRead,
                                     kMsgMachinePortWrite,    kMsgMachineRemove,      kMsgMachinePower,
                                     kMsgMachineShowJson,     kMsgMachineInstrument,  kMsgMachineSetEeprom,
                                     kMsgMachineSetBridge,    kMsgMachineFaultInject, kMsgMachineInstrument};
    struct Sent {
        uint32_t type;
        MachineRequest rq;
        std::vector<std::string> strings;
        bool malformed;
    };
    std::vector<Sent> requests;
    std::vector<uint8_t> bytes;
    bool ended = false;  // a message of another kind ends the connection
    for (int i = 0; i < 10 && in.n && !ended; ++i) {
        const uint8_t pick = in.byte();
        Sent s{};
        if (pick >= 250) {
            // Another kind of message, or one past the machine block: dropped with the connection.
            s.type = pick == 255 ? in.word() : pick & 1 ? kMsgMachineReply : kMsgScmOpenManager;
            if (s.type >= kMsgMachineShow && s.type < kMsgMachineReply) s.type = kMsgMachineReply;
            ended = true;
        } else {
            s.type = pick >= 240 ? kMsgMachineShow + pick % 0x60 : types[pick % std::size(types)];
        }
        s.rq = {argument(in), argument(in), argument(in), 0};
        s.strings = strings_for(s.type, in);
        s.rq.nstrings = uint32_t(s.strings.size());
        std::vector<uint8_t> payload = pack_with_strings(s.rq, s.strings);
        const uint8_t shape = in.byte();
        if (shape >= 245) {
            // The string count lies, or the payload is cut short.
            if (shape & 1)
                payload[offsetof(MachineRequest, nstrings)] ^= 1 + shape % 3;
            else
                payload.resize(shape % sizeof(MachineRequest));
            s.malformed = true;
        }
        frame(bytes, s.type, payload);
        if (!ended) requests.push_back(std::move(s));
    }

    const auto replies = exchange(bytes);
    fuzz_check(replies.size() == requests.size());
    Expected want = rig.state;
    bool reload = false, unknown = false;
    for (size_t i = 0; i < replies.size(); ++i) {
        const Sent& s = requests[i];
        const Reply& r = replies[i];
        fuzz_check(r.error != ERROR_NOT_ENOUGH_MEMORY);  // a handler threw
        if (s.malformed) {
            fuzz_check(r.error == ERROR_INVALID_PARAMETER && r.data == "malformed machine request");
            continue;
        }
        if (r.error && s.type != kMsgMachineShow && s.type != kMsgMachineBridges) fuzz_check(!r.data.empty());
        if (r.error) continue;
        switch (s.type) {
        case kMsgMachineSetEeprom:
            fuzz_check(s.rq.a < 256 && s.rq.b < 256);
            want.eeprom[s.rq.a] = int(s.rq.b);
            break;
        case kMsgMachineSetBridge:
            fuzz_check((s.rq.a == 0x1C || s.rq.a == 0x1E) && s.rq.b <= 0xFFFF);
            (s.rq.a == 0x1C ? want.bridge_1c : want.bridge_1e) = int(s.rq.b);
            break;
        case kMsgMachineFaultInject: ++want.faults; break;
        case kMsgMachineFaultClear: want.faults = 0; break;
        // Port writes may drive the SMBus host controller, and a bus transaction may change any of it.
        case kMsgMachinePortWrite: unknown = true; break;
        case kMsgMachineRemove:
        case kMsgMachinePower: reload = true; break;
        case kMsgMachineInstrument: reload |= s.strings[0] == "remove"; break;
        default: break;
        }
    }
    // A fresh connection is served, and shows what was set.
    const Expected now = expected_from(shown());
    if (!unknown) {
        fuzz_check(now.eeprom == want.eeprom);
        fuzz_check(now.bridge_1c == want.bridge_1c && now.bridge_1e == want.bridge_1e);
        fuzz_check(now.faults == want.faults);
    }
    rig.state = now;
    if (reload) rig.reload();
    return 0;
}
