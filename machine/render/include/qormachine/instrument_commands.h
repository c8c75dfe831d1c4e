// qor-machine's instrument commands, on a Machine wherever it runs (qorsys serves them live).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "qormachine/machine.h"

namespace qor::machine::cli {

// Exit codes: 0 success, 1 the command failed (message on err).
// The mailbox words, interrupt, faults, stream source and sink, the last messages.
int instrument_show(const Machine& m, uint8_t bus, std::ostream& out, std::ostream& err);
// The register window, eight 32-bit registers a line.
int instrument_window(const Machine& m, uint8_t bus, std::ostream& out, std::ostream& err);
// The back door: "message" and "event" (32-bit words in hex, header first), "mute on|off",
// "slow MS", "short BYTES|off".
int instrument_act(Machine& m, uint8_t bus, const std::string& op, const std::vector<std::string>& args,
                   std::ostream& out, std::ostream& err);

}  // namespace qor::machine::cli
