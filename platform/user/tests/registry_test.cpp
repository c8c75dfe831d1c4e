/*
 * Drives the Reg calls, and the qor::win::reg store below them, against the registry file kept in
 * a test root. Tests seed keys through the fixture's helpers, which use the same API, then open or
 * read them back and compare return codes, sizes and buffer bytes. Where the stored form matters
 * they look at the text of registry.reg or parse it into a tree of their own. Buffer rules are
 * tables of cases run through one loop, with outputs prefilled so that an untouched one can be
 * told from a written one. The last tests work on the file itself: corrupt, replaced from outside,
 * without a root folder, and written by several processes at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include <windows.h>

#include "registry_store.h"
#include "qortest/temp_root.h"

namespace {

// Prefilled into outputs before a call, so that "left alone" differs from "set to zero". Case
// tables also use it as the expected value of an output that must not be written.
constexpr DWORD kSentinel = 0xdeadbeef;
// Has the return type of the Reg calls, so it compares with them directly. The store's own
// functions are compared as DWORD, hence DWORD(kOk) in those places.
constexpr LSTATUS kOk = ERROR_SUCCESS;

// gtest builds a new fixture object for each test, so root is constructed before the body and
// destroyed after it. That is why tests may reuse key names such as SOFTWARE\Names.
class Registry : public ::testing::Test {
protected:
    // Tests read, write and replace registry.reg and config.ini through this object, so those
    // names must stay the ones the store uses.
    qortest::TempRoot root{qortest::TempRoot::Folders::bare};

    // Opens the key under HKEY_LOCAL_MACHINE, making it when missing, and hands the caller a
    // handle to close. It returns a value, so it can't use ASSERT: a failure is recorded and the
    // test goes on with whatever h holds.
    HKEY create(const char* path, REGSAM sam = KEY_ALL_ACCESS) {
        HKEY h = nullptr;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, sam, nullptr, &h, nullptr), kOk) << path;
        return h;
    }
    // Stores the value in the process's default view. In a 32-bit process a key under SOFTWARE
    // therefore lands below Wow6432Node, which is why tests that look at the file's text use
    // SYSTEM. A failed ASSERT leaves only this helper; the calling test continues.
    void set_dword(const char* key, const char* name, DWORD v) {
        HKEY h = create(key);
        ASSERT_EQ(RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v), kOk);
        RegCloseKey(h);
    }
    // size is stored as given and no terminator is added, which lets tests plant strings with a
    // missing or partial ending.
    void set_raw(const char* key, const char* name, DWORD type, const void* data, DWORD size) {
        HKEY h = create(key);
        ASSERT_EQ(RegSetValueExA(h, name, 0, type, static_cast<const BYTE*>(data), size), kOk);
        RegCloseKey(h);
    }
};

// The cast to LONG makes the constant negative, so widening it to LONG_PTR extends the sign:
// HKEY_LOCAL_MACHINE is 0xFFFFFFFF80000002 in a 64-bit process and 0x80000002 in a 32-bit one.
TEST_F(Registry, PredefinedKeysHaveTheWindowsValues) {
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE), ULONG_PTR(LONG_PTR(LONG(0x80000002))));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(HKEY_CURRENT_USER), ULONG_PTR(LONG_PTR(LONG(0x80000001))));
    // A predefined key was not opened by anyone, yet closing it succeeds, so callers may close it
    // like an ordinary handle.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), kOk);
}

TEST_F(Registry, DwordWrittenIsReadBackAndStoredAsRegText) {
    set_dword("SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc", "Port", 9999);
    HKEY h = nullptr;
    ASSERT_EQ(
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc", 0, KEY_READ, &h),
        kOk);
    // size carries the capacity in and the byte count out. Here both are 4, while type starts as
    // the sentinel so that its value must come from the call.
    DWORD type = kSentinel, value = kSentinel, size = sizeof value;
    ASSERT_EQ(RegQueryValueExA(h, "Port", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), kOk);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(value, 9999u);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(RegCloseKey(h), kOk);

    std::string text = root.read("registry.reg");
    // With start position 0, rfind can match only at the beginning of the text, so this checks
    // that the header is the first line.
    EXPECT_EQ(text.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << text;
    // 9999 is 0x270f, padded to eight hex digits in the file. The searched text spans both lines,
    // so the value must come directly below its key's header.
    EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\QORPXITrigMgrSvc]\n"
                        "\"Port\"=dword:0000270f\n"),
              std::string::npos)
        << text;
}

// The size argument is in and out. When the value is found it comes back as the bytes needed, both
// on success and on ERROR_MORE_DATA, and a buffer that is too short gets no partial data.
TEST_F(Registry, QueryValueFollowsTheWindowsBufferRules) {
    const char text[] = "C:\\Windows\\x.dll";
    set_raw("SOFTWARE\\T", "Library", REG_SZ, text, sizeof text);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", 0, KEY_READ, &h), kOk);

    // size_out is compared only in cases that set pass_size, as the others give the call no
    // pointer to write through.
    struct Case {
        const char* what;
        const char* name;
        bool reserved, pass_data, pass_size;
        DWORD size_in;
        LSTATUS rc;
        DWORD size_out;  // kSentinel: must stay untouched
        bool data_written;
    };
    // sizeof counts the terminator: 16 characters and the NUL make 17. So a size of 16 is "one
    // byte short" and must report 17.
    const DWORD need = sizeof text;
    const Case cases[] = {
        {"exact fit", "Library", false, true, true, need, kOk, need, true},
        {"larger buffer", "Library", false, true, true, need + 10, kOk, need, true},
        {"one byte short", "Library", false, true, true, need - 1, ERROR_MORE_DATA, need, false},
        {"size query", "Library", false, false, true, 0, kOk, need, false},
        {"names ignore case", "LIBRARY", false, true, true, need, kOk, need, true},
        {"missing value", "Nope", false, true, true, need, ERROR_FILE_NOT_FOUND, need, false},
        {"data without size", "Library", false, true, false, 0, ERROR_INVALID_PARAMETER, kSentinel, false},
        {"reserved set", "Library", true, true, true, need, ERROR_INVALID_PARAMETER, need, false},
    };
    for (const auto& c : cases) {
        char buf[64];
        // The fill byte shows which parts of the buffer a call wrote. The buffer holds 64 bytes
        // and the largest size passed is 27, so buf[need] stays in range.
        std::memset(buf, 0xAB, sizeof buf);
        DWORD size = c.pass_size ? c.size_in : kSentinel, reserved = 0;
        DWORD type = kSentinel;
        LSTATUS rc =
            RegQueryValueExA(h, c.name, c.reserved ? &reserved : nullptr, &type,
                             c.pass_data ? reinterpret_cast<BYTE*>(buf) : nullptr, c.pass_size ? &size : nullptr);
        EXPECT_EQ(rc, c.rc) << c.what;
        if (c.pass_size) {
            EXPECT_EQ(size, c.size_out) << c.what;
        }
        // The type is reported together with ERROR_MORE_DATA too, so a caller learns type and size
        // from one failed call. For other failures its value is left unchecked.
        if (rc == kOk || rc == ERROR_MORE_DATA) {
            EXPECT_EQ(type, DWORD(REG_SZ)) << c.what;
        }
        if (c.data_written) {
            EXPECT_STREQ(buf, text) << c.what;
            // In the larger-buffer case 27 bytes are offered and 17 needed. Byte 17 must keep its
            // fill, so the call writes by the length of the data and not by the capacity.
            EXPECT_EQ(BYTE(buf[need]), 0xAB) << c.what << ": wrote past the data";
        } else {
            EXPECT_EQ(BYTE(buf[0]), 0xAB) << c.what << ": buffer touched";
        }
    }
    RegCloseKey(h);
}

// Three kinds of handle must give ERROR_INVALID_HANDLE instead of a crash: a number that no call
// here returned, null, and one that has been closed already.
TEST_F(Registry, BadHandlesAndMissingKeys) {
    HKEY h = reinterpret_cast<HKEY>(kSentinel);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Missing", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    HKEY bogus = reinterpret_cast<HKEY>(uintptr_t(0x7770));
    DWORD size = 4;
    EXPECT_EQ(RegQueryValueExA(bogus, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExA(nullptr, "x", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(bogus), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegOpenKeyExA(bogus, "x", 0, KEY_READ, &h), ERROR_INVALID_HANDLE);
    HKEY k = create("SOFTWARE\\Closed");
    // Nothing is opened between the two closes, so the handle's number can't have been given out
    // again and the second close has to fail.
    ASSERT_EQ(RegCloseKey(k), kOk);
    EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
}

// Lookup ignores case, while the spelling used when a key was first created is the one that
// enumeration returns and the file keeps.
TEST_F(Registry, KeyNamesIgnoreCaseAndKeepTheirSpelling) {
    RegCloseKey(create("SYSTEM\\MixedCase\\Sub"));
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "system\\MIXEDCASE", 0, KEY_READ, &h), kOk);
    char name[32];
    // Filled with non-zero bytes so that the string compare passes only if the call writes the
    // terminator itself.
    std::memset(name, 'x', sizeof name);
    DWORD len = sizeof name;
    ASSERT_EQ(RegEnumKeyExA(h, 0, name, &len, nullptr, nullptr, nullptr, nullptr), kOk);
    EXPECT_STREQ(name, "Sub");
    // The length goes in as a capacity of 32 and comes back without the terminator, so "Sub" gives
    // 3.
    EXPECT_EQ(len, 3u);
    RegCloseKey(h);

    // Opening with another spelling does not change the stored one.
    DWORD disp = kSentinel;
    // RegCreateKeyExA opens a key that exists. The disposition is what tells the two outcomes
    // apart, and a path in other case must count as the same key.
    ASSERT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\MIXEDCASE\\SUB", 0, nullptr, 0, KEY_READ, nullptr, &h, &disp),
        kOk);
    EXPECT_EQ(disp, DWORD(REG_OPENED_EXISTING_KEY));
    RegCloseKey(h);
    EXPECT_NE(root.read("registry.reg").find("[HKEY_LOCAL_MACHINE\\SYSTEM\\MixedCase\\Sub]"), std::string::npos);
}

// The limit of 255 applies to one component of the path and not to the whole: "SOFTWARE\" with 255
// more characters is 264 long and accepted. With 256 even an open is refused as a bad parameter,
// not as a missing key. Value names have a limit of their own, 16383.
TEST_F(Registry, NameLengthLimits) {
    std::string key255(255, 'k'), key256(256, 'k');
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\" + key255).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr),
              kOk);
    RegCloseKey(h);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\" + key256).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\" + key256).c_str(), 0, KEY_READ, &h),
              ERROR_INVALID_PARAMETER);

    HKEY k = create("SOFTWARE\\Names");
    std::string v16383(16383, 'v'), v16384(16384, 'v');
    DWORD one = 1;
    EXPECT_EQ(RegSetValueExA(k, v16383.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), kOk);
    EXPECT_EQ(RegSetValueExA(k, v16384.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_INVALID_PARAMETER);
    DWORD got = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(k, v16383.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size), kOk);
    EXPECT_EQ(got, 1u);
    RegCloseKey(k);
}

// An empty component in the middle of a path is a bad pathname, whereas a null path or a null
// result pointer is a bad parameter. An empty component at the end is the allowed exception.
TEST_F(Registry, BadPathsAreRejected) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, nullptr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr, nullptr),
        ERROR_INVALID_PARAMETER);
    // A trailing backslash is allowed.
    RegCloseKey(create("SOFTWARE\\Trail"));
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Trail\\", 0, KEY_READ, &h), kOk);
    RegCloseKey(h);
}

// A line break in a name would let the name write a key or value line of its own into the file.
TEST_F(Registry, NamesTheFileCannotCarryAreRefused) {
    // Written out unchecked, the first name would end its own header line at "A]" and put a second
    // header, for SOFTWARE\Forged, on the next. The other two cover the CR LF pair and a lone CR,
    // so a check for "\n" alone would not pass.
    const std::string forged[] = {"A]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Forged", "A]\r\n[B", "line\rbreak"};
    HKEY k = create("SOFTWARE\\Names");
    const DWORD one = 1;
    for (const std::string& name : forged) {
        // A junk value that is not closed afterwards, since the create is expected to fail and
        // gives no handle.
        HKEY h = reinterpret_cast<HKEY>(uintptr_t(kSentinel));
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, ("SOFTWARE\\" + name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &h, nullptr),
                  ERROR_INVALID_PARAMETER);
        EXPECT_EQ(RegSetValueExA(k, ("\"" + name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
                  ERROR_INVALID_PARAMETER);
        // This store function takes a path and no handle, so a check made only in the Reg calls
        // would not cover it.
        EXPECT_EQ(qor::win::reg::set_dword("HKLM\\SOFTWARE\\Names", name, 1), DWORD(ERROR_INVALID_PARAMETER));
    }
    RegCloseKey(k);
    // A "]" alone is fine and reads back as written after a reload from the file (under SYSTEM,
    // which a 32-bit process sees without redirection).
    set_dword("SYSTEM\\A]B", "x]y", 7);
    // The file's text is parsed into a separate tree, so the result rests on what was written and
    // not on anything the store still holds in memory.
    std::vector<qor::win::reg::Op> ops;
    std::string error;
    ASSERT_TRUE(qor::win::reg::parse_reg(root.read("registry.reg"), ops, error)) << error;
    qor::win::reg::Tree reloaded;
    qor::win::reg::apply_ops(reloaded, ops);
    EXPECT_NE(reloaded.find("HKEY_LOCAL_MACHINE\\SYSTEM\\A]B"), nullptr);
    // The tree lookup shows that no such key came into being, and the text search below that no
    // piece of a refused name reached the file in another form.
    EXPECT_EQ(reloaded.find("HKEY_LOCAL_MACHINE\\SOFTWARE\\Forged"), nullptr);
    EXPECT_EQ(root.read("registry.reg").find("Forged"), std::string::npos);
}

// Deletion does not recurse: a key with a child is refused until the child is gone. The steps
// therefore run from the child up to the parent, and deleting the same key twice reports it
// missing.
TEST_F(Registry, DeleteKeyRefusesAKeyWithSubkeys) {
    RegCloseKey(create("SOFTWARE\\Del\\Child"));
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"), ERROR_ACCESS_DENIED);
    HKEY child = nullptr;
    // Opened before the delete so that a handle to a deleted key is at hand. It stays a handle, so
    // the query below reports ERROR_KEY_DELETED and not ERROR_INVALID_HANDLE, and it can still be
    // closed.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Child", 0, KEY_READ, &child), kOk);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Child"), kOk);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Child"), ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(child, "x", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    RegCloseKey(child);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"), kOk);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
    // An empty subkey means the base key itself, and a hive can't be deleted. Null is a different
    // case and a bad parameter.
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
    // HKEY_CLASSES_ROOT shows SOFTWARE\Classes of the local machine, so .txt made through one is
    // deleted through the other. The empty name is refused there as well, although Classes is an
    // inner key of the tree.
    RegCloseKey(create("SOFTWARE\\Classes\\.txt"));
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ".txt"), kOk);
    // An open key can delete itself with an empty subkey name.
    HKEY self = create("SOFTWARE\\Self");
    EXPECT_EQ(RegDeleteKeyA(self, ""), kOk);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Self", 0, KEY_READ, &child), ERROR_FILE_NOT_FOUND);
    RegCloseKey(self);
}

// Null and the empty string both name a key's default value: it is set through null, read through
// "" and deleted through null.
TEST_F(Registry, DeleteValueAndDefaultValue) {
    HKEY h = create("SOFTWARE\\Vals");
    const char def[] = "default";
    ASSERT_EQ(RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(def), sizeof def), kOk);
    char buf[16] = {};
    DWORD size = sizeof buf;
    ASSERT_EQ(RegQueryValueExA(h, "", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), kOk);
    EXPECT_STREQ(buf, "default");
    EXPECT_EQ(RegDeleteValueA(h, nullptr), kOk);
    EXPECT_EQ(RegDeleteValueA(h, nullptr), ERROR_FILE_NOT_FOUND);
    // Once deleted, the default value is reported missing like a named one; it does not read as an
    // empty string.
    EXPECT_EQ(RegQueryValueExA(h, nullptr, nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(h);
}

// Rights belong to the handle and come from the mask given at open. The key itself was created
// with full access a moment before, yet the KEY_READ handle can't change it.
TEST_F(Registry, ReadOnlyHandleCannotWrite) {
    RegCloseKey(create("SOFTWARE\\RO"));
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\RO", 0, KEY_READ, &h), kOk);
    DWORD v = 1;
    EXPECT_EQ(RegSetValueExA(h, "x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_ACCESS_DENIED);
    // "x" does not exist, because the set above was refused. The answer is still
    // ERROR_ACCESS_DENIED, so the rights are checked before the value is looked up.
    EXPECT_EQ(RegDeleteValueA(h, "x"), ERROR_ACCESS_DENIED);
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExA(h, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), ERROR_ACCESS_DENIED);
    RegCloseKey(h);
}

// Null data is an error only when the size says there are bytes to read. With size 0 it stores a
// value that exists, keeps its type and has no data.
TEST_F(Registry, SetValueWithNullDataAndSize) {
    HKEY h = create("SOFTWARE\\Null");
    EXPECT_EQ(RegSetValueExA(h, "x", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
    EXPECT_EQ(RegSetValueExA(h, "empty", 0, REG_BINARY, nullptr, 0), kOk);
    DWORD type = kSentinel, size = kSentinel;
    EXPECT_EQ(RegQueryValueExA(h, "empty", nullptr, &type, nullptr, &size), kOk);
    EXPECT_EQ(type, DWORD(REG_BINARY));
    EXPECT_EQ(size, 0u);
    RegCloseKey(h);
}

// ---- RegGetValueA ----

struct GetCase {
    const char* what;
    const char* value;
    // Type restrictions (RRF_RT_*) joined with options such as RRF_NOEXPAND.
    DWORD flags;
    // The capacity the call is told about. The real buffer is larger, so a write beyond this size
    // changes a fill byte and does no other damage.
    DWORD size_in;
    LSTATUS rc;
    DWORD type_out;  // kSentinel: untouched
    // On success and on ERROR_MORE_DATA these are the bytes needed, added terminators included.
    // For the other failures it equals size_in.
    DWORD size_out;
    std::vector<BYTE> data;  // expected bytes on success
};

class RegGetValue : public Registry {
protected:
    // Runs before each test body, when root already exists. The sizes are the point of these
    // values: "sz" has 4 bytes with its NUL, "unterminated" the same text in 3, and the multi
    // strings hold no, one or both of their closing NULs.
    void SetUp() override {
        DWORD d = 0x12345678;
        set_raw("SOFTWARE\\G", "dword", REG_DWORD, &d, 4);
        set_raw("SOFTWARE\\G", "bin4", REG_BINARY, "\x01\x02\x03\x04", 4);
        set_raw("SOFTWARE\\G", "bin3", REG_BINARY, "\x01\x02\x03", 3);
        set_raw("SOFTWARE\\G", "sz", REG_SZ, "abc", 4);
        set_raw("SOFTWARE\\G", "unterminated", REG_SZ, "abc", 3);
        set_raw("SOFTWARE\\G", "multi", REG_MULTI_SZ, "a\0b", 3);
        set_raw("SOFTWARE\\G", "multi one", REG_MULTI_SZ, "a\0b\0", 4);
        set_raw("SOFTWARE\\G", "multi whole", REG_MULTI_SZ, "a\0\0", 3);
        set_raw("SOFTWARE\\G", "multi empty", REG_MULTI_SZ, "", 0);
        set_raw("SOFTWARE\\G", "multi zero", REG_MULTI_SZ, "", 1);
        // 27 is 12 for %SystemRoot%, 3 for "\x;", 11 for %NoSuchVar% and 1 for the terminator.
        set_raw("SOFTWARE\\G", "expand", REG_EXPAND_SZ, "%SystemRoot%\\x;%NoSuchVar%", 27);
        uint64_t q = 0x1122334455667788ull;
        set_raw("SOFTWARE\\G", "qword", REG_QWORD, &q, 8);
    }
};

// The length is passed because the expected data contains NULs, at which a string constructor
// would stop. n may count the literal's own terminator but must not go beyond it.
std::vector<BYTE> bytes(const char* s, size_t n) { return std::vector<BYTE>(s, s + n); }

TEST_F(RegGetValue, TypeRestrictionsAndTermination) {
    // A variable that isn't defined stays in the text as it was. The expanded form has 24
    // characters, so the call must report 25 bytes where the stored value has 27.
    const std::string expanded = "C:\\Windows\\x;%NoSuchVar%";
    // Numbers are expected low byte first, so 0x12345678 reads 78 56 34 12. A multi string must
    // end in two NULs and gets only the missing ones: "a\0b" grows from 3 bytes to 5, "a\0b\0"
    // from 4 to 5, a lone NUL from 1 to 2, and "a\0\0" stays at 3. The added bytes count towards
    // the needed size, so "multi" with room for 4 fails and reports 5. Expansion turns the
    // reported type into REG_SZ; with RRF_NOEXPAND type and text stay as stored.
    const GetCase cases[] = {
        {"dword as dword", "dword", RRF_RT_REG_DWORD, 4, kOk, REG_DWORD, 4, bytes("\x78\x56\x34\x12", 4)},
        {"dword via RRF_RT_DWORD", "dword", RRF_RT_DWORD, 4, kOk, REG_DWORD, 4, bytes("\x78\x56\x34\x12", 4)},
        {"dword as sz", "dword", RRF_RT_REG_SZ, 4, ERROR_UNSUPPORTED_TYPE, REG_DWORD, 4, {}},
        {"binary of 4 via RRF_RT_DWORD", "bin4", RRF_RT_DWORD, 4, kOk, REG_BINARY, 4, bytes("\x01\x02\x03\x04", 4)},
        {"binary of 3 via RRF_RT_DWORD", "bin3", RRF_RT_DWORD, 4, ERROR_DATATYPE_MISMATCH, REG_BINARY, 4, {}},
        {"binary of 3 as binary", "bin3", RRF_RT_REG_BINARY, 8, kOk, REG_BINARY, 3, bytes("\x01\x02\x03", 3)},
        {"sz as any", "sz", RRF_RT_ANY, 8, kOk, REG_SZ, 4, bytes("abc\0", 4)},
        {"unterminated sz gets a terminator", "unterminated", RRF_RT_REG_SZ, 8, kOk, REG_SZ, 4, bytes("abc\0", 4)},
        {"terminator needs room", "unterminated", RRF_RT_REG_SZ, 3, ERROR_MORE_DATA, REG_SZ, 4, {}},
        {"multi sz gets two terminators", "multi", RRF_RT_REG_MULTI_SZ, 8, kOk, REG_MULTI_SZ, 5, bytes("a\0b\0\0", 5)},
        {"multi sz with one terminator gets one more", "multi one", RRF_RT_REG_MULTI_SZ, 8, kOk, REG_MULTI_SZ, 5,
         bytes("a\0b\0\0", 5)},
        {"terminated multi sz as stored", "multi whole", RRF_RT_REG_MULTI_SZ, 8, kOk, REG_MULTI_SZ, 3,
         bytes("a\0\0", 3)},
        {"empty multi sz gets two terminators", "multi empty", RRF_RT_REG_MULTI_SZ, 8, kOk, REG_MULTI_SZ, 2,
         bytes("\0\0", 2)},
        {"a lone terminator gets one more", "multi zero", RRF_RT_REG_MULTI_SZ, 8, kOk, REG_MULTI_SZ, 2,
         bytes("\0\0", 2)},
        {"multi terminators need room", "multi", RRF_RT_REG_MULTI_SZ, 4, ERROR_MORE_DATA, REG_MULTI_SZ, 5, {}},
        {"expand sz is expanded", "expand", RRF_RT_REG_SZ, 64, kOk, REG_SZ, DWORD(expanded.size() + 1),
         bytes(expanded.c_str(), expanded.size() + 1)},
        {"expand sz kept with RRF_NOEXPAND", "expand", RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, 64, kOk, REG_EXPAND_SZ, 27,
         bytes("%SystemRoot%\\x;%NoSuchVar%", 27)},
        {"expand type without RRF_NOEXPAND",
         "expand",
         RRF_RT_REG_EXPAND_SZ,
         64,
         ERROR_INVALID_PARAMETER,
         kSentinel,
         64,
         {}},
        {"expanded sz is not REG_EXPAND_SZ", "expand", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, 64, kOk,
         REG_EXPAND_SZ, 27, bytes("%SystemRoot%\\x;%NoSuchVar%", 27)},
        {"qword via RRF_RT_QWORD", "qword", RRF_RT_QWORD, 8, kOk, REG_QWORD, 8,
         bytes("\x88\x77\x66\x55\x44\x33\x22\x11", 8)},
        {"no type flags", "dword", 0, 4, ERROR_INVALID_PARAMETER, kSentinel, 4, {}},
        {"missing value", "nothing", RRF_RT_ANY, 4, ERROR_FILE_NOT_FOUND, kSentinel, 4, {}},
        {"too small", "sz", RRF_RT_REG_SZ, 2, ERROR_MORE_DATA, REG_SZ, 4, {}},
    };
    for (const auto& c : cases) {
        BYTE buf[80];
        // The largest size reported on success is 27, so in a buffer of 80 the byte just after the
        // data can be checked in every successful case.
        std::memset(buf, 0xCC, sizeof buf);
        DWORD type = kSentinel, size = c.size_in;
        LSTATUS rc = RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\G", c.value, c.flags, &type, buf, &size);
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(type, c.type_out) << c.what;
        EXPECT_EQ(size, c.size_out) << c.what;
        if (rc == kOk) {
            EXPECT_EQ(std::vector<BYTE>(buf, buf + size), c.data) << c.what;
            EXPECT_EQ(buf[size], 0xCC) << c.what << ": wrote past the data";
        } else {
            // Without RRF_ZEROONFAILURE a failed call leaves the buffer as it was, also when the
            // data merely did not fit.
            EXPECT_EQ(buf[0], 0xCC) << c.what << ": buffer touched";
        }
    }
}

// A size query counts the terminator that a real read would add: three stored bytes are reported
// as 4, so a buffer of that size is enough for the next call.
TEST_F(RegGetValue, NullDataGivesTheSize) {
    DWORD size = kSentinel, type = kSentinel;
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\G", "unterminated", RRF_RT_REG_SZ, &type, nullptr, &size),
              kOk);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(type, DWORD(REG_SZ));
    // With no outputs at all the call still succeeds, which makes it a plain test that a value of
    // a permitted type exists.
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\G", "sz", RRF_RT_ANY, nullptr, nullptr, nullptr), kOk);
    BYTE buf[4];
    // A buffer without a size is refused, as the call can't know how much room there is.
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\G", "sz", RRF_RT_ANY, nullptr, buf, nullptr),
              ERROR_INVALID_PARAMETER);
}

// The failure here is a refused type, and all 8 bytes offered must be cleared, not just the 4 that
// the stored value would have filled.
TEST_F(RegGetValue, ZeroOnFailureClearsTheBuffer) {
    BYTE buf[8];
    std::memset(buf, 0xCC, sizeof buf);
    DWORD size = sizeof buf;
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\G", "sz", RRF_RT_REG_DWORD | RRF_ZEROONFAILURE, nullptr, buf,
                           &size),
              ERROR_UNSUPPORTED_TYPE);
    for (BYTE b : buf) EXPECT_EQ(b, 0);
}

TEST_F(RegGetValue, MissingSubkeyAndOpenHandle) {
    DWORD v = 0, size = 4;
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nope", "dword", RRF_RT_DWORD, nullptr, &v, &size),
              ERROR_FILE_NOT_FOUND);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\G", 0, KEY_READ, &h), kOk);
    // A null subkey reads from the key behind the handle. size isn't reset after the failed call
    // above, so this also needs that call to have left at least 4 in it.
    EXPECT_EQ(RegGetValueA(h, nullptr, "dword", RRF_RT_DWORD, nullptr, &v, &size), kOk);
    EXPECT_EQ(v, 0x12345678u);
    RegCloseKey(h);
}

// A read by subkey repeats the last one cheaply only while base, names, view and tree are the same.
TEST_F(Registry, RepeatedSubkeyReadsFollowTheirBaseViewAndTree) {
    namespace reg = qor::win::reg;  // full paths, the same in either bitness
    // Each key gets its own number, so the value read tells which key answered. "S" exists under
    // A, under B and directly under the hive, which gives the same subkey text three different
    // bases.
    ASSERT_EQ(reg::set_dword("SOFTWARE\\A\\S", "v", 1), DWORD(kOk));
    ASSERT_EQ(reg::set_dword("SOFTWARE\\B\\S", "v", 2), DWORD(kOk));
    ASSERT_EQ(reg::set_dword("SOFTWARE\\Wow6432Node\\A\\S", "v", 3), DWORD(kOk));
    ASSERT_EQ(reg::set_dword("S", "v", 4), DWORD(kOk));
    HKEY a = nullptr, b = nullptr;
    // The 64-bit view is asked for so that the handles mean SOFTWARE\A and SOFTWARE\B in a 32-bit
    // process too, and not their Wow6432Node counterparts.
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\A", 0, KEY_READ | KEY_WOW64_64KEY, &a), kOk);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\B", 0, KEY_READ | KEY_WOW64_64KEY, &b), kOk);
    struct Step {
        const char* what;
        HKEY base;
        const char* sub;
        DWORD flags;
        LSTATUS rc;
        DWORD value;
        // Run after both reads of its step; it changes the tree for the steps that follow.
        std::function<void()> then;
    };
    // The order matters, because a wrong reuse shows only against the read before it. Steps one
    // and two differ in the view alone, three and four in the base alone. Later steps repeat an
    // earlier read after its key was deleted, after another key went, and after its value was
    // rewritten from 1 to 5.
    const Step steps[] = {
        {"64-bit view", HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\S", RRF_SUBKEY_WOW6464KEY, kOk, 1, nullptr},
        {"32-bit view, same names", HKEY_LOCAL_MACHINE, "SOFTWARE\\A\\S", RRF_SUBKEY_WOW6432KEY, kOk, 3, nullptr},
        {"handle A", a, "S", RRF_SUBKEY_WOW6464KEY, kOk, 1, nullptr},
        {"handle B, same subkey", b, "S", RRF_SUBKEY_WOW6464KEY, kOk, 2, nullptr},
        {"the hive, same subkey", HKEY_LOCAL_MACHINE, "S", 0, kOk, 4,
         [] { ASSERT_EQ(reg::delete_tree("SOFTWARE\\B\\S"), DWORD(kOk)); }},
        {"handle B after its subkey went", b, "S", RRF_SUBKEY_WOW6464KEY, ERROR_FILE_NOT_FOUND, kSentinel, nullptr},
        {"handle A again", a, "S", RRF_SUBKEY_WOW6464KEY, kOk, 1,
         [] { ASSERT_EQ(reg::set_dword("SOFTWARE\\A\\S", "v", 5), DWORD(kOk)); }},
        {"handle A after a write", a, "S", RRF_SUBKEY_WOW6464KEY, kOk, 5, nullptr},
    };
    for (const auto& s : steps) {
        // The first turn reads after something changed and the second is the plain repeat; both
        // must give the same answer.
        for (int turn = 0; turn < 2; ++turn) {
            DWORD v = kSentinel, size = sizeof v;
            EXPECT_EQ(RegGetValueA(s.base, s.sub, "v", RRF_RT_DWORD | s.flags, nullptr, &v, &size), s.rc) << s.what;
            EXPECT_EQ(v, s.value) << s.what;
        }
        if (s.then) s.then();
    }
    RegCloseKey(a);
    RegCloseKey(b);
}

// Readers of different keys share what the last read kept while a writer replaces the tree under
// them: each reader must always get its own key's value (under asan, a kept key outliving its tree
// shows as a use after free).
TEST_F(Registry, ConcurrentSubkeyReadsGetTheirOwnKeys) {
    // The writer touches only SYSTEM\W, which no reader asks for. Each reader's right answer
    // therefore stays the same throughout, and any other result is an error. SYSTEM keeps the
    // paths the same in both views.
    constexpr int kReaders = 4, kReads = 400, kWrites = 40;
    for (int i = 0; i < kReaders; ++i)
        ASSERT_EQ(qor::win::reg::set_dword("SYSTEM\\R" + std::to_string(i), "v", DWORD(i)), DWORD(kOk));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
        // i is copied because the loop moves on while the thread runs. wrong is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([i, &wrong] {
            const std::string sub = "SYSTEM\\R" + std::to_string(i);
            for (int n = 0; n < kReads; ++n) {
                // Reader 0 expects the value 0, so v must not start at 0, or a call that wrote
                // nothing would pass as right.
                DWORD v = kSentinel, size = sizeof v;
                if (RegGetValueA(HKEY_LOCAL_MACHINE, sub.c_str(), "v", RRF_RT_DWORD, nullptr, &v, &size) != kOk ||
                    v != DWORD(i))
                    ++wrong;
            }
        });
    }
    for (int n = 0; n < kWrites; ++n) EXPECT_EQ(qor::win::reg::set_dword("SYSTEM\\W", "v", DWORD(n)), DWORD(kOk));
    // The joins come before the count is read, so it includes each thread's last reads.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// ---- views ----

TEST_F(Registry, ThirtyTwoBitViewRedirectsSoftwareOnly) {
    // A key made as SOFTWARE\Vendor in the 32-bit view really lies in SOFTWARE\Wow6432Node\Vendor.
    // The 64-bit view must find it under that name and find nothing at the plain path.
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                              nullptr, &h, nullptr),
              kOk);
    RegCloseKey(h);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Vendor", 0, KEY_READ | KEY_WOW64_64KEY, &h),
              kOk);
    RegCloseKey(h);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor", 0, KEY_READ | KEY_WOW64_64KEY, &h),
              ERROR_FILE_NOT_FOUND);

    // SYSTEM is shared by both views.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Shared", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                              nullptr, &h, nullptr),
              kOk);
    RegCloseKey(h);
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Shared", 0, KEY_READ | KEY_WOW64_64KEY, &h), kOk);
    RegCloseKey(h);
    // A path that names Wow6432Node already is not redirected twice.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\Vendor", 0, KEY_READ | KEY_WOW64_32KEY, &h),
              kOk);
    RegCloseKey(h);
}

// The same path holds 64 in one view and 32 in the other, so the number read shows which view a
// call used. A flag overrides the default in both directions.
TEST_F(Registry, ProcessDefaultViewFollowsBitness) {
    DWORD native = 64, wow = 32, size = 4, got = 0;
    // This path names Wow6432Node itself, so the default view does for the write. The plain path
    // below needs KEY_WOW64_64KEY: in a 32-bit process it would be redirected and overwrite the 32
    // just stored.
    set_raw("SOFTWARE\\Wow6432Node\\Bits", "v", REG_DWORD, &wow, 4);
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bits", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                              nullptr, &h, nullptr),
              kOk);
    ASSERT_EQ(RegSetValueExA(h, "v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&native), 4), kOk);
    RegCloseKey(h);

    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bits", "v", RRF_RT_DWORD, nullptr, &got, &size), kOk);
    // Without a view flag the process's own pointer size decides.
    EXPECT_EQ(got, sizeof(void*) == 4 ? wow : native);
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bits", "v", RRF_RT_DWORD | RRF_SUBKEY_WOW6464KEY, nullptr,
                           &got, &size),
              kOk);
    EXPECT_EQ(got, native);
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bits", "v", RRF_RT_DWORD | RRF_SUBKEY_WOW6432KEY, nullptr,
                           &got, &size),
              kOk);
    EXPECT_EQ(got, wow);
}

TEST_F(Registry, ThirtyTwoBitWindowsHasOneView) {
    if (sizeof(void*) == 8) GTEST_SKIP() << "a 64-bit process cannot run on a 32-bit Windows";
    root.write("config.ini", "[windows]\nbits=32\n");
    // config.ini is written before the first registry call, as set_raw would otherwise put the key
    // below Wow6432Node, the place the open further down expects to be empty.
    DWORD v = 7, got = 0, size = 4;
    set_raw("SOFTWARE\\One", "v", REG_DWORD, &v, 4);
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wow6432Node\\One", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
    // With a single view the 32-bit flag changes nothing: it reads the plain path, where set_raw
    // stored the 7.
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\One", "v", RRF_RT_DWORD | RRF_SUBKEY_WOW6432KEY, nullptr,
                           &got, &size),
              kOk);
    EXPECT_EQ(got, 7u);
}

// ---- enumeration ----

TEST_F(Registry, EnumerationAndKeyInfo) {
    // Subkeys are listed by name, as "beta" is made first but comes second. Values keep the order
    // they were written in, so "Second" has index 0 and "First" index 1.
    HKEY h = create("SOFTWARE\\Enum");
    RegCloseKey(create("SOFTWARE\\Enum\\beta"));
    RegCloseKey(create("SOFTWARE\\Enum\\Alpha"));
    RegCloseKey(create("SOFTWARE\\Enum\\Alpha\\Deep"));
    DWORD d = 5;
    ASSERT_EQ(RegSetValueExA(h, "Second", 0, REG_DWORD, reinterpret_cast<BYTE*>(&d), 4), kOk);
    ASSERT_EQ(RegSetValueExA(h, "First", 0, REG_SZ, reinterpret_cast<const BYTE*>("hello"), 6), kOk);

    std::vector<std::string> keys;
    for (DWORD i = 0;; ++i) {
        char name[8];
        // Set again in each round, because the call replaces the capacity with the length of the
        // name it returned.
        DWORD len = sizeof name;
        LSTATUS rc = RegEnumKeyExA(h, i, name, &len, nullptr, nullptr, nullptr, nullptr);
        // The end of the list is the only way out of the loop without a failure; any other code
        // stops the test, so the loop can't run on.
        if (rc == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(rc, kOk);
        keys.emplace_back(name, len);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"Alpha", "beta"}));
    // "Alpha" needs 6 bytes with its terminator, so 5 is one too few even though the letters would
    // fit.
    char small[5];
    DWORD len = sizeof small;
    EXPECT_EQ(RegEnumKeyExA(h, 0, small, &len, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    char name[16];
    BYTE data[16];
    DWORD nlen = sizeof name, dlen = sizeof data, type = kSentinel;
    ASSERT_EQ(RegEnumValueA(h, 1, name, &nlen, nullptr, &type, data, &dlen), kOk);
    EXPECT_STREQ(name, "First");
    EXPECT_EQ(nlen, 5u);
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(dlen, 6u);
    nlen = sizeof name;
    EXPECT_EQ(RegEnumValueA(h, 2, name, &nlen, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    // Both sizes are set again since the earlier calls changed them. With room for 2 of 6 bytes
    // the call fails but still reports the 6.
    nlen = sizeof name, dlen = 2;
    EXPECT_EQ(RegEnumValueA(h, 1, name, &nlen, nullptr, nullptr, data, &dlen), ERROR_MORE_DATA);
    EXPECT_EQ(dlen, 6u);

    DWORD subkeys = kSentinel, maxsub = kSentinel, values = kSentinel, maxname = kSentinel, maxdata = kSentinel;
    ASSERT_EQ(RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, &subkeys, &maxsub, nullptr, &values, &maxname, &maxdata,
                               nullptr, nullptr),
              kOk);
    // Only direct children count, so Alpha\Deep is left out. The name lengths exclude the
    // terminator: 5 for "Alpha", 6 for "Second". The data length includes it: "hello" takes 6,
    // more than the 4 of the dword.
    EXPECT_EQ(subkeys, 2u);
    EXPECT_EQ(maxsub, 5u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxname, 6u);
    EXPECT_EQ(maxdata, 6u);
    RegCloseKey(h);
}

// ---- the store ----

TEST_F(Registry, CorruptFileIsReportedAndNeverOverwritten) {
    // The header and the key line are well formed and only the value's data can't be parsed. One
    // bad line must make both reads and writes fail, and the file must stay byte for byte the
    // same, so that its contents can still be repaired by hand.
    const std::string bad = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\X]\n\"a\"=bogus\n";
    root.write("registry.reg", bad);
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, KEY_READ, &h), ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Y", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_REGISTRY_CORRUPT);
    EXPECT_EQ(root.read("registry.reg"), bad);
}

TEST_F(Registry, ChangesByOtherWritersAreSeen) {
    DWORD v = 1, got = 0, size = 4;
    set_raw("SYSTEM\\Ext", "v", REG_DWORD, &v, 4);
    // This read comes before the swap so that the old file has been loaded. The read after it
    // gives 2 only if the store notices that the file changed.
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\Ext", "v", RRF_RT_DWORD, nullptr, &got, &size), kOk);
    EXPECT_EQ(got, 1u);
    // Someone edits the file by hand (a new file of another length, as an editor saves it).
    root.write("registry.reg.new",
               "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Ext]\n\"v\"=dword:00000002\n"
               "\"w\"=dword:00000003\n");
    // rename puts the complete new file in place of the old in one step, so the path names a
    // different file afterwards and not the old one with new contents.
    ASSERT_EQ(::rename(root.host("registry.reg.new").c_str(), root.host("registry.reg").c_str()), 0);
    ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\Ext", "v", RRF_RT_DWORD, nullptr, &got, &size), kOk);
    EXPECT_EQ(got, 2u);
}

TEST_F(Registry, NoRootIsAnError) {
    ::unsetenv("QORPXI_ROOT");
    // The folder does not exist, so the store has nowhere to keep its file. The create must report
    // that and not succeed in memory only.
    qor::base::set_root(root.path() + "/missing-dir");
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_REGISTRY_IO_FAILED);
    // set_root isn't tied to the fixture object, so the path is put back before the test ends.
    qor::base::set_root(root.path());
}

// Processes 0 and 2 write to P0, 1 and 3 to P1, so they compete for the same key as well as for
// the file. Names and numbers are unique: process 3 writes v3_7 as 3007. An update lost because
// two processes rewrote the file from the same old state shows as a missing value among the 80.
TEST_F(Registry, ConcurrentWritersInSeveralProcessesLoseNothing) {
    constexpr int kProcs = 4, kValues = 20;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child counts failures and reports them through its exit status, since gtest's
            // records in a forked copy don't reach the parent. It leaves with _exit; returning
            // would carry on with the rest of the test as a second parent.
            int failures = 0;
            for (int i = 0; i < kValues; ++i) {
                HKEY h = nullptr;
                std::string key = "SOFTWARE\\Race\\P" + std::to_string(p % 2);
                if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h,
                                    nullptr) != kOk) {
                    ++failures;
                    // Without a handle there is nothing to set or close, so this value is given up
                    // and counted once.
                    continue;
                }
                DWORD v = DWORD(p * 1000 + i);
                std::string name = "v" + std::to_string(p) + "_" + std::to_string(i);
                if (RegSetValueExA(h, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4) != kOk) ++failures;
                RegCloseKey(h);
            }
            ::_exit(failures ? 1 : 0);
        }
        kids.push_back(pid);
    }
    // Meanwhile this process reads: it must never see a half-written file.
    int corrupt = 0;
    // Only ERROR_REGISTRY_CORRUPT is counted, as that is what a file caught in the middle of a
    // write would give.
    for (int i = 0; i < 200; ++i) {
        std::shared_ptr<const qor::win::reg::Tree> tree;
        if (qor::win::reg::snapshot(tree) == ERROR_REGISTRY_CORRUPT) ++corrupt;
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal fails here too, because WIFEXITED is false for it.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(corrupt, 0);
    // Runs after every child has been waited for, so what is read is the final state and a missing
    // value can't be one that is still to come.
    for (int p = 0; p < kProcs; ++p) {
        for (int i = 0; i < kValues; ++i) {
            std::string key = "SOFTWARE\\Race\\P" + std::to_string(p % 2);
            std::string name = "v" + std::to_string(p) + "_" + std::to_string(i);
            DWORD got = kSentinel, size = 4;
            ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), name.c_str(), RRF_RT_DWORD, nullptr, &got, &size),
                      kOk)
                << name;
            EXPECT_EQ(got, DWORD(p * 1000 + i));
        }
    }
    struct stat st;
    // stat has to fail: the temporary file that carries the writer's process id in its name must
    // not be left behind. The first child stands as the sample.
    EXPECT_NE(::stat(root.host("registry.reg.tmp." + std::to_string(kids[0])).c_str(), &st), 0);
}

}  // namespace
