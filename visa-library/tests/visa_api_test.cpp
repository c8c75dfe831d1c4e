// libqorvisa through its C API, as a VISA program uses it, on one root made by qor-setup with the
// default machine (instruments on buses 8 and 10) and booted with qorsys; the library loads the
// installed QORPXIeVISA.dll. Outputs start as sentinels, so what a call must not write shows.
#include <stdlib.h>

#include <cstring>
#include <sstream>

#include "qormachine/machine.h"
#include "qorvisa/visa.h"
#include "qortest/service_fixture.h"

namespace qor::svc::test {
namespace {

// Output variables start with this value. If it is still there after a refused call, the call left
// the output alone; if it has become 0 or VI_NULL, the call cleared it. The tests tell these two
// outcomes apart.
constexpr ViUInt32 kSentinel = 0xDEADBEEF;
// Both names are in the canonical spelling, because the tests compare them with the names the
// library returns as well as opening them.
const char* kBus8 = "PXI0::8-0.0::INSTR";
const char* kBus10 = "PXI0::10-0.0::INSTR";

// The root and its running system are made once and shared by the tests of the suite, so register
// contents and locks can outlast a test. The resource manager session is opened anew for each
// test.
class VisaApi : public ::testing::Test {
protected:
    // The environment is set before any VISA call and before the child processes start, so this
    // process and the children, which inherit it, work on the same root.
    static void SetUpTestSuite() {
        root_ = new TempRoot(TempRoot::Folders::windows_and_temp);
        ::setenv("QORPXI_CLOCK_SCALE", "100", 1);
        ::setenv("QORPXI_ROOT", root_->path().c_str(), 1);
        ::unsetenv("QORVISA_PXI_PLUGINS");
        // The root has to be populated before qorsys can boot on it. An assertion that fails here
        // leaves this function at once, so the boot is not tried on a root whose setup failed.
        RunResult r = run({QOR_SETUP, "--root", root_->path(), "--machine", "kqv20"});
        ASSERT_EQ(r.code, 0) << r.out;
        r = run({QORSYS_PATH, "--root", root_->path(), "--detach"});
        ASSERT_EQ(r.code, 0) << r.out;
    }
    // The system was started detached and outlives the run call that started it, so it is shut
    // down while root_ still exists to supply the path.
    static void TearDownTestSuite() {
        run({QORSYS_PATH, "--root", root_->path(), "--shutdown"});
        delete root_;
    }
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs with an
    // unopened rm_.
    void SetUp() override { ASSERT_EQ(viOpenDefaultRM(&rm_), VI_SUCCESS); }
    // Closing the resource manager also closes the sessions opened from it, so a test that stops
    // early at an assertion does not leave its sessions or their locks to the next one.
    void TearDown() override { EXPECT_EQ(viClose(rm_), VI_SUCCESS); }
    // A failed open is recorded but does not stop the test: fatal assertions work just in
    // functions returning void, and this one returns the session. The caller owns the session and
    // closes it.
    ViSession open(const char* name) {
        ViSession vi = kSentinel;
        EXPECT_EQ(viOpen(rm_, name, VI_NO_LOCK, 0, &vi), VI_SUCCESS) << name;
        return vi;
    }

    // Static because googletest makes a new fixture object for each test, while the root must last
    // for the whole suite.
    static TempRoot* root_;
    ViSession rm_ = 0;
};
TempRoot* VisaApi::root_ = nullptr;

TEST_F(VisaApi, FindsThePxiInstruments) {
    ViFindList list = kSentinel;
    ViUInt32 count = kSentinel;
    char desc[VI_FIND_BUFLEN] = "untouched";
    ASSERT_EQ(viFindRsrc(rm_, "PXI?*INSTR", &list, &count, desc), VI_SUCCESS);
    // The count includes the match already placed in desc, so two matches leave one for viFindNext
    // and the call after that finds nothing.
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(desc, kBus8);
    EXPECT_EQ(viFindNext(list, desc), VI_SUCCESS);
    EXPECT_STREQ(desc, kBus10);
    // Refilled because desc still holds the second name; without this, a stale result could not be
    // told from one written by the failing call.
    std::strcpy(desc, "untouched");
    EXPECT_EQ(viFindNext(list, desc), VI_ERROR_RSRC_NFOUND);
    EXPECT_STREQ(desc, "untouched");
    EXPECT_EQ(viClose(list), VI_SUCCESS);
    EXPECT_EQ(viFindNext(list, desc), VI_ERROR_INV_OBJECT);

    struct Case {
        const char* expression;
        ViStatus status;
        ViUInt32 count;
        // For a failing row this is the text desc was filled with. A failed search leaves desc
        // alone, yet it sets the count to 0 and the list to VI_NULL.
        const char* first;
    } cases[] = {
        {"?*::INSTR", VI_SUCCESS, 2, kBus8},
        {"PXI0::10?*", VI_SUCCESS, 1, kBus10},
        {"GPIB?*", VI_ERROR_RSRC_NFOUND, 0, "untouched"},
        {"PXI[", VI_ERROR_INV_EXPR, 0, "untouched"},
        {"?*{VI_ATTR_SLOT == 3}", VI_ERROR_INV_EXPR, 0, "untouched"},
    };
    for (const auto& c : cases) {
        count = kSentinel;
        std::strcpy(desc, "untouched");
        list = kSentinel;
        EXPECT_EQ(viFindRsrc(rm_, c.expression, &list, &count, desc), c.status) << c.expression;
        EXPECT_EQ(count, c.count) << c.expression;
        EXPECT_STREQ(desc, c.first) << c.expression;
        if (c.status == VI_SUCCESS)
            EXPECT_EQ(viClose(list), VI_SUCCESS);
        else
            EXPECT_EQ(list, ViFindList(VI_NULL)) << c.expression;
    }
    // A number well away from the open session stands in for a handle that was not given out.
    EXPECT_EQ(viFindRsrc(rm_ + 1000, "?*", &list, &count, desc), VI_ERROR_INV_OBJECT);
}

// Parsing works on the text alone and does not look for the instrument: bus 5 and board 2 hold
// nothing on this machine, yet their names parse. Another interface's name and a malformed name
// get different errors.
TEST_F(VisaApi, ParsesResourceNames) {
    struct Case {
        const char* name;
        ViStatus status;
        const char* expanded;
    } cases[] = {
        {"PXI0::5-0.0::INSTR", VI_SUCCESS, "PXI0::5-0.0::INSTR"},
        {"pxi::10-13", VI_SUCCESS, "PXI0::10-13.0::INSTR"},
        {"PXI2::13::INSTR", VI_SUCCESS, "PXI2::0-13.0::INSTR"},
        {"GPIB0::3::INSTR", VI_ERROR_RSRC_NFOUND, "untouched"},
        {"PXI0::5-0.0::INSTRUMENT", VI_ERROR_INV_RSRC_NAME, "untouched"},
    };
    for (const auto& c : cases) {
        ViUInt16 type = 0xBEEF, num = 0xBEEF;
        char cls[VI_FIND_BUFLEN] = "untouched", expanded[VI_FIND_BUFLEN] = "untouched",
             alias[VI_FIND_BUFLEN] = "untouched";
        EXPECT_EQ(viParseRsrcEx(rm_, c.name, &type, &num, cls, expanded, alias), c.status) << c.name;
        EXPECT_STREQ(expanded, c.expanded) << c.name;
        if (c.status != VI_SUCCESS) {
            // A refused name must leave the outputs as they were, so the checks of written values
            // below apply to good names alone.
            EXPECT_EQ(type, 0xBEEF);
            continue;
        }
        EXPECT_EQ(type, VI_INTF_PXI);
        EXPECT_STREQ(cls, "INSTR");
        // The names have no alias, and success writes an empty string rather than leaving the
        // buffer untouched.
        EXPECT_STREQ(alias, "");
        EXPECT_EQ(viParseRsrc(rm_, c.name, &type, &num), VI_SUCCESS);
        // Index 3 is the character after "PXI". It is '2' for PXI2, '0' for PXI0 and ':' for
        // "pxi::10-13", where the missing board number means 0.
        EXPECT_EQ(num, c.name[3] == '2' ? 2 : 0) << c.name;
    }
}

// A well-formed name with no instrument behind it is "not found", as is another interface's name,
// while text that is no resource name is invalid. Asking for an exclusive lock through the access
// mode is refused even for an instrument that is there.
TEST_F(VisaApi, OpensOnlyWhatIsThere) {
    struct Case {
        const char* name;
        ViAccessMode mode;
        ViStatus status;
    } cases[] = {
        {"pxi0::10-0::instr", VI_NO_LOCK, VI_SUCCESS},
        {kBus8, VI_LOAD_CONFIG, VI_SUCCESS},
        {"PXI0::11-0.0::INSTR", VI_NO_LOCK, VI_ERROR_RSRC_NFOUND},
        {"PXI0::10-1.0::INSTR", VI_NO_LOCK, VI_ERROR_RSRC_NFOUND},
        {"PXI1::10-0.0::INSTR", VI_NO_LOCK, VI_ERROR_RSRC_NFOUND},
        {"GPIB0::1::INSTR", VI_NO_LOCK, VI_ERROR_RSRC_NFOUND},
        {"nonsense", VI_NO_LOCK, VI_ERROR_INV_RSRC_NAME},
        {kBus8, VI_EXCLUSIVE_LOCK, VI_ERROR_INV_ACC_MODE},
    };
    for (const auto& c : cases) {
        ViSession vi = kSentinel;
        EXPECT_EQ(viOpen(rm_, c.name, c.mode, 0, &vi), c.status) << c.name;
        if (c.status == VI_SUCCESS) {
            EXPECT_NE(vi, VI_NULL);
            EXPECT_EQ(viClose(vi), VI_SUCCESS);
            // A closed handle is dead at once: the second close must report an invalid object
            // instead of closing something else.
            EXPECT_EQ(viClose(vi), VI_ERROR_INV_OBJECT);
        } else {
            // On failure the library overwrites the handle with VI_NULL, so the sentinel must be
            // gone.
            EXPECT_EQ(vi, ViSession(VI_NULL)) << c.name;
        }
    }
    // Closing the null handle is a warning and not an error, unlike closing a stale one.
    EXPECT_EQ(viClose(VI_NULL), VI_WARN_NULL_OBJECT);
}

TEST_F(VisaApi, Attributes) {
    const ViSession vi = open(kBus10);
    // Reads a 16-bit attribute into the low half of a 32-bit word, which relies on little-endian
    // layout. Slot 14 turns 0xDEADBEEF into 0xDEAD000E: the upper half is checked for being intact
    // and the lower half is returned.
    auto u16 = [&](ViAttr a) {
        ViUInt32 v = 0xDEAD0000u | 0xBEEF;  // the upper half shows a write wider than 16 bits
        EXPECT_EQ(viGetAttribute(vi, a, &v), VI_SUCCESS) << std::hex << a;
        EXPECT_EQ(v >> 16, 0xDEADu) << std::hex << a;
        return v & 0xFFFF;
    };
    // Starts from "untouched", so an attribute that succeeds without writing its text fails the
    // comparison in the caller.
    auto text = [&](ViAttr a) {
        char t[VI_FIND_BUFLEN] = "untouched";
        EXPECT_EQ(viGetAttribute(vi, a, t), VI_SUCCESS) << std::hex << a;
        return std::string(t);
    };
    EXPECT_EQ(text(VI_ATTR_RSRC_NAME), kBus10);
    EXPECT_EQ(text(VI_ATTR_RSRC_CLASS), "INSTR");
    EXPECT_EQ(text(VI_ATTR_MANF_NAME), "QOR Instruments Corporation");
    EXPECT_EQ(text(VI_ATTR_MODEL_NAME), "Korvamid");
    EXPECT_EQ(u16(VI_ATTR_MANF_ID), qor::machine::kQorVendorId);
    EXPECT_EQ(u16(VI_ATTR_MODEL_CODE), 1u);
    EXPECT_EQ(u16(VI_ATTR_SLOT), 14u);
    EXPECT_EQ(u16(VI_ATTR_PXI_BUS_NUM), 10u);
    EXPECT_EQ(u16(VI_ATTR_PXI_DEV_NUM), 0u);
    EXPECT_EQ(u16(VI_ATTR_PXI_FUNC_NUM), 0u);
    EXPECT_EQ(u16(VI_ATTR_INTF_TYPE), unsigned(VI_INTF_PXI));
    EXPECT_EQ(u16(VI_ATTR_PXI_MEM_TYPE_BAR4), unsigned(VI_PXI_ADDR_MEM));
    // Nothing is mapped in this session yet; the mapping test sees this attribute change to
    // VI_DEREF_ADDR.
    EXPECT_EQ(u16(VI_ATTR_WIN_ACCESS), unsigned(VI_NMAPPED));
    // Base and size use the bus types and not the u16 helper, since these attributes are as wide
    // as ViBusAddress and ViBusSize.
    ViBusAddress base = kSentinel;
    ViBusSize size = kSentinel;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_PXI_MEM_BASE_BAR4, &base), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_PXI_MEM_SIZE_BAR4, &size), VI_SUCCESS);
    EXPECT_EQ(base, 0xD0120000u);
    EXPECT_EQ(size, 0x10000u);
    ViUInt32 v = kSentinel;
    // Host bridge 00:01.0, the switch and chassis bridges below it, the instrument at device 14.
    EXPECT_EQ(text(VI_ATTR_PXI_SLOTPATH), "1,0,0,0,0,0,3,0,14");
    // An unknown attribute must fail without touching the output.
    EXPECT_EQ(viGetAttribute(vi, 0x3FFF0999u, &v), VI_ERROR_NSUP_ATTR);
    EXPECT_EQ(v, kSentinel);
    // Three refusals that must stay distinct: a known attribute that cannot be written, a writable
    // attribute given a value it does not take (the tests set increments of 0, and 2 is refused),
    // and an attribute that does not exist.
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_SLOT, 3), VI_ERROR_ATTR_READONLY);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_SRC_INCREMENT, 2), VI_ERROR_NSUP_ATTR_STATE);
    EXPECT_EQ(viSetAttribute(vi, 0x3FFF0999u, 2), VI_ERROR_NSUP_ATTR);
    EXPECT_EQ(viSetAttribute(vi, VI_ATTR_TMO_VALUE, 5000), VI_SUCCESS);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_TMO_VALUE, &v), VI_SUCCESS);
    EXPECT_EQ(v, 5000u);
    EXPECT_EQ(viGetAttribute(vi + 1000, VI_ATTR_SLOT, &v), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

// The window's base and size as 32-bit programs ask for them (4 bytes written) and as 64-bit
// programs do (8 bytes).
TEST_F(VisaApi, BarFourWindowInBothWidths) {
    const ViSession vi = open(kBus10);
    struct Case {
        ViAttr attribute;
        size_t width;
        ViUInt64 value;
    } cases[] = {
        {VI_ATTR_PXI_MEM_BASE_BAR4_32, 4, 0xD0120000u},
        {VI_ATTR_PXI_MEM_SIZE_BAR4_32, 4, 0x10000u},
        {VI_ATTR_PXI_MEM_BASE_BAR4_64, 8, 0xD0120000u},
        {VI_ATTR_PXI_MEM_SIZE_BAR4_64, 8, 0x10000u},
    };
    for (const auto& c : cases) {
        // Sixteen bytes leave room behind the widest value, which is 8 bytes, for the guard byte
        // checked below.
        unsigned char out[16];
        std::memset(out, 0xEE, sizeof out);
        ASSERT_EQ(viGetAttribute(vi, c.attribute, out), VI_SUCCESS) << std::hex << c.attribute;
        // Zeroed first, because a 4-byte attribute fills just the low half of this 64-bit value on
        // a little-endian machine.
        ViUInt64 value = 0;
        std::memcpy(&value, out, c.width);
        EXPECT_EQ(value, c.value) << std::hex << c.attribute;
        // The guard is the byte right after the value: out[4] for the 32-bit forms and out[8] for
        // the 64-bit ones.
        EXPECT_EQ(out[c.width], 0xEE) << std::hex << c.attribute;  // nothing written beyond the width
    }
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
}

TEST_F(VisaApi, RegistersThroughBlockTransfers) {
    const ViSession vi = open(kBus8);  // a 4 KiB window
    ViUInt32 v = kSentinel;
    EXPECT_EQ(viOut32(vi, VI_PXI_BAR4_SPACE, 0x10, 0xA5A5F00D), VI_SUCCESS);
    EXPECT_EQ(viIn32(vi, VI_PXI_BAR4_SPACE, 0x10, &v), VI_SUCCESS);
    EXPECT_EQ(v, 0xA5A5F00Du);
    // Widths the plug-in does not serve, and spaces and offsets it refuses.
    ViUInt8 b = 0xEE;
    ViUInt16 w = 0xEEEE;
    EXPECT_EQ(viIn8(vi, VI_PXI_BAR4_SPACE, 0x10, &b), VI_ERROR_NSUP_WIDTH);
    EXPECT_EQ(viIn16(vi, VI_PXI_BAR4_SPACE, 0x10, &w), VI_ERROR_NSUP_WIDTH);
    EXPECT_EQ(viOut8(vi, VI_PXI_BAR4_SPACE, 0x10, 1), VI_ERROR_NSUP_WIDTH);
    EXPECT_EQ(viOut16(vi, VI_PXI_BAR4_SPACE, 0x10, 1), VI_ERROR_NSUP_WIDTH);
    // Neither refused narrow read may have changed its output.
    EXPECT_EQ(b, 0xEE);
    EXPECT_EQ(w, 0xEEEE);
    // Reset because the successful read above replaced the sentinel; the refusals that follow must
    // all leave it alone.
    v = kSentinel;
    EXPECT_EQ(viIn32(vi, VI_PXI_BAR0_SPACE, 0, &v), VI_ERROR_INV_SPACE);
    EXPECT_EQ(viIn32(vi, VI_PXI_CFG_SPACE, 0, &v), VI_ERROR_INV_SPACE);
    // The window is 0x1000 bytes long. Offset 0x1004 lies past its end and is a bad offset; 0x1000
    // is the end itself, which passes as an offset but leaves no room for 4 bytes, so the length
    // is at fault. Offset 6 lies inside but is not a multiple of 4.
    EXPECT_EQ(viIn32(vi, VI_PXI_BAR4_SPACE, 0x1004, &v), VI_ERROR_INV_OFFSET);
    EXPECT_EQ(viIn32(vi, VI_PXI_BAR4_SPACE, 0x1000, &v), VI_ERROR_INV_LENGTH);
    EXPECT_EQ(viIn32(vi, VI_PXI_BAR4_SPACE, 6, &v), VI_ERROR_NSUP_ALIGN_OFFSET);
    EXPECT_EQ(v, kSentinel);

    const ViUInt32 out[4] = {1, 2, 3, 4};
    // One element more than is read, so a transfer that runs too far shows in the fifth.
    ViUInt32 in[5] = {kSentinel, kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_EQ(viMoveOut32(vi, VI_PXI_BAR4_SPACE, 0x40, 4, out), VI_SUCCESS);
    EXPECT_EQ(viMoveIn32(vi, VI_PXI_BAR4_SPACE, 0x40, 4, in), VI_SUCCESS);
    EXPECT_EQ(std::vector<ViUInt32>(in, in + 5), (std::vector<ViUInt32>{1, 2, 3, 4, kSentinel}));
    // Increment 0: a FIFO register takes every value and gives one.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_DEST_INCREMENT, 0), VI_SUCCESS);
    // The destination increment governs viMoveOut32 and the source increment viMoveIn32, so both
    // must be 0 for the write and the read to stay on one register.
    ASSERT_EQ(viSetAttribute(vi, VI_ATTR_SRC_INCREMENT, 0), VI_SUCCESS);
    const ViUInt32 fifo[3] = {7, 8, 9};
    // All three values go to 0x40, each replacing the one before, so 9 remains and both elements
    // read back are 9.
    EXPECT_EQ(viMoveOut32(vi, VI_PXI_BAR4_SPACE, 0x40, 3, fifo), VI_SUCCESS);
    EXPECT_EQ(viMoveIn32(vi, VI_PXI_BAR4_SPACE, 0x40, 2, in), VI_SUCCESS);
    EXPECT_EQ(in[0], 9u);
    EXPECT_EQ(in[1], 9u);
    // Register 0x44 still holds the 2 of the earlier four-element move, which shows that the
    // address did not advance: an advancing write would have put 8 here.
    EXPECT_EQ(viIn32(vi, VI_PXI_BAR4_SPACE, 0x44, &v), VI_SUCCESS);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(viMoveIn32(vi, VI_PXI_BAR4_SPACE, 0, 2, nullptr), VI_ERROR_USER_BUF);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_EQ(viIn32(vi, VI_PXI_BAR4_SPACE, 0x10, &v), VI_ERROR_INV_OBJECT);
}

TEST_F(VisaApi, MappedWindowWithPeekAndPoke) {
    const ViSession vi = open(kBus10);
    ViAddr at = reinterpret_cast<ViAddr>(uintptr_t(kSentinel));
    ASSERT_EQ(viMapAddress(vi, VI_PXI_BAR4_SPACE, 0x100, 0x100, VI_FALSE, VI_NULL, &at), VI_SUCCESS);
    ASSERT_NE(at, nullptr);
    // The address is that of offset 0x100: a poke there is register 0x100 for viIn32, and back.
    viPoke32(vi, at, 0x600DCAFE);
    ViUInt32 v = kSentinel;
    EXPECT_EQ(viIn32(vi, VI_PXI_BAR4_SPACE, 0x100, &v), VI_SUCCESS);
    EXPECT_EQ(v, 0x600DCAFEu);
    EXPECT_EQ(viOut32(vi, VI_PXI_BAR4_SPACE, 0x104, 0x12345678), VI_SUCCESS);
    // Offset 4 from the mapped address is register 0x104, since the mapping begins at 0x100.
    viPeek32(vi, static_cast<char*>(at) + 4, &v);
    EXPECT_EQ(v, 0x12345678u);
    ViUInt16 access = 0;
    ViBusAddress base = kSentinel;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_WIN_ACCESS, &access), VI_SUCCESS);
    EXPECT_EQ(access, VI_DEREF_ADDR);
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_WIN_BASE_ADDR, &base), VI_SUCCESS);
    // The window base is the offset within the BAR space that was asked for, not the process
    // address stored in at.
    EXPECT_EQ(base, 0x100u);

    ViAddr again = reinterpret_cast<ViAddr>(uintptr_t(kSentinel));
    // A session has one window at a time. The second request fails although its range is valid,
    // and it clears the address it was given.
    EXPECT_EQ(viMapAddress(vi, VI_PXI_BAR4_SPACE, 0, 4, VI_FALSE, VI_NULL, &again), VI_ERROR_WINDOW_MAPPED);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(viUnmapAddress(vi), VI_SUCCESS);
    // The first unmap ended the mapping, so a second one is an error and not a silent success.
    EXPECT_EQ(viUnmapAddress(vi), VI_ERROR_WINDOW_NMAPPED);
    // The window is 0x10000 bytes long. Offset 2 is misaligned and 0x10004 lies beyond the end;
    // 0xFFFC is a good offset, but 0xFFFC + 8 = 0x10004 runs past the end, so there the size is at
    // fault. The last row asks for an access mode that is not offered.
    struct Case {
        ViUInt16 space;
        ViBusAddress offset;
        ViBusSize size;
        ViBoolean access;
        ViStatus status;
    } refused[] = {
        {VI_PXI_BAR2_SPACE, 0, 4, VI_FALSE, VI_ERROR_INV_SPACE},
        {VI_PXI_BAR4_SPACE, 2, 4, VI_FALSE, VI_ERROR_INV_OFFSET},
        {VI_PXI_BAR4_SPACE, 0x10004, 0, VI_FALSE, VI_ERROR_INV_OFFSET},
        {VI_PXI_BAR4_SPACE, 0xFFFC, 8, VI_FALSE, VI_ERROR_INV_SIZE},
        {VI_PXI_BAR4_SPACE, 0, 4, VI_TRUE, VI_ERROR_INV_ACC_MODE},
    };
    // The session has no window at this point; with one still mapped, VI_ERROR_WINDOW_MAPPED could
    // hide the error each row is after.
    for (const auto& c : refused) {
        again = reinterpret_cast<ViAddr>(uintptr_t(kSentinel));
        EXPECT_EQ(viMapAddress(vi, c.space, c.offset, c.size, c.access, VI_NULL, &again), c.status) << c.offset;
    }
    // A session closed while mapped gives the window back: another session maps it.
    ASSERT_EQ(viMapAddress(vi, VI_PXI_BAR4_SPACE, 0, 0x10000, VI_FALSE, VI_NULL, &at), VI_SUCCESS);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    const ViSession other = open(kBus10);
    EXPECT_EQ(viMapAddress(other, VI_PXI_BAR4_SPACE, 0, 4, VI_FALSE, VI_NULL, &at), VI_SUCCESS);
    viPeek32(other, static_cast<char*>(at) + 0x100, &v);
    EXPECT_EQ(v, 0x600DCAFEu);
    EXPECT_EQ(viClose(other), VI_SUCCESS);
}

// Uses a second resource manager so that closing it leaves the fixture's rm_ open. The session
// opened from it is not closed by hand: it must become invalid together with its manager, and the
// closed manager must refuse new sessions.
TEST_F(VisaApi, ClosingTheResourceManagerClosesItsSessions) {
    ViSession rm2 = 0;
    ASSERT_EQ(viOpenDefaultRM(&rm2), VI_SUCCESS);
    ViSession vi = kSentinel;
    ASSERT_EQ(viOpen(rm2, kBus8, VI_NO_LOCK, 0, &vi), VI_SUCCESS);
    EXPECT_EQ(viClose(rm2), VI_SUCCESS);
    ViUInt32 v = 0;
    EXPECT_EQ(viIn32(vi, VI_PXI_BAR4_SPACE, 0, &v), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(viOpen(rm2, kBus8, VI_NO_LOCK, 0, &vi), VI_ERROR_INV_OBJECT);
    // The other resource manager still works.
    ViSession still = open(kBus8);
    EXPECT_EQ(viIn32(still, VI_PXI_BAR4_SPACE, 0, &v), VI_SUCCESS);
    EXPECT_EQ(viClose(still), VI_SUCCESS);
}

TEST_F(VisaApi, OpensByChassisAndSlot) {
    struct Case {
        const char* name;
        ViStatus status;
        // The name the opened session reports. It is the bus and device form whatever spelling was
        // used to open it, so both ways of naming an instrument lead to the same resource.
        const char* same_as;
    } cases[] = {
        {"PXI0::CHASSIS1::SLOT14::INSTR", VI_SUCCESS, kBus10},
        {"pxi0::chassis1::slot14", VI_SUCCESS, kBus10},
        {"PXI0::CHASSIS1::SLOT14::FUNC0::INSTR", VI_SUCCESS, kBus10},
        {"PXI0::CHASSIS1::SLOT14::FUNC1::INSTR", VI_ERROR_RSRC_NFOUND, ""},
        {"PXI0::CHASSIS1::SLOT13::INSTR", VI_ERROR_RSRC_NFOUND, ""},
        {"PXI0::CHASSIS2::SLOT14::INSTR", VI_ERROR_RSRC_NFOUND, ""},
        {"PXI1::CHASSIS1::SLOT14::INSTR", VI_ERROR_RSRC_NFOUND, ""},
    };
    for (const auto& c : cases) {
        ViSession vi = kSentinel;
        // Fatal on a mismatch, since the attribute checks below need a session that really opened.
        ASSERT_EQ(viOpen(rm_, c.name, VI_NO_LOCK, 0, &vi), c.status) << c.name;
        if (c.status != VI_SUCCESS) continue;
        char name[VI_FIND_BUFLEN] = "";
        ViInt16 chassis = 0;
        EXPECT_EQ(viGetAttribute(vi, VI_ATTR_RSRC_NAME, name), VI_SUCCESS);
        EXPECT_STREQ(name, c.same_as) << c.name;
        EXPECT_EQ(viGetAttribute(vi, VI_ATTR_PXI_CHASSIS, &chassis), VI_SUCCESS);
        EXPECT_EQ(chassis, 1) << c.name;
        EXPECT_EQ(viClose(vi), VI_SUCCESS);
    }
    // The other instrument by the slot its bus-device session reports.
    const ViSession by_bus = open(kBus8);
    ViInt16 slot = 0;
    ASSERT_EQ(viGetAttribute(by_bus, VI_ATTR_SLOT, &slot), VI_SUCCESS);
    // The slot is read from the instrument and not written into the test, so this is a round trip:
    // bus 8 gives a slot, and the name built from that slot must lead back to bus 8.
    const std::string by_slot = "PXI0::CHASSIS1::SLOT" + std::to_string(slot) + "::INSTR";
    ViSession vi = 0;
    ASSERT_EQ(viOpen(rm_, by_slot.c_str(), VI_NO_LOCK, 0, &vi), VI_SUCCESS) << by_slot;
    ViUInt16 bus = 0;
    EXPECT_EQ(viGetAttribute(vi, VI_ATTR_PXI_BUS_NUM, &bus), VI_SUCCESS);
    EXPECT_EQ(bus, 8u);
    EXPECT_EQ(viClose(vi), VI_SUCCESS);
    EXPECT_EQ(viClose(by_bus), VI_SUCCESS);
    char cls[VI_FIND_BUFLEN] = "", expanded[VI_FIND_BUFLEN] = "";
    // Null pointers are accepted for the outputs a caller does not want.
    EXPECT_EQ(viParseRsrcEx(rm_, "pxi::chassis1::slot14", nullptr, nullptr, cls, expanded, nullptr), VI_SUCCESS);
    EXPECT_STREQ(cls, "INSTR");
    // Parsing keeps the chassis and slot form and fills in the board and FUNC0; turning it into a
    // bus and device name happens on opening.
    EXPECT_STREQ(expanded, "PXI0::CHASSIS1::SLOT14::FUNC0::INSTR");
}

// A pyvisa one-liner in a process of its own: its exit code and output.
RunResult python(const std::string& code) {
    // With -c, the argument after the code becomes sys.argv[1], which is how the scripts get the
    // library's path.
    std::vector<std::string> command = {"/usr/bin/python3", "-c", code, LIBQORVISA};
    // When the macro is not empty, the interpreter is started through env so that the extra
    // variables reach that process alone. Leak checking is switched off there.
    if (*PYVISA_PRELOAD)
        command.insert(command.begin(), {"/usr/bin/env", PYVISA_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
    return run(command);
}

TEST_F(VisaApi, LocksBetweenSessionsAndProcesses) {
    // Two sessions on one resource show that locks belong to sessions and not to the process; the
    // third, on the other instrument, shows that a lock covers one resource.
    const ViSession a = open(kBus8), b = open(kBus8), other = open(kBus10);
    ViUInt32 v = 0;
    // A value that is none of the lock states, so the check below proves that the attribute was
    // written.
    ViAccessMode state = 77;
    ASSERT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, VI_TMO_IMMEDIATE, nullptr, nullptr), VI_SUCCESS);
    // A session that is kept out may still read attributes such as the lock state, but it may not
    // set one, nor reach the registers.
    EXPECT_EQ(viGetAttribute(b, VI_ATTR_RSRC_LOCK_STATE, &state), VI_SUCCESS);
    EXPECT_EQ(state, ViAccessMode(VI_EXCLUSIVE_LOCK));
    EXPECT_EQ(viIn32(b, VI_PXI_BAR4_SPACE, 0, &v), VI_ERROR_RSRC_LOCKED);
    EXPECT_EQ(viSetAttribute(b, VI_ATTR_SRC_INCREMENT, 0), VI_ERROR_RSRC_LOCKED);
    EXPECT_EQ(viIn32(a, VI_PXI_BAR4_SPACE, 0, &v), VI_SUCCESS);
    EXPECT_EQ(viIn32(other, VI_PXI_BAR4_SPACE, 0, &v), VI_SUCCESS);  // another resource
    EXPECT_EQ(viLock(b, VI_EXCLUSIVE_LOCK, VI_TMO_IMMEDIATE, nullptr, nullptr), VI_ERROR_RSRC_LOCKED);
    // The timeout decides the error: an immediate request reports the resource as locked, while
    // one that waited its 30 ms reports a timeout.
    EXPECT_EQ(viLock(b, VI_EXCLUSIVE_LOCK, 30, nullptr, nullptr), VI_ERROR_TMO);
    // An unknown lock type is refused as such, although the resource is also held by another
    // session at this moment.
    EXPECT_EQ(viLock(b, 3, 30, nullptr, nullptr), VI_ERROR_INV_LOCK_TYPE);

    // Another process is refused the resource and its lock, then gets the lock once it is given back.
    const std::string refused =
        "import sys, pyvisa\n"
        "from pyvisa import constants as c\n"
        "inst = pyvisa.ResourceManager(sys.argv[1]).open_resource('PXI0::8-0.0::INSTR')\n"
        "for call in (lambda: inst.lock_excl(timeout=20), lambda: inst.read_memory(c.AddressSpace.pxi_bar4, 0, 32)):\n"
        "    try:\n"
        "        call(); sys.exit('not refused')\n"
        "    except pyvisa.VisaIOError as e:\n"
        "        assert e.error_code in (c.StatusCode.error_timeout, c.StatusCode.error_resource_locked), e\n"
        "print('refused')\n";
    RunResult r = python(refused);
    // The exit code is the check that counts: sys.exit with a string ends with code 1, and its
    // message "not refused" would satisfy the search for "refused" below.
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("refused"), std::string::npos) << r.out;
    // Session a has held its lock all along, so this is its second grant. It takes two unlocks to
    // free the resource, and a third finds no lock.
    EXPECT_EQ(viLock(a, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_SUCCESS_NESTED_EXCLUSIVE);
    EXPECT_EQ(viUnlock(a), VI_SUCCESS_NESTED_EXCLUSIVE);
    EXPECT_EQ(viUnlock(a), VI_SUCCESS);
    EXPECT_EQ(viUnlock(a), VI_ERROR_SESN_NLOCKED);
    // pyvisa's lock_excl, and a lock its process leaves behind when it ends without unlocking.
    r = python(
        "import os, sys, pyvisa\n"
        "inst = pyvisa.ResourceManager(sys.argv[1]).open_resource('PXI0::8-0.0::INSTR')\n"
        "inst.lock_excl(); print('locked', flush=True); os._exit(0)\n");
    EXPECT_NE(r.out.find("locked"), std::string::npos) << r.out;
    // The script ends through os._exit, which skips the interpreter's cleanup, so nothing unlocked
    // or closed the session. The immediate request succeeds because a lock whose process is gone
    // no longer counts.
    EXPECT_EQ(viLock(b, VI_EXCLUSIVE_LOCK, VI_TMO_IMMEDIATE, nullptr, nullptr), VI_SUCCESS);
    EXPECT_EQ(viUnlock(b), VI_SUCCESS);

    // Shared: the sessions that give the key share the resource; a session without it is kept out.
    char key[VI_FIND_BUFLEN] = "";
    // With no key requested, the library makes one and returns it in key; the other sessions need
    // that text to join.
    ASSERT_EQ(viLock(a, VI_SHARED_LOCK, 0, nullptr, key), VI_SUCCESS);
    EXPECT_STRNE(key, "");
    const ViSession c = open(kBus8);
    // A wrong key is treated like any other conflict with the group and gives the locked error.
    EXPECT_EQ(viLock(c, VI_SHARED_LOCK, 0, "not the key", nullptr), VI_ERROR_RSRC_LOCKED);
    char again[VI_FIND_BUFLEN] = "";
    EXPECT_EQ(viLock(b, VI_SHARED_LOCK, 0, key, again), VI_SUCCESS);
    EXPECT_STREQ(again, key);
    EXPECT_EQ(viIn32(b, VI_PXI_BAR4_SPACE, 0, &v), VI_SUCCESS);
    EXPECT_EQ(viIn32(c, VI_PXI_BAR4_SPACE, 0, &v), VI_ERROR_RSRC_LOCKED);
    // Closing a session gives up its locks.
    EXPECT_EQ(viClose(a), VI_SUCCESS);
    EXPECT_EQ(viClose(b), VI_SUCCESS);
    // Sessions a and b were the holders of the shared lock. With both closed, c gets through
    // without holding a lock of its own.
    EXPECT_EQ(viIn32(c, VI_PXI_BAR4_SPACE, 0, &v), VI_SUCCESS);
    EXPECT_EQ(viClose(c), VI_SUCCESS);
    EXPECT_EQ(viClose(other), VI_SUCCESS);
    // A lock applies to an instrument session; the resource manager session does not support the
    // operation.
    EXPECT_EQ(viLock(rm_, VI_EXCLUSIVE_LOCK, 0, nullptr, nullptr), VI_ERROR_NSUP_OPER);
}

TEST_F(VisaApi, StatusDescriptions) {
    char desc[VI_FIND_BUFLEN] = "";
    EXPECT_EQ(viStatusDesc(rm_, VI_ERROR_RSRC_NFOUND, desc), VI_SUCCESS);
    // rfind with start position 0 can match just at the beginning, so this tests for a prefix
    // without pinning the sentence after it.
    EXPECT_EQ(std::string(desc).rfind("VI_ERROR_RSRC_NFOUND: ", 0), 0u) << desc;
    // An unknown code is a warning, and the buffer is still filled with a message that gives the
    // code in hexadecimal.
    EXPECT_EQ(viStatusDesc(rm_, ViStatus(0xBFFF1234), desc), VI_WARN_UNKNOWN_STATUS);
    EXPECT_STREQ(desc, "Unknown status code 0xBFFF1234.");
}

// Debian's pyvisa (scripts/setup installs it) with its ctypes backend over this library.
TEST_F(VisaApi, APyvisaSessionAsAUserWritesIt) {
    // The script at PYVISA_SESSION gets the library's path as its first argument.
    std::vector<std::string> command = {"/usr/bin/python3", PYVISA_SESSION, LIBQORVISA};
    if (*PYVISA_PRELOAD)
        command.insert(command.begin(), {"/usr/bin/env", PYVISA_PRELOAD, "ASAN_OPTIONS=detect_leaks=0"});
    const RunResult r = run(command);
    EXPECT_EQ(r.code, 0) << r.out;
    // The closing message is checked as well as the exit code, so a script that ended early with
    // code 0 would still fail.
    EXPECT_NE(r.out.find("pyvisa session ok"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qor::svc::test
