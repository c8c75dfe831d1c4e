// The `instruments` key of `qor-machine show --json`: one object per instrument of the machine.
//   bus, device, function   its PCI address (numbers)
//   slot                    PXI slot (what BAR0 register 0 reports)
//   model, vendor_id, device_id
//   window_length, window_start   the registers window (BAR4): length in bytes and physical
//                                 start; both null when the instrument has no window
//   mailbox_length          bytes of the mailbox in BAR2; null when it has none
//   interrupt               the interrupt line (INTA)
//   resources               the resource descriptor order at start ("bar0", "private", ...)
#include "qormachine/json_view.h"

namespace qor::machine::cli {

nlohmann::json instruments_json(const Machine& m) {
    auto list = nlohmann::json::array();
    for (auto& in : m.instruments()) {
        nlohmann::json j;
        j["bus"] = in.address.bus;
        j["device"] = in.address.device;
        j["function"] = in.address.function;
        j["slot"] = in.slot;
        j["model"] = in.model;
        j["vendor_id"] = in.vendor;
        j["device_id"] = in.device;
        j["window_length"] = in.bar4 ? nlohmann::json(in.bar4->size) : nlohmann::json();
        j["window_start"] = in.bar4 ? nlohmann::json(in.bar4->base) : nlohmann::json();
        const bool mailbox = in.mailbox_offset != kNoMailbox && in.mailbox_length != kNoMailbox;
        j["mailbox_length"] = mailbox ? nlohmann::json(in.mailbox_length) : nlohmann::json();
        j["interrupt"] = in.irq;
        auto order = nlohmann::json::array();
        for (auto r : in.resources) order.push_back(to_string(r));
        j["resources"] = order;
        list.push_back(j);
    }
    return list;
}

}  // namespace qor::machine::cli
