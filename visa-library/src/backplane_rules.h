// What a BACKPLANE session decides without the platform: a chassis as the PXI system description
// gives it (its trigger-bus segments and the bridges between them), whether a bridge can drive a
// route, and which VISA status a trigger manager's answer becomes.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "qorvisa/visa.h"

namespace qor::visa {

constexpr int kTriggerLines = 8;  // VI_TRIG_TTL0 to VI_TRIG_TTL7, lines 0 to 7 of every segment

struct TriggerBridge {
    int source = 0;       // the segment it drives from
    int destination = 0;  // the segment it drives
    // For each source line, the destination lines it can drive.
    std::array<std::vector<int>, kTriggerLines> lines;
};

struct ChassisDescription {
    int number = 0;
    std::string vendor, model;
    std::vector<int> root_buses;  // PCIRootBusList: the buses the chassis' bridges sit on
    std::vector<int> segments;    // TriggerBusList, in its order, without repeats or pieces below 1
    std::vector<TriggerBridge> bridges;
};

// One value of the description: section and key to the text, empty when absent.
using DescriptionValue = std::function<std::string(const std::string& section, const char* key)>;

// The chassis "Chassis<number>" as the description has it; vendor empty when it has no such chassis.
ChassisDescription describe_chassis(int number, const DescriptionValue& value);

bool has_segment(const ChassisDescription& chassis, int segment);

// The number of the chassis an instrument on the PCI bus sits in: the one with the nearest root bus
// below it (buses behind a bridge are numbered after it); -1 when no chassis is below it.
int chassis_of_bus(const std::vector<ChassisDescription>& chassis, int bus);
// Whether a bridge of the chassis drives the destination line from the source line.
bool bridge_drives(const ChassisDescription& chassis, int source_segment, int source_line, int destination_segment,
                   int destination_line);

// The VISA status closest in meaning to a trigger manager's status (0 is VI_SUCCESS).
ViStatus trigger_visa_status(int32_t trigger_status);
// What the trigger manager's status says, for viStatusDesc.
const char* trigger_status_meaning(int32_t trigger_status);

// The client label a BACKPLANE session opens its chassis with: "VISA@<pid>.<session>", the
// "NAME@PID" form by which leaked labels are found after their process is gone.
std::string backplane_label(unsigned long pid, ViSession session);

}  // namespace qor::visa
