/*
 * Routes and clears trigger lines by reading both bridge registers over the driver's SMBus
 * operation, changing the bits of one line and writing back at most one word. The factory binds a
 * module's name, address information and function pointer to a new object, and the two register
 * helpers pass them along on each transaction. Both operations read before they decide, so a bus
 * failure is reported ahead of a bad line or segment.
 */
#include "svc/smbop_chassis.h"

#include "qorpxi/pxisa_trig.h"

namespace qor::svc {
namespace {

using trig::BridgeLine;
using trig::with_line;

std::unique_ptr<SmbOpChassis> make_kqv20() { return std::make_unique<SmbOpKQV20>(); }

// Every chassis type the service can drive the bridges of.
const std::map<std::string, SmbOpFactory>& factories() {
    static const std::map<std::string, SmbOpFactory> map{{"KQV20QOR Instruments Corporation", &make_kqv20}};
    return map;
}

}  // namespace

const std::map<std::string, SmbOpFactory>& SmbOpFactories() { return factories(); }

std::unique_ptr<SmbOpChassis> create_smbop_chassis(const std::string& type_key, const std::string& name,
                                                   const std::string& address_info,
                                                   PFN_PXISA_SystemModule_SMBusOperation op) {
    // The whole key must match, case and spaces included. The function pointer is stored
    // unchecked; a null one makes the register helpers answer PXISA_TRIG_NOT_COMPLETED.
    auto it = factories().find(type_key);
    if (it == factories().end()) return nullptr;
    auto object = it->second();
    object->name = name;
    object->address_info = address_info;
    object->smbus_operation = op;
    return object;
}

// Only the low 16 bits count: 0x10000 becomes 0, and 0xFFF8FFF8 becomes -8.
int bus_status(int32_t driver_status) {
    const int16_t status = int16_t(uint16_t(uint32_t(driver_status) & 0xFFFF));
    if (status == 0) return PXISA_TRIG_SUCCESS;
    return status == PXISA_TRIG_FAULTED ? PXISA_TRIG_FAULTED : PXISA_TRIG_NOT_COMPLETED;
}

int SmbOpChassis::read_register(int command, uint16_t& word) {
    // Pre-set to the idle word so a driver that reports success without storing the word cannot
    // hand us stale stack bytes.
    uint8_t buf[2] = {uint8_t(trig::kBridgeIdle & 0xFF), uint8_t(trig::kBridgeIdle >> 8)};
    int32_t count = sizeof buf;
    if (!smbus_operation) return PXISA_TRIG_NOT_COMPLETED;
    const int status = bus_status(smbus_operation(name.c_str(), address_info.c_str(), SMBUS_READ_WORD,
                                                  SmbOpKQV20::kAddress, command, 0, 0, buf, &count, buf));
    if (status == 0) word = uint16_t(buf[0] | (buf[1] << 8));
    return status;
}

int SmbOpChassis::write_register(int command, uint16_t word) {
    uint8_t buf[2] = {uint8_t(word & 0xFF), uint8_t(word >> 8)};
    // No bytes are expected back; the 2 in the call is the number of bytes sent.
    int32_t count = 0;
    if (!smbus_operation) return PXISA_TRIG_NOT_COMPLETED;
    return bus_status(smbus_operation(name.c_str(), address_info.c_str(), SMBUS_WRITE_WORD, SmbOpKQV20::kAddress,
                                      command, 0, 2, buf, &count, buf));
}

// The register bits are per line number, the choice of bridge per segment number: both unwrapped
// here.
int SmbOpKQV20::route_line(Segment src_segment, Line src_line, Segment dst_segment, Line /*dst_line*/) {
    const Line n = src_line;
    uint16_t r0 = 0, r1 = 0;
    if (int status = read_register(kBridge0, r0)) return status;
    if (int status = read_register(kBridge1, r1)) return status;
    if (n.number() < 0 || n.number() > 7) return PXISA_TRIG_NOT_COMPLETED;
    const trig::BridgeHop hop = trig::bridge_between(src_segment, dst_segment);
    if (hop.bridge < 0) return PXISA_TRIG_NOT_COMPLETED;
    // Both words are needed, since segment 2 can be driven through either bridge.
    if (trig::route_conflicts(r0, r1, src_segment, dst_segment, n)) return PXISA_TRIG_ROUTED;
    const int reg = hop.bridge == 0 ? kBridge0 : kBridge1;
    // Starts from the word just read, so the other seven lines keep their state.
    return write_register(reg, with_line(hop.bridge == 0 ? r0 : r1, n, hop.downward, false));
}

int SmbOpKQV20::clear_line(Segment dst_segment, Line dst_line) {
    const int b = dst_segment.number();
    const Line n = dst_line;
    uint16_t r0 = 0, r1 = 0;
    if (int status = read_register(kBridge0, r0)) return status;
    if (int status = read_register(kBridge1, r1)) return status;
    // No bridge can drive such a line, so there is nothing to clear and the answer is success.
    if (n.number() < 0 || n.number() > 7) return 0;
    const BridgeLine b0{r0, n}, b1{r1, n};
    // Segment 2 is driven by bridge 0 upward or by bridge 1 downward. Bridge 0 is looked at first,
    // and one call clears at most one bridge.
    const bool clear0 = (b == 1 && b0.drives_down()) || (b == 2 && b0.drives_up());
    const bool clear1 = !clear0 && ((b == 3 && b1.drives_up()) || (b == 2 && b1.drives_down()));
    if (clear0) return write_register(kBridge0, with_line(r0, n, false, true));
    if (clear1) return write_register(kBridge1, with_line(r1, n, false, true));
    return 0;
}

}  // namespace qor::svc
