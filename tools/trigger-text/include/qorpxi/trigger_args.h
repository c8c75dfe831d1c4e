// What a trigger call's arguments may be, as the PXI system description tells the tools, and the
// messages that name the argument and its range ("line 8: lines are 0-7").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qorpxi/trigger_binding.h"

namespace qor::trigtext {

constexpr int kLinesPerSegment = 8;
using trigbind::kClientDll;
using trigbind::kExpressDll;
using trigbind::manager_for;

// One chassis of the PXI system description (pxisys.ini in the Windows folder).
struct DescribedChassis {
    int number = 0;
    std::string model;
    std::vector<int> segments;              // its trigger buses
    std::string slot1_vendor, slot1_model;  // the module in slot 1, which owns the chassis SMBus
};

// One value of the PXI system description, as the trigger managers read it; empty when absent.
std::string described_value(const std::string& section, const char* key);

// Every chassis the description names, in number order; empty without a description.
std::vector<DescribedChassis> described_system();

// The longest label a trigger manager takes, or 0 for a manager it does not know.
size_t label_limit(const std::string& manager);

// The checks return an empty text when the argument is in range or its range is not known.
std::string check_chassis(int chassis, const std::vector<DescribedChassis>& system);
std::string check_segment(int chassis, int segment, const std::vector<DescribedChassis>& system);
std::string check_line(int line);
std::string check_label(const std::string& label, size_t limit);
// Why a chassis' bridges cannot be driven: "not reachable: no system module driver serves <model>"
// for a chassis with bridges whose slot-1 module no registered system module driver serves.
std::string unreachable(const DescribedChassis& chassis);
std::string check_reachable(int chassis, const std::vector<DescribedChassis>& system);

// The PXI Express manager asked for a chassis it does not serve: names the manager that does.
std::string check_manager(int chassis, const std::string& manager, const std::vector<DescribedChassis>& system);

// What a trigger status means, for a person.
const char* status_meaning(int32_t status);

// What a status means as the answer of one call ("SetRoute", "ClearRoute", ...), where its cause
// is plain from the call.
std::string call_meaning(const std::string& call, int32_t status);

}  // namespace qor::trigtext
