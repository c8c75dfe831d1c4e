// The version record that cmake/QorVersion.cmake compiles into a module's ".qorver" section.
// The block GetFileVersionInfoA hands out is this record, byte for byte:
//
//   0   char[8]           "QORVER1\0"
//   8   uint32            total size of the record
//   12  uint32            translation: language in the low word, code page in the high word
//   16  VS_FIXEDFILEINFO  52 bytes
//   68  strings           key NUL value NUL ..., ended by an empty key
#pragma once

#include <winver.h>

#include <cstddef>
#include <cstdint>

namespace qor::win::version {

inline constexpr char kSection[] = ".qorver";
inline constexpr char kMagic[8] = {'Q', 'O', 'R', 'V', 'E', 'R', '1', '\0'};
inline constexpr size_t kSizeOffset = 8;
inline constexpr size_t kTranslationOffset = 12;
inline constexpr size_t kFixedOffset = 16;
inline constexpr size_t kStringsOffset = kFixedOffset + sizeof(VS_FIXEDFILEINFO);
// Far above what any record holds; a larger section is not ours.
inline constexpr size_t kMaxRecord = 64 * 1024;

static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

}  // namespace qor::win::version
