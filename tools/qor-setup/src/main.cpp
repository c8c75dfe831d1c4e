// qor-setup: makes or refreshes a system root.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "qorbase/root.h"
#include "qortools/cli.h"
#include "setup.h"

int main(int argc, char** argv) {
    try {
        CLI::App app{
            "qor-setup: makes or refreshes a system root (folders, registry, settings, and what the "
            "registered steps add)"};
        qor::setup::Context ctx;
        std::vector<std::string> only;
        bool list = false, quiet = false;
        app.add_option("--root", ctx.root, "the root folder (made when missing)");
        app.add_option("--machine", ctx.machine, "a shipped machine by name (such as kqv20) or a machine file");
        app.add_option("--build-dir", ctx.build_dir, "the build tree with lib/ (default: the one qor-setup is in)");
        app.add_option("--step", only, "run only this step (repeatable)");
        app.add_flag("--list-steps", list, "print the steps in the order they run");
        app.add_flag("-q,--quiet", quiet, "print errors only");
        if (auto code = qor::tools::parse(app, argc, argv)) return *code;

        if (list) {
            for (const auto& s : qor::setup::steps()) std::cout << s.order << "\t" << s.name << "\n";
            return 0;
        }
        if (ctx.root.empty()) {
            std::cerr << "qor-setup: --root DIR is required\n";
            return qor::tools::kExitUsage;
        }
        std::error_code ec;
        std::filesystem::create_directories(ctx.root, ec);
        if (ec || !std::filesystem::is_directory(ctx.root)) {
            std::cerr << "qor-setup: cannot make the root " << ctx.root << ": " << ec.message() << "\n";
            return 1;
        }
        // Only its owner may reach into a root, whatever the umask qor-setup runs under.
        std::filesystem::permissions(ctx.root, std::filesystem::perms(qor::base::kOwnerDirMode), ec);
        ctx.root = std::filesystem::absolute(ctx.root).lexically_normal().string();
        while (ctx.root.size() > 1 && ctx.root.back() == '/') ctx.root.pop_back();
        if (ctx.build_dir.empty()) ctx.build_dir = qor::setup::build_dir_of_executable();
        if (!quiet) ctx.log = &std::cout;
        return qor::setup::run_steps(ctx, only, std::cerr) ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "qor-setup: " << e.what() << "\n";
        return 1;
    }
}
