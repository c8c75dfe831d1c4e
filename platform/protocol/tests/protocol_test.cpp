// The framing of SCM and dispatcher payloads: a fixed structure, then zero-terminated strings.
#include <gtest/gtest.h>

#include "qorsys/protocol.h"
#include "qorsys/protocol_pnp.h"

namespace {

using qor::sys::ScmRequest;

// Copies the head's raw bytes and appends the tail as given, adding no terminator and adjusting no
// count, so a test can make nstrings disagree with the text that follows.
std::vector<uint8_t> with_tail(const ScmRequest& head, const std::string& tail) {
    std::vector<uint8_t> out(sizeof(head));
    std::memcpy(out.data(), &head, sizeof(head));
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

TEST(ScmPayload, RoundTripKeepsStringsExactly) {
    ScmRequest head{};
    head.handle = 7;
    head.access = 0xF01FF;
    head.nstrings = 4;
    // The empty string must survive as a string of its own: packed, it is a terminator directly
    // after the one that ends "name". Spaces, quotes and backslashes must come back untouched.
    std::vector<std::string> in = {"name", "", "C:\\Program Files\\x.exe \"quoted arg\"", std::string(300, 'z')};
    auto payload = qor::sys::pack_with_strings(head, in);
    ScmRequest out{};
    // The old entry shows that unpacking replaces what the vector held; if it appended, the
    // comparison with the input would fail.
    std::vector<std::string> strings = {"stale"};
    ASSERT_TRUE(qor::sys::unpack_with_strings(payload, out, strings));
    EXPECT_EQ(out.handle, 7u);
    EXPECT_EQ(out.access, 0xF01FFu);
    EXPECT_EQ(strings, in);
}

// One malformed payload: nstrings is what the head claims, tail the bytes that really follow it.
struct BadPayload {
    const char* what;
    uint32_t nstrings;
    std::string tail;
    size_t cut;  // bytes removed from the end after building
};

TEST(ScmPayload, RejectsWhatItCannotTrust) {
    // Tails with zeros inside are built with an explicit length, because a plain literal would end
    // at the first zero. For example, "a\0junk" with length 6 is one complete string and four
    // surplus bytes.
    const BadPayload cases[] = {
        {"missing terminator", 1, "abc", 0},
        {"fewer strings than announced", 3, std::string("a\0b\0", 4), 0},
        {"bytes after the last string", 1, std::string("a\0junk", 6), 0},
        {"count far beyond the payload", 0xFFFFFFFF, std::string("a\0", 2), 0},
        {"short fixed part", 0, "", 1},
    };
    for (const auto& c : cases) {
        ScmRequest head{};
        head.nstrings = c.nstrings;
        auto payload = with_tail(head, c.tail);
        // Only the last case cuts anything: with no tail, removing one byte leaves
        // sizeof(ScmRequest) - 1 bytes, so the fixed part itself is incomplete.
        payload.resize(payload.size() - c.cut);
        ScmRequest out{};
        std::vector<std::string> strings;
        EXPECT_FALSE(qor::sys::unpack_with_strings(payload, out, strings)) << c.what;
    }
}

// With no strings the payload may end right after the fixed part, and the output vector must still
// be emptied of its old entry.
TEST(ScmPayload, NoStringsIsFine) {
    ScmRequest head{};
    auto payload = qor::sys::pack_with_strings(head, {});
    ScmRequest out{};
    std::vector<std::string> strings = {"stale"};
    EXPECT_TRUE(qor::sys::unpack_with_strings(payload, out, strings));
    EXPECT_TRUE(strings.empty());
}

}  // namespace

namespace {

// Encodes one device and one interface, decodes them and compares. compatible_ids is left unset on
// purpose of the check that an empty list comes back empty rather than taking over neighbouring
// strings.
TEST(PnpSnapshot, RoundTripAndRefusals) {
    qor::sys::PnpDevice d;
    d.instance_id = "PCI\\VEN_1B5A&DEV_4120&SUBSYS_41201B5A&REV_01\\5&0A1B2C3D&0&68";
    d.parent_id = "PCI\\VEN_12D8&DEV_E110&SUBSYS_00000000&REV_00\\4&11111111&0&00";
    d.hardware_ids = {"PCI\\VEN_1B5A&DEV_4120&SUBSYS_41201B5A&REV_01", "PCI\\VEN_1B5A&DEV_4120&SUBSYS_41201B5A"};
    d.bus_number = 8;
    d.address = 13u << 16;
    d.state = 2;
    qor::sys::PnpInterface i{"{6e0a3c52-91b7-4d2f-a8e3-5b1c07d9f264}", "\\\\?\\pci#x#{g}\\Registers", d.instance_id,
                             true};
    auto bytes = qor::sys::encode_pnp(0, {d}, {i});
    // Starts at a nonzero value, so the later comparison with 0 proves that decoding wrote it.
    uint32_t error = 0xdeadbeef;
    std::vector<qor::sys::PnpDevice> devices;
    std::vector<qor::sys::PnpInterface> interfaces;
    ASSERT_TRUE(qor::sys::decode_pnp(bytes, error, devices, interfaces));
    EXPECT_EQ(error, 0u);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].instance_id, d.instance_id);
    EXPECT_EQ(devices[0].hardware_ids, d.hardware_ids);
    EXPECT_TRUE(devices[0].compatible_ids.empty());
    EXPECT_EQ(devices[0].bus_number, 8u);
    EXPECT_EQ(devices[0].address, 13u << 16);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0].path, i.path);
    EXPECT_TRUE(interfaces[0].enabled);
    // A count that does not match the strings, and a cut payload, are refused.
    auto lying = bytes;
    // Changed in a copy, so the intact bytes remain for the cut test below. The count now says two
    // while the strings still describe one device.
    lying[4] = 2;  // two devices
    EXPECT_FALSE(qor::sys::decode_pnp(lying, error, devices, interfaces));
    bytes.pop_back();
    EXPECT_FALSE(qor::sys::decode_pnp(bytes, error, devices, interfaces));
}

}  // namespace
