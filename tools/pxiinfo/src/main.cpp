// pxiinfo: what is in a PXI system and who holds which trigger line, read through the
// deliverables' published functions as any application reads them.
#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "collect.h"
#include "qortools/cli.h"
#include "qorbase/root.h"
#include "release.h"
#include "render.h"
#include "serve.h"

namespace {

using qor::pxiinfo::Json;

// Takes one object as release_label builds it and returns the exit status for it. A label that
// held nothing also gives 1, because "released" stays false when no chassis was touched. The
// --all-leaked loop calls this only for its text, with json false, and works out its own exit
// status.
int print_release(const Json& r, bool json) {
    if (json) {
        std::cout << r.dump(2) << "\n";
    } else if (r["chassis"].empty()) {
        std::cout << "label \"" << r["label"].get<std::string>() << "\" holds no trigger line\n";
    } else {
        for (const auto& c : r["chassis"]) {
            std::cout << "chassis " << c["number"].get<int>() << ": label \"" << r["label"].get<std::string>()
                      << "\" held " << c["held"].size() << " line(s): ";
            for (const auto& l : c["held"]) std::cout << l.get<std::string>() << " ";
            // Both conditions count: the manager may report 0 while the second reading still finds
            // lines. Status 0 with one line left prints "NOT released (status 0, still held: 1)".
            if (c["status"] == 0 && c["still_held"].empty())
                std::cout << "- released\n";
            else
                std::cout << "- NOT released (status " << c["status"].get<int>()
                          << (c.contains("cause") ? ": " + c["cause"].get<std::string>() : std::string())
                          << ", still held: " << c["still_held"].size() << ")\n";
        }
    }
    return r["released"].get<bool>() ? 0 : 1;
}

// The exit status follows "released" from release_orphans in both output forms, so a script can
// rely on it without parsing text. Finding nothing to stop counts as success here, unlike in
// print_release.
int print_orphans(const Json& r, bool json) {
    if (json) {
        std::cout << r.dump(2) << "\n";
        return r["released"].get<bool>() ? 0 : 1;
    }
    bool any = false;
    for (const auto& c : r["chassis"]) {
        const std::string chassis = "chassis " + std::to_string(c["number"].get<int>()) + ": ";
        if (c["error"].is_string()) std::cout << chassis << "NOT released: " << c["error"].get<std::string>() << "\n";
        for (const auto& l : c["cleared"])
            std::cout << chassis << "stopped the bridge driving " << l.get<std::string>() << "\n";
        // The key is absent on a chassis that failed before its bridges were changed, hence the
        // default. It is null when the read-back failed; iterating null prints nothing, and the
        // exit status alone tells of it.
        for (const auto& l : c.value("still_driven", Json::array()))
            std::cout << chassis << "still driven, no owner: " << l.get<std::string>() << "\n";
        any = any || !c["cleared"].empty() || c["error"].is_string();
    }
    if (!any) std::cout << "no line is driven without an owner\n";
    return r["released"].get<bool>() ? 0 : 1;
}

}  // namespace

// Options are parsed first, then the system root is settled, then one command runs. Exit status 0
// means done, 1 means a release was incomplete or an exception arrived here, and wrong usage or an
// absent root ends earlier with its own message.
int main(int argc, char** argv) {
    CLI::App app{"pxiinfo: the PXI system report: chassis, system modules, trigger lines and instruments"};
    std::string root, label, visa;
    bool json = false, all_leaked = false, orphans = false;
    int port = 8470;
    app.add_option("--root", root, "system root (default: QORPXI_ROOT)");
    app.add_flag("--json", json, "machine-readable output");
    app.add_option("--visa", visa, "VISA library to load (default: libqorvisa.so beside pxiinfo, then the system's)");
    auto* release = app.add_subcommand("release", "release what a label holds, without a chassis reset");
    auto* by_label = release->add_option("--label", label, "the client label whose reservations and routes go");
    auto* leaked =
        release->add_flag("--all-leaked", all_leaked, "every label that names a process (NAME@PID) that no longer runs")
            ->excludes(by_label);
    release
        ->add_flag("--orphans", orphans,
                   "stop the bridges on every line they drive with no trigger manager recording the route")
        ->excludes(by_label)
        ->excludes(leaked);
    auto* serve = app.add_subcommand("serve", "the report as a web page on 127.0.0.1, refreshed while open");
    int request_ms = 5000;
    // Not in the help: how long a connection may take to send its request (tests shorten it).
    serve->add_option("--request-timeout-ms", request_ms)
        ->check(qor::tools::whole_number() & CLI::Range(1, 3600000))
        ->group("");
    serve->add_option("--port", port, "port (0: any free one)")
        ->capture_default_str()
        ->check(qor::tools::whole_number() & CLI::Range(0, 65535));
    // A value here means the run ends now with that exit code; without one the options are filled
    // in and the program goes on.
    if (auto code = qor::tools::parse(app, argc, argv)) return *code;
    // The excludes() rules above only forbid combinations, so a release with no choice at all has
    // to be caught here. An empty --label counts as not given.
    if (*release && label.empty() && !all_leaked && !orphans) {
        std::cerr << "pxiinfo release: give --label, --all-leaked or --orphans\n";
        return qor::tools::kExitUsage;
    }
    // The root must be set before any command runs, since the root() check below and the work
    // after it depend on it.
    if (!root.empty()) {
        if (!std::filesystem::is_directory(root)) {
            std::cerr << "pxiinfo: no system root at " << root << "\n";
            return qor::tools::kExitUsage;
        }
        qor::base::set_root(root);
    }
    if (!qor::base::root()) {
        std::cerr << "pxiinfo: no system root (give --root or set QORPXI_ROOT)\n";
        return 2;
    }
    qor::pxiinfo::CollectOptions options;
    options.visa_library = visa;
    try {
        if (*serve) {
            qor::pxiinfo::ServeLimits limits;
            limits.request_time = std::chrono::milliseconds(request_ms);
            // The cast loses nothing: the option's check has already limited the port to 0 through
            // 65535.
            return qor::pxiinfo::serve(uint16_t(port), options, limits);
        }
        // The order of these tests matters: once orphans and all_leaked are ruled out, the usage
        // check above guarantees that label is not empty.
        if (*release && orphans) return print_orphans(qor::pxiinfo::release_orphans(), json);
        if (*release && !all_leaked) return print_release(qor::pxiinfo::release_label(label), json);
        if (*release) {
            const Json r = qor::pxiinfo::release_leaked();
            if (json) {
                std::cout << r.dump(2) << "\n";
            } else {
                for (const auto& one : r["released"]) print_release(one, false);
                for (const auto& l : r["kept"])
                    std::cout << "kept \"" << l.get<std::string>() << "\": its process runs\n";
                for (const auto& l : r["unknown"])
                    std::cout << "kept \"" << l.get<std::string>() << "\": the label names no process\n";
                if (r["released"].empty()) std::cout << "no leaked label found\n";
            }
            // Only labels that were tried decide the result; kept and unknown ones do not. With
            // none tried, ok stays true and the status is 0; with two tried and one incomplete it
            // is 1.
            bool ok = true;
            for (const auto& one : r["released"]) ok = ok && one["released"].get<bool>();
            return ok ? 0 : 1;
        }
        const Json report = qor::pxiinfo::collect_report(options);
        if (json)
            std::cout << report.dump(2) << "\n";
        else
            std::cout << qor::pxiinfo::render_text(report);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pxiinfo: " << e.what() << "\n";
        return 1;
    }
}
