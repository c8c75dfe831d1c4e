// The client library against a scripted stand-in for the service: what goes on the wire, what
// comes back, and that argument errors send nothing.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ansi_text.h"
#include "qorsvctest/fake_service.h"
#include "qorbase/fd.h"
#include "qorbase/root.h"
#include "qorpxi/pxisa_chassistrig.h"
#include "rpc_client.h"

namespace qor::trigclient::test {
namespace {

// Negative and different from each status and index used in these tests, so an output left alone
// is not mistaken for one written as -1.
constexpr int32_t kSentinel = static_cast<int32_t>(0xdeadbeef);
// The key service_port() reads in the client.
constexpr const char* kKey = "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc";

// Writes the four-byte value service_port() expects. The client reads the port anew for each call,
// so a change takes effect with the next call and open handles need no refresh.
void set_port(DWORD port) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Port", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&port), sizeof port),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// The client runs in this process and finds the fake through the "Port" value. A test queues a
// reply with answer(), makes a call, then looks at requests() for what was sent. The count of
// requests is also how tests prove that a rejected call stayed local.
class ClientWire : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, not a pointer to a literal: mkdtemp() replaces the X characters in
        // place.
        char tmpl[] = "/tmp/qorclient-test-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/drive_c/Windows/System32");
        std::filesystem::create_directories(root_ + "/system");
        qor::base::set_root(root_);
        // service_ is a member and so already constructed, with its port known, by the time
        // SetUp() runs.
        set_port(service_.port());
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // A handle on chassis 1 with this label, served by the fake with session `session`.
    int32_t open(const char* label, int session = 0) {
        // An OpenChassis result is the pair status, session. The fake puts the id of the request
        // it answers in place of @ID, so the reply matches whatever id the client chose.
        service_.answer(R"({"jsonrpc":"2.0","result":[0,)" + std::to_string(session) + R"(],"id":@ID})");
        int32_t h = kSentinel;
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a failed open the caller gets the sentinel back.
        EXPECT_EQ(PXISA_ChassisTrig_OpenChassis(1, label, &h), 0);
        return h;
    }
    std::string last_params() {
        auto all = service_.requests();
        if (all.empty()) return "<none>";
        const std::string& b = all.back().body;
        // Cuts out the text between "params": (nine characters, hence the 9) and the id member,
        // which the client writes right after it. From "params":[3,"A"],"id":7 this leaves
        // [3,"A"].
        auto from = b.find("\"params\":") + 9;
        return b.substr(from, b.find(",\"id\":") - from);
    }
    // Wraps a raw JSON value as a successful reply to the current request. Strings must be passed
    // with their own quotes.
    static std::string result(const std::string& value) {
        return R"({"jsonrpc":"2.0","result":)" + value + R"(,"id":@ID})";
    }

    std::string root_;
    FakeService service_;
};

TEST_F(ClientWire, OpenChassisRejectsBadArgumentsWithoutARequest) {
    // One byte over the longest accepted label, which is 255.
    const std::string long_label(256, 'x');
    struct Case {
        int32_t chassis;
        const char* label;
        bool out;
    } cases[] = {{0, "A", true}, {-4, "A", true}, {1, nullptr, true}, {1, "", true}, {1, long_label.c_str(), true},
                 {1, "A", false}};
    for (const auto& c : cases) {
        int32_t h = kSentinel;
        EXPECT_EQ(PXISA_ChassisTrig_OpenChassis(c.chassis, c.label, c.out ? &h : nullptr), PXISA_TRIG_INVALID)
            << c.chassis << " " << (c.label ? std::strlen(c.label) : 0);
        // In the last case h is not passed at all, so there the check holds trivially; in the
        // others it proves the output stayed untouched.
        EXPECT_EQ(h, kSentinel);
    }
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ClientWire, OpenChassisSendsOneJsonRpcPostAndKeepsTheLongestLabel) {
    const std::string label(255, 'L');
    service_.answer(result("[0,3]"));
    int32_t h = kSentinel;
    ASSERT_EQ(PXISA_ChassisTrig_OpenChassis(2, label.c_str(), &h), 0);
    EXPECT_GE(h, 0);
    auto reqs = service_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].head.substr(0, reqs[0].head.find("\r\n")), "POST / HTTP/1.1");
    EXPECT_NE(reqs[0].head.find("Host: localhost:" + std::to_string(service_.port()) + "\r\n"), std::string::npos);
    EXPECT_NE(reqs[0].head.find("Content-Type: application/json"), std::string::npos);
    // rfind() with position 0 is a starts-with test. It stops before the id, whose value is not
    // fixed. The parameters hold only the chassis number: the label is not sent when opening.
    EXPECT_EQ(reqs[0].body.rfind(R"({"jsonrpc":"2.0","method":"OpenChassis","params":[2],"id":)", 0), 0u)
        << reqs[0].body;

    // Later calls carry the session and the whole label.
    service_.answer(result("0"));
    EXPECT_EQ(PXISA_ChassisTrig_ClearAllRoutesAndReservations(h), 0);
    // The session 3 from the open reply comes first, then the label, which the client kept with
    // the handle.
    EXPECT_EQ(last_params(), "[3,\"" + label + "\"]");
    PXISA_ChassisTrig_CloseChassis(h);
}

TEST_F(ClientWire, EightBitLabelsTravelAsUtf8AndComeBackExactly) {
    // The pairs cover a plain accented letter, bytes of the 0x80 to 0x9f range that stand for
    // characters elsewhere in Unicode, the five bytes Windows-1252 leaves undefined, and the top
    // of the range. An undefined byte such as 0x81 travels as the code point of the same number,
    // so it can come back unchanged.
    struct Case {
        std::string ansi, wire;
    } cases[] = {
        {"Mesure_\xe9", "Mesure_\xc3\xa9"},
        {"\x80uro\x9f", "\xe2\x82\xacuro\xc5\xb8"},
        {"odd\x81\x8d\x8f\x90\x9d", "odd\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d"},
        {"\xff\xfe", "\xc3\xbf\xc3\xbe"},
    };
    for (const Case& c : cases) {
        int32_t h = open(c.ansi.c_str());
        ASSERT_GE(h, 0) << c.ansi;
        service_.answer(result("0"));
        EXPECT_EQ(PXISA_ChassisTrig_SetReservation(h, 1, 0, 1), 0);
        EXPECT_EQ(last_params(), "[0,\"" + c.wire + "\",1,0,1]");
        // The same label returns as the owner, so one pass through the loop tests both directions
        // of the conversion.
        service_.answer(result("[0,1,1,0,\"" + c.wire + "\"]"));
        int32_t state = kSentinel;
        char owner[PXISA_TRIG_LABEL_BUFFER];
        std::memset(owner, 0xAB, sizeof owner);
        ASSERT_EQ(PXISA_ChassisTrig_GetLineInformation(h, 1, 0, &state, nullptr, nullptr, owner), 0);
        EXPECT_EQ(std::string(owner), c.ansi);
        PXISA_ChassisTrig_CloseChassis(h);
    }
    // A label from another client with characters the code page lacks reads with '?' for each.
    int32_t h = open("x");
    service_.answer(result(R"([0,1,1,0,"\u4e2d\u00e9"])"));
    int32_t state = kSentinel;
    char owner[PXISA_TRIG_LABEL_BUFFER];
    ASSERT_EQ(PXISA_ChassisTrig_GetLineInformation(h, 1, 0, &state, nullptr, nullptr, owner), 0);
    EXPECT_STREQ(owner, "?\xe9");
    PXISA_ChassisTrig_CloseChassis(h);
}

TEST(AnsiText, EveryByteRoundTrips) {
    std::string all;
    // Starts at 1 because a label is a null-terminated string and can never contain byte 0.
    for (int b = 1; b < 256; ++b) all += char(b);
    EXPECT_EQ(utf8_to_ansi(ansi_to_utf8(all)), all);
    // A lone lead byte, an overlong null, a surrogate half, a five-byte form and a sequence cut
    // off early. For these only the text before the bad bytes is checked, not how many '?' replace
    // them.
    const std::string malformed[] = {"\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf8\x88\x80\x80\x80", "\xe2\x82"};
    for (const auto& m : malformed) EXPECT_EQ(utf8_to_ansi("a" + m + "b").front(), 'a');
    // Two literals, because a hex escape takes in each hex digit that follows: written together,
    // \xc3b would be read as one escape.
    EXPECT_EQ(utf8_to_ansi("a\xc3"
                           "b"),
              "a?b");
}

// Unlike a bad argument caught locally, this refusal comes from the service: one request goes out,
// and the first element of the result becomes the return value.
TEST_F(ClientWire, FailedOpenReturnsTheServiceStatusAndWritesNoHandle) {
    service_.answer(result("[-3,-1]"));
    int32_t h = kSentinel;
    EXPECT_EQ(PXISA_ChassisTrig_OpenChassis(9, "A", &h), PXISA_TRIG_INVALID);
    EXPECT_EQ(h, kSentinel);
    EXPECT_EQ(service_.requests().size(), 1u);
}

TEST_F(ClientWire, HandlesAreReusedAfterCloseAndClosedOnesSendNothing) {
    int32_t a = open("A", 0);
    int32_t b = open("B", 0);
    // Both opens were answered with session 0, so the handle is the client's own number and not
    // the session.
    EXPECT_NE(a, b);
    PXISA_ChassisTrig_CloseChassis(a);
    PXISA_ChassisTrig_CloseChassis(a);       // twice: ignored
    PXISA_ChassisTrig_CloseChassis(-1);      // never valid: ignored
    PXISA_ChassisTrig_CloseChassis(100000);  // beyond the table: ignored
    // Counted after the closes, so the comparison below concerns only the calls made on invalid
    // handles.
    const auto sent = service_.requests().size();
    EXPECT_EQ(PXISA_ChassisTrig_SetRoute(a, 1, 0, 2, 0), PXISA_TRIG_INVALID);
    EXPECT_EQ(PXISA_ChassisTrig_ClearRoute(a, 2, 0), PXISA_TRIG_INVALID);
    EXPECT_EQ(PXISA_ChassisTrig_ClearAllRoutesAndReservations(-1), PXISA_TRIG_INVALID);
    EXPECT_EQ(PXISA_ChassisTrig_SetReservation(100000, 1, 0, 1), PXISA_TRIG_INVALID);
    EXPECT_EQ(service_.requests().size(), sent);
    EXPECT_EQ(open("C", 0), a);  // the freed slot comes back first
    PXISA_ChassisTrig_CloseChassis(a);
    PXISA_ChassisTrig_CloseChassis(b);
}

TEST_F(ClientWire, EachCallSendsItsParametersInOrder) {
    // The quote in the label shows that it is escaped as JSON: it must appear as \" in the
    // parameters.
    int32_t h = open("lab\"el", 4);
    struct Case {
        std::function<int32_t()> call;
        std::string params;
    } cases[] = {
        {[&] { return PXISA_ChassisTrig_SetReservation(h, 2, 5, 1); }, R"([4,"lab\"el",2,5,1])"},
        {[&] { return PXISA_ChassisTrig_SetReservation(h, 2, 5, 0); }, R"([4,"lab\"el",2,5,0])"},
        {[&] { return PXISA_ChassisTrig_SetRoute(h, 1, 3, 2, 3); }, R"([4,"lab\"el",1,3,2,3])"},
        {[&] { return PXISA_ChassisTrig_ClearRoute(h, 2, 3); }, R"([4,"lab\"el",2,3])"},
        {[&] { return PXISA_ChassisTrig_ClearAllRoutesAndReservations(h); }, R"([4,"lab\"el"])"},
    };
    // Each call is answered with a different status, -2 down to -6, so a returned value can only
    // have come from that call's own reply.
    int status = -2;
    for (auto& c : cases) {
        service_.answer(result(std::to_string(status)));
        EXPECT_EQ(c.call(), status);
        EXPECT_EQ(last_params(), c.params);
        --status;
    }
    PXISA_ChassisTrig_CloseChassis(h);
}

TEST_F(ClientWire, RequestIdsCountUpByOne) {
    int32_t h = open("A");
    service_.answer(result("0"));
    service_.answer(result("0"));
    PXISA_ChassisTrig_ClearAllRoutesAndReservations(h);
    PXISA_ChassisTrig_ClearAllRoutesAndReservations(h);
    auto reqs = service_.requests();
    // The open is the first of the three requests.
    ASSERT_EQ(reqs.size(), 3u);
    // Skips the five characters of "id": and lets stol() stop at the closing brace. The ids are
    // compared with one another, not with a fixed start value.
    auto id = [](const std::string& b) { return std::stol(b.substr(b.find("\"id\":") + 5)); };
    EXPECT_EQ(id(reqs[1].body), id(reqs[0].body) + 1);
    EXPECT_EQ(id(reqs[2].body), id(reqs[1].body) + 1);
    PXISA_ChassisTrig_CloseChassis(h);
}

TEST_F(ClientWire, ReserveOtherThanZeroOrOneIsRejectedBeforeTheHandle) {
    EXPECT_EQ(PXISA_ChassisTrig_SetReservation(-1, 1, 0, 2), PXISA_TRIG_INVALID);
    int32_t h = open("A");
    EXPECT_EQ(PXISA_ChassisTrig_SetReservation(h, 1, 0, 2), PXISA_TRIG_INVALID);
    EXPECT_EQ(PXISA_ChassisTrig_SetReservation(h, 1, 0, -1), PXISA_TRIG_INVALID);
    // The one request is the open; none of the three rejected calls reached the service.
    EXPECT_EQ(service_.requests().size(), 1u);
    PXISA_ChassisTrig_CloseChassis(h);
}

TEST_F(ClientWire, ReservationMultipleArgumentRules) {
    int32_t h = open("A");
    const int32_t buses[] = {1, 1, 1};
    const int32_t lines[] = {0, 1, 0};
    // Each row must be rejected locally. The index output tells the failures apart: the position
    // of a repeated pair, -1 when no single element is to blame, or no write at all for a negative
    // handle.
    struct Case {
        int32_t handle, count;
        const int32_t *b, *l;
        int32_t index;  // expected out index
    } cases[] = {
        {h, 3, buses, lines, 2},   // repeated pair
        {h, 0, buses, lines, -1},  // no elements
        {h, -5, buses, lines, -1},        {h, 1, nullptr, lines, -1},
        {-1, 2, buses, lines, kSentinel},  // negative handle leaves the index alone
        {h + 50, 2, buses, lines, -1},     // unknown handle
        {-1, 3, buses, lines, 2},          // pairs are checked before the handle
    };
    for (const auto& c : cases) {
        int32_t index = kSentinel;
        EXPECT_EQ(PXISA_ChassisTrig_SetReservationMultiple(c.handle, c.count, c.b, c.l, &index), PXISA_TRIG_INVALID)
            << c.count;
        EXPECT_EQ(index, c.index) << c.handle << " " << c.count;
        // The same row again without an index output, which must neither crash nor change the
        // status.
        EXPECT_EQ(PXISA_ChassisTrig_SetReservationMultiple(c.handle, c.count, c.b, c.l, nullptr), PXISA_TRIG_INVALID);
    }
    EXPECT_EQ(service_.requests().size(), 1u);

    // Here the result is the pair status, index: the service blames the second element, and both
    // values are passed on.
    service_.answer(result("[-7,1]"));
    int32_t index = kSentinel;
    EXPECT_EQ(PXISA_ChassisTrig_SetReservationMultiple(h, 2, buses, lines, &index), PXISA_TRIG_OTHER_LABEL);
    EXPECT_EQ(index, 1);
    // Buses and lines go out as two parallel arrays cut to the count of 2, so the third element of
    // each is not sent.
    EXPECT_EQ(last_params(), R"([0,"A",[1,1],[0,1]])");
    service_.answer(result("[0,-1]"));
    EXPECT_EQ(PXISA_ChassisTrig_SetReservationMultiple(h, 2, buses, lines, nullptr), 0);
    PXISA_ChassisTrig_CloseChassis(h);
}

// Outputs for GetLineInformation, prefilled to reveal each write. The label array holds 300 bytes,
// more than the 256 the library may fill, so a write past the label's end shows up as a changed
// byte instead of damaging other memory.
struct LineOut {
    int32_t state = kSentinel, bus = kSentinel, line = kSentinel;
    char label[300];
    LineOut() { std::memset(label, 0xAB, sizeof label); }
    bool label_untouched() const {
        // Read as unsigned: where char is signed, 0xAB would be negative and never equal the
        // constant.
        for (unsigned char c : label)
            if (c != 0xAB) return false;
        return true;
    }
};

TEST_F(ClientWire, LineInformationWritesEveryGivenOutput) {
    int32_t h = open("A");
    // The result lists status, state, source bus, source line and owner; the last four go to the
    // outputs in that order.
    service_.answer(result(R"([0,2,1,4,"owner"])"));
    LineOut o;
    ASSERT_EQ(PXISA_ChassisTrig_GetLineInformation(h, 2, 4, &o.state, &o.bus, &o.line, o.label), 0);
    EXPECT_EQ(last_params(), R"([0,"A",2,4])");
    EXPECT_EQ(o.state, 2);
    EXPECT_EQ(o.bus, 1);
    EXPECT_EQ(o.line, 4);
    EXPECT_STREQ(o.label, "owner");
    // "owner" and its null take bytes 0 to 5, so byte 6 is the first that must keep its fill: the
    // rest of the buffer is not cleared.
    EXPECT_EQ(static_cast<unsigned char>(o.label[6]), 0xAB);

    // Only the state when the optional outputs are null.
    service_.answer(result(R"([0,1,0,0,"x"])"));
    LineOut p;
    ASSERT_EQ(PXISA_ChassisTrig_GetLineInformation(h, 2, 4, &p.state, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(p.state, 1);
    PXISA_ChassisTrig_CloseChassis(h);
}

TEST_F(ClientWire, LineInformationCutsAnOverlongLabelToTheBuffer) {
    int32_t h = open("A");
    service_.answer(result(R"([0,1,0,0,")" + std::string(400, 'z') + "\"]"));
    LineOut o;
    ASSERT_EQ(PXISA_ChassisTrig_GetLineInformation(h, 1, 0, &o.state, &o.bus, &o.line, o.label), 0);
    // Of the 400 characters, 255 are kept and byte 255 holds the null, so the result is still a
    // terminated string.
    EXPECT_EQ(std::string(o.label), std::string(255, 'z'));
    for (std::size_t i = 256; i < sizeof o.label; ++i) ASSERT_EQ(static_cast<unsigned char>(o.label[i]), 0xAB) << i;
    PXISA_ChassisTrig_CloseChassis(h);
}

TEST_F(ClientWire, LineInformationWritesNothingOnFailure) {
    int32_t h = open("A");
    // One object serves the whole test: no call below may write to it, so it never needs
    // resetting.
    LineOut o;
    // A null out state: rejected before anything is sent.
    EXPECT_EQ(PXISA_ChassisTrig_GetLineInformation(h, 1, 0, nullptr, &o.bus, &o.line, o.label), PXISA_TRIG_INVALID);
    EXPECT_EQ(service_.requests().size(), 1u);
    // A handle that was never opened is also caught before anything is sent, as the unchanged
    // request count shows.
    EXPECT_EQ(PXISA_ChassisTrig_GetLineInformation(h + 9, 1, 0, &o.state, &o.bus, &o.line, o.label),
              PXISA_TRIG_INVALID);
    EXPECT_EQ(service_.requests().size(), 1u);
    // A failure status may stand alone in the array. With status 0 all five elements must be
    // present and of the right type, otherwise the call gives -1. The outputs are checked after
    // each reply, so a reply that is valid only in part must not leave some of them written.
    struct Case {
        std::string reply;
        int32_t status;
    } cases[] = {
        {result("[-3]"), -3},
        {result("[-8]"), -8},
        {result("[0,1,0]"), -1},            // too short
        {result(R"([0,"1",0,0,""])"), -1},  // state not a number
        {result("[0,1,0,0,7]"), -1},        // label not a string
    };
    for (const auto& c : cases) {
        service_.answer(c.reply);
        EXPECT_EQ(PXISA_ChassisTrig_GetLineInformation(h, 1, 0, &o.state, &o.bus, &o.line, o.label), c.status)
            << c.reply;
        EXPECT_EQ(o.state, kSentinel);
        EXPECT_EQ(o.bus, kSentinel);
        EXPECT_EQ(o.line, kSentinel);
        EXPECT_TRUE(o.label_untouched());
    }
    PXISA_ChassisTrig_CloseChassis(h);
}

TEST_F(ClientWire, AnythingButAWellFormedAnswerIsMinusOne) {
    int32_t h = open("A");
    // Each reply fails at a different stage. post_json() drops the 400 and 500 answers by their
    // status even though the second carries a plausible body; the others fail on their JSON.
    // 4294967296 is 2 to the power 32: cut to 32 bits it would become 0 and look like success.
    const std::string cases[] = {
        R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params"},"id":@ID})",
        "HTTP/1.0 400 Bad request\r\nServer: U++\r\n\r\n",
        "HTTP/1.0 500 Oops\r\nContent-Length: 35\r\n\r\n{\"jsonrpc\":\"2.0\",\"result\":0,\"id\":0}",
        R"({"jsonrpc":"2.0","result":0)",               // cut short
        R"({"jsonrpc":"2.0","result":0,"id":-12345})",  // another request's answer
        R"({"jsonrpc":"2.0","id":@ID})",                // no result
        R"({"jsonrpc":"2.0","result":"0","id":@ID})",   // status of another type
        R"({"jsonrpc":"2.0","result":4294967296,"id":@ID})",
        R"([1,2,3])",
    };
    for (const auto& reply : cases) {
        service_.answer(reply);
        EXPECT_EQ(PXISA_ChassisTrig_SetRoute(h, 1, 0, 2, 0), -1) << reply;
    }
    int32_t index = kSentinel;
    const int32_t b[] = {1}, l[] = {0};
    // A bare number where the pair status, index is expected, and after it an empty array: neither
    // may touch the index.
    service_.answer(result("5"));
    EXPECT_EQ(PXISA_ChassisTrig_SetReservationMultiple(h, 1, b, l, &index), -1);
    service_.answer(result("[]"));
    EXPECT_EQ(PXISA_ChassisTrig_SetReservationMultiple(h, 1, b, l, &index), -1);
    EXPECT_EQ(index, kSentinel);
    int32_t h2 = kSentinel;
    // Status 0 but no session: without one the handle could not be used, so the open fails and
    // writes none.
    service_.answer(result("[0]"));
    EXPECT_EQ(PXISA_ChassisTrig_OpenChassis(1, "A", &h2), -1);
    EXPECT_EQ(h2, kSentinel);
    PXISA_ChassisTrig_CloseChassis(h);
}

// The answer's members come in any order and beside others of any shape; only the answer's own
// "result", "id" and "error" count, and a nested value in the result list is no number or string.
TEST_F(ClientWire, AnswersAreReadByTheirOwnMembersOnly) {
    int32_t h = open("A");
    struct Case {
        std::string reply;
        int32_t status;
    } cases[] = {
        {R"({"id":@ID,"result":[0,2,1,4,"o"],"jsonrpc":"2.0"})", 0},
        {R"({"x":{"result":[-3],"id":-1,"error":1},"result":[0,2,1,4,"o"],"y":[[{"id":0}]],"id":@ID})", 0},
        {R"({"jsonrpc":"2.0","result":[0,2,1,4,"o",{"a":[1,"b"]},[7]],"id":@ID})", 0},
        {R"({"jsonrpc":"2.0","result":[-3],"result":[0,2,1,4,"o"],"id":-1,"id":@ID})", 0},  // the last one counts
        {R"({"jsonrpc":"2.0","result":[0,[2],1,4,"o"],"id":@ID})", -1},
        {R"({"jsonrpc":"2.0","result":[[0],2,1,4,"o"],"id":@ID})", -1},
        {R"({"jsonrpc":"2.0","result":[0,2,1,4,["o"]],"id":@ID})", -1},
        {R"({"jsonrpc":"2.0","result":[0,2,1,4,{"o":"o"}],"id":@ID})", -1},
        {R"({"jsonrpc":"2.0","result":{"0":0,"1":2,"2":1,"3":4,"4":"o"},"id":@ID})", -1},
        {R"({"jsonrpc":"2.0","result":[0,2,1,4,"o"],"error":null,"id":@ID})", -1},
        {R"({"jsonrpc":"2.0","result":[0,2,1,4,"o"],"id":[@ID]})", -1},
        {R"({"jsonrpc":"2.0","result":[0,2,1,4,"o"],"id":@ID} {})", -1},
        {R"([{"jsonrpc":"2.0","result":[0,2,1,4,"o"],"id":@ID}])", -1},
    };
    for (const auto& c : cases) {
        service_.answer(c.reply);
        int32_t state = kSentinel;
        EXPECT_EQ(PXISA_ChassisTrig_GetLineInformation(h, 2, 4, &state, nullptr, nullptr, nullptr), c.status)
            << c.reply;
        EXPECT_EQ(state, c.status == 0 ? 2 : kSentinel) << c.reply;
    }
    PXISA_ChassisTrig_CloseChassis(h);
}

// The service's own compact answers are read on a shorter path than others; each answer here,
// and the same answer with a space after "result": (which takes the general reader), must give
// the same status and the same outputs.
TEST_F(ClientWire, CompactAnswersGiveWhatTheGeneralReaderGives) {
    int32_t h = open("A");
    const std::string lists[] = {
        R"([0,2,1,4,"o"])",
        R"([0,-0,0,0,""])",
        R"([0,2,1,4,"o p~!{}[],:"])",
        R"([0,-2147483648,2147483647,0,"o"])",
        R"([0,2147483648,1,4,"o"])",
        R"([0,999999999999999999,1,4,"o"])",
        R"([0,99999999999999999999,1,4,"o"])",
        R"([0,-99999999999999999999,1,4,"o"])",
        R"([0,2.0,1,4,"o"])",
        R"([0,2e0,1,4,"o"])",
        R"([0,01,1,4,"o"])",
        R"([0,-,1,4,"o"])",
        R"([0,2,1,4,"o\u0041\n"])",
        "[0,2,1,4,\"\\u00e9\xc3\xa9\"]",
        "[0,2,1,4,\"o\x7f\"]",
        "[0,2,1,4,\"o\x01\"]",
        R"([0,2,1,4,"o)",
        R"([0,2,1,4,"o",7,[1]])",
        R"([0,2,1,4,"o",])",
        R"([0,2,1,4])",
        R"([-3])",
        R"([])",
        R"(-3)",
        R"(true)",
    };
    auto outcome = [&](const std::string& reply) {
        service_.answer(reply);
        LineOut o;
        const int32_t status = PXISA_ChassisTrig_GetLineInformation(h, 2, 4, &o.state, &o.bus, &o.line, o.label);
        return std::to_string(status) + " " + std::to_string(o.state) + " " + std::to_string(o.bus) + " " +
               std::to_string(o.line) + " " + std::string(o.label, sizeof o.label);
    };
    int successes = 0;
    for (const auto& list : lists) {
        const std::string compact = result(list);
        std::string spaced = compact;
        spaced.insert(spaced.find(':', spaced.find("result")) + 1, " ");
        const std::string a = outcome(compact), b = outcome(spaced);
        EXPECT_EQ(a, b) << list;
        successes += a.rfind("0 ", 0) == 0;
    }
    EXPECT_EQ(successes, 8);  // the first four, the escapes, the UTF-8, the DEL, the extra elements
    PXISA_ChassisTrig_CloseChassis(h);
}

// A loopback listener that accepts only when the test says so.
struct Listener {
    // Port 0 in the zeroed address lets the system choose a free port, and getsockname() then
    // reads it back into the same structure. Once listen() has returned, the kernel completes
    // connections by itself up to the backlog, so a client can connect and send before anyone
    // accepts.
    explicit Listener(int backlog) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd.get(), backlog), 0);
        EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
    }
    qor::base::UniqueFd fd;
    int port = 0;
};

// A call answered by a peer that sends these pieces, each alone, then closes its side.
std::optional<std::string> post_json_answered_by(const std::vector<std::string>& pieces) {
    Listener listener(4);
    std::thread server([&] {
        const qor::base::UniqueFd peer(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) return;
        const int on = 1;
        ::setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        for (const auto& piece : pieces) {
            ::send(peer.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Half-closed, then drained: the request is read, so the close resets nothing.
        ::shutdown(peer.get(), SHUT_WR);
        char sink[512];
        while (::recv(peer.get(), sink, sizeof sink, 0) > 0) {
        }
    });
    auto answer = post_json(listener.port, "{}");
    server.join();
    return answer;
}

// A peer that takes the request but never completes the reply: the call gives up at the reply
// bound, and the next call on the same thread goes through as usual.
TEST_F(ClientWire, AStalledReplyEndsTheCallAtTheReplyBound) {
    // The first peer stays silent. The second promises ten body bytes and sends one, so the parser
    // has a full head yet is never done.
    const std::string cases[] = {"", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n{"};
    for (const auto& partial : cases) {
        Listener listener(4);
        // Nothing at all is never accepted; a partial reply is sent and the connection held open.
        qor::base::UniqueFd peer;
        std::thread server([&] {
            if (partial.empty()) return;
            peer.reset(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer) ::send(peer.get(), partial.data(), partial.size(), MSG_NOSIGNAL);
        });
        // A long connect bound and a short reply bound, so it is the reply bound that ends the
        // call.
        const Timeouts limits{std::chrono::milliseconds(5000), std::chrono::milliseconds(50)};
        EXPECT_EQ(post_json(listener.port, "{}", limits), std::nullopt) << partial;
        // The thread sets peer, so it must be joined before peer is used here. Closing peer only
        // after post_json() has returned matters too: an earlier close would end the read by
        // itself, and the reply bound would go untested.
        server.join();
        peer.reset();

        service_.answer(result("0"));
        // The id in the body is the 3 sent just above, so this is the answer to the new request
        // and not a leftover from the stalled one.
        EXPECT_EQ(post_json(service_.port(), "{\"id\":3}", limits), R"({"jsonrpc":"2.0","result":0,"id":3})");
    }
}

// A listener whose queue is full drops the connection request: the call gives up at the connect
// bound, long before the system's own retries would (minutes), and the next call goes through.
TEST_F(ClientWire, AFullListenQueueEndsTheCallAtTheConnectBound) {
    Listener listener(0);
    // Queued, never accepted: the queue of a zero backlog is full with one.
    qor::base::UniqueFd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(listener.port));
    // Succeeds without an accept, because the kernel finishes the handshake and places the
    // connection in the queue. It then stays there, which leaves no room for the client.
    ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    // The reverse of the stalled-reply test: a short connect bound and a reply bound of 30 s,
    // which lies beyond the 20 s checked below.
    const Timeouts limits{std::chrono::milliseconds(50), std::chrono::milliseconds(30000)};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(post_json(listener.port, "{}", limits), std::nullopt);
    // Neither the reply bound nor the system's retries: only the connect bound ends it this soon.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    queued.reset();

    service_.answer(result("0"));
    EXPECT_EQ(post_json(service_.port(), "{\"id\":4}", limits), R"({"jsonrpc":"2.0","result":0,"id":4})");
}

// A peer that accepts but never reads: a request larger than the socket buffers waits for room at
// most the connect bound per wait, and the call gives up.
TEST_F(ClientWire, ARequestThePeerNeverTakesEndsAtTheConnectBound) {
    Listener listener(4);
    qor::base::UniqueFd peer;
    std::thread server([&] { peer.reset(::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC)); });
    const Timeouts limits{std::chrono::milliseconds(50), std::chrono::milliseconds(30000)};
    const std::string body(32 << 20, ' ');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(post_json(listener.port, body, limits), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    server.join();
}

// However the reply is cut into pieces on the way, it is read whole; a reply the peer's close cuts
// short, or one with an oversized head, is no answer.
TEST_F(ClientWire, AReplyInPiecesIsReadWhole) {
    const std::string long_head =
        "HTTP/1.0 200 OK\r\nX-Pad: " + std::string(9000, 'p') + "\r\nContent-Length: 2\r\n\r\n{}";
    struct Case {
        std::vector<std::string> pieces;  // each sent alone, then the peer closes its side
        std::optional<std::string> body;
    } cases[] = {
        {{"HTTP/1.0 200 OK\r\nContent-Le", "ngth: 7\r\n\r", "\n{\"a\"", ":1}"}, R"({"a":1})"},
        {{"HTTP/1.0 200 OK\r\n\r\n", "{\"a\"", ":2}"}, R"({"a":2})"},  // the close ends the body
        {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n{\"a", "\r\n4\r\n\":3}\r\n0\r\n\r\n"},
         R"({"a":3})"},
        {{"HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n{", "\"a\""}, std::nullopt},
        {{"HTTP/1.0 200 OK\r\nContent-"}, std::nullopt},
        {{long_head.substr(0, 4000), long_head.substr(4000)}, std::nullopt},
        {{"HTTP/1.0 404 Not found\r\nContent-Length: 2\r\n\r\n", "{}"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(post_json_answered_by(c.pieces), c.body) << c.pieces.front();
}

// A reply that arrives whole in the service's own form is read without the general parser; sent
// with its first byte alone, the same reply goes through that parser. Both must give the same.
TEST_F(ClientWire, WholeRepliesGiveWhatTheGeneralParserGives) {
    const std::string date = "Date: Mon, 04 Jan 2027 16:48:39 GMT\r\n";
    const auto reply = [&](std::string status, std::string date_line, std::string length, std::string rest) {
        return "HTTP/1.0 " + status + "\r\n" + date_line + "Server: U++ RPC server\r\nContent-Length: " + length +
               "\r\nConnection: close\r\nContent-Type: application/json\r\n\r\n" + rest;
    };
    const std::string body = R"({"jsonrpc":"2.0","result":0,"id":1})";
    const std::string n = std::to_string(body.size());
    const std::string replies[] = {
        reply("200 OK", date, n, body),
        reply("200 OK", date, "5", body),                              // bytes past the length
        reply("200 OK", date, std::to_string(body.size() + 4), body),  // cut short by the close
        reply("200 OK", date, "0", ""),
        reply("200 OK", date, "000" + n, body),
        reply("200 OK", date, "+" + n, body),
        reply("200 OK", date, "12345678901234567890", body),
        reply("200 OK", date, "2000000", body),  // beyond the reply limit
        reply("200 OK", "Date: \r\n", n, body),
        reply("200 OK", "Date: Mon,\x01 04 Jan\r\n", n, body),
        reply("200 OK", "Date: Mon,\t04 Jan\r\n", n, body),
        reply("200 OK", "Date: Lun, 04 janv. 2027 \xe9t\xe9\r\n", n, body),
        reply("201 Created", date, n, body),
        reply("500 Internal error", date, n, body),
        "HTTP/1.1 200 OK\r\nContent-Length: " + n + "\r\n\r\n" + body,
    };
    int read = 0;
    for (const std::string& text : replies) {
        const std::optional<std::string> answers[2] = {post_json_answered_by({text}),
                                                       post_json_answered_by({text.substr(0, 1), text.substr(1)})};
        EXPECT_EQ(answers[0], answers[1]) << text;
        read += answers[0].has_value();
    }
    EXPECT_EQ(read, 9);
}

TEST_F(ClientWire, PortIsReadOnEveryCallAndNoListenerIsMinusOne) {
    int32_t h = open("A");
    FakeService other;
    // The handle was opened through the first fake, yet its next call goes to the new port: it is
    // tied to a session and label, not to a connection.
    set_port(other.port());
    other.answer(result("0"));
    EXPECT_EQ(PXISA_ChassisTrig_ClearRoute(h, 2, 0), 0);
    EXPECT_EQ(other.requests().size(), 1u);
    EXPECT_EQ(service_.requests().size(), 1u);

    // A port nothing listens on.
    const uint16_t closed = [] {
        // Destroyed as the lambda returns, which leaves a port number that was valid a moment ago
        // and now has no listener.
        FakeService gone;
        return gone.port();
    }();
    set_port(closed);
    int32_t h2 = kSentinel;
    EXPECT_EQ(PXISA_ChassisTrig_OpenChassis(1, "A", &h2), -1);
    EXPECT_EQ(h2, kSentinel);
    LineOut o;
    // The handle itself is still valid, so this -1 comes from the failed connection and not from
    // the argument checks, and the outputs stay as they were.
    EXPECT_EQ(PXISA_ChassisTrig_GetLineInformation(h, 1, 0, &o.state, &o.bus, &o.line, o.label), -1);
    EXPECT_EQ(o.state, kSentinel);
    EXPECT_TRUE(o.label_untouched());
    PXISA_ChassisTrig_CloseChassis(h);
}

}  // namespace
}  // namespace qor::trigclient::test
