// Run-time library: counted strings, safe string printing and the kernel's printf dialect.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "internal.h"

namespace qor::kernel {

// A null pointer counts as an empty string, and callers such as RtlInitUnicodeString and
// RtlAppendUnicodeToString rely on that instead of testing first.
size_t wcslen16(const WCHAR* s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

std::string to_utf8(const WCHAR* s, size_t units) {
    std::string out;
    if (!s) return out;
    out.reserve(units);
    append_utf8(s, units, [&out](const char* bytes, size_t n) { out.append(bytes, n); });
    return out;
}

std::string to_utf8(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    // Length counts bytes, not characters, so it is halved here; an odd last byte is dropped.
    return to_utf8(s->Buffer, s->Length / sizeof(WCHAR));
}

// Malformed input never fails the conversion: each bad sequence yields U+FFFD and decoding goes
// on. `n` is the number of bytes taken, and it is at least 1 on every path, which is what makes
// the loop end.
std::u16string to_utf16(const std::string& s) {
    std::u16string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        uint32_t c;
        size_t n;
        if (b < 0x80)
            c = b, n = 1;
        else if ((b & 0xE0) == 0xC0)
            c = b & 0x1F, n = 2;
        else if ((b & 0xF0) == 0xE0)
            c = b & 0x0F, n = 3;
        else if ((b & 0xF8) == 0xF0)
            c = b & 0x07, n = 4;
        else
            c = 0xFFFD, n = 1;
        // A sequence cut off by the end of the string gives up only its lead byte. E2 82 at the
        // end therefore yields two U+FFFD, one for E2 and one for the stray 82.
        if (i + n > s.size()) {
            c = 0xFFFD;
            n = 1;
        } else {
            for (size_t k = 1; k < n; ++k) {
                auto cb = static_cast<unsigned char>(s[i + k]);
                if ((cb & 0xC0) != 0x80) {
                    c = 0xFFFD;
                    // Only the bytes before the offending one are consumed, so a valid character
                    // behind a broken sequence survives: E2 41 42 decodes to U+FFFD, 'A', 'B'.
                    n = k;
                    break;
                }
                c = (c << 6) | (cb & 0x3F);
            }
        }
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            // Code points above the 16-bit range are split into a surrogate pair after the offset
            // is removed: 0x1F600 leaves 0xF600, which gives D83D and DE00.
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

namespace {

// Digits of v in base 8, 10 or 16, as printf writes them without flags, width or precision.
void put_unsigned(TextOut& out, unsigned long long v, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char buf[24];
    size_t at = sizeof(buf);
    do {
        buf[--at] = digits[v % base];
        v /= base;
    } while (v);
    out.put(buf + at, sizeof(buf) - at);
}

void put_signed(TextOut& out, long long v) {
    if (v < 0) out.put('-');
    put_unsigned(out, v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v), 10,
                 false);
}

// One conversion that printf itself formats: directive is the whole of it ("%-8.3llx").
template <class T>
void put_printf(TextOut& out, const char* directive, T v) {
    int n = std::snprintf(out.tail(), out.room() + 1, directive, v);
    if (n > 0) out.advance(size_t(n));
}

// A conversion's "%", flags, width and precision; `with` adds its length and conversion letters.
struct Directive {
    static constexpr size_t kSuffix = 3;  // "lld" at most
    char text[64] = {};
    size_t used = 0;
    bool whole = true;  // false when what the format gave did not fit
    void add(char c) {
        if (used + kSuffix + 1 < sizeof(text))
            text[used++] = c;
        else
            whole = false;
    }
    void add(const char* s, size_t n) {
        for (size_t i = 0; i < n; ++i) add(s[i]);
    }
    void add_int(int v) {
        char buf[16];
        int n = std::snprintf(buf, sizeof(buf), "%d", v);
        add(buf, size_t(n));
    }
    bool plain() const { return used == 1; }  // nothing between "%" and the conversion
    const char* with(const char* suffix) {
        size_t n = std::strlen(suffix);
        std::memcpy(text + used, suffix, n + 1);
        return text;
    }
};

// Text for a %s-like conversion: as it is when nothing but "%s" asks for it, else through printf
// (a counted string, which may have no terminator, through a terminated copy).
void put_text(TextOut& out, Directive& directive, const char* text, size_t n, bool terminated = true) {
    if (directive.plain()) {
        out.put(text, n);
    } else if (terminated) {
        put_printf(out, directive.with("s"), text);
    } else {
        std::string copy(text, n);
        put_printf(out, directive.with("s"), copy.c_str());
    }
}

void put_wide_text(TextOut& out, Directive& directive, const WCHAR* text, size_t units) {
    if (directive.plain()) {
        append_utf8(text, units, [&out](const char* bytes, size_t n) { out.put(bytes, n); });
        return;
    }
    std::string narrow = to_utf8(text, units);
    put_printf(out, directive.with("s"), narrow.c_str());
}

}  // namespace

void format_to(TextOut& out, const char* fmt, va_list ap, bool wide_default) {
    if (!fmt) return;
    va_list args;
    va_copy(args, ap);
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            size_t run = next ? size_t(next - p) : std::strlen(p);
            out.put(p, run);
            p += run;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out.put('%');
            ++p;
            continue;
        }
        Directive directive;
        directive.add('%');
        while (*p && std::strchr("-+ #0", *p)) directive.add(*p++);
        if (*p == '*') {
            directive.add_int(va_arg(args, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') directive.add(*p++);
        }
        if (*p == '.') {
            directive.add(*p++);
            if (*p == '*') {
                directive.add_int(va_arg(args, int));
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') directive.add(*p++);
            }
        }
        // Length: 0 int, 1 long, 2 long long, 3 size, -1 short, -2 char; wide/narrow for text.
        int length = 0;
        bool wide = false, narrow = false;
        for (;;) {
            if (p[0] == 'I' && p[1] == '6' && p[2] == '4')
                length = 2, p += 3;
            else if (p[0] == 'I' && p[1] == '3' && p[2] == '2')
                length = 0, p += 3;
            else if (*p == 'I' || *p == 'z' || *p == 't' || *p == 'j')
                length = (*p == 'j') ? 2 : 3, ++p;
            else if (p[0] == 'l' && p[1] == 'l')
                length = 2, p += 2;
            else if (*p == 'l')
                length = 1, wide = true, ++p;
            else if (p[0] == 'h' && p[1] == 'h')
                length = -2, narrow = true, p += 2;
            else if (*p == 'h')
                length = -1, narrow = true, ++p;
            else if (*p == 'w')
                wide = true, ++p;
            else if (*p == 'L')
                ++p;
            else
                break;
        }
        char conv = *p;
        if (!conv) {
            out.put(start, std::strlen(start));
            break;
        }
        ++p;
        if (!directive.whole) {
            // A width or precision too long to be meant: the conversion is shown as written.
            out.put(start, size_t(p - start));
            continue;
        }
        switch (conv) {
        case 'd':
        case 'i': {
            long long v = length == 2   ? va_arg(args, long long)
                          : length == 3 ? static_cast<long long>(va_arg(args, ssize_t))
                          : length == 1 ? static_cast<long long>(va_arg(args, LONG))
                                        : static_cast<long long>(va_arg(args, int));
            if (directive.plain())
                put_signed(out, v);
            else
                put_printf(out, directive.with("lld"), v);
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            unsigned long long v = length == 2    ? va_arg(args, unsigned long long)
                                   : length == 3  ? static_cast<unsigned long long>(va_arg(args, size_t))
                                   : length == -1 ? va_arg(args, unsigned) & 0xFFFFu
                                   : length == -2 ? va_arg(args, unsigned) & 0xFFu
                                                  : va_arg(args, unsigned);
            if (directive.plain()) {
                put_unsigned(out, v, conv == 'u' ? 10 : conv == 'o' ? 8 : 16, conv == 'X');
            } else {
                const char suffix[] = {'l', 'l', conv, 0};
                put_printf(out, directive.with(suffix), v);
            }
            break;
        }
        case 'p': {
            void* v = va_arg(args, void*);
            if (!directive.plain()) {
                put_printf(out, directive.with("p"), v);
            } else if (!v) {
                out.put("(nil)", 5);
            } else {
                out.put("0x", 2);
                put_unsigned(out, reinterpret_cast<uintptr_t>(v), 16, false);
            }
            break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': {
            const char suffix[] = {conv, 0};
            put_printf(out, directive.with(suffix), va_arg(args, double));
            break;
        }
        case 'c':
        case 'C': {
            bool w = conv == 'c' ? (wide || (wide_default && !narrow)) : !(wide_default && !narrow);
            int ch = va_arg(args, int);
            char one[2] = {char(ch), 0};
            WCHAR wc = WCHAR(ch);
            // A zero character prints as nothing, as in a terminated string.
            if (w)
                put_wide_text(out, directive, &wc, wc ? 1 : 0);
            else
                put_text(out, directive, one, ch ? 1 : 0);
            break;
        }
        case 's':
        case 'S': {
            bool w =
                conv == 's' ? (wide || (wide_default && !narrow)) : (narrow ? false : (wide ? true : !wide_default));
            void* ptr = va_arg(args, void*);
            if (!ptr)
                put_text(out, directive, "(null)", 6);
            else if (w)
                put_wide_text(out, directive, static_cast<const WCHAR*>(ptr), wcslen16(static_cast<const WCHAR*>(ptr)));
            else
                put_text(out, directive, static_cast<const char*>(ptr), std::strlen(static_cast<const char*>(ptr)));
            break;
        }
        case 'Z': {
            void* ptr = va_arg(args, void*);
            if (!ptr) {
                put_text(out, directive, "(null)", 6);
            } else if (wide) {
                auto u = static_cast<PCUNICODE_STRING>(ptr);
                put_wide_text(out, directive, u->Buffer, u->Buffer ? u->Length / sizeof(WCHAR) : 0);
            } else {
                auto a = static_cast<PCANSI_STRING>(ptr);
                put_text(out, directive, a->Buffer ? a->Buffer : "", a->Buffer ? a->Length : 0, false);
            }
            break;
        }
        case 'n':
            // Writing through an argument is never honoured.
            (void)va_arg(args, void*);
            break;
        default: out.put(start, size_t(p - start)); break;
        }
    }
    va_end(args);
}

std::string format(const char* fmt, va_list ap, bool wide_default) {
    char small[512];
    TextOut first(small, sizeof(small) - 1);
    format_to(first, fmt, ap, wide_default);
    if (first.fits()) return std::string(small, first.size());
    std::string out(first.size(), '\0');
    TextOut again(out.data(), out.size());
    format_to(again, fmt, ap, wide_default);
    return out;
}

}  // namespace qor::kernel

using qor::kernel::to_utf16;
using qor::kernel::to_utf8;
using qor::kernel::wcslen16;

namespace {

// Longest string the safe helpers accept, in characters.
constexpr SIZE_T kStrsafeMaxCch = 2147483647;

// Cuts the text to fit and terminates it in every case that passes the first check. With `cch` 4,
// "hello" is stored as "hel" and the result is STATUS_BUFFER_OVERFLOW, so that status means usable
// but shortened text.
NTSTATUS copy_out_w(PWSTR dest, SIZE_T cch, const std::u16string& text) {
    if (!dest || cch == 0 || cch > kStrsafeMaxCch) return STATUS_INVALID_PARAMETER;
    size_t n = std::min(text.size(), size_t(cch - 1));
    std::memcpy(dest, text.data(), n * sizeof(WCHAR));
    dest[n] = 0;
    return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS vprint_w(PWSTR dest, SIZE_T cch, PCWSTR fmt, va_list args) {
    // copy_out_w makes the same check, but it is needed here first because a null format writes to
    // dest[0].
    if (!dest || cch == 0 || cch > kStrsafeMaxCch) return STATUS_INVALID_PARAMETER;
    if (!fmt) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    std::string f = to_utf8(fmt, wcslen16(fmt));
    return copy_out_w(dest, cch, to_utf16(qor::kernel::format(f.c_str(), args, true)));
}

}  // namespace

extern "C" {

// Returns how many leading bytes agree, not an ordering as memcmp does. Equal blocks give
// `length`; a difference in the first byte gives 0.
SIZE_T NTAPI RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
    auto x = static_cast<const uint8_t*>(a);
    auto y = static_cast<const uint8_t*>(b);
    SIZE_T i = 0;
    while (i < length && x[i] == y[i]) ++i;
    return i;
}

// The result points at the caller's string and copies nothing, so `source` must outlive `dest`. A
// null source gives an empty string with no buffer.
VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source) {
    if (!dest) return;
    size_t bytes = wcslen16(source) * sizeof(WCHAR);
    // The limit is even and leaves room for the terminator: 0xFFFC + 2 = 0xFFFE still fits the
    // 16-bit MaximumLength.
    if (bytes > 0xFFFC) bytes = 0xFFFC;
    dest->Length = USHORT(bytes);
    dest->MaximumLength = source ? USHORT(bytes + sizeof(WCHAR)) : 0;
    dest->Buffer = const_cast<PWSTR>(source);
}

VOID NTAPI RtlInitAnsiString(PANSI_STRING dest, PCSTR source) {
    if (!dest) return;
    size_t bytes = source ? std::strlen(source) : 0;
    // One less than the largest USHORT, so that MaximumLength, which includes the terminator, does
    // not wrap to 0.
    if (bytes > 0xFFFE) bytes = 0xFFFE;
    dest->Length = USHORT(bytes);
    dest->MaximumLength = source ? USHORT(bytes + 1) : 0;
    dest->Buffer = const_cast<PCHAR>(source);
}

// Cuts to the destination's capacity without telling the caller; compare the lengths afterwards if
// that matters. The destination's Buffer and MaximumLength must be set up beforehand.
VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING dest, PCUNICODE_STRING source) {
    if (!dest) return;
    if (!source || !source->Buffer) {
        dest->Length = 0;
        return;
    }
    USHORT n = std::min(source->Length, dest->MaximumLength);
    // Keeps whole characters only. With a MaximumLength of 7 and 10 source bytes, 7 is rounded
    // down to 6, and the terminator is then skipped because 8 bytes would not fit.
    n &= USHORT(~1u);
    std::memmove(dest->Buffer, source->Buffer, n);
    dest->Length = n;
    if (n + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[n / sizeof(WCHAR)] = 0;
}

// Different lengths decide the matter before any character is read. Case folding works on single
// UTF-16 units through towupper, so it follows the C locale and does not fold surrogate pairs.
BOOLEAN NTAPI RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN ci) {
    if (!a || !b || a->Length != b->Length) return FALSE;
    for (USHORT i = 0; i < a->Length / sizeof(WCHAR); ++i) {
        WCHAR x = a->Buffer[i], y = b->Buffer[i];
        if (ci) {
            x = WCHAR(std::towupper(x));
            y = WCHAR(std::towupper(y));
        }
        if (x != y) return FALSE;
    }
    return TRUE;
}

// Appends everything or nothing; a null source succeeds and adds nothing. The terminator is
// optional: with Length 6 and MaximumLength 10, two characters fill the buffer exactly and none is
// written.
NTSTATUS NTAPI RtlAppendUnicodeToString(PUNICODE_STRING dest, PCWSTR source) {
    if (!dest) return STATUS_INVALID_PARAMETER;
    size_t add = wcslen16(source) * sizeof(WCHAR);
    if (dest->Length + add > dest->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(dest->Buffer) + dest->Length, source, add);
    dest->Length = USHORT(dest->Length + add);
    if (dest->Length + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[dest->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI RtlAppendUnicodeStringToString(PUNICODE_STRING dest, PCUNICODE_STRING source) {
    if (!dest || !source) return STATUS_INVALID_PARAMETER;
    // Both lengths are promoted to int before the addition, so a sum above 65535 is refused here
    // instead of wrapping.
    if (dest->Length + source->Length > dest->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(dest->Buffer) + dest->Length, source->Buffer, source->Length);
    dest->Length = USHORT(dest->Length + source->Length);
    if (dest->Length + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[dest->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

// The narrow side is UTF-8, so Length may exceed the number of source characters. With `allocate`
// set, the buffer comes from pool and the caller gives it back through RtlFreeAnsiString;
// otherwise dest must already describe a buffer.
NTSTATUS NTAPI RtlUnicodeStringToAnsiString(PANSI_STRING dest, PCUNICODE_STRING source, BOOLEAN allocate) {
    if (!dest || !source) return STATUS_INVALID_PARAMETER;
    std::string text = to_utf8(source);
    if (text.size() > 0xFFFE) return STATUS_INVALID_PARAMETER_2;
    if (allocate) {
        auto buf = static_cast<PCHAR>(ExAllocatePoolWithTag(PagedPool, text.size() + 1, 0x72747352));
        if (!buf) return STATUS_NO_MEMORY;
        dest->Buffer = buf;
        dest->MaximumLength = USHORT(text.size() + 1);
    } else if (text.size() >= dest->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // The extra byte is the terminator, which the checks above have made room for in both
    // branches.
    std::memcpy(dest->Buffer, text.c_str(), text.size() + 1);
    dest->Length = USHORT(text.size());
    return STATUS_SUCCESS;
}

// Reads the source as UTF-8. An allocated buffer is given back with RtlFreeUnicodeString. On each
// failure return dest is still as the caller passed it.
NTSTATUS NTAPI RtlAnsiStringToUnicodeString(PUNICODE_STRING dest, PCANSI_STRING source, BOOLEAN allocate) {
    if (!dest || !source) return STATUS_INVALID_PARAMETER;
    std::u16string text = to_utf16(std::string(source->Buffer ? source->Buffer : "", source->Length));
    size_t bytes = text.size() * sizeof(WCHAR);
    if (bytes > 0xFFFC) return STATUS_INVALID_PARAMETER_2;
    if (allocate) {
        auto buf = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), 0x72747352));
        if (!buf) return STATUS_NO_MEMORY;
        dest->Buffer = buf;
        dest->MaximumLength = USHORT(bytes + sizeof(WCHAR));
    } else if (bytes + sizeof(WCHAR) > dest->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(dest->Buffer, text.data(), bytes);
    dest->Buffer[text.size()] = 0;
    dest->Length = USHORT(bytes);
    return STATUS_SUCCESS;
}

// For pool buffers only, such as those RtlAnsiStringToUnicodeString allocates, never for a string
// that RtlInitUnicodeString pointed at a literal. Clearing the fields makes a second call do
// nothing.
VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING s) {
    if (!s || !s->Buffer) return;
    ExFreePoolWithTag(s->Buffer, 0);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

VOID NTAPI RtlFreeAnsiString(PANSI_STRING s) {
    if (!s || !s->Buffer) return;
    ExFreePoolWithTag(s->Buffer, 0);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

NTSTATUS NTAPI RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING dest) {
    if (!dest) return STATUS_INVALID_PARAMETER;
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    // The longest result is a 32-bit value in base 2, 32 digits, so the array cannot overflow.
    char digits[40];
    int n = 0;
    // Digits come out lowest first and are reversed when stored: 26 in base 16 yields 'A', '1' and
    // is written as "1A". Testing at the end gives zero its one digit.
    do {
        digits[n++] = "0123456789ABCDEF"[value % base];
        value /= base;
    } while (value);
    if (size_t(n) * sizeof(WCHAR) > dest->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (int i = 0; i < n; ++i) dest->Buffer[i] = WCHAR(digits[n - 1 - i]);
    dest->Length = USHORT(n * sizeof(WCHAR));
    if (dest->Length + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[n] = 0;
    return STATUS_SUCCESS;
}

// `cb` is in bytes and an odd one is ignored; a size of 1 leaves no room for a character and is
// refused.
NTSTATUS RtlStringCbVPrintfW(PWSTR dest, SIZE_T cb, PCWSTR fmt, va_list args) {
    return vprint_w(dest, cb / sizeof(WCHAR), fmt, args);
}

NTSTATUS RtlStringCbPrintfW(PWSTR dest, SIZE_T cb, PCWSTR fmt, ...) {
    va_list args;
    va_start(args, fmt);
    NTSTATUS st = vprint_w(dest, cb / sizeof(WCHAR), fmt, args);
    va_end(args);
    return st;
}

NTSTATUS RtlStringCchPrintfW(PWSTR dest, SIZE_T cch, PCWSTR fmt, ...) {
    va_list args;
    va_start(args, fmt);
    NTSTATUS st = vprint_w(dest, cch, fmt, args);
    va_end(args);
    return st;
}

NTSTATUS RtlStringCbVPrintfA(PSTR dest, SIZE_T cb, PCSTR fmt, va_list args) {
    if (!dest || cb == 0 || cb > kStrsafeMaxCch) return STATUS_INVALID_PARAMETER;
    if (!fmt) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    qor::kernel::TextOut out(dest, size_t(cb - 1));
    qor::kernel::format_to(out, fmt, args, false);
    *out.tail() = 0;
    return out.fits() ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlStringCbPrintfA(PSTR dest, SIZE_T cb, PCSTR fmt, ...) {
    va_list args;
    va_start(args, fmt);
    NTSTATUS st = RtlStringCbVPrintfA(dest, cb, fmt, args);
    va_end(args);
    return st;
}

// The source is copied to a temporary first, so it may overlap the destination. A null source
// leaves the destination untouched.
NTSTATUS RtlStringCbCopyW(PWSTR dest, SIZE_T cb, PCWSTR source) {
    if (!source) return STATUS_INVALID_PARAMETER;
    return copy_out_w(dest, cb / sizeof(WCHAR),
                      std::u16string(reinterpret_cast<const char16_t*>(source), wcslen16(source)));
}

// Unlike RtlAppendUnicodeToString, this appends as much as fits. With 12 bytes holding "abc",
// adding "defg" leaves three characters of room, so the result is "abcde" and
// STATUS_BUFFER_OVERFLOW.
NTSTATUS RtlStringCbCatW(PWSTR dest, SIZE_T cb, PCWSTR source) {
    SIZE_T cch = cb / sizeof(WCHAR);
    if (!dest || !source || cch == 0 || cch > kStrsafeMaxCch) return STATUS_INVALID_PARAMETER;
    size_t have = 0;
    while (have < cch && dest[have]) ++have;
    // No terminator within the given size means there is no valid string to extend.
    if (have == cch) return STATUS_INVALID_PARAMETER;
    return copy_out_w(dest + have, cch - have,
                      std::u16string(reinterpret_cast<const char16_t*>(source), wcslen16(source)));
}

// Reports bytes without the terminator, which must lie within `cb_max`: "abc" gives 6 with a limit
// of 8 and fails with a limit of 6. `length` may be null; on failure it is set to 0.
NTSTATUS RtlStringCbLengthW(PCWSTR s, SIZE_T cb_max, PSIZE_T length) {
    SIZE_T cch = cb_max / sizeof(WCHAR);
    if (!s || cch == 0 || cch > kStrsafeMaxCch) {
        if (length) *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = 0;
    while (n < cch && s[n]) ++n;
    if (n == cch) {
        if (length) *length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (length) *length = n * sizeof(WCHAR);
    return STATUS_SUCCESS;
}

}  // extern "C"
