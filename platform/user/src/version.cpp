// File version resources, read from the ".qorver" section of the file on disk.

#include "version.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "folders.h"
#include "module_common.h"
#include "module_elf.h"

namespace qor::win::version {
namespace {

// Reads version records out of module files and answers queries on them. Both GetFileVersionInfo
// calls go through read_record, which resolves the name, loads the section and lets record_size
// check it. A caller asks for the size, has the record copied into its own buffer, then queries
// that buffer with VerQueryValueA. The answers point into the buffer, so they last only as long as
// it does.
uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The record's length when block holds a well-formed record of at most avail bytes, else 0.
size_t record_size(const uint8_t* block, size_t avail) {
    // The length test comes first, since the magic, size and signature reads below all lie before
    // kStringsOffset.
    if (avail < kStringsOffset || std::memcmp(block, kMagic, sizeof kMagic) != 0) return 0;
    const size_t total = load32(block + kSizeOffset);
    // The smallest record is 69 bytes: 68 up to the strings, plus the NUL of the empty key that
    // ends the list.
    if (total < kStringsOffset + 1 || total > avail || total > kMaxRecord) return 0;
    if (load32(block + kFixedOffset) != VS_FFI_SIGNATURE) return 0;
    // Every key and value ends inside the record, and the list ends with an empty key.
    size_t at = kStringsOffset;
    // Each round steps over one key and its value. For a 73-byte record with key "A" and value
    // "b", `at` goes from 68 to 70 to 72, where the empty key ends the walk.
    for (;;) {
        const void* nul = std::memchr(block + at, '\0', total - at);
        if (!nul) return 0;
        const size_t key_len = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (block + at));
        at += key_len + 1;
        if (key_len == 0) return total;
        // A key must be followed by a value, even an empty one, so the record may not end here.
        if (at >= total) return 0;
        nul = std::memchr(block + at, '\0', total - at);
        if (!nul) return 0;
        at = static_cast<size_t>(static_cast<const uint8_t*>(nul) - block) + 1;
        // After a value there must be room for at least the closing empty key.
        if (at >= total) return 0;
    }
}

// Reads and checks the record of a file; 0 with the last error set on failure.
DWORD read_record(LPCSTR name, std::vector<uint8_t>& out) {
    if (!name || !*name) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto host = host_path_of(name);
    if (!host) {
        ::SetLastError(ERROR_PATH_NOT_FOUND);
        return 0;
    }
    DWORD error = ERROR_SUCCESS;
    // A file that cannot be found, one that cannot be read, one of the wrong format and one
    // without the section each get their own Win32 error.
    switch (elf::read_section(*host, kSection, kMaxRecord, out)) {
    case elf::Status::ok: break;
    case elf::Status::missing: error = ERROR_FILE_NOT_FOUND; break;
    case elf::Status::unreadable: error = ERROR_ACCESS_DENIED; break;
    case elf::Status::not_elf:
    case elf::Status::malformed: error = ERROR_BAD_EXE_FORMAT; break;
    case elf::Status::absent: error = ERROR_RESOURCE_TYPE_NOT_FOUND; break;
    }
    // The content is checked only after a successful read, so an earlier error is not overwritten.
    if (error == ERROR_SUCCESS && record_size(out.data(), out.size()) == 0) error = ERROR_INVALID_DATA;
    if (error != ERROR_SUCCESS) {
        ::SetLastError(error);
        return 0;
    }
    // This is the length the record states, which may be less than the section's; the bytes after
    // it are not handed out.
    return static_cast<DWORD>(record_size(out.data(), out.size()));
}

// Ignores case and leaves `s` untouched when the prefix does not match, so calls can be chained
// with &&.
bool consume_prefix(std::string_view& s, std::string_view prefix) {
    if (s.size() < prefix.size() || !iequals(s.substr(0, prefix.size()), prefix)) return false;
    s.remove_prefix(prefix.size());
    return true;
}

}  // namespace
}  // namespace qor::win::version

using namespace qor::win::version;
using qor::win::guarded;

QORWIN_API DWORD WINAPI GetFileVersionInfoSizeA(LPCSTR lptstrFilename, LPDWORD lpdwHandle) {
    return guarded<DWORD>(0, [&]() -> DWORD {
        if (lpdwHandle) *lpdwHandle = 0;
        std::vector<uint8_t> record;
        return read_record(lptstrFilename, record);
    });
}

// Unlike Windows, which truncates, too small a buffer is refused (ERROR_INSUFFICIENT_BUFFER) and
// left untouched: VerQueryValueA trusts the record's own length.
QORWIN_API BOOL WINAPI GetFileVersionInfoA(LPCSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!lpData) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::vector<uint8_t> record;
        const DWORD size = read_record(lptstrFilename, record);
        if (size == 0) return FALSE;
        // `size` is the same number GetFileVersionInfoSizeA returns for an unchanged file.
        if (dwLen < size) {
            ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(lpData, record.data(), size);
        return TRUE;
    });
}

QORWIN_API BOOL WINAPI VerQueryValueA(LPCVOID pBlock, LPCSTR lpSubBlock, LPVOID* lplpBuffer, UINT* puLen) {
    return guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (!pBlock || !lpSubBlock || !lplpBuffer) {
            ::SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const auto* block = static_cast<const uint8_t*>(pBlock);
        // The record vouches for its own length, as a Windows block's wLength does.
        if (std::memcmp(block, kMagic, sizeof kMagic) != 0 || record_size(block, load32(block + kSizeOffset)) == 0) {
            ::SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        // Hands out a pointer into the caller's block without copying; puLen is optional.
        auto answer = [&](const void* p, size_t len) {
            *lplpBuffer = const_cast<void*>(p);
            if (puLen) *puLen = static_cast<UINT>(len);
            return TRUE;
        };
        std::string_view sub = lpSubBlock;
        if (sub == "\\") return answer(block + kFixedOffset, sizeof(VS_FIXEDFILEINFO));
        if (qor::win::iequals(sub, "\\VarFileInfo\\Translation"))
            return answer(block + kTranslationOffset, sizeof(DWORD));
        if (consume_prefix(sub, "\\StringFileInfo\\")) {
            const uint32_t tr = load32(block + kTranslationOffset);
            char table[9];
            // Language first, then code page, in hex: a translation of 0x04B00409 gives
            // "040904b0". Eight digits and the NUL fill the array.
            std::snprintf(table, sizeof table, "%04x%04x", tr & 0xFFFFu, tr >> 16);
            // Each step strips its part from `sub`, so what remains is the key name to look for.
            if (consume_prefix(sub, table) && consume_prefix(sub, "\\") && !sub.empty()) {
                const char* p = reinterpret_cast<const char*>(block + kStringsOffset);
                // Stops at the empty key, which record_size has already found inside the record.
                while (*p) {
                    const char* value = p + std::strlen(p) + 1;
                    // The first match wins, and the length counts the NUL: "1.2" gives 4.
                    if (qor::win::iequals(p, sub)) return answer(value, std::strlen(value) + 1);
                    p = value + std::strlen(value) + 1;
                }
            }
        }
        ::SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    });
}
