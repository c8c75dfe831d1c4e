/*
 * Checks GetPrivateProfileStringA and GetPrivateProfileIntA against small INI files written into a
 * temporary root. The fixture writes the main file before each test, and its get() helper calls
 * the string function on a marked buffer, so the tests compare the returned count, the bytes
 * written and the bytes that must stay untouched. Tables cover single values and name lists;
 * separate tests cover finding the file, unusable buffers and number parsing. The expected counts
 * depend on the exact text of the main file, so a change there has to be carried into the tables.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <windows.h>

#include "qortest/temp_root.h"

namespace {

// The third section differs from the first only in case: lookups must stop at the first, while the
// list of section names must show both. The stray blanks and the unequal quotes are deliberate
// too.
const char kIni[] =
    "; PXI system description\n"
    "[Chassis1]\n"
    "Model = KQV20 \n"
    "  Quoted = \"  spaced value  \"\n"
    "Single='x'\n"
    "Mismatched=\"y'\n"
    "Empty=\n"
    "NoEquals\n"
    "Long=0123456789\n"
    "[ Chassis2 ]\n"
    "model=KQV20A\n"
    "[chassis1]\n"
    "Model=shadowed\n";

class Profile : public ::testing::Test {
protected:
    qortest::TempRoot root{qortest::TempRoot::Folders::bare};
    // The tests pass the bare name "pxisys.ini", which is looked up in the Windows directory, so
    // the file has to be there.
    void SetUp() override { root.write("drive_c/Windows/pxisys.ini", kIni); }

    // Calls with a canary-filled buffer; returns the result and what was written.
    DWORD get(const char* app, const char* key, const char* def, DWORD size, std::string& out,
              const char* file = "pxisys.ini") {
        char buf[128];
        std::memset(buf, '#', sizeof buf);
        DWORD n = GetPrivateProfileStringA(app, key, def, buf, size, file);
        // Reads the byte just after the allowed area, so size must be below the 128 bytes of buf.
        EXPECT_EQ(buf[size], '#') << "wrote past nSize";
        // Copies by length, so NULs inside lists and leftover '#' marks reach the caller.
        out.assign(buf, size);
        return n;
    }
};

struct Case {
    const char* what;
    const char* app;
    const char* key;
    const char* def;
    DWORD size;
    DWORD result;
    // Built with an explicit length, since a list holds NULs that would otherwise cut the expected
    // text short.
    std::string text;  // the first result+1 bytes of the buffer
};

TEST_F(Profile, ValuesFollowTheWindowsRules) {
    // "Long" has ten digits: size 11 holds them with the NUL and returns 10, while size 5 keeps
    // "0123" and returns 4. Defaults lose trailing blanks but keep leading ones. A key that is
    // present but empty returns 0 and doesn't fall back to the default.
    const Case cases[] = {
        {"plain, blanks trimmed", "Chassis1", "Model", "d", 64, 5, std::string("KQV20\0", 6)},
        {"names ignore case", "CHASSIS1", "model", "d", 64, 5, std::string("KQV20\0", 6)},
        {"section name trimmed", "Chassis2", "Model", "d", 64, 6, std::string("KQV20A\0", 7)},
        {"double quotes removed, inside kept", "Chassis1", "Quoted", "d", 64, 16,
         std::string("  spaced value  \0", 17)},
        {"single quotes removed", "Chassis1", "Single", "d", 64, 1, std::string("x\0", 2)},
        {"mismatched quotes kept", "Chassis1", "Mismatched", "d", 64, 3, std::string("\"y'\0", 4)},
        {"empty value", "Chassis1", "Empty", "d", 64, 0, std::string("\0", 1)},
        {"key without equals", "Chassis1", "NoEquals", "d", 64, 0, std::string("\0", 1)},
        {"first section wins", "chassis1", "Model", "d", 64, 5, std::string("KQV20\0", 6)},
        {"truncated value gives nSize-1", "Chassis1", "Long", "d", 5, 4, std::string("0123\0", 5)},
        {"value that just fits", "Chassis1", "Long", "d", 11, 10, std::string("0123456789\0", 11)},
        {"missing key gives default", "Chassis1", "Nope", "dflt", 64, 4, std::string("dflt\0", 5)},
        {"default trimmed of trailing blanks", "Chassis1", "Nope", "  dflt  ", 64, 6, std::string("  dflt\0", 7)},
        {"missing section gives default", "Nope", "Model", "dflt", 64, 4, std::string("dflt\0", 5)},
        {"null default", "Nope", "Model", nullptr, 64, 0, std::string("\0", 1)},
        {"truncated default", "Nope", "Model", "defaults", 4, 3, std::string("def\0", 4)},
        {"one char buffer", "Chassis1", "Model", "d", 1, 0, std::string("\0", 1)},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(get(c.app, c.key, c.def, c.size, out), c.result) << c.what;
        EXPECT_EQ(out.substr(0, c.text.size()), c.text) << c.what;
    }
}

TEST_F(Profile, NameListsAreDoubleTerminated) {
    // The count includes each name's NUL but not the final one: three names of eight characters
    // give 3 * 9 = 27. A cut list returns size - 2, as two NULs must fit: size 12 leaves
    // "Chassis1", its NUL and "C", which is 10.
    const Case cases[] = {
        {"section names", nullptr, "ignored", "d", 64, 27, std::string("Chassis1\0Chassis2\0chassis1\0\0", 28)},
        {"section names cut", nullptr, nullptr, "d", 12, 10, std::string("Chassis1\0C\0\0", 12)},
        {"key names", "Chassis2", nullptr, "d", 64, 6, std::string("model\0\0", 7)},
        {"key names cut", "Chassis1", nullptr, "d", 9, 7, std::string("Model\0Q\0\0", 9)},
        {"keys of a missing section", "Nope", nullptr, "d", 64, 0, std::string("\0\0", 2)},
        {"list in two chars", "Chassis2", nullptr, "d", 2, 0, std::string("\0\0", 2)},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(get(c.app, c.key, c.def, c.size, out), c.result) << c.what;
        EXPECT_EQ(out.substr(0, c.text.size()), c.text) << c.what;
    }
}

TEST_F(Profile, FileLookup) {
    root.write("drive_c/Temp.ini", "[s]\nk=root\n");
    std::filesystem::create_directories(root.host("drive_c/Data"));
    root.write("drive_c/Data/x.ini", "[s]\nk=data\n");
    std::string out;
    EXPECT_EQ(get("s", "k", "d", 16, out, "C:\\Data\\x.ini"), 4u);
    EXPECT_EQ(out.substr(0, 5), std::string("data\0", 5));
    // The same file as above, now with forward slashes and different case.
    EXPECT_EQ(get("s", "k", "d", 16, out, "c:/data/X.INI"), 4u);
    EXPECT_EQ(out.substr(0, 5), std::string("data\0", 5));
    // A path with a leading backslash but no drive is taken from the root of drive C.
    EXPECT_EQ(get("s", "k", "d", 16, out, "\\Temp.ini"), 4u);
    EXPECT_EQ(out.substr(0, 5), std::string("root\0", 5));
    EXPECT_EQ(get("s", "k", "dflt", 16, out, "missing.ini"), 4u);
    EXPECT_EQ(out.substr(0, 5), std::string("dflt\0", 5));
    // Name lists don't use the default: a missing file gives an empty list with its two NULs.
    EXPECT_EQ(get(nullptr, nullptr, "dflt", 16, out, "missing.ini"), 0u);
    EXPECT_EQ(out.substr(0, 2), std::string("\0\0", 2));
    EXPECT_EQ(get("s", "k", "dflt", 16, out, "\\\\server\\share\\x.ini"), 4u);
}

TEST_F(Profile, NullAndEmptyBuffers) {
    EXPECT_EQ(GetPrivateProfileStringA("Chassis1", "Model", "d", nullptr, 10, "pxisys.ini"), 0u);
    char c = '#';
    // With size 0 there is no room even for the NUL, so the byte must stay as it was.
    EXPECT_EQ(GetPrivateProfileStringA("Chassis1", "Model", "d", &c, 0, "pxisys.ini"), 0u);
    EXPECT_EQ(c, '#');
}

TEST_F(Profile, Integers) {
    root.write("drive_c/Windows/n.ini", "[n]\na=42\nb=0x1F\nc=abc\nd= -3 \n");
    EXPECT_EQ(GetPrivateProfileIntA("n", "a", 7, "n.ini"), 42u);
    EXPECT_EQ(GetPrivateProfileIntA("n", "b", 7, "n.ini"), 31u);
    // Text that isn't a number gives 0; the default 7 is only for a missing key.
    EXPECT_EQ(GetPrivateProfileIntA("n", "c", 7, "n.ini"), 0u);
    // The blanks are skipped and the sign is honoured; the unsigned result wraps to 4294967293.
    EXPECT_EQ(GetPrivateProfileIntA("n", "d", 7, "n.ini"), UINT(-3));
    EXPECT_EQ(GetPrivateProfileIntA("n", "missing", 7, "n.ini"), 7u);
}

}  // namespace
