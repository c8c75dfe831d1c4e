/*
 * Looks up RPC methods by name and runs them, turning whatever happens into an Outcome. call()
 * brings array, named or absent parameters into one positional array, which the stored invoker
 * decodes before it reaches the handler. The method table and the start-up list are process-wide
 * and have no lock, so registration must be over before another thread uses them.
 */
#include "qorsvc/method_registry.h"

#include <string>

namespace qor::svc {

Outcome invalid_params() { return Outcome::error(kInvalidParams, "Invalid params"); }

Outcome processing_error(std::string_view text) {
    std::string message = "Processing error: ";
    message.append(text);
    return Outcome::error(kProcessingError, std::move(message));
}

bool MethodRegistry::add_raw(std::string name, std::vector<std::string> param_names, Invoker invoke) {
    if (!invoke) return false;
    // try_emplace leaves an existing entry alone, and `second` is then false.
    return methods_.try_emplace(std::move(name), Method{std::move(param_names), std::move(invoke)}).second;
}

const MethodRegistry::Method* MethodRegistry::find(std::string_view name) const {
    auto it = methods_.find(name);
    return it == methods_.end() ? nullptr : &it->second;
}

Outcome MethodRegistry::call(std::string_view name, const Value& params) const {
    const Method* method = find(name);
    if (method == nullptr) return Outcome::error(kMethodNotFound, "Method not found");
    try {
        if (params.is_array()) return method->invoke(params);
        if (params.is_null()) return method->invoke(Value::array());
        if (!params.is_object()) return invalid_params();
        // Named parameters become the positional list; a name the call lacks ends the list there,
        // so the handler sees that parameter as missing.
        Value positional = Value::array();
        for (const auto& name_of_param : method->param_names) {
            auto it = params.find(name_of_param);
            // With names a, b, c and a call giving only a and c, the list is [a]: skipping b
            // instead would move c into its place.
            if (it == params.end()) break;
            positional.push_back(*it);
        }
        return method->invoke(positional);
    } catch (const std::exception& e) {
        return processing_error(e.what());
    } catch (...) {
        return processing_error("unexpected failure");
    }
}

MethodRegistry& methods() {
    // Built on first use, so registrations made during static initialisation work in whatever
    // order the source files are initialised.
    static MethodRegistry registry;
    return registry;
}

namespace {
std::vector<StartupTask>& startup_tasks() {
    static std::vector<StartupTask> tasks;
    return tasks;
}
}  // namespace

bool add_startup_task(StartupTask task) {
    if (task == nullptr) return false;
    startup_tasks().push_back(task);
    return true;
}

void run_startup_tasks() {
    // A task must not add another one: growing the vector would invalidate this loop.
    for (StartupTask task : startup_tasks()) {
        try {
            task();
        } catch (...) {
            // A failed scan leaves empty results; the service still serves.
        }
    }
}

}  // namespace qor::svc
