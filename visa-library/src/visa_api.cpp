// libqorvisa: the VISA C API for PXI INSTR resources over the registered PXI plug-ins, and for the
// chassis' trigger BACKPLANE resources over their trigger managers. Resource manager sessions, find
// lists, instrument and backplane sessions share one table of objects under one lock, which is held
// across the plug-in calls that change a session (open, map, unmap, close) and across every
// backplane call, but not across register transfers. Those go to the plug-in's block transfers,
// which serialize on the plug-in's own lock; viPeek32 and viPoke32 are plain accesses through the
// mapped window.
#include "qorvisa/visa.h"

#include <stdio.h>
#include <string.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "backplane.h"
#include "qorpxi/qorpxi_ioctl.h"
#include "locks.h"
#include "plugins.h"
#include "resource_name.h"
#include "slot_path.h"
#include "status_text.h"

namespace {

using namespace qor::visa;

constexpr ViUInt32 kSpecVersion = 0x00700000;  // VISA 7.0
// Both versions keep the major number in the top 12 bits, so 0x00100000 >> 20 gives 1, as
// 0x00700000 >> 20 gives 7 above.
constexpr ViUInt32 kImplVersion = 0x00100000;
constexpr const char* kLibraryMaker = "QOR Instruments Corporation";
// The maker's PCI vendor ID, which is also the VISA manufacturer ID.
constexpr ViUInt16 kLibraryMakerId = QORPXI_VENDOR_ID;
constexpr ViUInt32 kDefaultTimeout = 2000;

struct ResourceManager {};

// The matches of one viFindRsrc call, kept as names. The list is a snapshot, so a later change
// among the instruments does not alter what viFindNext returns.
struct FindList {
    ViSession rm;
    std::vector<std::string> names;
    size_t next = 0;
};

// An open PXI instrument. Register calls and attribute queries work on a copy of it, so it holds
// plain values and pointers it does not own; a change made to such a copy is lost.
struct Instrument {
    ViSession rm;
    // Points to an entry of Library::plugins, which is not emptied while the library lives, so a
    // copy may use it after the lock is released.
    Plugin* plugin;
    ViUInt64 ppi;  // the plug-in's session
    PxiAddress address;
    ViUInt32 timeout = kDefaultTimeout;
    ViInt32 src_increment = 1;
    ViInt32 dest_increment = 1;
    // The mapping: the window start the plug-in gave and what the caller asked for.
    void* window = nullptr;
    // This field and the next two mean something only while window is set: viUnmapAddress clears
    // window and leaves them as they were.
    ViUInt16 map_space = 0;
    ViBusAddress map_offset = 0;
    ViBusSize map_size = 0;
};

// An open trigger backplane. It goes into the table with an empty backplane, which open_backplane
// then fills, because the label needs the handle.
struct BackplaneSession {
    ViSession rm;
    BackplaneAddress address;
    ViUInt32 timeout = kDefaultTimeout;
    Backplane backplane;
};

using Object = std::variant<ResourceManager, FindList, Instrument, BackplaneSession>;

// Guarded by lock: the objects and the plug-ins. Plug-ins load with the first resource manager
// and stay loaded; they are initialized while a resource manager is open.
struct Library {
    std::mutex lock;
    // A map keeps references to its entries valid while others are added or erased; viOpen and
    // viClose rely on that.
    std::map<ViObject, Object> objects;
    ViObject last = 0;
    // Held by pointer so that each Plugin keeps its address when the vector grows; sessions store
    // that address.
    std::vector<std::unique_ptr<Plugin>> plugins;
    bool loaded = false;
    int open_managers = 0;

    // Stores the object and returns its new handle, the first being 1. The caller holds lock.
    ViObject add(Object o) {
        // 0 is VI_NULL; handles are not reused while the library lives.
        const ViObject handle = ++last;
        objects.emplace(handle, std::move(o));
        return handle;
    }
    template <typename T>
    T* find(ViObject handle) {
        // Null both for an unknown handle and for an object of another type. The pointer is good
        // while the caller holds lock, since viClose may erase the entry afterwards.
        auto it = objects.find(handle);
        return it == objects.end() ? nullptr : std::get_if<T>(&it->second);
    }
};

Library& library() {
    static Library l;
    return l;
}

// What a plug-in calls the same BARs: VI_PXI_BAR0_SPACE is its space 0.
bool plugin_space(ViUInt16 space, ViUInt32& out) {
    // The six BAR constants are consecutive, so subtracting the first gives 0 to 5. Any other
    // space, such as configuration space, is refused and callers answer VI_ERROR_INV_SPACE.
    if (space < VI_PXI_BAR0_SPACE || space > VI_PXI_BAR5_SPACE) return false;
    out = space - VI_PXI_BAR0_SPACE;
    return true;
}

// Lists the instruments of each plug-in, then the backplanes of the served chassis, all as
// canonical names on interface 0, which is the text viFindRsrc matches. The caller holds the
// library's lock.
std::vector<std::string> every_resource(Library& l) {
    std::vector<std::string> names;
    for (auto& p : l.plugins)
        for (ViUInt64 id : device_ids(*p)) {
            // Identifier part 0 is 0 for every instrument a resource name on interface 0 can name.
            if (id >> 48 != 0) continue;
            // Below part 0 the id holds bus, device and function, 16 bits each: 0x0000000500020001
            // becomes PXI0::5-2.1::INSTR.
            names.push_back(
                canonical_name({0, uint32_t(id >> 32 & 0xFFFF), uint32_t(id >> 16 & 0xFFFF), uint32_t(id & 0xFFFF)}));
        }
    for (const ChassisDescription& c : served_chassis())
        names.push_back(canonical_backplane_name({0, uint32_t(c.number)}));
    return names;
}

// The instrument that sits in a chassis slot: the plug-ins' instruments whose bus lies behind the
// chassis' root buses, asked for their slot (the driver's bus information).
std::optional<PxiAddress> resolve_slot(Library& l, const SlotAddress& where) {
    if (where.board != 0) return std::nullopt;
    const std::vector<ChassisDescription> chassis = described_chassis();
    for (auto& p : l.plugins)
        for (ViUInt64 id : device_ids(*p)) {
            const PxiAddress a{0, uint32_t(id >> 32 & 0xFFFF), uint32_t(id >> 16 & 0xFFFF), uint32_t(id & 0xFFFF)};
            // The tests that need only the id come first, so instruments elsewhere are not opened
            // just to ask for their slot.
            if (id >> 48 != 0 || a.function != where.function) continue;
            if (chassis_of_bus(chassis, int(a.bus)) != int(where.chassis)) continue;
            ViUInt64 ppi = 0;
            if (p->open(0, a.bus, a.device, a.function, &ppi) != VI_SUCCESS) continue;
            ViUInt16 slot = 0;
            const ViStatus st = p->attribute(ppi, VI_ATTR_SLOT, &slot);
            // Closed before the answer is looked at, so neither a match nor a mismatch leaves this
            // temporary session open.
            p->close(ppi);
            if (st == VI_SUCCESS && slot == where.slot) return a;
        }
    return std::nullopt;
}

// out must have room for VI_FIND_BUFLEN characters; longer text is cut and still terminated.
// Passing the text through %s keeps a percent sign in it from being read as a format.
void copy_text(ViChar* out, const std::string& text) { snprintf(out, VI_FIND_BUFLEN, "%s", text.c_str()); }

// Writes exactly sizeof(T) bytes, so the T named at each call fixes how large a variable the
// caller must supply: put<ViInt16> writes two. memcpy works whatever the alignment of state.
template <typename T>
ViStatus put(void* state, T value) {
    memcpy(state, &value, sizeof value);
    return VI_SUCCESS;
}

ViStatus put_text(void* state, const char* text) {
    copy_text(static_cast<ViChar*>(state), text);
    return VI_SUCCESS;
}

// A copy of what a register call needs, taken under the lock.
ViStatus instrument(ViSession vi, Instrument& out) {
    Library& l = library();
    std::lock_guard guard(l.lock);
    Instrument* in = l.find<Instrument>(vi);
    if (!in) return VI_ERROR_INV_OBJECT;
    if (!may_use(canonical_name(in->address), vi)) return VI_ERROR_RSRC_LOCKED;
    out = *in;
    return VI_SUCCESS;
}

// The common path of the viIn, viOut and viMove calls. The session is copied under the library's
// lock and the plug-in is called after its release, so a long transfer does not keep other calls
// from the object table.
ViStatus block(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt32 width, bool read, ViUInt32* buffer,
               ViBusSize count, bool single) {
    Instrument in;
    ViStatus st = instrument(vi, in);
    if (st != VI_SUCCESS) return st;
    ViUInt32 ps = 0;
    if (!plugin_space(space, ps)) return VI_ERROR_INV_SPACE;
    // Reads follow the source increment and writes the destination increment; a single access
    // ignores both attributes. With src_increment 0, a viMoveIn32 of 8 values passes 0 and stays
    // on one register.
    const ViUInt16 increment = single ? 1 : ViUInt16(read ? in.src_increment : in.dest_increment);
    return read ? in.plugin->read(in.ppi, 0, ps, offset, width, increment, buffer, count)
                : in.plugin->write(in.ppi, 0, ps, offset, width, increment, buffer, count);
}

// Reads 1, 2 or 4 bytes, by the type of value, through a 32-bit variable. *value is written only
// on VI_SUCCESS, so a failed read leaves the caller's variable as it was.
template <typename T>
ViStatus in_n(ViSession vi, ViUInt16 space, ViBusAddress offset, T* value) {
    if (!value) return VI_ERROR_USER_BUF;
    ViUInt32 v = 0;
    const ViStatus st = block(vi, space, offset, sizeof(T), true, &v, 1, true);
    if (st == VI_SUCCESS) *value = T(v);
    return st;
}

template <typename T>
ViStatus out_n(ViSession vi, ViUInt16 space, ViBusAddress offset, T value) {
    // The value is unsigned and widens with zeros: 0xFF from viOut8 travels as 0x000000FF with
    // width 1.
    ViUInt32 v = value;
    return block(vi, space, offset, sizeof(T), false, &v, 1, true);
}

// The resource a session is open on, as locks name it; empty for other objects.
std::string resource_of(const Object& o) {
    if (const auto* in = std::get_if<Instrument>(&o)) return canonical_name(in->address);
    if (const auto* bp = std::get_if<BackplaneSession>(&o)) return canonical_backplane_name(bp->address);
    return {};
}

// Closes an instrument session in the plug-in (its window first), or a backplane session with what
// it holds; either gives up its locks.
ViStatus close_object(ViObject handle, Object& o) {
    if (!resource_of(o).empty()) release_session_locks(handle);
    if (auto* in = std::get_if<Instrument>(&o)) {
        if (in->window) in->plugin->unmap(in->ppi, in->window);
        in->plugin->close(in->ppi);
    }
    if (auto* bp = std::get_if<BackplaneSession>(&o)) return close_backplane(bp->backplane);
    return VI_SUCCESS;
}

// The resource manager an object belongs to (VI_NULL for a resource manager).
ViSession owner(const Object& o) {
    // viClose compares this with the manager being closed; that handle is not VI_NULL, so a
    // manager does not count as its own child.
    if (const auto* in = std::get_if<Instrument>(&o)) return in->rm;
    if (const auto* list = std::get_if<FindList>(&o)) return list->rm;
    if (const auto* bp = std::get_if<BackplaneSession>(&o)) return bp->rm;
    return VI_NULL;
}

ViStatus backplane_attribute(const BackplaneSession& s, ViAttr attribute, void* state) {
    const Backplane& b = s.backplane;
    switch (attribute) {
    case VI_ATTR_RSRC_NAME: return put_text(state, canonical_backplane_name(s.address).c_str());
    case VI_ATTR_RSRC_CLASS: return put_text(state, "BACKPLANE");
    case VI_ATTR_INTF_TYPE: return put<ViUInt16>(state, VI_INTF_PXI);
    case VI_ATTR_INTF_NUM: return put<ViUInt16>(state, ViUInt16(s.address.board));
    case VI_ATTR_TMO_VALUE: return put<ViUInt32>(state, s.timeout);
    case VI_ATTR_RSRC_LOCK_STATE: return put<ViAccessMode>(state, lock_state(canonical_backplane_name(s.address)));
    case VI_ATTR_PXI_CHASSIS: return put<ViInt16>(state, ViInt16(b.chassis.number));
    case VI_ATTR_MANF_NAME: return put_text(state, b.chassis.vendor.c_str());
    case VI_ATTR_MODEL_NAME: return put_text(state, b.chassis.model.c_str());
    case VI_ATTR_PXI_SRC_TRIG_BUS: return put<ViInt16>(state, b.source_segment);
    case VI_ATTR_PXI_DEST_TRIG_BUS: return put<ViInt16>(state, b.destination_segment);
    default: return VI_ERROR_NSUP_ATTR;
    }
}

ViStatus set_backplane_attribute(BackplaneSession& s, ViAttr attribute, ViAttrState state) {
    switch (attribute) {
    case VI_ATTR_TMO_VALUE: s.timeout = ViUInt32(state); return VI_SUCCESS;
    case VI_ATTR_PXI_SRC_TRIG_BUS:
    case VI_ATTR_PXI_DEST_TRIG_BUS: {
        // -1 or a segment number; whether the chassis has that segment is the map's to say.
        const ViInt16 segment = ViInt16(state);
        // Segments count from 1 and -1 is the one other value taken; 0 and -2 are refused.
        if (segment != -1 && segment < 1) return VI_ERROR_NSUP_ATTR_STATE;
        (attribute == VI_ATTR_PXI_SRC_TRIG_BUS ? s.backplane.source_segment : s.backplane.destination_segment) =
            segment;
        return VI_SUCCESS;
    }
    default: {
        // Reading the attribute into a scratch buffer tells an unknown one from a read-only one
        // without a second list to maintain. The buffer has VI_FIND_BUFLEN characters because a
        // text attribute may fill it.
        char probe[VI_FIND_BUFLEN];
        return backplane_attribute(s, attribute, probe) == VI_ERROR_NSUP_ATTR ? VI_ERROR_NSUP_ATTR
                                                                              : VI_ERROR_ATTR_READONLY;
    }
    }
}

// An instrument or backplane session.
bool is_session(ViSession vi) {
    Library& l = library();
    std::lock_guard guard(l.lock);
    return l.find<Instrument>(vi) || l.find<BackplaneSession>(vi);
}

// A call on a backplane session, under the library's lock.
template <typename Body>
ViStatus with_backplane(ViSession vi, Body body) {
    Library& l = library();
    std::lock_guard guard(l.lock);
    BackplaneSession* s = l.find<BackplaneSession>(vi);
    // A handle that exists but is no backplane, such as an instrument, gets VI_ERROR_NSUP_OPER; an
    // unknown one gets VI_ERROR_INV_OBJECT.
    if (!s) return l.objects.count(vi) ? VI_ERROR_NSUP_OPER : VI_ERROR_INV_OBJECT;
    if (!may_use(canonical_backplane_name(s->address), vi)) return VI_ERROR_RSRC_LOCKED;
    // Runs with the lock held, so the session cannot be closed under it. The mutex is not
    // recursive: the body must not call anything that takes the library's lock again.
    return body(s->backplane);
}

// viGetAttribute calls this without the library's lock and viSetAttribute's probe calls it with
// the lock held, so it must neither take that lock nor count on it. Both pass a copy of the
// session.
ViStatus instrument_attribute(Instrument& in, ViAttr attribute, void* state) {
    switch (attribute) {
    case VI_ATTR_RSRC_NAME: return put_text(state, canonical_name(in.address).c_str());
    case VI_ATTR_RSRC_CLASS: return put_text(state, "INSTR");
    case VI_ATTR_INTF_TYPE: return put<ViUInt16>(state, VI_INTF_PXI);
    case VI_ATTR_INTF_NUM: return put<ViUInt16>(state, ViUInt16(in.address.board));
    case VI_ATTR_TMO_VALUE: return put<ViUInt32>(state, in.timeout);
    case VI_ATTR_RSRC_LOCK_STATE: return put<ViAccessMode>(state, lock_state(canonical_name(in.address)));
    case VI_ATTR_PXI_BUS_NUM: return put<ViUInt16>(state, ViUInt16(in.address.bus));
    case VI_ATTR_PXI_DEV_NUM: return put<ViUInt16>(state, ViUInt16(in.address.device));
    case VI_ATTR_PXI_FUNC_NUM: return put<ViUInt16>(state, ViUInt16(in.address.function));
    case VI_ATTR_PXI_CHASSIS:
        return put<ViInt16>(state, ViInt16(chassis_of_bus(described_chassis(), int(in.address.bus))));
    case VI_ATTR_PXI_SLOTPATH: {
        // The plug-ins name an instrument by its bus; the device is the maker's function on it.
        const auto path = pci_slot_path(in.address.bus, in.address.function, kLibraryMakerId);
        return path ? put_text(state, path->c_str()) : VI_ERROR_NSUP_ATTR;
    }
    case VI_ATTR_SRC_INCREMENT: return put<ViInt32>(state, in.src_increment);
    case VI_ATTR_DEST_INCREMENT: return put<ViInt32>(state, in.dest_increment);
    case VI_ATTR_WIN_ACCESS: return put<ViUInt16>(state, in.window ? VI_DEREF_ADDR : VI_NMAPPED);
    // The offset the caller asked viMapAddress for, not the process address; 0 while nothing is
    // mapped.
    case VI_ATTR_WIN_BASE_ADDR: return put<ViBusAddress>(state, in.window ? in.map_offset : 0);
    case VI_ATTR_WIN_SIZE: return put<ViBusSize>(state, in.window ? in.map_size : 0);
    case VI_ATTR_PXI_MEM_TYPE_BAR4:
    case VI_ATTR_PXI_MEM_BASE_BAR4_32:
    case VI_ATTR_PXI_MEM_SIZE_BAR4_32:
    case VI_ATTR_PXI_MEM_BASE_BAR4_64:
    case VI_ATTR_PXI_MEM_SIZE_BAR4_64: {
        // One query of BAR 4 serves all five attributes; the inner switch picks the value and its
        // width.
        ViUInt16 present = 0;
        ViUInt64 base = 0, size = 0;
        const ViStatus st =
            in.plugin->space_info(in.ppi, VI_PXI_BAR4_SPACE - VI_PXI_BAR0_SPACE, &present, &base, &size);
        if (st != VI_SUCCESS) return st;
        switch (attribute) {
        case VI_ATTR_PXI_MEM_TYPE_BAR4: return put<ViUInt16>(state, present ? VI_PXI_ADDR_MEM : VI_PXI_ADDR_NONE);
        // The _32 forms are 32-bit numbers: a window at or above 4 GiB has no 32-bit base.
        case VI_ATTR_PXI_MEM_BASE_BAR4_32:
            // 0xFFFFFFFF is the last base that fits; 0x100000000 would be cut to 0, so the
            // attribute is refused instead.
            return base > 0xFFFFFFFFu ? VI_ERROR_NSUP_ATTR : put<ViUInt32>(state, ViUInt32(base));
        case VI_ATTR_PXI_MEM_SIZE_BAR4_32:
            return size > 0xFFFFFFFFu ? VI_ERROR_NSUP_ATTR : put<ViUInt32>(state, ViUInt32(size));
        case VI_ATTR_PXI_MEM_BASE_BAR4_64: return put<ViUInt64>(state, base);
        default: return put<ViUInt64>(state, size);
        }
    }
    case VI_ATTR_SLOT: {
        // The plug-in's 16-bit slot, as VISA's signed slot number.
        ViUInt16 slot = 0;
        const ViStatus st = in.plugin->attribute(in.ppi, attribute, &slot);
        return st == VI_SUCCESS ? put<ViInt16>(state, ViInt16(slot)) : st;
    }
    case VI_ATTR_MANF_NAME:
    case VI_ATTR_MODEL_NAME: {
        // Starts empty and is terminated after the call, so put_text finds an end whatever the
        // plug-in wrote within the 256 characters.
        char text[256] = "";
        const ViStatus st = in.plugin->attribute(in.ppi, attribute, text);
        text[sizeof text - 1] = '\0';
        return st == VI_SUCCESS ? put_text(state, text) : st;
    }
    default:
        // The 16-bit numbers the plug-in answers itself (maker and model codes).
        if (attribute == VI_ATTR_MANF_ID || attribute == VI_ATTR_MODEL_CODE) {
            ViUInt16 value = 0;
            const ViStatus st = in.plugin->attribute(in.ppi, attribute, &value);
            return st == VI_SUCCESS ? put<ViUInt16>(state, value) : st;
        }
        return VI_ERROR_NSUP_ATTR;
    }
}

ViStatus manager_attribute(ViAttr attribute, void* state) {
    switch (attribute) {
    case VI_ATTR_RSRC_NAME: return put_text(state, "::INSTR0");
    case VI_ATTR_RSRC_MANF_NAME: return put_text(state, kLibraryMaker);
    case VI_ATTR_RSRC_MANF_ID: return put<ViUInt16>(state, kLibraryMakerId);
    case VI_ATTR_RSRC_SPEC_VERSION: return put<ViUInt32>(state, kSpecVersion);
    case VI_ATTR_RSRC_IMPL_VERSION: return put<ViUInt32>(state, kImplVersion);
    case VI_ATTR_RSRC_LOCK_STATE: return put<ViAccessMode>(state, VI_NO_LOCK);
    default: return VI_ERROR_NSUP_ATTR;
    }
}

// Every entry point: no exception leaves the library.
template <typename Body>
ViStatus guarded(Body body) {
    // An exception must not pass through the C interface, whose callers cannot handle it; a failed
    // allocation, for one, turns into VI_ERROR_SYSTEM_ERROR. Lock guards inside body are released
    // on the way here.
    try {
        return body();
    } catch (...) {
        return VI_ERROR_SYSTEM_ERROR;
    }
}

}  // namespace

extern "C" {

// Opens a resource manager, which the other objects need as their owner. The first call in the
// process loads the registered plug-ins; a call that finds no manager open initializes them.
ViStatus viOpenDefaultRM(ViSession* rm) {
    return guarded([&] {
        if (!rm) return VI_ERROR_USER_BUF;
        *rm = VI_NULL;
        Library& l = library();
        std::lock_guard guard(l.lock);
        // Loading is tried once: loaded is set even if no plug-in loads, so one registered later
        // is not picked up by this process.
        if (!l.loaded) {
            for (const std::string& path : registered_plugins()) {
                auto p = std::make_unique<Plugin>();
                if (load_plugin(path, *p)) l.plugins.push_back(std::move(p));
            }
            l.loaded = true;
        }
        // Tested before open_managers is raised, so a failed call leaves the count as it was.
        if (l.plugins.empty()) return VI_ERROR_LIBRARY_NFOUND;
        if (l.open_managers++ == 0)
            for (auto& p : l.plugins) p->initialize();
        *rm = l.add(ResourceManager{});
        return VI_SUCCESS;
    });
}

// Compiles the expression, matches it against every_resource's names and hands out the first match
// at once. The matches go into a FindList that rm owns and viFindNext walks.
ViStatus viFindRsrc(ViSession rm, ViConstString expr, ViFindList* list, ViUInt32* count, ViChar desc[]) {
    return guarded([&] {
        // Cleared before any check, so a caller that ignores the status sees no list and a count
        // of 0.
        if (list) *list = VI_NULL;
        if (count) *count = 0;
        if (!expr) return VI_ERROR_INV_EXPR;
        const ResourceExpression expression(expr);
        if (!expression.valid()) return VI_ERROR_INV_EXPR;
        Library& l = library();
        std::lock_guard guard(l.lock);
        if (!l.find<ResourceManager>(rm)) return VI_ERROR_INV_OBJECT;
        FindList found{rm, {}, 0};
        for (const std::string& name : every_resource(l))
            if (expression.matches(name)) found.names.push_back(name);
        if (found.names.empty()) return VI_ERROR_RSRC_NFOUND;
        if (count) *count = ViUInt32(found.names.size());
        if (desc) copy_text(desc, found.names[0]);
        // Name 0 is this call's own answer, so with three matches viFindNext returns names 1 and 2
        // and then VI_ERROR_RSRC_NFOUND.
        found.next = 1;
        // Without a place for the list the caller gets the first match only.
        if (list) *list = l.add(std::move(found));
        return VI_SUCCESS;
    });
}

ViStatus viFindNext(ViFindList list, ViChar desc[]) {
    return guarded([&] {
        Library& l = library();
        std::lock_guard guard(l.lock);
        FindList* found = l.find<FindList>(list);
        if (!found) return VI_ERROR_INV_OBJECT;
        // The position stays at the end, so further calls give the same answer until the list is
        // closed.
        if (found->next >= found->names.size()) return VI_ERROR_RSRC_NFOUND;
        if (desc) copy_text(desc, found->names[found->next]);
        ++found->next;
        return VI_SUCCESS;
    });
}

// Interprets a name without opening anything or looking for the hardware: a well-formed name of an
// absent instrument succeeds. rm only has to be a valid resource manager.
ViStatus viParseRsrcEx(ViSession rm, ViConstRsrc name, ViUInt16* intf_type, ViUInt16* intf_num, ViChar rsrc_class[],
                       ViChar expanded[], ViChar alias[]) {
    return guarded([&] {
        {
            // The block ends the lock early, as parsing the name touches no shared state.
            Library& l = library();
            std::lock_guard guard(l.lock);
            if (!l.find<ResourceManager>(rm)) return VI_ERROR_INV_OBJECT;
        }
        if (!name) return VI_ERROR_INV_RSRC_NAME;
        // What every form of name gives back.
        const auto parsed = [&](uint32_t board, const char* cls, const std::string& full) {
            // Each output may be null, which is how viParseRsrc asks for just two of them.
            if (intf_type) *intf_type = VI_INTF_PXI;
            if (intf_num) *intf_num = ViUInt16(board);
            if (rsrc_class) copy_text(rsrc_class, cls);
            if (expanded) copy_text(expanded, full);
            if (alias) alias[0] = '\0';
            return VI_SUCCESS;
        };
        if (const auto b = parse_pxi_backplane(name))
            return parsed(b->board, "BACKPLANE", canonical_backplane_name(*b));
        if (const auto slot = parse_pxi_slot(name)) return parsed(slot->board, "INSTR", canonical_slot_name(*slot));
        const auto address = parse_pxi_instr(name);
        if (!address) return names_another_resource(name) ? VI_ERROR_RSRC_NFOUND : VI_ERROR_INV_RSRC_NAME;
        return parsed(address->board, "INSTR", canonical_name(*address));
    });
}

ViStatus viParseRsrc(ViSession rm, ViConstRsrc name, ViUInt16* intf_type, ViUInt16* intf_num) {
    return viParseRsrcEx(rm, name, intf_type, intf_num, nullptr, nullptr, nullptr);
}

// Opens a backplane if the name is one, otherwise an instrument by bus and device or by slot. The
// library's lock is held throughout, plug-in call included, and *vi stays VI_NULL unless a session
// was opened.
ViStatus viOpen(ViSession rm, ViConstRsrc name, ViAccessMode mode, ViUInt32 timeout, ViSession* vi) {
    return guarded([&] {
        if (!vi) return VI_ERROR_USER_BUF;
        *vi = VI_NULL;
        Library& l = library();
        std::lock_guard guard(l.lock);
        if (!l.find<ResourceManager>(rm)) return VI_ERROR_INV_OBJECT;
        if (!name) return VI_ERROR_INV_RSRC_NAME;
        // Locking is not offered; VI_LOAD_CONFIG has nothing to load.
        if (mode & ~ViAccessMode(VI_LOAD_CONFIG)) return VI_ERROR_INV_ACC_MODE;
        if (const auto backplane = parse_pxi_backplane(name)) {
            const auto chassis = backplane->board == 0 ? served_chassis(int(backplane->chassis)) : std::nullopt;
            if (!chassis) return VI_ERROR_RSRC_NFOUND;
            // The handle is taken first: the label names the session.
            const ViSession handle = l.add(BackplaneSession{rm, *backplane, kDefaultTimeout, {}});
            // A reference to the entry in the table, so that open_backplane fills the stored
            // session and not a copy.
            auto& session = std::get<BackplaneSession>(l.objects.at(handle));
            const ViStatus st =
                open_backplane(*chassis, backplane_label(GetCurrentProcessId(), handle), session.backplane);
            if (st != VI_SUCCESS) {
                // Takes the half-made session out again; its handle number stays used.
                l.objects.erase(handle);
                return st;
            }
            *vi = handle;
            return VI_SUCCESS;
        }
        std::optional<PxiAddress> address = parse_pxi_instr(name);
        if (const auto slot = parse_pxi_slot(name)) {
            // A slot name becomes a bus address here, so the session later reports its name in the
            // bus and device form.
            address = resolve_slot(l, *slot);
            if (!address) return VI_ERROR_RSRC_NFOUND;
        }
        if (!address) return names_another_resource(name) ? VI_ERROR_RSRC_NFOUND : VI_ERROR_INV_RSRC_NAME;
        // Interface 0 is the only PXI interface the plug-ins serve.
        if (address->board != 0) return VI_ERROR_RSRC_NFOUND;
        // The plug-ins are asked in the order they were loaded and the first that opens the
        // address gets the session; a refusal just moves on to the next.
        for (auto& p : l.plugins) {
            ViUInt64 ppi = 0;
            if (p->open(0, address->bus, address->device, address->function, &ppi) != VI_SUCCESS) continue;
            Instrument in{rm, p.get(), ppi, *address};
            *vi = l.add(in);
            return VI_SUCCESS;
        }
        (void)timeout;  // opening never waits
        return VI_ERROR_RSRC_NFOUND;
    });
}

// Closes any object. A manager first closes the sessions and find lists it owns and, if it was the
// last one open, finalizes the plug-ins. The handle is gone afterwards even when the returned
// status is an error from closing a backplane.
ViStatus viClose(ViObject object) {
    return guarded([&] {
        if (object == VI_NULL) return VI_WARN_NULL_OBJECT;
        Library& l = library();
        std::lock_guard guard(l.lock);
        auto it = l.objects.find(object);
        if (it == l.objects.end()) return VI_ERROR_INV_OBJECT;
        ViStatus st = close_object(object, it->second);
        if (std::holds_alternative<ResourceManager>(it->second)) {
            // A resource manager takes its sessions and find lists with it.
            for (auto c = l.objects.begin(); c != l.objects.end();) {
                if (owner(c->second) == object) {
                    close_object(c->first, c->second);
                    c = l.objects.erase(c);
                } else {
                    ++c;
                }
            }
            // Comes after the loop, so the plug-ins are finalized with this manager's sessions
            // already closed.
            if (--l.open_managers == 0)
                for (auto& p : l.plugins) p->finalize();
        }
        l.objects.erase(object);
        return st;
    });
}

// Sorts the handle by type and answers through the function for that type. No lock of another
// session is checked, so attributes can be read while the resource is locked.
ViStatus viGetAttribute(ViObject object, ViAttr attribute, void* state) {
    return guarded([&] {
        if (!state) return VI_ERROR_USER_BUF;
        Library& l = library();
        std::unique_lock guard(l.lock);
        if (l.find<ResourceManager>(object)) return manager_attribute(attribute, state);
        if (l.find<FindList>(object)) return VI_ERROR_NSUP_ATTR;
        if (BackplaneSession* bp = l.find<BackplaneSession>(object)) return backplane_attribute(*bp, attribute, state);
        Instrument* in = l.find<Instrument>(object);
        if (!in) return VI_ERROR_INV_OBJECT;
        // The copy allows the lock to be dropped before plug-in queries and the device tree walk
        // for VI_ATTR_PXI_SLOTPATH.
        Instrument copy = *in;
        guard.unlock();
        return instrument_attribute(copy, attribute, state);
    });
}

// Changes the timeout, an instrument's two increments or a backplane's trigger segments. Other
// attributes are reported as read-only or unsupported.
ViStatus viSetAttribute(ViObject object, ViAttr attribute, ViAttrState state) {
    return guarded([&] {
        Library& l = library();
        std::lock_guard guard(l.lock);
        auto it = l.objects.find(object);
        if (it == l.objects.end()) return VI_ERROR_INV_OBJECT;
        // Empty for managers and find lists, which skip the lock test and end in
        // VI_ERROR_NSUP_ATTR below.
        const std::string resource = resource_of(it->second);
        if (!resource.empty() && !may_use(resource, object)) return VI_ERROR_RSRC_LOCKED;
        if (BackplaneSession* bp = l.find<BackplaneSession>(object))
            return set_backplane_attribute(*bp, attribute, state);
        Instrument* in = l.find<Instrument>(object);
        if (!in) return VI_ERROR_NSUP_ATTR;
        switch (attribute) {
        case VI_ATTR_TMO_VALUE: in->timeout = ViUInt32(state); return VI_SUCCESS;
        case VI_ATTR_SRC_INCREMENT:
        case VI_ATTR_DEST_INCREMENT:
            // 1 moves along the registers, 0 stays on one register (a FIFO).
            if (state > 1) return VI_ERROR_NSUP_ATTR_STATE;
            (attribute == VI_ATTR_SRC_INCREMENT ? in->src_increment : in->dest_increment) = ViInt32(state);
            return VI_SUCCESS;
        default: {
            // Every other attribute this library answers is read-only.
            char probe[VI_FIND_BUFLEN];
            Instrument copy = *in;
            return instrument_attribute(copy, attribute, probe) == VI_ERROR_NSUP_ATTR ? VI_ERROR_NSUP_ATTR
                                                                                      : VI_ERROR_ATTR_READONLY;
        }
        }
    });
}

// The basic text depends on status alone; object matters only when it is a backplane session, so
// an invalid handle still gets a description.
ViStatus viStatusDesc(ViObject object, ViStatus status, ViChar desc[]) {
    return guarded([&] {
        if (!desc) return VI_ERROR_USER_BUF;
        const char* text = status_text(status);
        if (!text) {
            // The cast prints a negative error code as its eight hex digits: -1 comes out as
            // 0xFFFFFFFF.
            snprintf(desc, VI_FIND_BUFLEN, "Unknown status code 0x%08X.", unsigned(status));
            return VI_WARN_UNKNOWN_STATUS;
        }
        copy_text(desc, text);
        // On a backplane session, the trigger manager's answer that this status stands for.
        Library& l = library();
        std::lock_guard guard(l.lock);
        if (const BackplaneSession* bp = l.find<BackplaneSession>(object)) {
            const Backplane& b = bp->backplane;
            // Both conditions are needed: there must be a trigger manager status to tell, and it
            // must belong to the code asked about, or the text would explain one failure by
            // another.
            if (b.last_trigger_status != 0 && b.last_status == status)
                snprintf(desc, VI_FIND_BUFLEN, "%s Trigger manager status %d: %s.", text, int(b.last_trigger_status),
                         trigger_status_meaning(b.last_trigger_status));
        }
        return VI_SUCCESS;
    });
}

// The resource of a session, looked up under the library's lock; a lock is then waited for
// without it.
ViStatus session_resource(ViSession vi, std::string& resource) {
    Library& l = library();
    std::lock_guard guard(l.lock);
    auto it = l.objects.find(vi);
    if (it == l.objects.end()) return VI_ERROR_INV_OBJECT;
    resource = resource_of(it->second);
    return resource.empty() ? VI_ERROR_NSUP_OPER : VI_SUCCESS;
}

ViStatus viLock(ViSession vi, ViAccessMode lock_type, ViUInt32 timeout, ViConstKeyId requested_key,
                ViChar access_key[]) {
    return guarded([&] {
        std::string resource;
        // The library's lock is released again when this returns. Waiting with it held would block
        // the holder's viUnlock, which takes the same lock to find its resource.
        const ViStatus st = session_resource(vi, resource);
        if (st != VI_SUCCESS) return st;
        // A requested key is passed on for a shared lock only; with any other lock type it is
        // dropped here and not judged.
        return lock_resource(resource, vi, lock_type, timeout, lock_type == VI_SHARED_LOCK ? requested_key : nullptr,
                             access_key);
    });
}

ViStatus viUnlock(ViSession vi) {
    return guarded([&] {
        std::string resource;
        const ViStatus st = session_resource(vi, resource);
        return st == VI_SUCCESS ? unlock_resource(resource, vi) : st;
    });
}

// Runs under the library's lock, through with_backplane, as do the unmapping and reserving calls
// below; an instrument session gets VI_ERROR_NSUP_OPER.
ViStatus viMapTrigger(ViSession vi, ViInt16 source, ViInt16 destination, ViUInt16 mode) {
    return guarded(
        [&] { return with_backplane(vi, [&](Backplane& b) { return map_trigger(b, source, destination, mode); }); });
}

ViStatus viUnmapTrigger(ViSession vi, ViInt16 source, ViInt16 destination) {
    return guarded(
        [&] { return with_backplane(vi, [&](Backplane& b) { return unmap_trigger(b, source, destination); }); });
}

ViStatus viPxiReserveTriggers(ViSession vi, ViInt16 count, const ViInt16 trig_buses[], const ViInt16 trig_lines[],
                              ViInt16* failure_index) {
    return guarded([&] {
        return with_backplane(
            vi, [&](Backplane& b) { return reserve_triggers(b, count, trig_buses, trig_lines, failure_index); });
    });
}

// The library enables no events, so on a valid session the answer is that the event was already
// disabled. The event type and mechanism are not examined.
ViStatus viDisableEvent(ViSession vi, ViUInt32, ViUInt16) {
    return guarded([&] { return is_session(vi) ? VI_SUCCESS_EVENT_DIS : VI_ERROR_INV_OBJECT; });
}

// For the same reason there is no queue to empty; the session is checked and nothing else.
ViStatus viDiscardEvents(ViSession vi, ViUInt32, ViUInt16) {
    return guarded([&] { return is_session(vi) ? VI_SUCCESS_QUEUE_EMPTY : VI_ERROR_INV_OBJECT; });
}

// The type of value sets the access width for in_n: one byte here, two and four in the next calls.
ViStatus viIn8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt8* value) {
    return guarded([&] { return in_n(vi, space, offset, value); });
}
ViStatus viIn16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt16* value) {
    return guarded([&] { return in_n(vi, space, offset, value); });
}
ViStatus viIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt32* value) {
    return guarded([&] { return in_n(vi, space, offset, value); });
}
ViStatus viOut8(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt8 value) {
    return guarded([&] { return out_n(vi, space, offset, value); });
}
ViStatus viOut16(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt16 value) {
    return guarded([&] { return out_n(vi, space, offset, value); });
}
ViStatus viOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViUInt32 value) {
    return guarded([&] { return out_n(vi, space, offset, value); });
}

ViStatus viMoveIn32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize count, ViUInt32* buffer) {
    return guarded([&] {
        // A null buffer passes with a count of 0, as nothing is to be stored.
        if (!buffer && count) return VI_ERROR_USER_BUF;
        return block(vi, space, offset, 4, true, buffer, count, false);
    });
}

ViStatus viMoveOut32(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize count, const ViUInt32* buffer) {
    return guarded([&] {
        if (!buffer && count) return VI_ERROR_USER_BUF;
        // block() has one pointer type for both directions; with read false it goes to the
        // plug-in's write, which is why the const is cast away.
        return block(vi, space, offset, 4, false, const_cast<ViUInt32*>(buffer), count, false);
    });
}

// Maps a window for viPeek32 and viPoke32 and records it in the session, for viUnmapAddress or
// viClose to undo later.
ViStatus viMapAddress(ViSession vi, ViUInt16 space, ViBusAddress offset, ViBusSize size, ViBoolean access,
                      ViAddr suggested, ViAddr* address) {
    return guarded([&] {
        if (!address) return VI_ERROR_USER_BUF;
        *address = nullptr;
        (void)suggested;  // a hint VISA lets the library ignore
        if (access != VI_FALSE) return VI_ERROR_INV_ACC_MODE;
        Library& l = library();
        std::lock_guard guard(l.lock);
        Instrument* in = l.find<Instrument>(vi);
        if (!in) return VI_ERROR_INV_OBJECT;
        if (!may_use(canonical_name(in->address), vi)) return VI_ERROR_RSRC_LOCKED;
        ViUInt32 ps = 0;
        if (!plugin_space(space, ps)) return VI_ERROR_INV_SPACE;
        void* start = nullptr;
        const ViStatus st = in->plugin->map(in->ppi, ps, offset, size, &start);
        // Returns before the session is touched, so a failed mapping leaves its record as it was.
        if (st != VI_SUCCESS) return st;
        // The plug-in maps the whole window; the caller's address is that of its offset.
        in->window = start;
        // offset counts bytes: a window starting at 0x20000 with offset 0x100 gives the caller
        // 0x20100.
        in->map_space = space;
        in->map_offset = offset;
        in->map_size = size;
        *address = static_cast<char*>(start) + offset;
        return VI_SUCCESS;
    });
}

ViStatus viUnmapAddress(ViSession vi) {
    return guarded([&] {
        Library& l = library();
        std::lock_guard guard(l.lock);
        Instrument* in = l.find<Instrument>(vi);
        if (!in) return VI_ERROR_INV_OBJECT;
        if (!in->window) return VI_ERROR_WINDOW_NMAPPED;
        const ViStatus st = in->plugin->unmap(in->ppi, in->window);
        // On failure window stays set, so the session still counts as mapped and the unmapping can
        // be tried again.
        if (st == VI_SUCCESS) in->window = nullptr;
        return st;
    });
}

// VISA's peek and poke return nothing and check nothing: they are the fast path.
void viPeek32(ViSession, ViAddr address, ViUInt32* value) { *value = *static_cast<volatile ViUInt32*>(address); }

// address must lie in a window from viMapAddress that is still mapped; null or a stale address is
// an invalid memory access. volatile makes the compiler carry out each store, in program order
// with other volatile accesses, as registers require.
void viPoke32(ViSession, ViAddr address, ViUInt32 value) { *static_cast<volatile ViUInt32*>(address) = value; }

}  // extern "C"
