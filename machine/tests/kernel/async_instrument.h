// What the asynchronous-facilities test driver needs to start on an instrument of the machine:
// its BARs and its interrupt as the Plug and Play manager translates them.
#pragma once

#include "asyncdrv_ioctl.h"
#include "qorkrnl/pnp.h"
#include "qormachine/machine.h"

inline HwStart hw_start_of(const qor::machine::InstrumentInfo& info, bool decliner) {
    HwStart s{};
    s.bar0 = info.bar0.base;
    s.bar2 = info.bar2.base;
    s.bar4 = info.bar4 ? info.bar4->base : 0;
    s.bar4_len = info.bar4 ? uint32_t(info.bar4->size) : 0;
    s.vector = qor::kernel::pnp::interrupt_vector(info.irq);
    s.irql = uint8_t(qor::kernel::pnp::interrupt_irql(info.irq));
    s.decliner = decliner ? 1 : 0;
    return s;
}
