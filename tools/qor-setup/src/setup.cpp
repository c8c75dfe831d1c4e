#include "setup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "qorbase/atomic_file.h"
#include "qorbase/root.h"

namespace fs = std::filesystem;

namespace qor::setup {
namespace {

// A function-local static is built on first use, so a Registration in any source file can add to
// it, whatever order the files' static objects are initialized in.
std::vector<Step>& registry() {
    static std::vector<Step> all;  // filled by static Registration objects before main
    return all;
}

// Writes data to a temporary beside target and renames it over target.
bool replace_file(const std::string& target, std::string_view data, mode_t mode, std::string& error) {
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec) {
        error = "cannot make the folder of " + target + ": " + ec.message();
        return false;
    }
    // The nonzero result is used as an errno value.
    if (int e = qor::base::write_file_atomic(target, data, mode)) {
        error = "cannot write " + target + ": " + std::strerror(e);
        return false;
    }
    return true;
}

}  // namespace

// The Context's own root field is not consulted here; the result matches it only after set_root
// was called with the same folder.
std::optional<std::string> Context::host_path(std::string_view windows_path) const {
    return qor::base::windows_to_host(windows_path);
}

bool Context::install_module(const std::string& built_file, const std::string& windows_path, std::string& error) const {
    auto target = host_path(windows_path);
    if (!target) {
        error = "not a path on drive C: of the root: " + windows_path;
        return false;
    }
    std::string source = lib_dir() + "/" + built_file;
    std::ifstream in(source, std::ios::binary);
    if (!in) {
        error = "no built module " + source + " (build it first)";
        return false;
    }
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!replace_file(*target, data, qor::base::kOwnerProgramMode, error)) return false;
    note("installed " + windows_path);
    return true;
}

bool Context::write_file(const std::string& path, std::string_view text, std::string& error) const {
    return replace_file(path, text, qor::base::kOwnerFileMode, error);
}

void Context::note(const std::string& line) const {
    if (log) *log << "qor-setup: " << line << "\n";
}

Registration::Registration(std::string name, int order, StepFunction run) {
    registry().push_back(Step{std::move(name), order, std::move(run)});
}

// Sorts a copy, leaving the registry as it was. At order 130, "portio" runs before "pxie-trigmgr".
std::vector<Step> steps() {
    std::vector<Step> all = registry();
    std::stable_sort(all.begin(), all.end(), [](const Step& a, const Step& b) {
        return a.order != b.order ? a.order < b.order : a.name < b.name;
    });
    return all;
}

bool run_steps(Context& ctx, const std::vector<std::string>& only, std::ostream& err) {
    auto all = steps();
    // Every name is checked before the first step runs, so a misspelt one cannot leave the work
    // half done.
    for (const auto& name : only) {
        if (std::none_of(all.begin(), all.end(), [&](const Step& s) { return s.name == name; })) {
            err << "qor-setup: no step named " << name << "\n";
            return false;
        }
    }
    qor::base::set_root(ctx.root);
    for (const auto& step : all) {
        // Walking the sorted list means that the order of names in only has no effect and a
        // repeated name runs its step once.
        if (!only.empty() && std::find(only.begin(), only.end(), step.name) == only.end()) continue;
        std::string error;
        bool ok = false;
        // A standard exception counts as a failure: ok stays false and its text becomes the
        // reason.
        try {
            ok = step.run(ctx, error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!ok) {
            err << "qor-setup: step " << step.name << " failed: " << (error.empty() ? "no reason given" : error)
                << "\n";
            return false;
        }
    }
    return true;
}

std::string build_dir_of_executable() {
    std::error_code ec;
    // For /b/bin/qor-setup this yields /b. If the link cannot be read, the current folder is used.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return ".";
    return exe.parent_path().parent_path().string();
}

}  // namespace qor::setup
