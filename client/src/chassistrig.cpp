// QORPXITrigMgr: the eight PXISA_ChassisTrig_* functions, each but CloseChassis one JSON-RPC call to
// the trigger manager service. All trigger state lives in the service; this side keeps handles.
#include "qorpxi/pxisa_chassistrig.h"

#include "qorpxi/compact_json.h"

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <qorbase/guarded.h>

#include "ansi_text.h"
#include "handle_table.h"
#include "rpc_client.h"

namespace qor::trigclient {
namespace {

using Json = nlohmann::json;

HandleTable g_handles;
// Atomic, so that calls running at once on several threads take different ids and call() can tell
// its own answer by the number.
std::atomic<int32_t> g_request_id{0};

constexpr std::size_t kMaxLabel = PXISA_TRIG_LABEL_BUFFER - 1;

// The 8-bit label as a JSON string: UTF-8 on the wire, exact for every label.
std::string json_text(const std::string& label) { return Json(ansi_to_utf8(label)).dump(); }

// Reads an answer in one pass and keeps only what the calls look at: whether it is an object,
// whether it has an "error" member, its "id", and its "result" as a scalar or a list of scalars
// (a deeper value is kept as null, which no call takes for a number or a string). A whole tree
// of the answer would cost more allocations than the rest of the call.
class AnswerReader final : public nlohmann::json_sax<Json> {
public:
    // The result of a well-formed answer to request `id`.
    std::optional<Json> result_for(int32_t id) {
        if (!is_object_ || has_error_ || !has_result_ || !has_id_ || id_ != Json(id)) return std::nullopt;
        return std::move(result_);
    }

    bool null() override { return value(Json()); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    bool string(string_t& v) override { return value(Json(std::move(v))); }
    bool binary(binary_t&) override { return value(Json()); }
    bool start_object(std::size_t) override { return open(Json::object(), false); }
    bool start_array(std::size_t) override { return open(Json::array(), true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ == 1)
            member_ = k == "result"  ? Member::result
                      : k == "id"    ? Member::id
                      : k == "error" ? Member::error
                                     : Member::other;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Member { other, result, id, error };

    // A value at the current depth: a member of the answer, or an element of a result list.
    bool value(Json v) {
        if (depth_ == 1) {
            switch (member_) {
            case Member::result:
                result_ = std::move(v);
                result_list_ = false;
                has_result_ = true;
                break;
            case Member::id:
                id_ = std::move(v);
                has_id_ = true;
                break;
            case Member::error: has_error_ = true; break;
            case Member::other: break;
            }
        } else if (depth_ == 2 && member_ == Member::result && result_list_) {
            result_.push_back(std::move(v));
        }
        return true;
    }
    bool open(Json empty, bool list) {
        if (depth_ == 0)
            is_object_ = !list;
        else if (depth_ <= 2)
            value(depth_ == 1 ? std::move(empty) : Json());
        if (depth_ == 1 && member_ == Member::result && list) {
            result_list_ = true;
            result_.get_ref<Json::array_t&>().reserve(8);  // every list answer fits: one allocation
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int depth_ = 0;  // containers open
    Member member_ = Member::other;
    bool is_object_ = false, has_error_ = false, has_result_ = false, has_id_ = false;
    bool result_list_ = false;  // the result is a list: its elements are the values at depth 2
    Json result_, id_;
};

// The answer exactly as the service writes it, {"jsonrpc":"2.0","result":R,"id":N} with R an
// integer or a compact list; whatever else arrives goes to AnswerReader. True when the text has
// that form; then `result` is what AnswerReader would give.
bool read_compact_answer(std::string_view text, int32_t id, std::optional<Json>& result) {
    compact_json::Reader in(text);
    Json value, answered;
    if (!in.literal(R"({"jsonrpc":"2.0","result":)")) return false;
    if (!(in.next_is('[') ? in.list(value) : in.integer(value))) return false;
    if (!in.literal(R"(,"id":)") || !in.integer(answered) || !in.literal("}") || !in.at_end()) return false;
    result = answered == Json(id) ? std::optional<Json>(std::move(value)) : std::nullopt;
    return true;
}

// One request; the "result" member of a well-formed answer to it, or nullopt (status -1).
// `params` is the text of the JSON array of positional parameters.
std::optional<Json> call(const char* method, const std::string& params) {
    const int32_t id = g_request_id.fetch_add(1);
    std::string body;
    body.reserve(64 + params.size());
    body += R"({"jsonrpc":"2.0","method":")";
    body += method;
    body += R"(","params":)";
    body += params;
    body += R"(,"id":)";
    body += std::to_string(id);
    body += '}';
    auto reply = post_json(service_port(), body);
    if (!reply) return std::nullopt;
    std::optional<Json> result;
    if (read_compact_answer(*reply, id, result)) return result;
    AnswerReader reader;
    if (!Json::sax_parse(*reply, &reader)) return std::nullopt;
    return reader.result_for(id);
}

std::optional<int32_t> as_int32(const Json& value) {
    // A number written with a fraction, such as 2.0, is no integer here and is refused, as are
    // true and null.
    if (!value.is_number_integer()) return std::nullopt;
    // Read at 64 bits first, so that 2147483648 is refused instead of being cut to -2147483648.
    const auto v = value.get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(v);
}

// Element 0 of a non-empty list result, the status of every call that answers a list.
std::optional<int32_t> list_status(const std::optional<Json>& result) {
    // A missing result gives nullopt too, so a caller that got a status may dereference the result
    // and read element 0 without testing again.
    if (!result || !result->is_array() || result->empty()) return std::nullopt;
    return as_int32((*result)[0]);
}

// Session and label of a handle, the first two parameters of every call after OpenChassis.
std::string params_of(int32_t session, const std::string& label) {
    return "[" + std::to_string(session) + "," + json_text(label);
}

std::optional<std::string> handle_params(int32_t handle) {
    auto entry = g_handles.find(handle);
    if (!entry) return std::nullopt;
    return std::move(entry->params);
}

// Each value brings its own leading comma, to follow handle_params directly: {2, 4} gives ",2,4",
// and an empty list gives nothing, so no stray comma is left before the bracket.
std::string ints(std::initializer_list<int32_t> values) {
    std::string out;
    for (int32_t v : values) {
        out += ',';
        out += std::to_string(v);
    }
    return out;
}

// A call whose result is one status integer.
int32_t status_call(const char* method, int32_t handle, std::initializer_list<int32_t> args) {
    auto params = handle_params(handle);
    // An unknown or closed handle is answered with -3 at once, with no request sent; -1 is kept
    // for a call whose answer was missing or unusable.
    if (!params) return PXISA_TRIG_INVALID;
    auto result = call(method, *params + ints(args) + "]");
    if (!result) return PXISA_TRIG_NOT_COMPLETED;
    return as_int32(*result).value_or(PXISA_TRIG_NOT_COMPLETED);
}

}  // namespace
}  // namespace qor::trigclient

using namespace qor::trigclient;

extern "C" {

__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_OpenChassis(int32_t chassis, const char* label, int32_t* handle) {
    return qor::guarded(PXISA_TRIG_NOT_COMPLETED, [&]() -> int32_t {
        if (chassis < 1 || label == nullptr || handle == nullptr) return PXISA_TRIG_INVALID;
        const std::size_t length = ::strnlen(label, kMaxLabel + 1);
        if (length < 1 || length > kMaxLabel) return PXISA_TRIG_INVALID;
        std::string text(label, length);
        auto result = call("OpenChassis", "[" + std::to_string(chassis) + "]");
        auto status = list_status(result);
        if (!status) return PXISA_TRIG_NOT_COMPLETED;
        if (*status != 0) return *status;
        auto session = result->size() > 1 ? as_int32((*result)[1]) : std::nullopt;
        if (!session) return PXISA_TRIG_NOT_COMPLETED;
        std::string params = params_of(*session, text);
        *handle = g_handles.add(ClientHandle{*session, std::move(text), std::move(params)});
        return 0;
    });
}

__declspec(dllexport) void WINAPI PXISA_ChassisTrig_CloseChassis(int32_t handle) {
    // Nothing goes to the service: what the handle reserved or routed stays, held by its label.
    qor::guarded(PXISA_TRIG_NOT_COMPLETED, [&]() -> int32_t {
        // The result is ignored: closing an unknown or already closed handle does nothing, and the
        // void function has no way to report it.
        g_handles.remove(handle);
        return 0;
    });
}

__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_SetReservation(int32_t handle, int32_t bus, int32_t line, int32_t reserve) {
    return qor::guarded(PXISA_TRIG_NOT_COMPLETED, [&]() -> int32_t {
        if (reserve != 0 && reserve != 1) return PXISA_TRIG_INVALID;
        return status_call("SetReservation", handle, {bus, line, reserve});
    });
}

__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_SetReservationMultiple(int32_t handle, int32_t count, const int32_t* buses, const int32_t* lines,
                                             int32_t* failed_index) {
    return qor::guarded(PXISA_TRIG_NOT_COMPLETED, [&]() -> int32_t {
        // Index -1 means that no single pair is to blame; otherwise it is the position of the
        // offending pair.
        auto fail_at = [&](int32_t index) {
            if (failed_index) *failed_index = index;
            return PXISA_TRIG_INVALID;
        };
        if (count < 1 || buses == nullptr || lines == nullptr) return fail_at(-1);
        // A repeated pair is refused before anything is sent, at its second place: buses {2, 3, 2}
        // with lines {4, 4, 4} fail at index 2, because (2, 4) was already seen.
        std::set<std::pair<int32_t, int32_t>> seen;
        for (int32_t k = 0; k < count; ++k)
            if (!seen.emplace(buses[k], lines[k]).second) return fail_at(k);
        // A negative handle leaves *failed_index untouched, while an unknown handle of 0 or more
        // sets it to -1 below. Both come after the duplicate check.
        if (handle < 0) return PXISA_TRIG_INVALID;
        auto params = handle_params(handle);
        if (!params) return fail_at(-1);
        std::string bus_list = "[";
        std::string line_list = "[";
        for (int32_t k = 0; k < count; ++k) {
            if (k) {
                bus_list += ',';
                line_list += ',';
            }
            bus_list += std::to_string(buses[k]);
            line_list += std::to_string(lines[k]);
        }
        // The brackets left open are closed here: pairs (2, 4) and (3, 4) give
        // [0,"bench",[2,3],[4,4]].
        auto result = call("SetReservationMultiple", *params + "," + bus_list + "]," + line_list + "]]");
        auto status = list_status(result);
        if (!status) return PXISA_TRIG_NOT_COMPLETED;
        // The index is required whatever the status, success included, and is written through on
        // success too.
        auto index = result->size() > 1 ? as_int32((*result)[1]) : std::nullopt;
        if (!index) return PXISA_TRIG_NOT_COMPLETED;
        if (failed_index) *failed_index = *index;
        return *status;
    });
}

__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_SetRoute(int32_t handle, int32_t source_bus, int32_t source_line,
                                                                int32_t destination_bus, int32_t destination_line) {
    return qor::guarded(PXISA_TRIG_NOT_COMPLETED, [&] {
        return status_call("SetRoute", handle, {source_bus, source_line, destination_bus, destination_line});
    });
}

__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_ClearRoute(int32_t handle, int32_t destination_bus, int32_t destination_line) {
    return qor::guarded(PXISA_TRIG_NOT_COMPLETED, [&] {
        return status_call("ClearRoute", handle, {destination_bus, destination_line});
    });
}

__declspec(dllexport) int32_t WINAPI
    PXISA_ChassisTrig_GetLineInformation(int32_t handle, int32_t bus, int32_t line, int32_t* state, int32_t* source_bus,
                                         int32_t* source_line, char* label) {
    return qor::guarded(PXISA_TRIG_NOT_COMPLETED, [&]() -> int32_t {
        if (state == nullptr) return PXISA_TRIG_INVALID;
        auto params = handle_params(handle);
        if (!params) return PXISA_TRIG_INVALID;
        auto result = call("GetLineInformation", *params + ints({bus, line}) + "]");
        auto status = list_status(result);
        if (!status) return PXISA_TRIG_NOT_COMPLETED;
        if (*status != 0) return *status;
        // Every output is read before any is written: a short answer writes nothing.
        if (result->size() < 5 || !(*result)[4].is_string()) return PXISA_TRIG_NOT_COMPLETED;
        auto st = as_int32((*result)[1]);
        auto sb = as_int32((*result)[2]);
        auto sl = as_int32((*result)[3]);
        if (!st || !sb || !sl) return PXISA_TRIG_NOT_COMPLETED;
        // Converted before the first write, because building the string can throw and would
        // otherwise leave the outputs half filled.
        const std::string owner = utf8_to_ansi((*result)[4].get_ref<const std::string&>());
        *state = *st;
        if (source_bus) *source_bus = *sb;
        if (source_line) *source_line = *sl;
        if (label) {
            // Labels from other clients may be longer than any this library makes: cut to fit.
            const std::size_t n = std::min(owner.size(), kMaxLabel);
            // n is counted in converted bytes and is at most 255, so the terminator lands inside a
            // buffer of PXISA_TRIG_LABEL_BUFFER bytes.
            std::memcpy(label, owner.data(), n);
            label[n] = '\0';
        }
        return 0;
    });
}

__declspec(dllexport) int32_t WINAPI PXISA_ChassisTrig_ClearAllRoutesAndReservations(int32_t handle) {
    // With no further arguments the parameters are just the session and the label.
    return qor::guarded(PXISA_TRIG_NOT_COMPLETED,
                        [&] { return status_call("ClearAllRoutesAndReservations", handle, {}); });
}

}  // extern "C"
