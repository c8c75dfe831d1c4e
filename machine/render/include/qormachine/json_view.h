// `qor-machine show --json`: the machine as one JSON object, for scripts and tests. Each area has
// its own small builder; machine_json merges them, so an area is added with one line.
#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

#include "qormachine/machine.h"

namespace qor::machine::cli {

nlohmann::json pci_json(const Machine& m);          // "pci": the functions in scan order
nlohmann::json smbus_json(const Machine& m);        // "smbus": host status, transactions, EEPROM, bridge, faults, log
nlohmann::json gpio_json(const Machine& m);         // "gpio": the block; "gpio17" is its line 17 in words
nlohmann::json smbios_json(const Machine& m);       // "smbios": version, system and baseboard strings
nlohmann::json chassis_json(const Machine& m);      // "chassis"
nlohmann::json instruments_json(const Machine& m);  // "instruments" (instruments_json.cpp)

nlohmann::json machine_json(const Machine& m);

// GPIO 17 in words: "high", "low" (an output) or "input"; empty without a GPIO block.
std::string gpio17_words(const Machine& m);

int show_json(const Machine& m, std::ostream& out);

}  // namespace qor::machine::cli
