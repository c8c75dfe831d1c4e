// QORPXIeC.dll in processes of its own on roots booted with qorsys: the shipped machines agree
// with their chassis lists, test machines give the awkward cases, and the KQV20 count agrees with
// the trigger manager service's start-up scan of the same machine.
#include <filesystem>
#include <map>
#include <sstream>

#include "qormachine/machine.h"
#include "qortest/service_fixture.h"
#include "test_machines.h"

namespace qor::svc::test {
namespace {

using qor::machine::Machine;
constexpr const char* kVendor = "QOR Instruments Corporation";
constexpr uint32_t kUntouched = 0xDEADBEEF;

// One line of the probe's output. The defaulted comparison covers both fields, so a refused call
// must also have left the value as expected.
struct Answer {
    int32_t status;
    uint32_t value;
    bool operator==(const Answer&) const = default;
};
// Lets gtest print a mismatch as {status, value} instead of raw bytes.
std::ostream& operator<<(std::ostream& o, const Answer& a) { return o << "{" << a.status << ", " << a.value << "}"; }

// A root whose qorsys boots the given machine; the DLL and the service program installed.
class ChassisSystem : public ServiceTest {
protected:
    // SetUp calls this twice, once for the root's file and once for the parsed copy, so it must
    // give the same text each time.
    virtual std::string machine_text() = 0;
    // The machine file and both DLL links are put in place before the base fixture's SetUp runs.
    // If the machine doesn't parse, the ASSERT returns early and the base set-up is skipped.
    void SetUp() override {
        std::ofstream(root_.path() + "/machine.json") << machine_text();
        std::string err;
        machine_ = Machine::load_json(machine_text(), &err);
        ASSERT_TRUE(machine_) << err;
        namespace fs = std::filesystem;
        const std::string sys32 = root_.path() + "/drive_c/Windows/System32/";
        // create_symlink throws if the directory doesn't exist, so the root must already have its
        // System32 before this point.
        fs::create_symlink(QORPXIEC_DLL, sys32 + "QORPXIeC.dll");
        fs::create_symlink(DIRECTIO_DLL, sys32 + "DirectIOLib32.dll");
        ServiceTest::SetUp();
    }

    // Runs the commands in one fresh process.
    std::vector<Answer> probe(std::vector<std::string> commands) {
        commands.insert(commands.begin(), {CHASSIS_PROBE, "C:\\Windows\\System32\\QORPXIeC.dll"});
        RunResult r = run(commands);
        EXPECT_EQ(r.code, 0) << r.out;
        std::vector<Answer> out;
        std::istringstream in(r.out);
        // Reads pairs until one fails to parse: "0 1" followed by "-1 3735928559" becomes {0, 1}
        // and {-1, kUntouched}. Output that stops early gives a shorter vector, which is why tests
        // check its size or compare it whole.
        for (Answer a{}; in >> a.status >> a.value;) out.push_back(a);
        return out;
    }
    // Each call starts a new process, so it sees the machine as it is now and none of the results
    // an earlier process kept.
    Answer count(const std::string& model) { return probe({"count", kVendor, model}).at(0); }

    // The test's own parsed copy, the source of expected values. Pulling a device from the booted
    // root doesn't change it.
    std::unique_ptr<Machine> machine_;
};

std::string file_text(const std::string& name) {
    std::ifstream in(*qor::machine::machine_file(name));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ShippedMachine : public ChassisSystem, public ::testing::WithParamInterface<const char*> {
protected:
    std::string machine_text() override { return file_text(GetParam()); }
};

// Each model's chassis as the machine file lists them, in the order the enumeration numbers them:
// the reverse of the order the system meets their bridges (by bus).
std::map<std::string, std::vector<std::vector<int>>> chassis_by_model(const Machine& m) {
    std::map<std::string, std::vector<std::vector<int>>> out;
    for (auto& c : m.chassis()) {
        auto buses = c.pci_root_buses;
        std::sort(buses.begin(), buses.end());
        // KQV20 and KQV20A share one list.
        const std::string list = c.model == "KQV20A" ? "KQV20" : c.model;
        out[list].push_back(buses);
    }
    for (auto& [model, list] : out)
        std::sort(list.begin(), list.end(), [](auto& x, auto& y) { return x.front() > y.front(); });
    // Copied after the sort so both names have the same order. Indexing also creates an empty list
    // for both when the machine has neither model.
    out["KQV20A"] = out["KQV20"];
    return out;
}

TEST_P(ShippedMachine, CountsAndRootBusesAgreeWithTheMachineFile) {
    auto want = chassis_by_model(*machine_);
    for (const char* model : {"KQV11", "KQV11A", "LQV11", "KQV20", "KQV20A", "LQV05"}) {
        // Indexing gives an empty list for a model the machine lacks, so the expected count is 0
        // and every bus query is expected to be refused.
        const auto& list = want[model];
        // rfind with position 0 is a prefix test, so both KQV20 and KQV20A get two roots and the
        // other models one.
        const int32_t roots = std::string(model).rfind("KQV20", 0) == 0 ? 2 : 1;
        // One process: the count, every root of every chassis, then one past each end.
        std::vector<std::string> cmd = {"count", kVendor, model};
        // Both loops go one step too far on purpose. One KQV20 chassis gives 2 chassis times 3
        // roots, so 6 bus queries, and with the count 7 answers.
        for (size_t c = 0; c <= list.size(); ++c)
            for (int32_t r = 1; r <= roots + 1; ++r)
                cmd.insert(cmd.end(), {"bus", kVendor, model, std::to_string(r), std::to_string(c + 1)});
        const auto got = probe(cmd);
        ASSERT_EQ(got.size(), 1 + (list.size() + 1) * size_t(roots + 1)) << model;
        EXPECT_EQ(got[0], (Answer{0, uint32_t(list.size())})) << model;
        size_t at = 1;
        for (size_t c = 0; c <= list.size(); ++c)
            for (int32_t r = 1; r <= roots + 1; ++r, ++at) {
                // The list is indexed from 0 while the queries count from 1: chassis 1, root 2 is
                // list[0][1]. Anything past either end must fail and leave the output alone.
                const bool exists = c < list.size() && r <= roots;
                const Answer a = exists ? Answer{0, uint32_t(list[c][size_t(r - 1)])} : Answer{-1, kUntouched};
                EXPECT_EQ(got[at], a) << model << " chassis " << c + 1 << " root " << r;
            }
    }
}

TEST_P(ShippedMachine, KQV20CountAgreesWithTheServiceScan) {
    const std::uint16_t port = free_port();
    // The port is set before the service is started, and the test then polls until something
    // answers on it.
    set_dword("Port", port);
    install_and_start();
    ASSERT_TRUE(eventually([&] { return answers(port); }));
    const std::string reply = body_of(round_trip(
        port,
        post(R"({"jsonrpc":"2.0","method":"Chassis_GetCount","params":["KQV20QOR Instruments Corporation"],"id":3})")));
    stop_and_wait();
    // The scan answers [[0], [0, bus, bus], ...]: one list per chassis after the first, holding
    // the buses behind its bridges, where the enumeration reports the buses the bridges sit on.
    const auto j = nlohmann::json::parse(reply);
    const auto& scan = j.at("result");
    // Keeps scan.size() - 1 below from wrapping around on an empty result.
    ASSERT_GE(scan.size(), 1u) << reply;
    const Answer kqv20 = count("KQV20");
    EXPECT_EQ(kqv20, (Answer{0, uint32_t(scan.size() - 1)})) << reply;
    // Both indexes start at 1 to skip the first list and the leading 0 of each later one.
    std::vector<int> scanned, behind;
    for (size_t i = 1; i < scan.size(); ++i)
        for (size_t k = 1; k < scan[i].size(); ++k) scanned.push_back(scan[i][k].get<int>());
    // Collects the secondary bus of each matching bridge (header type 1) that sits on a root bus
    // of a KQV20 or KQV20A chassis.
    for (auto& f : machine_->pci_functions())
        for (auto& c : machine_->chassis())
            if ((c.model == "KQV20" || c.model == "KQV20A") && f.header_type == 1 &&
                std::count(c.pci_root_buses.begin(), c.pci_root_buses.end(), int(f.address.bus)) &&
                f.vendor == 0x12D8 && f.device == 0xE110)
                behind.push_back(f.secondary);
    // The two lists are gathered in different orders, so only their sorted contents can be
    // compared.
    std::sort(scanned.begin(), scanned.end());
    std::sort(behind.begin(), behind.end());
    EXPECT_EQ(scanned, behind);
}

// The first successful count's results stay for the life of the process: a chassis pulled later is
// still counted there, and gone for a process that starts afterwards.
TEST_P(ShippedMachine, ResultsAreKeptForTheLifeOfTheProcess) {
    const auto roots = machine_->chassis().at(0).pci_root_buses;
    const std::string model = machine_->chassis().at(0).model;
    char bdf[16];
    // The bus is written in hexadecimal: bus 10 becomes "0a:00.0".
    std::snprintf(bdf, sizeof bdf, "%02x:00.0", roots.at(0));  // the chassis bridge on its root bus
    const std::string pull = std::string(QOR_MACHINE) + " --root " + root_.path() + " remove " + bdf;
    const auto listed = chassis_by_model(*machine_)[model];
    const auto n = uint32_t(listed.size());
    // All four commands share one process, with the pull running between the two counts, so the
    // second count can only match the first if the results were kept.
    const auto before =
        probe({"count", kVendor, model, "shell", pull, "count", kVendor, model, "bus", kVendor, model, "1", "1"});
    ASSERT_EQ(before.size(), 4u);
    EXPECT_EQ(before[0], (Answer{0, n}));
    // The value of a shell command is its exit status; 0 shows that the pull worked, without which
    // the next two checks would prove nothing.
    EXPECT_EQ(before[1], (Answer{0, 0})) << pull;
    EXPECT_EQ(before[2], (Answer{0, n}));
    EXPECT_EQ(before[3], (Answer{0, uint32_t(listed.at(0).at(0))}));
    // A new process discovers again and finds one chassis fewer. The model was taken from the
    // machine's own list, so n is at least 1.
    EXPECT_EQ(count(model), (Answer{0, n - 1}));
}

INSTANTIATE_TEST_SUITE_P(Machines, ShippedMachine, ::testing::Values("kqv20", "kqv20a", "kqv11a", "lqv05", "multi"));

class Kqv20On6And9 : public ChassisSystem {
protected:
    std::string machine_text() override { return qor::chassis_enum::test::kqv20_on_buses_6_and_9().dump(); }
};

// The fixture has a single chassis, so root 3 of chassis 1 and root 1 of chassis 2 are both past
// the end.
TEST_F(Kqv20On6And9, RootsOneAndTwoAreTheBridgesBusesAndRootThreeIsRefused) {
    for (const char* model : {"KQV20", "KQV20A"}) {
        const auto got =
            probe({"count", kVendor, model,   "bus", kVendor, model, "1",   "1",     "bus", kVendor, model, "2",
                   "1",     "bus",   kVendor, model, "3",     "1",   "bus", kVendor, model, "1",     "2"});
        EXPECT_EQ(got, (std::vector<Answer>{{0, 1}, {0, 6}, {0, 9}, {-1, kUntouched}, {-1, kUntouched}})) << model;
    }
}

TEST_F(Kqv20On6And9, VendorModelAndOrderOfCalls) {
    struct Case {
        const char* what;
        std::vector<std::string> commands;
        std::vector<Answer> answers;
    } cases[] = {
        {"wrong vendor leaves the count untouched",
         {"count", "QOR Instruments Corp.", "KQV20", "count", "qor instruments corporation", "KQV20"},
         {{-1, kUntouched}, {-1, kUntouched}}},
        {"unknown model clears the count", {"count", kVendor, "KQV21", "count", kVendor, "kqv20"}, {{-1, 0}, {-1, 0}}},
        {"bus number before any count",
         {"bus", kVendor, "KQV20", "1", "1", "count", kVendor, "KQV20"},
         {{-1, kUntouched}, {0, 1}}},
        {"bus number after a refused count",
         {"count", "x", "KQV20", "bus", kVendor, "KQV20", "1", "1"},
         {{-1, kUntouched}, {-1, kUntouched}}},
        {"an unknown model's count discovers all the same",
         {"count", kVendor, "nothing", "bus", kVendor, "KQV20", "2", "1"},
         {{-1, 0}, {0, 9}}},
        {"LQV11 is never found",
         {"count", kVendor, "LQV11", "bus", kVendor, "LQV11", "1", "1"},
         {{0, 0}, {-1, kUntouched}}},
        {"indexes below 1 and a wrong vendor for the bus",
         {"count", kVendor, "KQV20", "bus",   kVendor, "KQV20", "0",   "1",   "bus",   kVendor, "KQV20", "1",
          "0",     "bus",   kVendor, "KQV20", "-1",    "1",     "bus", "QOR", "KQV20", "1",     "1"},
         {{0, 1}, {-1, kUntouched}, {-1, kUntouched}, {-1, kUntouched}, {-1, kUntouched}}},
    };
    // Each row runs in its own process, so a count in one row can't supply results to the bus
    // query of another.
    for (const auto& c : cases) EXPECT_EQ(probe(c.commands), c.answers) << c.what;
}

class ThreeKqv11 : public ChassisSystem {
protected:
    std::string machine_text() override { return qor::chassis_enum::test::three_kqv11_one_hidden().dump(); }
};

TEST_F(ThreeKqv11, ReverseEnumerationOrderAndNoChassisAboveABridge) {
    std::vector<uint32_t> buses;
    for (auto& c : machine_->chassis()) buses.push_back(uint32_t(c.pci_root_buses.at(0)));
    ASSERT_EQ(buses.size(), 3u);
    const auto got =
        probe({"count", kVendor, "KQV11", "bus",   kVendor, "KQV11", "1",   "1",     "bus",   kVendor, "KQV11", "1",
               "2",     "bus",   kVendor, "KQV11", "1",     "3",     "bus", kVendor, "KQV11", "2",     "1"});
    // Chassis 1 is the second in the file and chassis 2 the first. Chassis 3 is refused because
    // the hidden one isn't numbered, and root 2 because this model has one root.
    EXPECT_EQ(got, (std::vector<Answer>{{0, 2}, {0, buses[1]}, {0, buses[0]}, {-1, kUntouched}, {-1, kUntouched}}));
}

}  // namespace
}  // namespace qor::svc::test
