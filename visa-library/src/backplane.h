// BACKPLANE sessions: one chassis' trigger lines through the trigger manager that serves its model,
// opened under a label of the session's own. What a session reserves or maps is the session's: its
// close releases all of it. Callers serialize the calls of one session (the PXI Express trigger
// manager allows one operation at a time in a process).
#pragma once

#include <optional>
#include <vector>

#include "backplane_rules.h"
#include "qorpxi/trigger_binding.h"

namespace qor::visa {

// The chassis of the PXI system description (pxisys.ini, else pxiesys.ini, in the Windows folder)
// that a trigger manager serves, by number.
std::vector<ChassisDescription> served_chassis();
std::optional<ChassisDescription> served_chassis(int number);
// Every chassis of the description, served or not.
std::vector<ChassisDescription> described_chassis();

struct TriggerMapping {
    int source_segment, source_line, destination_segment, destination_line;
    bool reserved;  // the map reserved the destination line, so the unmap releases it
};

struct Backplane {
    ChassisDescription chassis;
    std::string label;
    const trigbind::Entries* api = nullptr;
    int32_t handle = -1;
    ViInt16 source_segment = -1;  // VI_ATTR_PXI_SRC_TRIG_BUS; -1 unset
    ViInt16 destination_segment = -1;
    std::vector<TriggerMapping> mappings;
    // The last trigger manager answer that failed a call, and the VISA status it became.
    int32_t last_trigger_status = 0;
    ViStatus last_status = VI_SUCCESS;
};

// Opens the chassis with its trigger manager under the label.
ViStatus open_backplane(const ChassisDescription& chassis, const std::string& label, Backplane& out);
// Releases everything the label holds on the chassis and closes the chassis session.
ViStatus close_backplane(Backplane& b);

ViStatus map_trigger(Backplane& b, ViInt16 source, ViInt16 destination, ViUInt16 mode);
ViStatus unmap_trigger(Backplane& b, ViInt16 source, ViInt16 destination);
ViStatus reserve_triggers(Backplane& b, ViInt16 count, const ViInt16* segments, const ViInt16* lines,
                          ViInt16* failure_index);

}  // namespace qor::visa
