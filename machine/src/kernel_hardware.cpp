// The machine as the kernel host's hardware: what qorkrnl/hardware.h asks beyond the machine's
// own calls, made of them.
#include "qormachine/instrument.h"
#include "qormachine/machine.h"
#include "qormachine/pnp_ids.h"

namespace qor::machine {

// A non-null host first hands its clock functions to the machine's time base, and only then is the
// host set, so the machine is already on kernel time when set_host runs. A null host leaves the
// current time base as it was.
void Machine::attach_host(HostPort* host, const qor::kernel::KernelClock& clock) {
    if (host) {
        TimeBase time;
        time.now_ns = clock.now_ns;
        time.real_deadline = clock.real_deadline;
        set_time_base(time);
    }
    set_host(host);
}

std::vector<qor::kernel::PnpIdentity> Machine::pnp_functions() const { return pnp_identities(*this); }

// Answers from the instrument list alone, so an address that holds some other PCI function, or
// nothing, gives an empty vector. The output keeps the order and repeats of the instrument's
// resources list.
std::vector<qor::kernel::FunctionResource> Machine::function_resources(const PciAddress& a) const {
    using Kind = qor::kernel::FunctionResource::Kind;
    std::vector<qor::kernel::FunctionResource> out;
    const std::vector<InstrumentInfo> all = instruments();
    // Points into the local copy `all`, which has to stay alive until the loop below is done.
    const InstrumentInfo* found = nullptr;
    for (const InstrumentInfo& i : all)
        if (i.address == a) found = &i;
    if (found) {
        const InstrumentInfo& in = *found;
        for (InstrumentResource kind : in.resources) {
            qor::kernel::FunctionResource r;
            switch (kind) {
            case InstrumentResource::bar0:
            case InstrumentResource::bar2:
            case InstrumentResource::bar4: {
                // Dereferencing bar4 relies on load_instrument having refused a resource list that
                // names bar4 when the instrument has none.
                const InstrumentInfo::Bar& bar = kind == InstrumentResource::bar0   ? in.bar0
                                                 : kind == InstrumentResource::bar2 ? in.bar2
                                                                                    : *in.bar4;
                r.kind = Kind::memory;
                r.base = bar.base;
                r.size = bar.size;
                break;
            }
            case InstrumentResource::interrupt:
                r.kind = Kind::interrupt;
                r.irq = in.irq;
                r.latched = in.latched;
                break;
            case InstrumentResource::device_private: r.kind = Kind::device_private; break;
            }
            out.push_back(r);
        }
    }
    return out;
}

// No value means that mmio_target matched nothing at this physical address.
std::optional<qor::kernel::MemoryTarget> Machine::memory_target(uint64_t physical) const {
    std::optional<MmioTarget> t = mmio_target(physical);
    if (!t) return std::nullopt;
    return qor::kernel::MemoryTarget{t->device, t->bar, t->offset, t->remaining};
}

}  // namespace qor::machine
