// The exported trigger operations: one process-wide manager over the process's copy of the table,
// the trigger state device and the system module driver of the chassis last touched.
#include "pxisa_chassistrig.h"

#include <qorbase/guarded.h>

#include "KlnPXIeTMDu.h"
#include "discovery.h"
#include "qorpxi/trigger_coords.h"

namespace {

// The published ints become a segment and a line here, at the edge.
using qor::trig::Line;
using qor::trig::Segment;

// Publishes the bound driver so that process detach can release it.
class DllChassisHardware : public qor::pxie::SystemChassisHardware {
public:
    using SystemChassisHardware::SystemChassisHardware;
    void bind(const TrigChassisInfo& record) override {
        SystemChassisHardware::bind(record);
        g_hSystemModule = module();
    }
    void forget() override {
        SystemChassisHardware::forget();
        g_hSystemModule = nullptr;
    }
};

// Made on first use, after process attach has set the device and the registry view.
qor::pxie::TriggerManager& Manager() {
    static qor::pxie::DeviceTableStore store(&g_hTrigDevice);
    static DllChassisHardware hardware(g_bWow6432Node);
    static qor::pxie::TriggerManager manager(gs_TrigMgrInfo, store, hardware);
    return manager;
}

// What fails inside an export is answered as an invalid request.
template <typename F>
int32_t Guarded(F f) {
    return qor::guarded(PXISA_TRIG_INVALID, [&] { return f(Manager()); });
}

}  // namespace

extern "C" {

int32_t WINAPI PXISA_ChassisTrig_OpenChassis(int32_t chassis, const char* label, int32_t* session) {
    return Guarded([&](qor::pxie::TriggerManager& m) { return m.OpenChassis(chassis, label, session); });
}
int32_t WINAPI PXISA_ChassisTrig_CloseChassis(int32_t session) {
    return Guarded([&](qor::pxie::TriggerManager& m) { return m.CloseChassis(session); });
}
int32_t WINAPI PXISA_ChassisTrig_SetReservation(int32_t session, int32_t bus, int32_t line, int32_t reserve) {
    return Guarded(
        [&](qor::pxie::TriggerManager& m) { return m.SetReservation(session, Segment(bus), Line(line), reserve); });
}
int32_t WINAPI PXISA_ChassisTrig_SetReservationMultiple(int32_t session, int32_t count, const int32_t* buses,
                                                        const int32_t* lines, int32_t* failed_index) {
    return Guarded([&](qor::pxie::TriggerManager& m) {
        return m.SetReservationMultiple(session, count, buses, lines, failed_index);
    });
}
int32_t WINAPI PXISA_ChassisTrig_SetRoute(int32_t session, int32_t source_bus, int32_t source_line,
                                          int32_t destination_bus, int32_t destination_line) {
    return Guarded([&](qor::pxie::TriggerManager& m) {
        return m.SetRoute(session, Segment(source_bus), Line(source_line), Segment(destination_bus),
                          Line(destination_line));
    });
}
int32_t WINAPI PXISA_ChassisTrig_ClearRoute(int32_t session, int32_t destination_bus, int32_t destination_line) {
    return Guarded([&](qor::pxie::TriggerManager& m) {
        return m.ClearRoute(session, Segment(destination_bus), Line(destination_line));
    });
}
int32_t WINAPI PXISA_ChassisTrig_GetLineInformation(int32_t session, int32_t bus, int32_t line, int32_t* state,
                                                    int32_t* source_bus, int32_t* source_line, char* label) {
    return Guarded([&](qor::pxie::TriggerManager& m) {
        return m.GetLineInformation(session, Segment(bus), Line(line), state, source_bus, source_line, label);
    });
}
int32_t WINAPI PXISA_ChassisTrig_ClearAllRoutesAndReservations(int32_t session) {
    return Guarded([&](qor::pxie::TriggerManager& m) { return m.ClearAllRoutesAndReservations(session); });
}

}  // extern "C"
