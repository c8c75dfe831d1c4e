// qor-machine: shows a simulated machine and exports what outside tools read.
//   qor-machine [--machine NAME-OR-FILE] show | bridges | list | export-pci FILE | export-smbios FILE
#include <CLI/CLI.hpp>

#include <iostream>

#include "commands.h"

namespace {

// Where the machine comes from. Today a machine file; a running root's machine can be another
// source without the commands changing.
std::unique_ptr<qor::machine::Machine> open_machine(const std::string& which) {
  // Finding and loading fail separately, each with its own message. A null result has already been
  // reported, so main only returns 1.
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

}  // namespace

int main(int argc, char** argv) {
  try {
    CLI::App app{"Shows a simulated PXI machine and exports its configuration space and SMBIOS tables."};
    std::string which = qor::machine::kDefaultMachine;
    app.add_option("--machine", which, "shipped machine name or machine file")->capture_default_str();
    app.require_subcommand(1);
    auto* show = app.add_subcommand("show", "PCI functions, SMBus devices, GPIO 17, SMBIOS, chassis");
    auto* bridges = app.add_subcommand("bridges", "the trigger bridges and which segment drives each line");
    auto* list = app.add_subcommand("list", "names of the shipped machines");
    // Shared by both exports, since only one subcommand can be parsed.
    std::string file;
    auto* pci = app.add_subcommand("export-pci", "configuration space as `lspci -F FILE` reads it");
    pci->add_option("FILE", file)->required();
    auto* smbios = app.add_subcommand("export-smbios", "SMBIOS as `dmidecode --from-dump FILE` reads it");
    smbios->add_option("FILE", file)->required();
    // On a usage error or --help this returns from main with CLI11's exit code, so nothing below
    // runs.
    CLI11_PARSE(app, argc, argv);

    // Answered before a machine is opened, so it works even when --machine names none, as the hint
    // in open_machine needs.
    if (list->parsed()) {
      for (auto& n : qor::machine::machine_names())
        std::cout << n << (n == qor::machine::kDefaultMachine ? "  (default)" : "") << "\n";
      return 0;
    }
    auto m = open_machine(which);
    if (!m) return 1;
    // Each command's result is the exit code. show and bridges print to stdout; the exports write
    // to file and get stderr for their messages.
    if (show->parsed()) return qor::machine::cli::show(*m, std::cout);
    if (bridges->parsed()) return qor::machine::cli::bridges(*m, std::cout);
    if (pci->parsed()) return qor::machine::cli::export_pci(*m, file, std::cerr);
    if (smbios->parsed()) return qor::machine::cli::export_smbios(*m, file, std::cerr);
    // Reached only if a subcommand is added above without a branch here.
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "qor-machine: " << e.what() << "\n";
    return 1;
  }
}
