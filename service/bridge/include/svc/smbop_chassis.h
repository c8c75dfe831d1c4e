// Bridge control: programs a chassis' trigger bridges through its system module driver's SMBus
// operation. The only part of the service that touches the hardware.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qorpxi/pxisa_sysmodule.h"
#include "qorpxi/trigger_bridge.h"
#include "qorpxi/trigger_coords.h"

namespace qor::svc {

using trig::Line;
using trig::Segment;

class SmbOpChassis {
public:
    virtual ~SmbOpChassis() = default;
    // Drives line dst_line of segment dst_segment from src_line of segment src_segment. 0 or a
    // status.
    virtual int RouteLine(Segment src_segment, Line src_line, Segment dst_segment, Line dst_line) = 0;
    // Stops driving line dst_line of segment dst_segment. 0 or a status.
    virtual int ClearLine(Segment dst_segment, Line dst_line) = 0;

    std::string name;          // the system module's name
    std::string address_info;  // and its address information
    PFN_PXISA_SystemModule_SMBusOperation smbus_operation = nullptr;

protected:
    // Reads a register word, byte 0 in the low half, into `word`; 0 or the bus failure's trigger
    // status (bus_status), `word` then untouched. Nothing may be built on a word that was not read.
    int read_register(int command, uint16_t& word);
    // Writes a register word; 0 or the bus failure's trigger status. The bridge device latches a
    // word only from a whole, acknowledged transaction, so a failed write changed nothing.
    int write_register(int command, uint16_t word);
};

// The trigger status of a system module driver's answer, taken as a signed 16-bit value: 0 stays
// 0, the driver's -8 keeps its meaning of a faulted chassis, and every other failure is -1 (the
// call did not complete): a mutex time-out's -7 or a broken mutex's -6 must not read as "held by
// another label" or "routed".
int bus_status(int32_t driver_status);

// Dispatches the two operations to T's route_line and clear_line.
template <class T>
class SmbOpChassisT : public SmbOpChassis {
public:
    int RouteLine(Segment src_segment, Line src_line, Segment dst_segment, Line dst_line) override {
        return static_cast<T*>(this)->route_line(src_segment, src_line, dst_segment, dst_line);
    }
    int ClearLine(Segment dst_segment, Line dst_line) override {
        return static_cast<T*>(this)->clear_line(dst_segment, dst_line);
    }
};

// KQV20: segments 1, 2, 3 joined by the two bridges of qorpxi/trigger_bridge.h.
class SmbOpKQV20 : public SmbOpChassisT<SmbOpKQV20> {
public:
    static constexpr int kAddress = trig::kBridgeAddress;
    static constexpr int kBridge0 = trig::kBridgeRegister[0];
    static constexpr int kBridge1 = trig::kBridgeRegister[1];

    int route_line(Segment src_segment, Line src_line, Segment dst_segment, Line dst_line);
    int clear_line(Segment dst_segment, Line dst_line);
};

using SmbOpFactory = std::unique_ptr<SmbOpChassis> (*)();

// Chassis type key (Model immediately followed by Vendor) to the bridge control of that type.
const std::map<std::string, SmbOpFactory>& SmbOpFactories();

// The bridge control for a chassis type, bound to one system module; null for an unknown type.
std::unique_ptr<SmbOpChassis> create_smbop_chassis(const std::string& type_key, const std::string& name,
                                                   const std::string& address_info,
                                                   PFN_PXISA_SystemModule_SMBusOperation op);

}  // namespace qor::svc
