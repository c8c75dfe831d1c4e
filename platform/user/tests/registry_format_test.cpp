/*
 * Tests the registry's text format and the store built on it. Most format tests feed text to
 * parse_reg, which yields a list of operations, apply them to an empty Tree and inspect the keys
 * and values; format_reg goes the other way and must produce text that parses back to the same
 * tree. The path tests check how names are completed and redirected, without a store. The last
 * group runs imports, exports and direct edits through the store, whose contents lie in a file
 * under a temporary root.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registry_store.h"
#include "qortest/temp_root.h"

namespace {

using namespace qor::win::reg;

const std::string kHead = "Windows Registry Editor Version 5.00\n\n";

// A plain literal passed here ends at its first NUL. Data that contains NULs is therefore passed
// as a string_view with an explicit length.
std::vector<BYTE> b(std::string_view s) { return std::vector<BYTE>(s.begin(), s.end()); }

// Parses the text and applies the operations to an empty tree. A parse failure is recorded but
// doesn't stop the test, so callers still check for null what they look up.
Tree parse_ok(const std::string& text) {
    std::vector<Op> ops;
    std::string error;
    EXPECT_TRUE(parse_reg(text, ops, error)) << error << "\n" << text;
    Tree t;
    apply_ops(t, ops);
    return t;
}

struct ValueCase {
    const char* what;
    std::string line;
    DWORD type;
    std::vector<BYTE> data;
};

TEST(RegFormat, ValueForms) {
    // Numbers are stored low byte first: 0000270f becomes 0f 27 00 00. String types written as hex
    // hold UTF-16LE in the file but one byte per character in the tree, so the eight bytes of the
    // hex(2) row become the four bytes "%A%" and NUL. A single digit such as 7 is accepted as a
    // whole byte.
    const ValueCase cases[] = {
        {"string", R"("a"="hello")", REG_SZ, b(std::string_view("hello\0", 6))},
        {"escapes", R"("a"="C:\\Windows \"x\"")", REG_SZ, b(std::string_view("C:\\Windows \"x\"\0", 15))},
        {"empty string", R"("a"="")", REG_SZ, b(std::string_view("\0", 1))},
        {"dword", R"("a"=dword:0000270f)", REG_DWORD, b(std::string_view("\x0f\x27\0\0", 4))},
        {"short dword", R"("a"=dword:1)", REG_DWORD, b(std::string_view("\1\0\0\0", 4))},
        {"binary", R"("a"=hex:01,ff,7)", REG_BINARY, b("\x01\xff\x07")},
        {"empty binary", R"("a"=hex:)", REG_BINARY, {}},
        {"expand sz as UTF-16LE", R"("a"=hex(2):25,00,41,00,25,00,00,00)", REG_EXPAND_SZ,
         b(std::string_view("%A%\0", 4))},
        {"multi sz", R"("a"=hex(7):61,00,00,00,62,00,00,00,00,00)", REG_MULTI_SZ, b(std::string_view("a\0b\0\0", 5))},
        {"qword", R"("a"=hex(b):01,00,00,00,00,00,00,00)", REG_QWORD, b(std::string_view("\1\0\0\0\0\0\0\0", 8))},
        {"none", R"("a"=hex(0):)", REG_NONE, {}},
        {"continued lines", "\"a\"=hex:01,02,\\\n  03,04,\\\n  05", REG_BINARY, b("\x01\x02\x03\x04\x05")},
        {"blanks around =", "\"a\" = dword:00000002", REG_DWORD, b(std::string_view("\2\0\0\0", 4))},
        {"equals inside name", R"("a"="x=y")", REG_SZ, b(std::string_view("x=y\0", 4))},
    };
    for (const auto& c : cases) {
        // Each line is put into a complete file with one key, as a value line is only accepted
        // after a key line.
        Tree t = parse_ok(kHead + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n" + c.line + "\n");
        const Key* k = t.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\K");
        ASSERT_NE(k, nullptr) << c.what;
        const Value* v = k->find_value("a");
        ASSERT_NE(v, nullptr) << c.what;
        EXPECT_EQ(v->type, c.type) << c.what;
        EXPECT_EQ(v->data, c.data) << c.what;
    }
}

TEST(RegFormat, DefaultValueHeadersAndLineEnds) {
    Tree t = parse_ok("REGEDIT4\r\n\r\n; a comment\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\r\n@=\"def\"\r\n");
    // "@" names the default value, which is stored under the empty name. The lower-case path shows
    // that the lookup ignores case.
    const Value* v = t.find("HKEY_LOCAL_MACHINE\\software\\k")->find_value("");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, b(std::string_view("def\0", 4)));
}

TEST(RegFormat, Utf16FileWithByteOrderMark) {
    std::string ascii = kHead + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\U]\n\"n\"=\"v\"\n";
    // FF FE is the byte order mark of UTF-16LE. The loop then adds a zero high byte after each
    // character, which is a valid encoding because the text is plain ASCII.
    std::string utf16 = "\xFF\xFE";
    for (char c : ascii) utf16 += std::string{c, '\0'};
    Tree t = parse_ok(utf16);
    ASSERT_NE(t.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\U"), nullptr);
    EXPECT_NE(t.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\U")->find_value("n"), nullptr);
}

TEST(RegFormat, DeletionForms) {
    // Lines take effect in file order: A is created with a subkey and values and then removed as a
    // whole. C is opened a second time, and its value is set and deleted within the same section.
    Tree t = parse_ok(kHead +
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B]\n\"x\"=dword:1\n\"y\"=dword:2\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n"
                      "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n"
                      "[HKEY_LOCAL_MACHINE\\SOFTWARE\\C]\n\"z\"=dword:3\n\"z\"=-\n");
    EXPECT_EQ(t.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\A"), nullptr);
    EXPECT_EQ(t.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\B"), nullptr);
    ASSERT_NE(t.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\C"), nullptr);
    // "z"=- removes only the value; the key itself stays, now empty.
    EXPECT_TRUE(t.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\C")->values.empty());
}

struct BadCase {
    const char* what;
    std::string text;
    const char* message;  // a part of the expected message, with its line number
};

TEST(RegFormat, MalformedInputIsRejectedWithTheLine) {
    const std::string key = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\K]\n";
    const BadCase cases[] = {
        {"no header", "[HKEY_LOCAL_MACHINE\\X]\n", "line 1: not a registry file"},
        {"empty", "", "line 1: empty file"},
        {"unclosed key", kHead + "[HKEY_LOCAL_MACHINE\\X\n", "line 3: a key line must end with ']'"},
        {"unknown root", kHead + "[HKEY_NOWHERE\\X]\n", "line 3: unknown root key"},
        {"empty key name", kHead + "[HKEY_LOCAL_MACHINE\\\\X]\n", "line 3: empty key name"},
        {"key name too long", kHead + "[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\n",
         "line 3: a key name is longer than 255"},
        {"value before key", kHead + "\"a\"=dword:1\n", "line 3: value line outside a key"},
        {"value after deleted key", kHead + "[-HKEY_LOCAL_MACHINE\\X]\n\"a\"=dword:1\n", "line 4: value line outside"},
        {"bad escape", kHead + key + R"("a"="C:\Windows")" + "\n", "line 4: a backslash in a quoted string"},
        {"unterminated name", kHead + key + "\"a=dword:1\n", "line 4: missing closing quote"},
        {"missing equals", kHead + key + "\"a\" dword:1\n", "line 4: expected '='"},
        {"dword too long", kHead + key + "\"a\"=dword:123456789\n", "line 4: dword: takes 1 to 8"},
        {"dword not hex", kHead + key + "\"a\"=dword:xyz\n", "line 4: bad hex digit"},
        {"bad hex byte", kHead + key + "\"a\"=hex:01,zz\n", "line 4: bad hex byte"},
        {"hex byte too long", kHead + key + "\"a\"=hex:123\n", "line 4: bad hex byte"},
        {"odd UTF-16", kHead + key + "\"a\"=hex(2):41\n", "line 4: string data in hex(1)"},
        {"bad hex type", kHead + key + "\"a\"=hex(q):00\n", "line 4: bad hex digit in hex(N)"},
        {"unknown data", kHead + key + "\"a\"=word:1\n", "line 4: unknown value data"},
        {"text after string", kHead + key + "\"a\"=\"x\" y\n", "line 4: unexpected text"},
        {"garbage line", kHead + key + "hello\n", "line 4: expected [KEY]"},
        {"continuation error line", kHead + key + "\"a\"=hex:01,\\\n  zz\n", "line 5: bad hex byte"},
    };
    for (const auto& c : cases) {
        std::vector<Op> ops;
        std::string error;
        EXPECT_FALSE(parse_reg(c.text, ops, error)) << c.what;
        // Only a part of the message is compared, so the rest of its wording may change, but the
        // line number may not.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": got \"" << error << "\"";
    }
}

TEST(RegFormat, RoundTripKeepsEveryByte) {
    Tree t;
    t.set_value("HKEY_LOCAL_MACHINE\\SOFTWARE\\R", Value{"plain", REG_SZ, b(std::string_view("a \"q\" \\ b\0", 11))});
    // No terminating NUL. A plain quoted string would gain one when read back, so the export has
    // to keep the exact bytes in some other way; the same holds for the line break in the next
    // value.
    t.set_value("HKEY_LOCAL_MACHINE\\SOFTWARE\\R", Value{"noterm", REG_SZ, b("abc")});
    t.set_value("HKEY_LOCAL_MACHINE\\SOFTWARE\\R", Value{"lines", REG_SZ, b(std::string_view("a\nb\0", 4))});
    t.set_value("HKEY_LOCAL_MACHINE\\SOFTWARE\\R", Value{"high", REG_EXPAND_SZ, b(std::string_view("\xe9\xff\0", 3))});
    // Two bytes where a REG_DWORD normally has four: the export must not pad or drop them.
    t.set_value("HKEY_LOCAL_MACHINE\\SOFTWARE\\R", Value{"short", REG_DWORD, b("\x01\x02")});
    // The empty name makes this the default value. Its 100 bytes are there to force the export to
    // break lines.
    t.set_value("HKEY_LOCAL_MACHINE\\SOFTWARE\\R", Value{"", REG_BINARY, std::vector<BYTE>(100, 0x5a)});
    t.set_value("HKEY_LOCAL_MACHINE\\SOFTWARE\\R", Value{"odd type", 0x1234, b("xy")});
    t.create("HKEY_LOCAL_MACHINE\\SOFTWARE\\R\\Empty Leaf");
    t.set_value("HKEY_CURRENT_USER\\Console", Value{"n", REG_DWORD, b(std::string_view("\0\0\0\0", 4))});

    std::string text = format_reg(t);
    Tree back = parse_ok(text);
    // Equal text alone isn't enough: anything format_reg left out would be missing from both
    // exports. The loop below therefore compares the parsed values with the original tree.
    EXPECT_EQ(format_reg(back), text);
    const Key* k = back.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\R");
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(k->values.size(), t.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\R")->values.size());
    for (const auto& v : t.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\R")->values) {
        const Value* w = k->find_value(v.name);
        ASSERT_NE(w, nullptr) << v.name;
        EXPECT_EQ(w->type, v.type) << v.name;
        EXPECT_EQ(w->data, v.data) << v.name;
    }
    // A key without values or subkeys must get its own section, or it would be lost in the export.
    EXPECT_NE(back.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\R\\Empty Leaf"), nullptr);
    // Walks the text from one line break to the next. The 100-byte value needs two digits and
    // mostly a comma per byte, about 300 characters, so it only passes if the export continues it
    // over several lines.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        EXPECT_LT(nl - start, 80u) << "long line in export";
}

TEST(RegFormat, ExportOfOneKeyHoldsItsSubtreeOnly) {
    Tree t;
    t.create("HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Sub");
    t.create("HKEY_LOCAL_MACHINE\\SOFTWARE\\AB");
    t.create("HKEY_LOCAL_MACHINE\\SOFTWARE\\A B");
    // "AB" and "A B" begin with the same letters as "A" but are siblings, so matching the bare
    // prefix would wrongly include them. The path is given in lower case, while the output keeps
    // the case stored in the tree.
    std::string text = format_reg(t, "HKEY_LOCAL_MACHINE\\software\\a");
    EXPECT_EQ(text, kHead + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\A]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\A\\Sub]\n\n");
}

// For a path that is refused, out is not compared, as the caller can't count on it then.
struct PathCase {
    const char* in;
    DWORD rc;
    const char* out;
};

TEST(RegPaths, FullPathForms) {
    // A path without a root belongs to HKEY_LOCAL_MACHINE, and HKCR stands for SOFTWARE\Classes
    // below it. One backslash at the end is dropped, but one at the front or a doubled one would
    // mean an empty key name and is refused.
    const PathCase cases[] = {
        {"SOFTWARE\\X", ERROR_SUCCESS, "HKEY_LOCAL_MACHINE\\SOFTWARE\\X"},
        {"HKLM\\SOFTWARE\\X", ERROR_SUCCESS, "HKEY_LOCAL_MACHINE\\SOFTWARE\\X"},
        {"hkey_local_machine\\SYSTEM", ERROR_SUCCESS, "HKEY_LOCAL_MACHINE\\SYSTEM"},
        {"HKCU\\Console", ERROR_SUCCESS, "HKEY_CURRENT_USER\\Console"},
        {"HKCR\\.txt", ERROR_SUCCESS, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.txt"},
        {"HKLM", ERROR_SUCCESS, "HKEY_LOCAL_MACHINE"},
        {"SOFTWARE\\X\\", ERROR_SUCCESS, "HKEY_LOCAL_MACHINE\\SOFTWARE\\X"},
        {"\\SOFTWARE", ERROR_BAD_PATHNAME, ""},
        {"SOFTWARE\\\\X", ERROR_BAD_PATHNAME, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(full_path(c.in, out), c.rc) << c.in;
        if (c.rc == ERROR_SUCCESS) {
            EXPECT_EQ(out, c.out) << c.in;
        }
    }
}

TEST(RegPaths, ThirtyTwoBitRedirection) {
    // The node goes in right after SOFTWARE, and only under HKEY_LOCAL_MACHINE; the caller's
    // spelling of the other parts is kept. A path that already has the node is left alone, so
    // redirecting twice gives the same result as once.
    const std::pair<const char*, const char*> cases[] = {
        {"HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node"},
        {"HKEY_LOCAL_MACHINE\\Software\\PXISA\\X", "HKEY_LOCAL_MACHINE\\Software\\Wow6432Node\\PXISA\\X"},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\wow6432node\\X", "HKEY_LOCAL_MACHINE\\SOFTWARE\\wow6432node\\X"},
        {"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet", "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet"},
        {"HKEY_CURRENT_USER\\SOFTWARE\\X", "HKEY_CURRENT_USER\\SOFTWARE\\X"},
        {"HKEY_LOCAL_MACHINE", "HKEY_LOCAL_MACHINE"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(redirect_to_32bit_view(in), out) << in;
}

// ---- import through the store ----

class RegImport : public ::testing::Test {
protected:
    // The store functions take no root argument, but their file shows up as registry.reg in this
    // directory, so the member has to exist before a test makes its first store call.
    qortest::TempRoot root{qortest::TempRoot::Folders::bare};
};

TEST_F(RegImport, MalformedImportChangesNothing) {
    ASSERT_EQ(set_dword("SOFTWARE\\Keep", "v", 1), DWORD(ERROR_SUCCESS));
    // Taken after the first write, so the later comparison is with real contents and would reveal
    // even a rewrite that only changed the layout.
    const std::string before = root.read("registry.reg");
    std::string error;
    // The first lines are good; the last is not: nothing of it may land.
    EXPECT_EQ(
        import_reg(kHead + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n\"a\"=dword:1\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n"
                           "\"b\"=dword:\n",
                   error),
        DWORD(ERROR_INVALID_DATA));
    // Counted over the whole text: header 1, blank 2, key New 3, "a" 4, the deletion of Keep 5,
    // and the empty dword 6.
    EXPECT_NE(error.find("line 6"), std::string::npos) << error;
    EXPECT_EQ(root.read("registry.reg"), before);
}

TEST_F(RegImport, ImportAppliesDeletionsAndExportReadsBack) {
    ASSERT_EQ(set_dword("SOFTWARE\\Old", "v", 1), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(set_dword("SOFTWARE\\Keep", "gone", 1), DWORD(ERROR_SUCCESS));
    std::string error;
    // One import deletes a key, deletes one value and adds another. Both deletions must then read
    // as not found.
    ASSERT_EQ(import_reg(kHead + "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n"
                                 "\"gone\"=-\n\"new\"=\"x\"\n",
                         error),
              DWORD(ERROR_SUCCESS))
        << error;
    DWORD v = 0;
    EXPECT_EQ(get_dword("SOFTWARE\\Old", "v", v), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(get_dword("SOFTWARE\\Keep", "gone", v), DWORD(ERROR_FILE_NOT_FOUND));
    std::string s;
    ASSERT_EQ(get_string("HKLM\\SOFTWARE\\Keep", "new", s), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(s, "x");
    std::string text;
    ASSERT_EQ(export_reg("SOFTWARE\\Keep", text), DWORD(ERROR_SUCCESS));
    // The export is a complete file with its own header, and it writes the full root name although
    // the path was given without one.
    EXPECT_EQ(text, kHead + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Keep]\n\"new\"=\"x\"\n\n");
    EXPECT_EQ(export_reg("SOFTWARE\\Nope", text), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegImport, StoreConveniences) {
    ASSERT_EQ(create_key("SYSTEM\\CurrentControlSet\\Services\\A"), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(create_key("SYSTEM\\CurrentControlSet\\Services\\b"), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(set_string("SYSTEM\\CurrentControlSet\\Services\\A", "ImagePath", "C:\\x.sys"), DWORD(ERROR_SUCCESS));
    std::vector<std::string> names;
    ASSERT_EQ(list_subkeys("SYSTEM\\CurrentControlSet\\Services", names), DWORD(ERROR_SUCCESS));
    // The names come back without their path and in the case they were created with.
    EXPECT_EQ(names, (std::vector<std::string>{"A", "b"}));
    DWORD d = 0;
    // The value exists but is a string, and the error must say so: a wrong type is reported
    // differently from a missing value.
    EXPECT_EQ(get_dword("SYSTEM\\CurrentControlSet\\Services\\A", "ImagePath", d), DWORD(ERROR_UNSUPPORTED_TYPE));
    // The named key goes along with its subkeys, so listing it afterwards finds nothing.
    EXPECT_EQ(delete_tree("SYSTEM\\CurrentControlSet\\Services"), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(list_subkeys("SYSTEM\\CurrentControlSet\\Services", names), DWORD(ERROR_FILE_NOT_FOUND));
    // A root key can't be deleted; the refusal has its own code, distinct from a missing key.
    EXPECT_EQ(delete_tree("HKLM"), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(delete_value("SYSTEM", "nothing"), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
