// Interrupt objects and their delivery. A device raising its line has the ISRs connected to that
// vector called in its own thread (the processor the interrupt came to), each at its IRQL under its
// spin lock, until one claims the interrupt; the DPCs they queue run right after, in that thread.
// One delivery at a time, machine-wide. A level-sensitive line that stays raised after a claimed
// interrupt is serviced again. A raiser at DISPATCH_LEVEL or above, and a line found raised when
// its ISR connects, go to the interrupt thread instead.
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>
#include <vector>

#include "devices.h"
#include "internal.h"
#include "qorkrnl/hardware.h"
#include "qorkrnl/pnp.h"

struct _KINTERRUPT {
    PKSERVICE_ROUTINE routine;
    PVOID context;
    PKSPIN_LOCK lock;  // the driver's, or own_lock
    KSPIN_LOCK own_lock;
    ULONG vector;
    KIRQL irql;
    KIRQL synchronize_irql;
    KINTERRUPT_MODE mode;
    BOOLEAN shared;
};

namespace qor::kernel {
namespace {

struct Controller {
    std::mutex lock;  // guards connected and pending
    std::condition_variable raised;
    std::map<ULONG, std::vector<PKINTERRUPT>> connected;
    std::deque<uint32_t> pending;
    // Held while ISRs run, so that a disconnect returns only once its ISR is no longer running.
    std::mutex delivering;
};

// With c.delivering held: one pass over the ISRs of vector. True when one claimed it; *level when
// the vector's interrupts are level-sensitive.
bool run_isrs(Controller& c, uint32_t vector, bool* level) {
    std::vector<PKINTERRUPT> isrs;
    {
        std::lock_guard lock(c.lock);
        auto it = c.connected.find(vector);
        if (it != c.connected.end()) isrs = it->second;
    }
    *level = !isrs.empty() && isrs.front()->mode == LevelSensitive;
    for (PKINTERRUPT in : isrs) {
        KIRQL old = set_irql(in->irql);
        KeAcquireSpinLockAtDpcLevel(in->lock);
        BOOLEAN mine = in->routine(in, in->context);
        KeReleaseSpinLockFromDpcLevel(in->lock);
        set_irql(old);
        if (mine) return true;
    }
    return false;
}

// The line whose vector this is, as the interrupt controller routes them.
uint32_t line_of(uint32_t vector) { return vector - pnp::kInterruptVectorBase; }

constexpr int kUnclaimedPasses = 100;

void deliver(Controller& c, uint32_t vector) {
    ProcessorDpcs dpcs;  // declared first: they run once the delivery lock is released
    std::lock_guard lock(c.delivering);
    auto* m = hardware();
    for (int round = 0, unclaimed = 0;; ++round) {
        bool level = false;
        bool claimed = run_isrs(c, vector, &level);
        if (!level || !m || !m->interrupt_asserted(line_of(vector))) return;
        // A device may assert the line again just after its ISR looked: one unclaimed pass is that
        // race, passes that stay unclaimed mean nobody is there to lower the line (Windows would
        // keep taking it).
        if (!claimed) {
            if (++unclaimed < kUnclaimedPasses) continue;
            debug_line("*** interrupt on vector " + std::to_string(vector) + " not claimed by any ISR");
            return;
        }
        unclaimed = 0;
        if (round == 10000) {
            debug_line("*** interrupt storm on vector " + std::to_string(vector) + ": its ISR does not lower the line");
            return;
        }
    }
}

Controller& controller() {
    // Never destroyed: devices may raise lines while the process exits.
    static auto* c = [] {
        auto* created = new Controller;
        std::thread([created] {
            std::unique_lock lock(created->lock);
            for (;;) {
                created->raised.wait(lock, [created] { return !created->pending.empty(); });
                uint32_t vector = created->pending.front();
                created->pending.pop_front();
                lock.unlock();
                deliver(*created, vector);
                lock.lock();
            }
        }).detach();
        return created;
    }();
    return *c;
}

// To the interrupt thread.
void hand_off_interrupt(uint32_t line) {
    auto& c = controller();
    {
        std::lock_guard lock(c.lock);
        c.pending.push_back(pnp::interrupt_vector(line));
    }
    c.raised.notify_one();
}

}  // namespace

size_t disconnect_interrupts_of(void* module) {
    auto& c = controller();
    for (size_t n = 0;; ++n) {
        PKINTERRUPT found = nullptr;
        {
            std::lock_guard lock(c.lock);
            for (auto& [vector, list] : c.connected)
                for (PKINTERRUPT in : list)
                    if (!found && in_module(reinterpret_cast<const void*>(in->routine), module)) found = in;
        }
        if (!found) return n;
        IoDisconnectInterrupt(found);
    }
}

void raise_interrupt(uint32_t line) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        hand_off_interrupt(line);
        return;
    }
    deliver(controller(), pnp::interrupt_vector(line));
}

}  // namespace qor::kernel

using namespace qor::kernel;

extern "C" {

NTSTATUS NTAPI IoConnectInterrupt(PKINTERRUPT* interrupt, PKSERVICE_ROUTINE routine, PVOID context,
                                  PKSPIN_LOCK spin_lock, ULONG vector, KIRQL irql, KIRQL synchronize_irql,
                                  KINTERRUPT_MODE mode, BOOLEAN share_vector, KAFFINITY, BOOLEAN) {
    if (!interrupt || !routine || synchronize_irql < irql || irql <= DISPATCH_LEVEL) return STATUS_INVALID_PARAMETER;
    *interrupt = nullptr;
    auto* in = new (std::nothrow) KINTERRUPT{};
    if (!in) return STATUS_INSUFFICIENT_RESOURCES;
    in->routine = routine;
    in->context = context;
    KeInitializeSpinLock(&in->own_lock);
    in->lock = spin_lock ? spin_lock : &in->own_lock;
    in->vector = vector;
    in->irql = irql;
    in->synchronize_irql = synchronize_irql;
    in->mode = mode;
    in->shared = share_vector;
    auto& c = controller();
    {
        std::lock_guard lock(c.lock);
        auto& list = c.connected[vector];
        if (!list.empty() && (!share_vector || !list.front()->shared || list.front()->mode != mode)) {
            delete in;
            return STATUS_INVALID_PARAMETER;
        }
        try {
            list.push_back(in);
        } catch (...) {
            delete in;
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    *interrupt = in;
    // A level line already raised is serviced as soon as someone is there to service it.
    auto* m = hardware();
    if (m && mode == LevelSensitive && vector >= pnp::kInterruptVectorBase && m->interrupt_asserted(line_of(vector)))
        hand_off_interrupt(line_of(vector));
    return STATUS_SUCCESS;
}

VOID NTAPI IoDisconnectInterrupt(PKINTERRUPT interrupt) {
    if (!interrupt) return;
    auto& c = controller();
    std::lock_guard deliver_lock(c.delivering);
    {
        std::lock_guard lock(c.lock);
        auto it = c.connected.find(interrupt->vector);
        bool found = false;
        if (it != c.connected.end()) {
            auto& list = it->second;
            for (auto i = list.begin(); i != list.end(); ++i) {
                if (*i == interrupt) {
                    list.erase(i);
                    found = true;
                    break;
                }
            }
            if (list.empty()) c.connected.erase(it);
        }
        if (!found) {
            debug_line("*** IoDisconnectInterrupt: interrupt object not connected");
            return;
        }
    }
    delete interrupt;
}

BOOLEAN NTAPI KeSynchronizeExecution(PKINTERRUPT interrupt, PKSYNCHRONIZE_ROUTINE routine, PVOID context) {
    if (!interrupt || !routine) return FALSE;
    KIRQL old = set_irql(interrupt->synchronize_irql);
    KeAcquireSpinLockAtDpcLevel(interrupt->lock);
    BOOLEAN result = routine(context);
    KeReleaseSpinLockFromDpcLevel(interrupt->lock);
    set_irql(old);
    return result;
}

}  // extern "C"
