// The commands of qor-machine. Each works on a Machine, wherever it came from (a machine file
// today; a running system root's machine later), and writes what a person reads to `out`.
#pragma once

#include <ostream>
#include <initializer_list>
#include <string>
#include <vector>

#include "qormachine/machine.h"

namespace qor::machine::cli {

// Exit codes: 0 success, 1 the command failed (message on err).
int show(const Machine& m, std::ostream& out);
int bridges(const Machine& m, std::ostream& out);

int export_pci(const Machine& m, const std::string& file, std::ostream& err);
int export_smbios(const Machine& m, const std::string& file, std::ostream& err);

// Writes an export; 1 with a message on err when the file cannot be written.
int write_file(const std::string& file, const char* data, size_t size, std::ostream& err);

// SMBIOS strings of the first structure of `type`, by the string numbers stored at `offsets`
// ("" for 0 or a number past the set); empty without such a structure.
std::vector<std::string> smbios_strings(const std::vector<uint8_t>& table, uint8_t type,
                                        std::initializer_list<unsigned> offsets);

// The bridge picture alone, for the two register words.
std::string bridge_picture(uint16_t reg_1c, uint16_t reg_1e);

}  // namespace qor::machine::cli
