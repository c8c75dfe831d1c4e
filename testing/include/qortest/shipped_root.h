// A fresh root made by qor-setup for a shipped machine, as a user makes one, with qorsys booted
// on it and, when asked for, the trigger manager service started; pxitrig and qor-machine run
// against it as other processes.
#pragma once

#include <nlohmann/json.hpp>

#include "qorbase/fd.h"
#include "qortest/qorsys_fixture.h"
#include "qortest/raw_client.h"

namespace qortest {

using Json = nlohmann::json;

constexpr const char* kServiceKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc";
constexpr const char* kVendor = "QOR Instruments Corporation";

using qor::svc::test::free_port;

class ShippedRoot : public ::testing::Test {
protected:
    int machine_tool(std::vector<std::string> args, std::string* out = nullptr) {
        args.insert(args.begin(), {QOR_MACHINE_PATH, "--root", root_.path()});
        const RunResult r = run(args);
        if (out) *out = r.out;
        return r.code;
    }

    void TearDown() override {
        if (booted_) run({QORSYS_PATH, "--root", root_.path(), "--shutdown"});
        if (HasFailure()) std::cout << "--- qorsys.log\n" << read_file(root_.path() + "/system/qorsys.log");
    }

    // qor-setup for the machine, qorsys booted; with `service`, the trigger manager service
    // installed and started as scripts/run does, on a port of its own.
    void boot(const std::string& machine, bool service) {
        RunResult r = run({QOR_SETUP_PATH, "-q", "--root", root_.path(), "--machine", machine});
        ASSERT_EQ(r.code, 0) << r.out;
        qor::base::set_root(root_.path());
        ::setenv("QORPXI_ROOT", root_.path().c_str(), 1);
        r = run({QORSYS_PATH, "--root", root_.path(), "--detach"});
        ASSERT_EQ(r.code, 0) << r.out;
        booted_ = true;
        if (!service) return;
        ASSERT_EQ(qor::win::reg::set_dword(kServiceKey, "Port", free_port()), DWORD(ERROR_SUCCESS));
        const std::string program = root_.path() + "/drive_c/Windows/System32/QORPXITrigMgrSvc.exe";
        ASSERT_EQ(run({program, "/install"}).code, 0);
        ASSERT_EQ(run({program, "/start"}).code, 0);
        // The port opens after the service's start-up scan.
        ASSERT_TRUE(eventually([&] { return pxitrig("probe", {"status"})["status"] != -1; }, std::chrono::seconds(20)))
            << "the service never answered";
    }

    Json pxitrig(const std::string& label, std::vector<std::string> args, bool pxie = false) {
        std::vector<std::string> argv = {PXITRIG_PATH, "--root", root_.path(), "--label", label, "--json"};
        if (pxie) argv.push_back("--pxie");
        argv.insert(argv.end(), args.begin(), args.end());
        const RunResult r = run(argv);
        // The DLLs' trace lines (standard error) come first; the answer is the JSON line.
        const size_t at = r.out.find("\n{") == std::string::npos ? 0 : r.out.find("\n{") + 1;
        Json j = Json::parse(r.out.substr(at), nullptr, false);
        if (j.is_discarded()) ADD_FAILURE() << "pxitrig said: " << r.out;
        return j;
    }

    TempRoot root_;
    bool booted_ = false;
};

}  // namespace qortest
