// qor-machine: shows a simulated machine and exports what outside tools read.
//   qor-machine [--machine NAME-OR-FILE] show [--json] | bridges | list | export-pci FILE | export-smbios FILE
//   qor-machine --root DIR show [--json] | bridges | export-pci FILE | export-smbios FILE
//               | set bridge REG VALUE | set eeprom OFFSET BYTE | set port PORT VALUE [--width N]
//               | fault inject KIND [--address A] [--count N] [--block-count N] | fault clear
//               | remove BB:DD.F | power sleep|wake
//               | instrument BUS show | window | message WORD... | event WORD... | mute on|off
//                                | slow MS | short BYTES|off | remove
// `instrument BUS show` and `window` also work on a machine file (its instruments as they start).
// With --root the commands reach the machine running inside that root's qorsys.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <optional>

#include "qormachine/commands.h"
#include "qormachine/json_view.h"
#include "qormachine/instrument_commands.h"
#include "live.h"
#include "qorbase/number.h"
#include "qortools/cli.h"
#include "qorsys/protocol.h"

namespace {

// A null result means the reason is already on stderr, whether the name is unknown or the file
// failed to load, so callers only return an exit code.
std::unique_ptr<qor::machine::Machine> open_machine(const std::string& which) {
    auto path = qor::machine::machine_file(which);
    if (!path) {
        std::cerr << "qor-machine: no machine \"" << which << "\" (try: qor-machine list)\n";
        return nullptr;
    }
    std::string error;
    auto m = qor::machine::Machine::load_file(*path, &error);
    if (!m) std::cerr << "qor-machine: " << error << "\n";
    return m;
}

// "0x1c", "28": a whole number no larger than max.
std::optional<uint32_t> number(const std::string& text, uint32_t max) {
    // Malformed text and a value above max both give nullopt. max is 32 bits wide, so the
    // narrowing cast loses nothing: with max 0x7F, "0x2c" gives 44 and "0x80" gives nullopt.
    auto v = qor::base::parse_unsigned(text, qor::base::NumberForm::decimal_or_hex, max);
    return v ? std::optional<uint32_t>(uint32_t(*v)) : std::nullopt;
}

// The two operands of whichever set subcommand was given, kept as text because their limits depend
// on that subcommand and, for a port, on --width.
struct Words {
    std::string a, b;
};

// One request to the running machine; prints its text and returns the exit code.
int live_call(const std::string& root, uint32_t type, uint32_t a, uint32_t b, uint32_t c,
              const std::vector<std::string>& strings, const std::string* file) {
    // No connection, no reply and a reply that carries an error all give exit code 1.
    qor::machine::live::Connection conn;
    std::string error;
    if (!conn.open(root, &error)) {
        std::cerr << "qor-machine: " << error << "\n";
        return 1;
    }
    qor::machine::live::Result r;
    if (!conn.call(type, a, b, c, strings, r)) {
        std::cerr << "qor-machine: the qorsys of " << root << " did not answer\n";
        return 1;
    }
    // Has to come before data is used: on failure data holds the reason, which would otherwise be
    // written to the export file or stdout as if it were the result.
    if (r.error) {
        std::cerr << "qor-machine: " << (r.data.empty() ? "request failed" : r.data) << " (error " << r.error << ")\n";
        return 1;
    }
    // Written by pointer and length, so an export may contain zero bytes; write_file's result
    // becomes the exit code.
    if (file) return qor::machine::cli::write_file(*file, r.data.data(), r.data.size(), std::cerr);
    std::cout << r.data;
    return 0;
}

}  // namespace

// Declares the command line, parses it, then takes one of two paths: without --root it loads a
// machine description into this process, with --root it turns the command into one live_call().
// The variables bound to options must stay alive until parsing is done, because CLI11 fills them
// then.
int main(int argc, char** argv) {
    try {
        CLI::App app{"Shows a simulated PXI machine and exports its configuration space and SMBIOS tables."};
        std::string which = qor::machine::kDefaultMachine;
        std::string root;
        // Kept so that --root can exclude it. The default in which does not count as giving
        // --machine, so only naming both options is an error.
        auto* machine_opt =
            app.add_option("--machine", which, "shipped machine name or machine file")->capture_default_str();
        app.add_option("--root", root, "a system root whose running qorsys holds the machine")->excludes(machine_opt);
        // Exactly one subcommand is accepted, so the parsed() tests on them below are alternatives
        // and both export commands can share file.
        app.require_subcommand(1);
        auto* show = app.add_subcommand("show", "PCI functions, SMBus devices, GPIO 17, SMBIOS, chassis, instruments");
        bool as_json = false;
        show->add_flag("--json", as_json, "one JSON object, for scripts");
        auto* bridges = app.add_subcommand("bridges", "the trigger bridges and which segment drives each line");
        auto* list = app.add_subcommand("list", "names of the shipped machines");
        std::string file;
        auto* pci = app.add_subcommand("export-pci", "configuration space as `lspci -F FILE` reads it");
        pci->add_option("FILE", file)->required();
        auto* smbios = app.add_subcommand("export-smbios", "SMBIOS as `dmidecode --from-dump FILE` reads it");
        smbios->add_option("FILE", file)->required();

        auto* set = app.add_subcommand("set", "change the running machine (needs --root)");
        set->require_subcommand(1);
        Words w;
        unsigned width = 1;
        auto* set_bridge = set->add_subcommand("bridge", "a trigger-bridge register: REG (0x1c or 0x1e) VALUE");
        set_bridge->add_option("REG", w.a)->required();
        set_bridge->add_option("VALUE", w.b)->required();
        auto* set_eeprom = set->add_subcommand("eeprom", "one chassis EEPROM byte: OFFSET BYTE");
        set_eeprom->add_option("OFFSET", w.a)->required();
        set_eeprom->add_option("BYTE", w.b)->required();
        auto* set_port = set->add_subcommand("port", "write an I/O port, e.g. an SMBus controller register");
        set_port->add_option("PORT", w.a)->required();
        set_port->add_option("VALUE", w.b)->required();
        set_port->add_option("--width", width, "bytes: 1, 2 or 4")
            ->check(qor::tools::whole_number() & CLI::IsMember({1u, 2u, 4u}));

        auto* fault = app.add_subcommand("fault", "SMBus faults of the running machine (needs --root)");
        fault->require_subcommand(1);
        // Text rather than numbers, so that number() can accept hex and apply each limit after
        // parsing. An empty address means that the option was not given.
        std::string kind, address, count = "0", block_count = "0";
        auto* inject = fault->add_subcommand("inject",
                                             "arm a fault: no_ack, collision, failed, stuck_busy, "
                                             "block_count, bad_pec");
        inject->add_option("KIND", kind)->required();
        inject->add_option("--address", address,
                           "7-bit address of a device on the bus, as show prints it (default: every device)");
        inject->add_option("--count", count, "transactions it lasts (0: until cleared)");
        inject->add_option("--block-count", block_count, "the byte count a block_count fault answers");
        auto* clear = fault->add_subcommand("clear", "disarm every fault");

        std::string bdf, power_state;
        auto* remove = app.add_subcommand("remove", "pull the card at BB:DD.F from the running machine (needs --root)");
        remove->add_option("BB:DD.F", bdf)->required();
        auto* power = app.add_subcommand("power", "send the system to sleep (S3) or wake it (needs --root)");
        power->add_option("STATE", power_state, "sleep or wake")->required()->check(CLI::IsMember({"sleep", "wake"}));
        auto* instrument = app.add_subcommand(
            "instrument",
            "an instrument by its PCI bus: show | window | message WORD... | event WORD... | "
            "mute on|off | slow MS | short BYTES|off | remove (all but show and window need --root)");
        std::string bus_text, op;
        std::vector<std::string> op_args;
        instrument->add_option("BUS", bus_text, "the instrument's PCI bus number")->required();
        instrument->add_option("COMMAND", op, "what to do")->required();
        instrument->add_option("ARGS", op_args, "message and event: 32-bit words in hex, header first");
        if (auto code = qor::tools::parse(app, argc, argv)) return *code;
        // Set only when instrument was given, so *bus may be read only under instrument->parsed().
        // Checking it before the paths split serves both, and the 0xFF limit makes the later
        // uint8_t casts lossless.
        std::optional<uint32_t> bus;
        if (instrument->parsed()) {
            bus = number(bus_text, 0xFF);
            if (!bus) {
                std::cerr << "qor-machine: not a bus number: " << bus_text << "\n";
                return 2;
            }
        }

        // Needs no machine, so it comes before the root is looked at: with list, even a --root
        // that does not exist is ignored.
        if (list->parsed()) {
            for (auto& n : qor::machine::machine_names())
                std::cout << n << (n == qor::machine::kDefaultMachine ? "  (default)" : "") << "\n";
            return 0;
        }
        // The machine loaded here exists only in this process, so a change would be lost at exit;
        // the commands that make changes are therefore refused.
        if (root.empty()) {
            // Has to precede the refusal below, which turns away every instrument command that
            // reaches it, these two included.
            if (instrument->parsed() && (op == "show" || op == "window")) {
                auto m = open_machine(which);
                if (!m) return qor::tools::kExitUsage;
                return op == "show" ? qor::machine::cli::instrument_show(*m, uint8_t(*bus), std::cout, std::cerr)
                                    : qor::machine::cli::instrument_window(*m, uint8_t(*bus), std::cout, std::cerr);
            }
            if (set->parsed() || fault->parsed() || remove->parsed() || power->parsed() || instrument->parsed()) {
                std::cerr << "qor-machine: set, fault, remove, power and instrument commands other than show and "
                             "window change a running machine: give its --root\n";
                return 2;
            }
            auto m = open_machine(which);
            if (!m) return qor::tools::kExitUsage;
            if (show->parsed())
                return as_json ? qor::machine::cli::show_json(*m, std::cout) : qor::machine::cli::show(*m, std::cout);
            if (bridges->parsed()) return qor::machine::cli::bridges(*m, std::cout);
            if (pci->parsed()) return qor::machine::cli::export_pci(*m, file, std::cerr);
            if (smbios->parsed()) return qor::machine::cli::export_smbios(*m, file, std::cerr);
            return 1;
        }

        // Tested before connecting, so a mistyped path gets the usage exit code and not that of a
        // failed connection.
        if (!std::filesystem::is_directory(root)) {
            std::cerr << "qor-machine: no system root at " << root << "\n";
            return qor::tools::kExitUsage;
        }
        using namespace qor::sys;
        if (show->parsed())
            return live_call(root, as_json ? kMsgMachineShowJson : kMsgMachineShow, 0, 0, 0, {}, nullptr);
        if (bridges->parsed()) return live_call(root, kMsgMachineBridges, 0, 0, 0, {}, nullptr);
        if (pci->parsed()) return live_call(root, kMsgMachineExportPci, 0, 0, 0, {}, &file);
        if (smbios->parsed()) return live_call(root, kMsgMachineExportSmbios, 0, 0, 0, {}, &file);
        auto bad = [](const std::string& what) {
            std::cerr << "qor-machine: " << what << "\n";
            return 2;
        };
        if (set->parsed()) {
            uint32_t max_a = set_port->parsed() ? 0xFFFF : 0xFF;
            // The value limit follows the width: (1 << 8) - 1 is 0xFF for one byte and (1 << 16) -
            // 1 is 0xFFFF for two. Four bytes need their own case, because shifting a 32-bit value
            // by 32 is undefined. So port value 0x100 is refused at width 1 and accepted at width
            // 2.
            uint32_t max_b = set_port->parsed()     ? (width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1)
                             : set_bridge->parsed() ? 0xFFFF
                                                    : 0xFF;
            auto a = number(w.a, max_a);
            auto b = number(w.b, max_b);
            if (!a || !b) return bad("not a number in range: " + (!a ? w.a : w.b));
            if (set_bridge->parsed()) return live_call(root, kMsgMachineSetBridge, *a, *b, 0, {}, nullptr);
            if (set_eeprom->parsed()) return live_call(root, kMsgMachineSetEeprom, *a, *b, 0, {}, nullptr);
            // The order differs from the two calls above: the width goes second and the value
            // third.
            return live_call(root, kMsgMachinePortWrite, *a, width, *b, {}, nullptr);
        }
        if (clear->parsed()) return live_call(root, kMsgMachineFaultClear, 0, 0, 0, {}, nullptr);
        if (remove->parsed()) {
            // Only the notation is checked here; whether a card sits at that address is left to
            // the running machine.
            auto at = qor::base::parse_bdf(bdf);
            if (!at) return bad("expected BB:DD.F in hex, as lspci prints it: " + bdf);
            return live_call(root, kMsgMachineRemove, at->bus, at->device, at->function, {}, nullptr);
        }
        // STATE was limited to sleep and wake at parsing, so anything but sleep is wake.
        if (power->parsed())
            return live_call(root, kMsgMachinePower, power_state == "sleep" ? 4 : 1, 0, 0, {}, nullptr);
        if (instrument->parsed()) {
            // The command word goes first and its arguments follow unparsed: "instrument 5 slow
            // 20" sends bus 5 with the strings "slow" and "20".
            std::vector<std::string> strings{op};
            strings.insert(strings.end(), op_args.begin(), op_args.end());
            return live_call(root, kMsgMachineInstrument, *bus, 0, 0, strings, nullptr);
        }
        if (inject->parsed()) {
            if (!qor::machine::smbus_fault_kind(kind)) return bad("unknown fault " + kind);
            // Without --address the fault gets kMachineAnyAddress, which does not pass through the
            // 0x7F limit. An address such as 0x2c becomes 44, while 0x80 no longer fits in 7 bits
            // and is refused.
            auto a = address.empty() ? std::optional<uint32_t>(kMachineAnyAddress) : number(address, 0x7F);
            auto n = number(count, 0xFFFFFFFFu);
            auto bc = number(block_count, 0xFF);
            if (!a || !n || !bc) return bad("--address is 7-bit, --count a number, --block-count one byte");
            return live_call(root, kMsgMachineFaultInject, *a, *n, *bc, {kind}, nullptr);
        }
        return 1;
    } catch (const std::exception& e) {
        // Exceptions, for example from is_directory() on a path it cannot examine, end as one line
        // on stderr and exit code 1 instead of terminating the program.
        std::cerr << "qor-machine: " << e.what() << "\n";
        return 1;
    }
}
