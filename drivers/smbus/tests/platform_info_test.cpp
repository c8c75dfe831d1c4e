// The platform scans against the machine model, and the SMBIOS block parser against blocks that
// are broken in every way a WMI provider could break them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "model_hardware.h"

namespace {

using smbtest::ModelHardware;

// The default machine is kqv20. The marker slot comes back packed, device in the low five bits and
// function above them, as ModelHardware::read unpacks it, so 1e.0 is 0x1E. The host's device and
// function come back as separate fields.
TEST(SmbhostScan, FindsTheIchHostBehindThe2448Marker) {
    ModelHardware hw;
    smbhost::HostLocation h{};
    ASSERT_TRUE(smbhost::find_host(hw, &h));
    EXPECT_EQ(h.chipset_kind, smbhost::kChipset3900);
    EXPECT_EQ(h.io_base, 0x400u);
    EXPECT_EQ(h.gpio_base, 0x480u);
    EXPECT_EQ(h.marker_bus, 0);
    EXPECT_EQ(h.marker_slot, smbhost::slot_of(0x1E, 0));
    EXPECT_EQ(h.host_bus, 0);
    EXPECT_EQ(h.host_device, 0x1F);
    EXPECT_EQ(h.host_function, 3);
}

// lqv05 has no chipset marker, so the scan must report failure through its return value.
TEST(SmbhostScan, FindsNothingWithoutAMarker) {
    ModelHardware hw("lqv05");
    smbhost::HostLocation h{};
    EXPECT_FALSE(smbhost::find_host(hw, &h));
}

// The 0xC5 fill makes any 16-bit field the scan leaves alone read 0xC5C5. The count covers
// downstream ports only: with a count of 4, record 0 is the upstream port, records 1 to 4 are the
// downstream ports, and record 5 must still hold the fill.
TEST(SmbhostScan, LinkRecordsHoldTheUpstreamPortAndEachDownstreamPort) {
    ModelHardware hw;
    smbhost::LinkRecord records[smbhost::kLinkRecords];
    std::memset(records, 0xC5, sizeof(records));
    uint32_t count = 0;
    ASSERT_TRUE(smbhost::build_link_table(hw, records, &count));
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(records[0].bus, 1);  // kqv20: the switch sits below the root port at 00:01.0
    EXPECT_EQ(records[0].max_width, 8);
    EXPECT_EQ(records[0].secondary, 0xC5C5) << "the upstream record has no bus numbers";
    for (uint32_t i = 1; i <= count; ++i) {
        EXPECT_EQ(records[i].bus, 2);
        EXPECT_EQ(records[i].device, i - 1);
        EXPECT_EQ(records[i].max_width, 4);
    }
    EXPECT_EQ(records[5].bus, 0xC5C5);
}

// A WNODE_ALL_DATA-shaped block: the data offset at byte 48, then the four version bytes, the table
// length and the table.
std::vector<uint8_t> block_of(const std::vector<uint8_t>& table, uint32_t data_at = 64, int32_t length_delta = 0) {
    // Eight header bytes sit between the data offset and the table, so an 8-byte table at offset
    // 64 gives an 80-byte block that ends exactly where the table does.
    std::vector<uint8_t> b(data_at + 8 + table.size(), 0);
    std::memcpy(b.data() + 48, &data_at, 4);
    b[data_at + 1] = 2;
    b[data_at + 2] = 7;
    // Only the stated length moves with length_delta, not the bytes present: a delta of 1 claims
    // one byte beyond the end of the block.
    uint32_t length = uint32_t(int32_t(table.size()) + length_delta);
    std::memcpy(b.data() + data_at + 4, &length, 4);
    std::memcpy(b.data() + data_at + 8, table.data(), table.size());
    return b;
}

// Repoints the offset without moving or resizing anything. The block is taken by value, so the
// caller's copy keeps its own offset.
std::vector<uint8_t> with_data_offset(std::vector<uint8_t> block, uint32_t data_at) {
    std::memcpy(block.data() + 48, &data_at, 4);
    return block;
}

// A structure: type, formatted bytes after the header, strings.
std::vector<uint8_t> structure(uint8_t type, std::vector<uint8_t> formatted, std::vector<std::string> strings) {
    // The length byte counts the four header bytes but not the strings: four formatted bytes give
    // 8. It is a single byte, so at most 251 formatted bytes fit.
    std::vector<uint8_t> s{type, uint8_t(4 + formatted.size()), 0, 0};
    s.insert(s.end(), formatted.begin(), formatted.end());
    for (auto& t : strings) {
        s.insert(s.end(), t.begin(), t.end());
        s.push_back(0);
    }
    // A string set ends with two zero bytes. With strings, the last terminator supplies the first
    // of them; without strings it has to be added here, so the type 127 structure is 127, 4 and
    // four zeros.
    if (strings.empty()) s.push_back(0);
    s.push_back(0);
    return s;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Manufacturer 1, product 2, version 3, serial 4 (type 1); baseboard version 1 (type 2).
const std::vector<uint8_t> kSystem = structure(1, {1, 2, 3, 4}, {"Maker", "Product", "Ver", "Serial"});
// The version's string number is the third formatted byte, at offset 6 of the structure. The zeros
// around it mean that those fields have no string.
const std::vector<uint8_t> kBoard = structure(2, {0, 0, 1, 0}, {"Rev B2"});
const std::vector<uint8_t> kEnd = structure(127, {}, {});

// Damage inside the table still counts as parsed and costs only the texts it hides, while a bad
// offset or length refuses the whole block. The serial's number is at offset 7, so a formatted
// length of 7 leaves it out. A formatted length of 2 ends the walk, and the intact type 1
// structure behind it goes unread.
TEST(SmbiosBlock, TextsComeFromTheFirstStructuresOfTypesOneAndTwo) {
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        bool parses;
        const char *product, *serial, *board, *maker;
    };
    const Case cases[] = {
        {"whole table", block_of(join({kSystem, kBoard, kEnd})), true, "Product", "Serial", "Rev B2", "Maker"},
        {"baseboard first", block_of(join({kBoard, kSystem, kEnd})), true, "Product", "Serial", "Rev B2", "Maker"},
        {"no baseboard", block_of(join({kSystem, kEnd})), true, "Product", "Serial", "", "Maker"},
        {"no system", block_of(join({kBoard, kEnd})), true, "", "", "Rev B2", ""},
        {"product number 0", block_of(join({structure(1, {1, 0, 2, 3}, {"M", "V", "S"}), kEnd})), true, "", "S", "",
         "M"},
        {"number past the set", block_of(join({structure(1, {1, 9, 2, 2}, {"M", "S"}), kEnd})), true, "", "S", "", "M"},
        {"formatted area too short for the serial", block_of(join({structure(1, {1, 2, 3}, {"M", "P", "V"}), kEnd})),
         true, "P", "", "", "M"},
        {"second type 1 ignored", block_of(join({kSystem, structure(1, {1, 1, 1, 1}, {"Other"}), kEnd})), true,
         "Product", "Serial", "", "Maker"},
        {"table shorter than a header", block_of({1, 0x1B}), true, "", "", "", ""},
        {"string set never ends", block_of(join({kBoard, {1, 8, 0, 0, 1, 2, 3, 4, 'M', 0, 'P'}})), true, "", "",
         "Rev B2", ""},
        {"formatted length below the header", block_of(join({{1, 2, 0, 0}, kSystem})), true, "", "", "", ""},
        {"length past the block", block_of(join({kSystem, kEnd}), 64, 1), false, "", "", "", ""},
        {"data offset past the block", with_data_offset(block_of(join({kSystem, kEnd})), 0x7FFFFFF0), false, "", "", "",
         ""},
        {"data offset leaving no room for the length", with_data_offset(block_of(join({kSystem, kEnd})), 60), false, "",
         "", "", ""},
        {"block without a data offset", std::vector<uint8_t>(40, 0), false, "", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        smbhost::PlatformTexts t;
        // The fill tells an empty text the parser wrote from a text it never touched.
        std::memset(&t, 'z', sizeof(t));
        std::vector<uint8_t> block = c.block;
        // An offset of 60 puts the length field at bytes 64 to 67. The block built above still has
        // bytes there, so it is cut to 64 to leave that field outside.
        if (std::string(c.what) == "data offset leaving no room for the length") block.resize(64);
        EXPECT_EQ(smbhost::parse_smbios_block(block.data(), block.size(), &t), c.parses);
        if (!c.parses) {
            EXPECT_EQ(t.product[0], 'z') << "a refused block changed the texts";
            continue;
        }
        EXPECT_STREQ(t.product, c.product);
        EXPECT_STREQ(t.serial, c.serial);
        EXPECT_STREQ(t.baseboard_version, c.board);
        EXPECT_STREQ(t.manufacturer, c.maker);
    }
}

// Manufacturer, product and serial all name string 1, so one 300-character text overruns both
// buffer sizes: 128 bytes keep 127 characters and 256 bytes keep 255, each with a terminator.
TEST(SmbiosBlock, TextsAreCutToTheirBuffers) {
    const std::string long_text(300, 'x');
    auto block = block_of(join({structure(1, {1, 1, 0, 1}, {long_text}), kEnd}));
    smbhost::PlatformTexts t;
    ASSERT_TRUE(smbhost::parse_smbios_block(block.data(), block.size(), &t));
    EXPECT_EQ(std::string(t.product), std::string(127, 'x'));
    EXPECT_EQ(std::string(t.serial), std::string(127, 'x'));
    EXPECT_EQ(std::string(t.manufacturer), std::string(255, 'x'));
}

// The machine's data already starts with the version bytes and the table length, so it goes in
// directly at offset 64, without the header block_of would add.
TEST(SmbiosBlock, TheMachinesOwnTablesParse) {
    ModelHardware hw;
    auto data = hw.model->smbios_wmi_data();
    std::vector<uint8_t> block(64, 0);
    uint32_t at = 64;
    std::memcpy(block.data() + 48, &at, 4);
    block.insert(block.end(), data.begin(), data.end());
    smbhost::PlatformTexts t;
    ASSERT_TRUE(smbhost::parse_smbios_block(block.data(), block.size(), &t));
    EXPECT_STREQ(t.product, "KQE-8426 Embedded Controller");
    EXPECT_STREQ(t.baseboard_version, "Rev B2");
}

// Eight characters and the terminator make a product length of 9, and an empty text still has
// length 1. The 0xC5 fill shows that the reply's notWritten bytes are left as the caller had them.
TEST(SmbiosBlock, RepliesCountTheTerminatorAndLeaveTheGapAlone) {
    smbhost::PlatformTexts t{};
    std::strcpy(t.product, "KQE-8426");
    SMBHOST_PLATFORM_STRINGS reply;
    std::memset(&reply, 0xC5, sizeof(reply));
    smbhost::fill_strings_reply(t, &reply);
    EXPECT_EQ(reply.productNameLength, 9u);
    EXPECT_EQ(reply.serialNumberLength, 1u);
    EXPECT_EQ(reply.baseboardVersionLength, 1u);
    EXPECT_EQ(reply.manufacturerLength, 1u);
    for (uint8_t b : reply.notWritten) EXPECT_EQ(b, 0xC5);
    EXPECT_STREQ(reply.productName, "KQE-8426");
}

}  // namespace
