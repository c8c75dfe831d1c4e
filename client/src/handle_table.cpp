/*
 * Hands out slot positions as handles and returns copies of their contents, with one mutex taken
 * in each method so that threads may mix the calls.
 */
#include "handle_table.h"

namespace qor::trigclient {

int32_t HandleTable::add(ClientHandle entry) {
    std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i]) {
            slots_[i] = std::move(entry);
            return static_cast<int32_t>(i);
        }
    }
    slots_.emplace_back(std::move(entry));
    return static_cast<int32_t>(slots_.size() - 1);
}

std::optional<ClientHandle> HandleTable::find(int32_t handle) const {
    std::lock_guard<std::mutex> guard(lock_);
    if (handle < 0 || static_cast<std::size_t>(handle) >= slots_.size()) return std::nullopt;
    return slots_[static_cast<std::size_t>(handle)];
}

bool HandleTable::remove(int32_t handle) {
    std::lock_guard<std::mutex> guard(lock_);
    if (handle < 0 || static_cast<std::size_t>(handle) >= slots_.size()) return false;
    auto& slot = slots_[static_cast<std::size_t>(handle)];
    if (!slot) return false;
    // The slot is emptied, not erased, since erasing would shift the handles after it; a later add
    // may give this number out again.
    slot.reset();
    return true;
}

}  // namespace qor::trigclient
