/*
 * Checks the version-record calls on ELF modules, which carry their record in a section named
 * .qorver. version_block asks for the size and then reads the record; fixed_of and string_of look
 * things up in the block it returns. ElfImage builds small files around a real record, so that one
 * detail at a time can be damaged. The remaining tests cover buffer sizes, bad arguments, files
 * without a record, and that reading does not run the module's code.
 */
#include <elf.h>
#include <gtest/gtest.h>

#include <windows.h>
#include <winver.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qortest/temp_root.h"

namespace {

using qortest::TempRoot;
// The loader's tests put modules in C:\Temp too.
constexpr auto kWithTemp = TempRoot::Folders::windows_and_temp;

// A minimal ELF image: a null section, one named data section and the section name table.
struct ElfImage {
    bool is64 = true;
    // Changing this name makes the lookup of the record's section miss.
    std::string section = ".qorver";
    std::string payload;
    std::optional<uint32_t> shstrndx;        // overrides the real index
    std::optional<uint64_t> payload_offset;  // overrides where the section claims its bytes are
    size_t cut = 0;                          // bytes dropped from the end

    // Lays out header space, payload, names, padding and section headers in that order, and fills
    // in the ELF header last because it needs the table's offset. In ELF64 a 100-byte payload
    // starts at 64, the 19 name bytes at 164, and the section headers at 184 after one byte of
    // padding; the image ends at 376.
    std::string build() const {
        const size_t ehsize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
        const size_t shsize = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
        // The length 11 is spelled out because the literal starts with a NUL. It puts ".shstrtab"
        // at offset 1 and the section's own name at offset 11, the two name offsets used in shs.
        const std::string names = std::string("\0.shstrtab\0", 11) + section + '\0';
        std::string img(ehsize, '\0');
        const size_t data_at = img.size();
        img += payload;
        const size_t names_at = img.size();
        img += names;
        while (img.size() % 8) img += '\0';
        const size_t sh_at = img.size();
        // Width-neutral form of a section header, so one list serves both ELF classes.
        struct Sh {
            uint32_t name, type;
            uint64_t offset, size;
        };
        // payload_offset changes only what the header claims; the payload itself stays at data_at.
        const Sh shs[] = {{0, SHT_NULL, 0, 0},
                          {11, SHT_PROGBITS, payload_offset.value_or(data_at), payload.size()},
                          {1, SHT_STRTAB, names_at, names.size()}};
        for (const auto& s : shs) {
            if (is64) {
                Elf64_Shdr h{};
                h.sh_name = s.name, h.sh_type = s.type, h.sh_offset = s.offset, h.sh_size = s.size;
                img.append(reinterpret_cast<const char*>(&h), sizeof h);
            } else {
                Elf32_Shdr h{};
                h.sh_name = s.name, h.sh_type = s.type;
                // The 32-bit header has narrower fields; the largest offset used by the tests,
                // 0xFFFFFF00, still fits.
                h.sh_offset = static_cast<Elf32_Off>(s.offset), h.sh_size = static_cast<Elf32_Word>(s.size);
                img.append(reinterpret_cast<const char*>(&h), sizeof h);
            }
        }
        unsigned char ident[EI_NIDENT] = {0x7f, 'E', 'L', 'F', 0, ELFDATA2LSB, EV_CURRENT};
        ident[EI_CLASS] = is64 ? ELFCLASS64 : ELFCLASS32;
        // The name table is entry 2 of shs. With e_shnum at 3, an override of 3 or more points
        // outside the table.
        const uint16_t strndx = static_cast<uint16_t>(shstrndx.value_or(2));
        if (is64) {
            Elf64_Ehdr e{};
            std::memcpy(e.e_ident, ident, sizeof ident);
            e.e_type = ET_DYN, e.e_machine = EM_X86_64, e.e_version = EV_CURRENT;
            e.e_shoff = sh_at, e.e_ehsize = sizeof e, e.e_shentsize = static_cast<uint16_t>(shsize);
            e.e_shnum = 3, e.e_shstrndx = strndx;
            std::memcpy(img.data(), &e, sizeof e);
        } else {
            Elf32_Ehdr e{};
            std::memcpy(e.e_ident, ident, sizeof ident);
            e.e_type = ET_DYN, e.e_machine = EM_386, e.e_version = EV_CURRENT;
            e.e_shoff = static_cast<Elf32_Off>(sh_at), e.e_ehsize = sizeof e;
            e.e_shentsize = static_cast<uint16_t>(shsize), e.e_shnum = 3, e.e_shstrndx = strndx;
            std::memcpy(img.data(), &e, sizeof e);
        }
        // The section headers come last, so a cut removes them first. cut must not exceed the
        // image size, or the subtraction wraps.
        img.resize(img.size() - cut);
        return img;
    }
};

// Returns the whole record, or an empty vector when the size call answers 0. The checks are EXPECT
// because ASSERT needs a void function, so a failed read still returns a block, one that was
// zero-filled beforehand.
std::vector<char> version_block(const std::string& file) {
    // Starts as junk to prove that the call stores 0, also when it finds no record.
    DWORD handle = 0xdeadbeef;
    DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    if (size == 0) return {};
    std::vector<char> block(size);
    EXPECT_TRUE(GetFileVersionInfoA(file.c_str(), 0, size, block.data()));
    return block;
}

// The result points into block, so the block must outlive it. Null means that the root query
// failed.
const VS_FIXEDFILEINFO* fixed_of(const std::vector<char>& block) {
    LPVOID p = nullptr;
    UINT len = 0xdeadbeef;
    if (!VerQueryValueA(block.data(), "\\", &p, &len)) return nullptr;
    EXPECT_EQ(len, sizeof(VS_FIXEDFILEINFO));
    return static_cast<const VS_FIXEDFILEINFO*>(p);
}

// Copies the string out, so the result does not depend on the block. nullopt means that the query
// failed; the reported length must count the closing NUL.
std::optional<std::string> string_of(const std::vector<char>& block, const std::string& sub) {
    LPVOID p = nullptr;
    UINT len = 0;
    if (!VerQueryValueA(block.data(), sub.c_str(), &p, &len)) return std::nullopt;
    std::string s(static_cast<const char*>(p));
    EXPECT_EQ(len, s.size() + 1);
    return s;
}

TEST(Version, StampedDllCarriesItsFixedInfo) {
    TempRoot root(kWithTemp);
    root.put(QOR_MODTEST_A, "drive_c/Temp", "QorModTest.dll");
    // The same module is read under its build path and under a drive path, and both must give the
    // same record.
    for (std::string file : {std::string(QOR_MODTEST_A), std::string("C:\\Temp\\QorModTest.dll")}) {
        SCOPED_TRACE(file);
        auto block = version_block(file);
        ASSERT_FALSE(block.empty()) << GetLastError();
        const VS_FIXEDFILEINFO* f = fixed_of(block);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->dwSignature, VS_FFI_SIGNATURE);
        EXPECT_EQ(f->dwStrucVersion, VS_FFI_STRUCVERSION);
        EXPECT_EQ(f->dwFileVersionMS, 0x00010002u);
        EXPECT_EQ(f->dwFileVersionLS, 0x00030004u);
        EXPECT_EQ(f->dwProductVersionMS, 0x00050006u);
        EXPECT_EQ(f->dwProductVersionLS, 0u);
        EXPECT_EQ(f->dwFileType, VFT_DLL);
        EXPECT_EQ(f->dwFileOS, VOS_NT_WINDOWS32);
    }
}

TEST(Version, StringsAndTranslation) {
    TempRoot root(kWithTemp);
    auto block = version_block(QOR_MODTEST_A);
    ASSERT_FALSE(block.empty());
    LPVOID p = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &p, &len));
    // Four bytes are one language and code page pair. 0x0409 and 0x04b0 written together in hex
    // form the "040904b0" key of the string paths below.
    ASSERT_EQ(len, 4u);
    WORD tr[2];
    std::memcpy(tr, p, sizeof tr);
    EXPECT_EQ(tr[0], 0x0409);
    EXPECT_EQ(tr[1], 0x04b0);

    struct Case {
        const char* sub;
        std::optional<std::string> value;
    };
    // The second row changes the case of both the key and the name and must still match. Paths
    // that stop at a table, without naming a string, count as not found.
    const Case cases[] = {
        {"\\StringFileInfo\\040904b0\\FileVersion", "1.2.3.4"},
        {"\\StringFileInfo\\040904B0\\productversion", "5.6.0.0"},
        {"\\StringFileInfo\\040904b0\\CompanyName", "Kelrin \"Test\" Ltd\\Lab"},
        {"\\StringFileInfo\\040904b0\\FileDescription", "Loader test DLL"},
        {"\\StringFileInfo\\040904b0\\ProductName", std::nullopt},  // not given
        {"\\StringFileInfo\\040704b0\\FileVersion", std::nullopt},  // another language
        {"\\StringFileInfo\\040904b0\\", std::nullopt},
        {"\\StringFileInfo\\040904b0", std::nullopt},
        {"\\VarFileInfo", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub);
        SetLastError(0xdeadbeef);
        auto got = string_of(block, c.sub);
        EXPECT_EQ(got, c.value);
        if (!c.value) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
        }
    }
}

TEST(Version, DriverModuleIsADriver) {
    auto block = version_block(QOR_MODTEST_DRV);
    ASSERT_FALSE(block.empty()) << GetLastError();
    const VS_FIXEDFILEINFO* f = fixed_of(block);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->dwFileType, VFT_DRV);
    EXPECT_EQ(f->dwFileSubtype, VFT2_DRV_SYSTEM);
    // The parts are compared one by one: this module's file version is 9.8.7.0.
    EXPECT_EQ(HIWORD(f->dwFileVersionMS), 9);
    EXPECT_EQ(LOWORD(f->dwFileVersionMS), 8);
    EXPECT_EQ(HIWORD(f->dwFileVersionLS), 7);
    EXPECT_EQ(LOWORD(f->dwFileVersionLS), 0);
    EXPECT_EQ(f->dwProductVersionMS, f->dwFileVersionMS);
}

TEST(Version, BufferIsFilledExactlyOrRefused) {
    DWORD size = GetFileVersionInfoSizeA(QOR_MODTEST_A, nullptr);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> buf(size + 16, 0xA5);
    // Claims 16 bytes more than needed; the surplus must stay untouched, not be cleared.
    ASSERT_TRUE(GetFileVersionInfoA(QOR_MODTEST_A, 0, size + 16, buf.data()));
    for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << "byte " << i;

    // The vector has the full size and only the claimed size is one short, so a wrong write lands
    // in owned memory and is seen.
    std::vector<unsigned char> small(size, 0xA5);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetFileVersionInfoA(QOR_MODTEST_A, 0, size - 1, small.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    for (unsigned char b : small) ASSERT_EQ(b, 0xA5);
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(GetFileVersionInfoA(QOR_MODTEST_A, 0, size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Version, ReadingTheRecordDoesNotLoadTheModule) {
    TempRoot root(kWithTemp);
    ::setenv("QOR_MODTEST_LOG", root.host("system/dllmain.log").c_str(), 1);
    // This has to run between setenv and unsetenv: the variable names the log in which a run of
    // DllMain would show.
    auto block = version_block(QOR_MODTEST_FAIL);
    ::unsetenv("QOR_MODTEST_LOG");
    ASSERT_FALSE(block.empty());
    ASSERT_NE(fixed_of(block), nullptr);
    EXPECT_EQ(fixed_of(block)->dwFileVersionLS, 1u);
    EXPECT_EQ(root.read("system/dllmain.log"), "");  // DllMain never ran
}

TEST(Version, FilesWithoutARecord) {
    TempRoot root(kWithTemp);
    root.write("drive_c/Temp/text.dll", "plain text\n");
    struct Case {
        std::string file;
        DWORD error;
    };
    // The error tells how far the read got: a module without a record, a file that is not a
    // module, no such file, or a drive that leads nowhere. A folder counts as a missing file.
    const Case cases[] = {
        {QOR_MODTEST_B, ERROR_RESOURCE_TYPE_NOT_FOUND},  {"C:\\Temp\\text.dll", ERROR_BAD_EXE_FORMAT},
        {"C:\\Temp\\missing.dll", ERROR_FILE_NOT_FOUND}, {"C:\\Temp", ERROR_FILE_NOT_FOUND},
        {"Z:\\elsewhere.dll", ERROR_PATH_NOT_FOUND},     {"", ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        DWORD handle = 0xdeadbeef;
        SetLastError(0xdeadbeef);
        EXPECT_EQ(GetFileVersionInfoSizeA(c.file.c_str(), &handle), 0u);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(handle, 0u);
        std::vector<char> buf(64, 'Z');
        // Reset again so that the second call must set the error itself rather than inherit it
        // from the size call.
        SetLastError(0xdeadbeef);
        EXPECT_FALSE(GetFileVersionInfoA(c.file.c_str(), 0, 64, buf.data()));
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(buf[0], 'Z');
    }
    SetLastError(0xdeadbeef);
    EXPECT_EQ(GetFileVersionInfoSizeA(nullptr, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Either bitness is read, whatever this process's is; damaged files are refused, not trusted.
TEST(Version, HandMadeImagesOfBothClasses) {
    TempRoot root(kWithTemp);
    auto good = version_block(QOR_MODTEST_A);
    ASSERT_FALSE(good.empty());
    const std::string record(good.begin(), good.end());
    std::string bad_magic = record;
    bad_magic[0] = 'X';
    std::string unterminated = record;
    // The strings follow a 16-byte header and the 52-byte fixed part, so they start at 68. Filling
    // everything from there with 'k' leaves no NUL to end a string.
    const size_t strings_at = 16 + sizeof(VS_FIXEDFILEINFO);
    std::memset(unterminated.data() + strings_at, 'k', unterminated.size() - strings_at);
    std::string oversized = record;
    // The uint32 at offset 8 is the record's own size; here it claims 100 bytes more than the
    // section holds.
    const uint32_t huge = static_cast<uint32_t>(record.size() + 100);
    std::memcpy(oversized.data() + 8, &huge, 4);

    struct Case {
        const char* what;
        ElfImage image;
        DWORD error;  // 0: readable, same record back
    };
    std::vector<Case> cases;
    for (bool is64 : {false, true}) {
        ElfImage base;
        base.is64 = is64;
        base.payload = record;
        // Copies the good image and applies one change, so each bad case differs from "good" in a
        // single detail.
        auto with = [&](auto change) {
            ElfImage i = base;
            change(i);
            return i;
        };
        cases.push_back({"good", base, 0});
        cases.push_back(
            {"no such section", with([](ElfImage& i) { i.section = ".data"; }), ERROR_RESOURCE_TYPE_NOT_FOUND});
        // ".qorversion" begins with ".qorver", so a comparison that stops after the wanted name's
        // length would match it wrongly.
        cases.push_back(
            {"name is a prefix", with([](ElfImage& i) { i.section = ".qorversion"; }), ERROR_RESOURCE_TYPE_NOT_FOUND});
        // Takes the last 8 bytes of the final section header, while the ELF header still announces
        // three whole ones.
        cases.push_back({"section headers cut off", with([](ElfImage& i) { i.cut = 8; }), ERROR_BAD_EXE_FORMAT});
        cases.push_back(
            {"name table index out of range", with([](ElfImage& i) { i.shstrndx = 7; }), ERROR_BAD_EXE_FORMAT});
        // Added to a payload of 256 bytes or more, this offset wraps round in 32-bit arithmetic
        // and could then pass a plain end check.
        cases.push_back(
            {"data past the end", with([](ElfImage& i) { i.payload_offset = 0xFFFFFF00u; }), ERROR_BAD_EXE_FORMAT});
        cases.push_back({"bad magic", with([&](ElfImage& i) { i.payload = bad_magic; }), ERROR_INVALID_DATA});
        cases.push_back(
            {"strings never end", with([&](ElfImage& i) { i.payload = unterminated; }), ERROR_INVALID_DATA});
        cases.push_back(
            {"size beyond the section", with([&](ElfImage& i) { i.payload = oversized; }), ERROR_INVALID_DATA});
        // The section exists, so the answer is invalid data and not a missing resource.
        cases.push_back({"empty section", with([](ElfImage& i) { i.payload.clear(); }), ERROR_INVALID_DATA});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.image.is64 ? "ELF64 " : "ELF32 ") + c.what);
        // Each case overwrites the same file, so an answer remembered by path from the case before
        // would show up here.
        root.write("drive_c/Temp/image.sys", c.image.build());
        SetLastError(0xdeadbeef);
        DWORD size = GetFileVersionInfoSizeA("C:\\Temp\\image.sys", nullptr);
        if (c.error) {
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(GetLastError(), c.error);
            continue;
        }
        ASSERT_EQ(size, record.size());
        std::vector<char> block(size);
        ASSERT_TRUE(GetFileVersionInfoA("C:\\Temp\\image.sys", 0, size, block.data()));
        // The block must be the section's bytes unchanged, whichever ELF class carried them.
        EXPECT_EQ(std::string(block.begin(), block.end()), record);
        ASSERT_NE(fixed_of(block), nullptr);
    }
}

TEST(Version, VerQueryValueRejectsBadArguments) {
    auto block = version_block(QOR_MODTEST_A);
    ASSERT_FALSE(block.empty());
    // Both outputs start with markers, since a refused query must leave them alone.
    LPVOID p = reinterpret_cast<LPVOID>(uintptr_t(0xdeadbeef));
    UINT len = 0xdeadbeef;
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(VerQueryValueA(nullptr, "\\", &p, &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(VerQueryValueA(block.data(), nullptr, &p, &len));
    EXPECT_FALSE(VerQueryValueA(block.data(), "\\", nullptr, &len));
    EXPECT_EQ(p, reinterpret_cast<LPVOID>(uintptr_t(0xdeadbeef)));
    // As long as a real block, so only its content can be the reason for the refusal.
    std::vector<char> junk(block.size(), 'j');
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(VerQueryValueA(junk.data(), "\\", &p, &len));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    // len has now passed through all four refused calls unchanged.
    EXPECT_EQ(len, 0xdeadbeefu);
}

}  // namespace
