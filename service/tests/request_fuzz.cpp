// Request handling from raw bytes: HTTP framing, JSON-RPC, XML-RPC and parameter decoding.
#include "qorsvc/http_request.h"
#include "qorpxi/pxisa_trig.h"
#include "qorsvc/method_registry.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Record {
    int touched = 0;
};
Record g_record;
Record* find_record(int session) { return session == 0 ? &g_record : nullptr; }

qor::svc::Value route(Record& r, const std::string& label, int, int, int, int) {
    ++r.touched;
    return static_cast<int>(label.size());
}
qor::svc::Value multiple(Record&, const std::string&, const std::vector<int>& a, const std::vector<int>& b) {
    return qor::svc::Value::array({static_cast<int>(a.size()), static_cast<int>(b.size())});
}
qor::svc::Value open(int n) { return qor::svc::Value::array({n, -1}); }
qor::svc::Reply fail(const std::string& text) { return qor::svc::Reply::processing_error(text); }

const qor::svc::MethodRegistry& registry() {
    static qor::svc::MethodRegistry reg = [] {
        qor::svc::MethodRegistry r;
        r.add_session_method("SetRoute", {"session", "label", "sb", "sl", "db", "dl"}, &find_record,
                             qor::svc::Value(PXISA_TRIG_INVALID), &route);
        r.add_session_method("SetReservationMultiple", {"session", "label", "buses", "lines"}, &find_record,
                             qor::svc::Value::array({PXISA_TRIG_INVALID, -1}), &multiple);
        r.add("OpenChassis", {"chassis"}, &open);
        r.add("Fail", {"text"}, &fail);
        return r;
    }();
    return reg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The whole request as one read, and the same bytes as a body behind a valid header.
    std::string reply = qor::svc::reply_for_bytes(bytes, registry());
    if (reply.empty() && bytes.empty()) std::abort();  // an empty request always gets the 400 reply
    if (!bytes.empty()) {
        std::string body_reply = qor::svc::reply_for_body(bytes, registry());
        if (!body_reply.empty() && body_reply.rfind("HTTP/1.0 200 OK\r\n", 0) != 0) std::abort();
    }
    // Fed in two pieces, the reader must reach the same verdict as in one (a bad header may be
    // seen earlier, but once the peer has closed both agree).
    qor::svc::RequestReader one;
    qor::svc::RequestReader two;
    one.feed(bytes);
    two.feed(bytes.substr(0, size / 2));
    two.feed(bytes.substr(size / 2));
    if (one.finish() != two.finish()) std::abort();
    if (one.state() == qor::svc::RequestReader::State::Complete && one.body() != two.body()) std::abort();
    return 0;
}
