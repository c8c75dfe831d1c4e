// The report's platform-free parts: the EEPROM decoding, the bridge registers' meaning per line,
// and the text a person reads.
#include <gtest/gtest.h>

#include <cstring>

#include "bridges.h"
#include "eeprom.h"
#include "page.h"
#include "qorpxi/pxisa_eeprom.h"
#include "render.h"
#include "request.h"

namespace qor::pxiinfo {
namespace {

// An image in the maker's layout, with a valid checksum.
std::array<uint8_t, 256> image(const char* vendor, const char* model, const char* serial) {
    // The zero fill matters: the copies below leave out the terminating NUL, so a text shorter
    // than its range ends at the zeros already there. It also gives the bytes nobody sets, such as
    // 2 and 4, the value the decoding test expects.
    std::array<uint8_t, 256> img{};
    img[0] = 0x5A;
    img[1] = 0x31;
    img[3] = 0x04;
    std::memcpy(&img[0x05], vendor, std::strlen(vendor));
    std::memcpy(&img[0x41], model, std::strlen(model));
    std::memcpy(&img[0x69], serial, std::strlen(serial));
    img[0x77] = 4;
    img[0x78] = 4;
    // Twenty-two bytes from 0x7B end at 0x90, just before the 0xFF fill that starts at 0x91. The
    // values repeat 0 to 4, so entry 4 holds 4 and entry 5 is 0 again.
    for (int i = 0; i < 22; ++i) img[0x7B + i] = uint8_t(i % 5);
    std::fill(img.begin() + 0x91, img.end(), 0xFF);
    // Summed last, when the other fields are in place and 0x79 and 0x7A are still zero. The result
    // is stored low byte first. A test that changes a summed byte of the returned image leaves the
    // stored sum stale.
    const uint16_t sum = sysmodule::eeprom_sum(img.data());
    img[0x79] = uint8_t(sum);
    img[0x7A] = uint8_t(sum >> 8);
    return img;
}

TEST(Eeprom, DecodesTheFieldsOfTheMakersLayout) {
    auto img = image("QOR Instruments Corporation", "LQV05", "Axxxxxx");
    const Json e = decode_eeprom(img.data());
    EXPECT_EQ(e["vendor"], "QOR Instruments Corporation");
    EXPECT_EQ(e["model"], "LQV05");
    EXPECT_EQ(e["serial"], "Axxxxxx");
    // The first five bytes as they stand in the image; the helper sets 0, 1 and 3, and the other
    // two stay zero.
    EXPECT_EQ(e["identification"], Json::array({0x5A, 0x31, 0, 4, 0}));
    EXPECT_EQ(e["byte_0x77"], 4);
    EXPECT_EQ(e["byte_0x78"], 4);
    EXPECT_EQ(e["chassis_table"].size(), 22u);
    EXPECT_EQ(e["chassis_table"][4], 4);
    EXPECT_TRUE(e["checksum_valid"].get<bool>());
    EXPECT_EQ(e["checksum_stored"], e["checksum_computed"]);
}

TEST(Eeprom, AWrongChecksumIsShownAsInvalid) {
    auto img = image("QOR Instruments Corporation", "KQV20", "S1");
    // One flipped bit in the model's second character turns Q (0x51) into P (0x50) after the sum
    // was stored. The decoder must still return a document, with both sums in it so that a reader
    // can compare them.
    img[0x42] ^= 0x01;
    const Json e = decode_eeprom(img.data());
    EXPECT_FALSE(e["checksum_valid"].get<bool>());
    EXPECT_NE(e["checksum_stored"], e["checksum_computed"]);
}

TEST(Eeprom, TextsStopAtTheirRangeAndHideControlBytes) {
    auto img = image("", "", "");
    // A vendor that fills its whole range runs into the model's first byte only if unbounded.
    std::memset(&img[0x05], 'V', 0x40 - 0x05 + 1);
    // With the vendor's range full there is no zero byte between its last V at 0x40 and this M at
    // 0x41, so only the field's length can stop the vendor text.
    img[0x41] = 'M';
    img[0x42] = 0x1B;  // escape
    // In UTF-8, 0xC3 opens a two-byte sequence, and the zero after it does not complete one.
    // Copied as is, it would make the JSON string invalid UTF-8, so the decoder has to replace it
    // just like a control byte.
    img[0x69] = 0xC3;
    const Json e = decode_eeprom(img.data());
    // 0x05 to 0x40 inclusive is 0x3C, or 60, characters.
    EXPECT_EQ(e["vendor"].get<std::string>(), std::string(0x3C, 'V'));
    EXPECT_EQ(e["model"], "M?");
    EXPECT_EQ(e["serial"], "?");
}

// Register words: high byte enable (0 passes), low byte direction (1 downward).
struct DriverCase {
    uint16_t reg1c, reg1e;
    int segment, line;
    // The segments whose signal a bridge passes onto this line, in ascending order since the
    // vectors are compared whole. Empty means no bridge drives it; two entries mean a conflict,
    // which only segment 2 can have, lying between both bridges.
    std::vector<int> drivers;
};

TEST(Bridges, DriversOfEachLineFollowTheRegisters) {
    const DriverCase cases[] = {
        {0xFFFF, 0xFFFF, 1, 0, {}},                                   // idle bridges pass nothing
        {0xFFFF, 0xFFFF, 2, 7, {}},     {0xEF00, 0xFF00, 2, 4, {1}},  // bridge 0 passes line 4 upward
        {0xEF00, 0xFF00, 1, 4, {}},     {0xEF00, 0xFF00, 2, 3, {}},  {0xEF10, 0xFF00, 1, 4, {2}},  // downward
        {0xEF10, 0xFF00, 2, 4, {}},     {0xFF00, 0xEF00, 3, 4, {2}},                               // bridge 1 upward
        {0xFF00, 0xEF10, 2, 4, {3}},                                                               // bridge 1 downward
        {0xEF00, 0xEF10, 2, 4, {1, 3}},                              // both bridges drive segment 2: two drivers
        {0x0000, 0x00FF, 2, 0, {1, 3}}, {0x0000, 0x0000, 4, 0, {}},  // no such segment
        {0x0000, 0x0000, 2, 8, {}},                                  // no such line
        {0x0000, 0x0000, 2, -1, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(drivers_of(c.reg1c, c.reg1e, c.segment, c.line), c.drivers)
            << std::hex << c.reg1c << " " << c.reg1e << std::dec << " segment " << c.segment << " line " << c.line;
}

// A report built by hand for the renderer, with no machine behind it, so its parts need not agree:
// the bridges could not be read, yet the line has two drivers. The render and page tests below
// change single parts of it and rely on its one chassis, one segment and one line being at index
// 0.
Json minimal_report() {
    Json line = {{"line", 4},           {"state", "routed"},
                 {"owner", "scope"},    {"source", {{"segment", 1}, {"line", 4}}},
                 {"driven_by", {1, 3}}, {"two_drivers", true}};
    // Brace depth decides the JSON type here: a list of pairs that start with a string becomes an
    // object, and one more pair of braces around it makes an array. Dropping a pair around the
    // segment would turn the segments array into an object.
    Json chassis = {
        {"number", 1},
        {"vendor", "QOR Instruments Corporation"},
        {"model", "KQV20"},
        {"serial", "S-1"},
        {"trigger_buses", {1, 2, 3}},
        {"pci_root_buses", {7, 9}},
        {"slot1", {{"vendor", "V"}, {"model", ""}, {"instance", ""}, {"address", ""}}},
        {"system_modules", {{"vendor", "V"}, {"model", "M"}, {"library", ""}, {"error", "no driver"}}},
        {"bridges", {{"error", "SMBus fault"}}},
        {"trigger", {{"manager", "X.dll"}, {"error", nullptr}, {"segments", {{{"segment", 2}, {"lines", {line}}}}}}}};
    return {{"root", "/r"},
            {"enumeration", {{"library", "C.dll"}, {"error", "cannot load C.dll"}}},
            {"chassis", {chassis}},
            {"instruments",
             {{"library", "P.dll"},
              {"error", nullptr},
              {"modules", Json::array()},
              {"visa", {{"library", "libqorvisa.so"}, {"error", "no VISA library"}}}}}};
}

TEST(Render, SaysWhatCouldNotBeReadAndMarksTwoDrivers) {
    const std::string text = render_text(minimal_report());
    for (const char* want : {"not read: cannot load C.dll", "driver none registered", "not read: no driver",
                             "Trigger bridges: not read: SMBus fault", "routed", "scope", "1:4",
                             "segment 1, 3  TWO DRIVERS", "VISA: no VISA library", "  none\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

TEST(Render, AStoppedTriggerManagerIsReportedInsteadOfLines) {
    Json r = minimal_report();
    r["chassis"][0]["trigger"] = {{"manager", "X.dll"}, {"error", "OpenChassis failed"}, {"segments", Json::array()}};
    const std::string text = render_text(r);
    EXPECT_NE(text.find("not read: OpenChassis failed"), std::string::npos) << text;
    // The search is case-sensitive and covers the whole text, so lower-case "segment" passes, but
    // a heading with SEG in any section of this report would fail it.
    EXPECT_EQ(text.find("SEG"), std::string::npos) << text;
}

TEST(Render, SlotMapAndWhichChassisEachEnumeratedOneIs) {
    Json r = minimal_report();
    // Both models list the same chassis on root buses 7 and 9. The second has count 1 but counted
    // 0, and the text must print the counted figure, so that one chassis known under two model
    // names is not reported as two.
    r["enumeration"] = {
        {"library", "C.dll"},
        {"error", nullptr},
        {"models",
         {{{"model", "KQV20"},
           {"count", 1},
           {"counted", 1},
           {"chassis", {{{"index", 1}, {"root_buses", {7, 9}}, {"chassis_number", 1}, {"described_as", nullptr}}}}},
          {{"model", "KQV20A"},
           {"count", 1},
           {"counted", 0},
           {"chassis", {{{"index", 1}, {"root_buses", {7, 9}}, {"chassis_number", 1}, {"described_as", "KQV20"}}}}}}}};
    // The second slot has null for segment and model: the unknown segment must print as a question
    // mark and the missing model as blanks that keep the resource in its column. The expected
    // strings include the padding, so changing a column width means changing them too.
    r["chassis"][0]["slots"] = {
        {{"slot", 3}, {"segment", 1}, {"module", "0"}, {"model", "QPX-4120"}, {"resource", "PXI0::8-0.0::INSTR"}},
        {{"slot", 20}, {"segment", nullptr}, {"module", "1"}, {"model", nullptr}, {"resource", "PXI0::9-0.0::INSTR"}}};
    const std::string text = render_text(r);
    for (const char* want :
         {"KQV20: 1 chassis; #1 is chassis 1 on root bus 7, 9\n",
          "KQV20A: 0 chassis; #1 is chassis 1 on root bus 7, 9 (described as a KQV20: not counted again)",
          "    3     1        0            QPX-4120   PXI0::8-0.0::INSTR\n",
          "    20    ?        1                       PXI0::9-0.0::INSTR\n"})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
}

// The first response: the report as text and as data, neither able to end its element early.
TEST(Page, TheFirstResponseCarriesTheReportAsTextAndData) {
    Json r = minimal_report();
    // This owner reaches the page twice, inside the pre element and inside the script element. The
    // first needs HTML entities. A browser does not decode entities in a script, so the second
    // needs an escape that JSON parsing undoes.
    r["chassis"][0]["trigger"]["segments"][0]["lines"][0]["owner"] = "</script><b>x&y</b>";
    const std::string page =
        render_page("<p><!--taken--></p><pre><!--report--></pre><script type=\"application/json\"><!--data--></script>",
                    r, "12:00:00");
    EXPECT_NE(page.find("<p>12:00:00</p>"), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;/script&gt;&lt;b&gt;x&amp;y&lt;/b&gt;"), std::string::npos) << page;
    EXPECT_EQ(page.find("</script><b>"), std::string::npos) << page;
    // No placeholder of the template may be left, and the data may not bring in a comment opener
    // of its own.
    EXPECT_EQ(page.find("<!--"), std::string::npos) << page;
    // 32 is the length of the opening tag searched for, so the slice starts at the first character
    // of the JSON. It ends at the last closing tag, which is the template's own.
    const size_t open = page.find("<script type=\"application/json\">") + 32;
    const Json back = Json::parse(page.substr(open, page.rfind("</script>") - open), nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << page;
    // Equality with the input shows that the escaping changed only the spelling: the hostile owner
    // comes back character for character.
    EXPECT_EQ(back, r);
}

// The page server's decisions: only the page itself reaches an action.
struct RequestCase {
    const char* method;
    const char* target;
    const char* host;
    const char* type;
    const char* body;
    Decision::Kind kind;
    int status;  // of a refusal
    const char* label;
    // Last and defaulted, so a row without it stands for a request with no Origin header, which is
    // accepted if the rest is right. The server's own origin is accepted too; a foreign one and
    // the literal "null", which browsers send for pages with an opaque origin, are refused.
    const char* origin = "";
};

TEST(Request, OnlyALoopbackJsonPostFromThePageActs) {
    const RequestCase cases[] = {
        {"GET", "/", "127.0.0.1:8470", "", "", Decision::page, 200, ""},
        {"GET", "/style.css", "localhost:8470", "", "", Decision::file, 200, ""},
        {"GET", "/report.json", "127.0.0.1:8470", "", "", Decision::report, 200, ""},
        {"GET", "/events", "127.0.0.1:8470", "", "", Decision::events, 200, ""},
        {"GET", "/events", "evil:8470", "", "", Decision::refuse, 403, ""},
        {"GET", "/report.json", "attacker.example:8470", "", "", Decision::refuse, 403, ""},
        {"GET", "/report.json", "127.0.0.1:8471", "", "", Decision::refuse, 403, ""},
        {"GET", "/report.json", "", "", "", Decision::refuse, 403, ""},
        {"POST", "/report.json", "127.0.0.1:8470", "", "", Decision::refuse, 405, ""},
        {"GET", "/release", "127.0.0.1:8470", "", "", Decision::refuse, 405, ""},
        {"POST", "/release", "127.0.0.1:8470", "application/x-www-form-urlencoded", "label=a", Decision::refuse, 415,
         ""},
        {"POST", "/release", "127.0.0.1:8470", "text/plain", R"({"label":"a"})", Decision::refuse, 415, ""},
        {"POST", "/release", "127.0.0.1:8470", "application/json", R"({"label":""})", Decision::refuse, 400, ""},
        {"POST", "/release", "127.0.0.1:8470", "application/json", R"({"label":7})", Decision::refuse, 400, ""},
        {"POST", "/release", "127.0.0.1:8470", "application/json", R"(["a"])", Decision::refuse, 400, ""},
        {"POST", "/release", "127.0.0.1:8470", "application/json", "{", Decision::refuse, 400, ""},
        {"POST", "/release", "evil:8470", "application/json", R"({"label":"a"})", Decision::refuse, 403, ""},
        {"POST", "/release", "127.0.0.1:8470", "application/json; charset=utf-8", R"({"label":"scope"})",
         Decision::release, 200, "scope"},
        {"POST", "/release", "127.0.0.1:8470", "application/json", R"({"label":"scope"})", Decision::refuse, 403, "",
         "http://evil.example"},
        {"POST", "/release", "127.0.0.1:8470", "application/json", R"({"label":"scope"})", Decision::release, 200,
         "scope", "http://127.0.0.1:8470"},
        {"POST", "/reserve", "127.0.0.1:8470", "application/json",
         R"({"label":"dmm","chassis":1,"segment":3,"line":4})", Decision::trigger, 200, "dmm"},
        {"POST", "/route", "127.0.0.1:8470", "application/json",
         R"({"label":"dmm","chassis":1,"from":2,"segment":3,"line":4})", Decision::trigger, 200, "dmm"},
        {"POST", "/route", "127.0.0.1:8470", "application/json", R"({"label":"dmm","chassis":1,"segment":3,"line":4})",
         Decision::refuse, 400, ""},
        {"POST", "/unroute", "127.0.0.1:8470", "application/json", R"({"label":"dmm","chassis":"1","segment":3})",
         Decision::refuse, 400, ""},
        {"POST", "/unreserve", "127.0.0.1:8470", "text/plain", R"({"label":"dmm","chassis":1,"segment":3,"line":4})",
         Decision::refuse, 415, ""},
        {"POST", "/reserve", "127.0.0.1:8470", "application/json",
         R"({"label":"dmm","chassis":1,"segment":3,"line":4})", Decision::refuse, 403, "", "null"},
        {"GET", "/route", "127.0.0.1:8470", "", "", Decision::refuse, 405, ""},
        {"OPTIONS", "/route", "127.0.0.1:8470", "", "", Decision::refuse, 405, ""},
    };
    for (const auto& c : cases) {
        const Decision d = decide(c.method, c.target, c.host, c.origin, c.type, c.body, 8470);
        const std::string what = std::string(c.method) + " " + c.target + " Host " + c.host + " " + c.type;
        EXPECT_EQ(d.kind, c.kind) << what;
        // Accepted rows carry 200 only to fill the field; their status is not compared.
        if (c.kind == Decision::refuse) {
            EXPECT_EQ(d.status, c.status) << what;
        }
        // Compared for refusals as well, where the rows expect an empty label: a refused request
        // must not hand on the label from its body.
        EXPECT_EQ(d.label, c.label) << what;
    }
    // The table checks only kind, status and label, so the decoded numbers are checked here. For a
    // route, from is the driving segment and segment the one driven, on the same line number: this
    // asks for 2:4 to 3:4 on chassis 2.
    const Decision route = decide("POST", "/route", "127.0.0.1:8470", "", "application/json",
                                  R"({"label":"dmm","chassis":2,"from":2,"segment":3,"line":4})", 8470);
    EXPECT_EQ(route.action.verb, Action::route);
    EXPECT_EQ(route.action.chassis, 2);
    EXPECT_EQ(route.action.from, 2);
    EXPECT_EQ(route.action.segment, 3);
    EXPECT_EQ(route.action.line, 4);
}

}  // namespace
}  // namespace qor::pxiinfo
