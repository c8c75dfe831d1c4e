// The framing of SCM and dispatcher payloads: a fixed structure, then zero-terminated strings.
#include <gtest/gtest.h>

#include "qorsys/protocol.h"

namespace {

using qor::sys::ScmRequest;

// Building the bytes by hand instead of through pack_with_strings lets nstrings and the tail
// disagree, which the rejection cases depend on.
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
    // The count is set by hand and has to equal in.size(): four strings, one empty and one of 300
    // characters.
    head.nstrings = 4;
    std::vector<std::string> in = {"name", "", "C:\\Program Files\\x.exe \"quoted arg\"", std::string(300, 'z')};
    auto payload = qor::sys::pack_with_strings(head, in);
    ScmRequest out{};
    // The old entry must be gone after unpacking, so the equality below also shows that the vector
    // is replaced, not appended to.
    std::vector<std::string> strings = {"stale"};
    ASSERT_TRUE(qor::sys::unpack_with_strings(payload, out, strings));
    EXPECT_EQ(out.handle, 7u);
    EXPECT_EQ(out.access, 0xF01FFu);
    EXPECT_EQ(strings, in);
}

struct BadPayload {
    const char* what;
    uint32_t nstrings;
    std::string tail;
    size_t cut;  // bytes removed from the end after building
};

TEST(ScmPayload, RejectsWhatItCannotTrust) {
    // Tails with inner zeros pass an explicit length, because a plain literal would end at the
    // first zero. In the second row the 4 bytes hold the strings "a" and "b" while nstrings says
    // 3.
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
        // Only the last row cuts: its tail is empty, so one byte comes off the structure itself
        // and sizeof(head) - 1 bytes remain.
        payload.resize(payload.size() - c.cut);
        ScmRequest out{};
        std::vector<std::string> strings;
        EXPECT_FALSE(qor::sys::unpack_with_strings(payload, out, strings)) << c.what;
    }
}

TEST(ScmPayload, NoStringsIsFine) {
    ScmRequest head{};
    auto payload = qor::sys::pack_with_strings(head, {});
    ScmRequest out{};
    std::vector<std::string> strings = {"stale"};
    EXPECT_TRUE(qor::sys::unpack_with_strings(payload, out, strings));
    EXPECT_TRUE(strings.empty());
}

}  // namespace
