// The steps qor-setup runs to make or refresh a system root, and what a step gets to work with.
//
// A step is one file in tools/qor-setup/steps/ that registers itself:
//
//     static bool install_dlls(qor::setup::Context& ctx, std::string& error) { ... }
//     static const qor::setup::Registration kInstall{"install", 100, install_dlls};
//
// Steps run by order, then name: 10 config, 20 folders, 30 registry (the base root); leave room,
// e.g. 100 install modules, 200 services, 300 machine, 400 system description files.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qor::setup {

struct Context {
    std::string root;             // host folder of the root, absolute; also qor::base::root() while steps run
    std::string machine;          // --machine as given (a shipped machine's name or a machine file); "" if none
    std::string build_dir;        // the build tree qor-setup belongs to: bin/ holds the tools, lib/ the modules
    std::ostream* log = nullptr;  // one line per thing done, for people

    std::string lib_dir() const { return build_dir + "/lib"; }
    // Host path of a Windows path on drive C: of the root.
    std::optional<std::string> host_path(std::string_view windows_path) const;
    // Copies <build>/lib/<built_file> to a Windows path ("C:\Windows\System32\QORPXIeSMDu.dll"),
    // making the folders. The target is replaced by a rename, so a process that has the old
    // module loaded keeps its copy intact.
    bool install_module(const std::string& built_file, const std::string& windows_path, std::string& error) const;
    // Writes a file under the root all at once (temp + rename).
    bool write_file(const std::string& host_path, std::string_view text, std::string& error) const;
    void note(const std::string& line) const;
};

using StepFunction = std::function<bool(Context& ctx, std::string& error)>;

struct Step {
    std::string name;
    int order = 0;
    StepFunction run;
};

struct Registration {
    Registration(std::string name, int order, StepFunction run);
};

// The registered steps by order, then name.
std::vector<Step> steps();

// Runs the steps (only those named in `only`, when it is not empty) in order and stops at the
// first failure, reporting it on err. False when a step failed or a name in `only` is unknown.
bool run_steps(Context& ctx, const std::vector<std::string>& only, std::ostream& err);

// Installs <build>/lib/<service>.sys as C:\Windows\System32\drivers\<service>.sys and registers
// it as the kernel-driver service <service> that qorsys loads at boot. A driver that is not built is
// noted and skipped; `what` names it for people.
bool install_boot_driver(Context& ctx, const std::string& service, const std::string& what, std::string& error);

// The build tree of the running executable (<exe folder>/..).
std::string build_dir_of_executable();

}  // namespace qor::setup
