// The trigger manager's RPC methods by exact name, and the typed decoding of their parameters.
//
// Modules register during static initialisation, before the service starts serving:
//
//   Value SetRoute(ChassisRecord& chassis, const std::string& label, int sb, int sl, int db, int dl);
//   const bool kRegistered = qor::svc::methods().add_session_method(
//       "SetRoute", {"session", "label", "source_bus", "source_line", "destination_bus",
//                    "destination_line"},
//       &find_chassis_record, qor::svc::Value(PXISA_TRIG_INVALID), &SetRoute);
//
// Every parameter is decoded before the handler runs, so a missing parameter or one of the wrong
// type answers -32602 and the handler never sees the call. Parameter types: int (a JSON integer
// in the signed 32-bit range), std::string, std::vector<int> (a JSON array of such integers).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qor::svc {

using Value = nlohmann::json;

inline constexpr int kParseError = -32700;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kProcessingError = -32000;

// What a handler may return instead of a plain Value: a processing error (-32000) whose message
// is "Processing error: " + text. None of the trigger handlers need it; it exists for completeness.
struct Reply {
    Reply(Value v) : value(std::move(v)) {}  // NOLINT: a plain result converts implicitly
    static Reply processing_error(std::string text) {
        Reply r{Value()};
        r.failed = true;
        r.error_text = std::move(text);
        return r;
    }
    Value value;
    bool failed = false;
    std::string error_text;
};

// The end of one call: a result, or a JSON-RPC error code and message.
struct Outcome {
    Value result;
    int error_code = 0;  // 0: `result` is the answer
    std::string error_message;

    static Outcome ok(Value v) { return Outcome{std::move(v), 0, {}}; }
    static Outcome error(int code, std::string message) { return Outcome{Value(), code, std::move(message)}; }
    bool is_error() const { return error_code != 0; }
};

Outcome invalid_params();
Outcome processing_error(std::string_view text);

// Decoding of one parameter value into a handler argument type; false when the type differs.
template <class T>
struct ParamCodec;

template <>
struct ParamCodec<int> {
    static bool decode(const Value& v, int& out) {
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return false;
            out = static_cast<int>(u);
            return true;
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return false;
            out = static_cast<int>(i);
            return true;
        }
        return false;
    }
};

template <>
struct ParamCodec<std::string> {
    static bool decode(const Value& v, std::string& out) {
        if (!v.is_string()) return false;
        out = v.get_ref<const std::string&>();
        return true;
    }
};

template <>
struct ParamCodec<std::vector<int>> {
    static bool decode(const Value& v, std::vector<int>& out) {
        if (!v.is_array()) return false;
        out.clear();
        out.reserve(v.size());
        for (const auto& item : v) {
            int n = 0;
            if (!ParamCodec<int>::decode(item, n)) return false;
            out.push_back(n);
        }
        return true;
    }
};

namespace detail {

template <class T>
using Stored = std::remove_cv_t<std::remove_reference_t<T>>;

// Decodes params[First], params[First+1], ... into the tuple; false at the first failure.
template <std::size_t First, class Tuple, std::size_t... I>
bool decode_all(const Value& params, Tuple& out, std::index_sequence<I...>) {
    return ((First + I < params.size() &&
             ParamCodec<std::tuple_element_t<I, Tuple>>::decode(params[First + I], std::get<I>(out))) &&
            ...);
}

template <class R>
Outcome finish(R&& r) {
    if constexpr (std::is_same_v<std::decay_t<R>, Reply>) {
        if (r.failed) return processing_error(r.error_text);
        return Outcome::ok(std::move(r.value));
    } else {
        return Outcome::ok(Value(std::forward<R>(r)));
    }
}

}  // namespace detail

class MethodRegistry {
public:
    // Receives the positional parameters (always a JSON array) of one call.
    using Invoker = std::function<Outcome(const Value& params)>;

    struct Method {
        std::vector<std::string> param_names;  // for calls with named parameters
        Invoker invoke;
    };

    // False (and the first registration kept) when the name is already taken or the invoker empty.
    bool add_raw(std::string name, std::vector<std::string> param_names, Invoker invoke);

    // A handler whose arguments are all decoded parameters.
    template <class R, class... Args, std::size_t N>
    bool add(std::string name, const char* const (&names)[N], R (*handler)(Args...)) {
        static_assert(N == sizeof...(Args), "one name per parameter");
        return add_raw(std::move(name), to_names(names), [handler](const Value& params) -> Outcome {
            std::tuple<detail::Stored<Args>...> args;
            if (!detail::decode_all<0>(params, args, std::index_sequence_for<Args...>{})) return invalid_params();
            return detail::finish(std::apply(handler, std::move(args)));
        });
    }
    template <class R>
    bool add(std::string name, R (*handler)()) {
        return add_raw(std::move(name), {}, [handler](const Value&) -> Outcome { return detail::finish(handler()); });
    }

    // A handler on one chassis record, named by the first parameter, the session (an int).
    // After all parameters have decoded, `find` maps the session to its record; a session that
    // names no usable record (negative, beyond the table, not initialised: find gives nullptr) is
    // answered with `unknown_session` and the handler is not called.
    template <class Record, class R, class... Args, std::size_t N>
    bool add_session_method(std::string name, const char* const (&names)[N], Record* (*find)(int session),
                            Value unknown_session, R (*handler)(Record&, Args...)) {
        static_assert(N == 1 + sizeof...(Args), "one name per parameter, the session first");
        if (find == nullptr) return false;
        return add_raw(std::move(name), to_names(names),
                       [find, handler, reject = std::move(unknown_session)](const Value& params) -> Outcome {
                           int session = 0;
                           std::tuple<detail::Stored<Args>...> args;
                           if (params.empty() || !ParamCodec<int>::decode(params[0], session) ||
                               !detail::decode_all<1>(params, args, std::index_sequence_for<Args...>{}))
                               return invalid_params();
                           Record* record = find(session);
                           if (record == nullptr) return Outcome::ok(reject);
                           return detail::finish(std::apply(
                               [&](auto&&... a) { return handler(*record, std::move(a)...); }, std::move(args)));
                       });
    }

    const Method* find(std::string_view name) const;
    std::size_t size() const { return methods_.size(); }

    // Runs one call with positional (array), named (object) or absent (null) parameters.
    // Never throws: a handler's exception becomes a processing error.
    Outcome call(std::string_view name, const Value& params) const;

private:
    template <std::size_t N>
    static std::vector<std::string> to_names(const char* const (&names)[N]) {
        return std::vector<std::string>(names, names + N);
    }
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, Method, Hash, std::equal_to<>> methods_;
};

// The process-wide registry the service serves; the modules fill it (qorsvc/service_modules.h).
MethodRegistry& methods();

// Work the server thread runs once before it opens the RPC port (the start-up PCI scan), in
// registration order. Registered by the modules like the methods.
using StartupTask = void (*)();
bool add_startup_task(StartupTask task);
// Runs every task; a task that throws is passed over so the service still opens its port.
void run_startup_tasks();

}  // namespace qor::svc
