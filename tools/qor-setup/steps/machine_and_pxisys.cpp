// Two steps: the machine a root simulates (<root>/machine.json), and the PXI system description
// files (pxisys.ini, pxiesys.ini) that the PXI resource manager would write for it into C:\Windows.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qormachine/machine.h"
#include "setup.h"

namespace {

std::string machine_json_of(const qor::setup::Context& ctx) { return ctx.root + "/machine.json"; }

// --machine wins; without it a root keeps the machine it has, and a new root gets the default.
bool install_machine(qor::setup::Context& ctx, std::string& error) {
    const std::string target = machine_json_of(ctx);
    std::error_code ec;
    if (ctx.machine.empty() && std::filesystem::exists(target, ec)) {
        ctx.note("machine kept: " + target);
        return true;
    }
    const std::string which = ctx.machine.empty() ? qor::machine::kDefaultMachine : ctx.machine;
    const auto path = qor::machine::machine_file(which);
    if (!path) {
        error = "no machine \"" + which + "\" (a shipped machine's name or a machine file)";
        return false;
    }
    std::string why;
    // Loaded first so that a broken file never becomes a root's machine.
    auto m = qor::machine::Machine::load_file(*path, &why);
    if (!m) {
        error = why;
        return false;
    }
    if (!ctx.write_file(target, m->source_text(), error)) return false;
    ctx.note("machine " + m->name() + " from " + *path);
    return true;
}

bool write_pxi_system_description(qor::setup::Context& ctx, std::string& error) {
    std::string why;
    auto m = qor::machine::Machine::load_file(machine_json_of(ctx), &why);
    if (!m) {
        error = "cannot describe the PXI system: " + why;
        return false;
    }
    const auto windows = ctx.host_path("C:\\Windows");
    if (!windows) {
        error = "no Windows folder under the root";
        return false;
    }
    const std::string text = qor::machine::system_description_text(*m);
    for (const char* name : {"pxisys.ini", "pxiesys.ini"})
        if (!ctx.write_file(*windows + "/" + name, text, error)) return false;
    ctx.note("pxisys.ini and pxiesys.ini written for " + std::to_string(m->chassis().size()) + " chassis");
    return true;
}

const qor::setup::Registration kMachine{"machine", 300, install_machine};
const qor::setup::Registration kSystemDescription{"pxisys", 400, write_pxi_system_description};

}  // namespace
