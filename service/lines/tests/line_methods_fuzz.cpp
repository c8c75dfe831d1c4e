// The service's trigger methods as the RPC server calls them, on one opened KQV20 chassis behind a
// stand-in SMBus: any method, params of any type and count, by position or by name.
#include "qorsvctest/fake_smbus.h"
#include "qortest/fuzz_rig.h"
#include "qortest/test_host.h"
#include "qorsvc/method_registry.h"
#include "qorsvc/service_modules.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using qor::svc::Outcome;
using qor::svc::Value;
using qortest::fuzz_check;

const char* const kMethods[] = {"SetReservation",     "SetReservationMultiple",        "SetRoute",    "ClearRoute",
                                "GetLineInformation", "ClearAllRoutesAndReservations", "OpenChassis", "NoSuchMethod"};
const char* const kNames[] = {"session",
                              "label",
                              "bus",
                              "line",
                              "reserve",
                              "buses",
                              "lines",
                              "source_bus",
                              "source_line",
                              "destination_bus",
                              "destination_line",
                              "chassis"};

struct Rig {
    qor::svc::test::FakeSmbus bus;
    qor::svc::test::FakeHost host;
    int session = -1;
    Rig() {
        qor::svc::register_open_chassis_module();
        qor::svc::register_line_module();
        host.smbus = qor::svc::test::FakeSmbus::entry();
        host.files["pxiesys.ini"] = qor::svc::test::kqv20_description(1, "fuzz");
        qor::svc::set_service_open_chassis_host(&host);
        const Outcome r = qor::svc::methods().call("OpenChassis", Value::array({1}));
        fuzz_check(!r.is_error() && r.result[0] == 0);
        session = r.result[1].get<int>();
    }
    void stop() { qor::svc::set_service_open_chassis_host(nullptr); }
};

// One parameter: mostly the kinds the methods take, in and out of their ranges, else any other kind.
Value param(qortest::FuzzReader& in, int session) {
    switch (in.byte() % 12) {
    case 0: return session;
    case 1: return int(in.byte() % 8) - 1;  // buses and lines around the chassis's
    case 2: return int32_t(in.word());
    case 3: return int64_t(in.word()) << 31;  // beyond an int
    case 4: return std::string(1, char('A' + in.byte() % 3));
    case 5: {
        const auto raw = in.bytes(in.byte() % 12);  // any bytes, not always UTF-8
        return std::string(raw.begin(), raw.end());
    }
    case 6: {
        Value a = Value::array();
        for (int n = in.byte() % 6; n > 0; --n) a.push_back(int(in.byte() % 8) - 1);
        return a;
    }
    case 7: return Value::array({1, "x"});
    case 8: return nullptr;
    case 9: return bool(in.byte() & 1);
    case 10: return 1.5;
    default: return Value::object();
    }
}

Value params(qortest::FuzzReader& in, int session) {
    const uint8_t form = in.byte();
    const int count = in.byte() % 8;
    if (form % 8 == 7) return param(in, session);  // neither an array nor an object
    if (form % 8 == 6) {
        Value o = Value::object();
        for (int i = 0; i < count; ++i) o[kNames[in.byte() % std::size(kNames)]] = param(in, session);
        return o;
    }
    Value a = Value::array();
    for (int i = 0; i < count; ++i) a.push_back(param(in, session));
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& rig = qortest::fuzz_rig<Rig>();
    qortest::FuzzReader in{data, size};
    for (int call = 0; call < 16 && in.n; ++call) {
        const char* method = kMethods[in.byte() % std::size(kMethods)];
        const Value p = params(in, rig.session);
        rig.bus.log.clear();
        const Outcome r = qor::svc::methods().call(method, p);
        if (r.is_error()) {
            // Refused before any handler ran: the chassis saw nothing.
            fuzz_check(r.error_code == qor::svc::kInvalidParams || r.error_code == qor::svc::kMethodNotFound);
            fuzz_check(rig.bus.log.empty());
            continue;
        }
        (void)r.result.dump(-1, ' ', false, Value::error_handler_t::replace);
        // A reservation taken must show in the line's information under its owner's label.
        const std::string name = method;
        if (name == "SetReservation" && p.is_array() && r.result == 0 && p[4] == 1) {
            const Outcome info = qor::svc::methods().call("GetLineInformation", {p[0], "", p[2], p[3]});
            fuzz_check(!info.is_error() && info.result.size() == 5 && info.result[0] == 0);
            fuzz_check(info.result[4] == p[1]);
        }
        if (name == "GetLineInformation") {
            fuzz_check(r.result.is_array() && (r.result.size() == 1 || r.result.size() == 5));
            fuzz_check(r.result[0] != 0 || r.result.size() == 5);
        }
    }
    return 0;
}
