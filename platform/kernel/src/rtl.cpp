// Run-time library: counted strings, safe string printing and the kernel's printf dialect.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "internal.h"

namespace qor::kernel {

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
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string to_utf8(PCUNICODE_STRING s) {
    if (!s || !s->Buffer) return {};
    return to_utf8(s->Buffer, s->Length / sizeof(WCHAR));
}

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
        if (i + n > s.size()) {
            c = 0xFFFD;
            n = 1;
        } else {
            for (size_t k = 1; k < n; ++k) {
                auto cb = static_cast<unsigned char>(s[i + k]);
                if ((cb & 0xC0) != 0x80) {
                    c = 0xFFFD;
                    n = k;
                    break;
                }
                c = (c << 6) | (cb & 0x3F);
            }
        }
        i += n;
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

namespace {

void append_format(std::string& out, const std::string& format, const char* text) {
    char small[256];
    int n = std::snprintf(small, sizeof(small), format.c_str(), text);
    if (n < 0) return;
    if (size_t(n) < sizeof(small)) {
        out.append(small, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), format.c_str(), text);
    out.append(big.data(), size_t(n));
}

template <class T>
void append_value(std::string& out, const std::string& format, T v) {
    char buf[128];
    int n = std::snprintf(buf, sizeof(buf), format.c_str(), v);
    if (n > 0) out.append(buf, std::min(size_t(n), sizeof(buf) - 1));
}

}  // namespace

std::string format(const char* fmt, va_list ap, bool wide_default) {
    std::string out;
    if (!fmt) return out;
    out.reserve(std::strlen(fmt) + 64);
    va_list args;
    va_copy(args, ap);
    for (const char* p = fmt; *p;) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            size_t run = next ? size_t(next - p) : std::strlen(p);
            out.append(p, run);
            p += run;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out += '%';
            ++p;
            continue;
        }
        std::string flags;
        while (*p && std::strchr("-+ #0", *p)) flags += *p++;
        std::string width, precision;
        bool has_precision = false;
        if (*p == '*') {
            width = std::to_string(va_arg(args, int));
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') width += *p++;
        }
        if (*p == '.') {
            has_precision = true;
            ++p;
            if (*p == '*') {
                precision = std::to_string(va_arg(args, int));
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') precision += *p++;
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
            out.append(start);
            break;
        }
        ++p;
        std::string base = "%" + flags + width + (has_precision ? "." + precision : "");
        switch (conv) {
        case 'd':
        case 'i':
            if (length == 2)
                append_value(out, base + "lld", va_arg(args, long long));
            else if (length == 3)
                append_value(out, base + "zd", va_arg(args, ssize_t));
            else if (length == 1)
                append_value(out, base + "ld", long(va_arg(args, LONG)));
            else
                append_value(out, base + "d", va_arg(args, int));
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            std::string c(1, conv);
            if (length == 2)
                append_value(out, base + "ll" + c, va_arg(args, unsigned long long));
            else if (length == 3)
                append_value(out, base + "z" + c, va_arg(args, size_t));
            else if (length == -1)
                append_value(out, base + c, unsigned(va_arg(args, unsigned) & 0xFFFF));
            else if (length == -2)
                append_value(out, base + c, unsigned(va_arg(args, unsigned) & 0xFF));
            else
                append_value(out, base + c, va_arg(args, unsigned));
            break;
        }
        case 'p': append_value(out, base + "p", va_arg(args, void*)); break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A': append_value(out, base + conv, va_arg(args, double)); break;
        case 'c':
        case 'C': {
            bool w = conv == 'c' ? (wide || (wide_default && !narrow)) : !(wide_default && !narrow);
            int ch = va_arg(args, int);
            WCHAR wc = WCHAR(ch);
            std::string text = w ? to_utf8(&wc, 1) : std::string(1, char(ch));
            append_format(out, base + "s", text.c_str());
            break;
        }
        case 's':
        case 'S': {
            bool w =
                conv == 's' ? (wide || (wide_default && !narrow)) : (narrow ? false : (wide ? true : !wide_default));
            void* ptr = va_arg(args, void*);
            if (ptr && !w && base.size() == 1) {  // plain %s: the text as it is
                out.append(static_cast<const char*>(ptr));
                break;
            }
            std::string text;
            if (!ptr)
                text = "(null)";
            else if (w)
                text = to_utf8(static_cast<const WCHAR*>(ptr), wcslen16(static_cast<const WCHAR*>(ptr)));
            else
                text = static_cast<const char*>(ptr);
            append_format(out, base + "s", text.c_str());
            break;
        }
        case 'Z': {
            void* ptr = va_arg(args, void*);
            std::string text;
            if (!ptr)
                text = "(null)";
            else if (wide)
                text = to_utf8(static_cast<PCUNICODE_STRING>(ptr));
            else {
                auto a = static_cast<PCANSI_STRING>(ptr);
                if (a->Buffer) text.assign(a->Buffer, a->Length);
            }
            append_format(out, base + "s", text.c_str());
            break;
        }
        case 'n':
            // Writing through an argument is never honoured.
            (void)va_arg(args, void*);
            break;
        default: out.append(start, size_t(p - start)); break;
        }
    }
    va_end(args);
    return out;
}

}  // namespace qor::kernel

using qor::kernel::to_utf16;
using qor::kernel::to_utf8;
using qor::kernel::wcslen16;

namespace {

// Longest string the safe helpers accept, in characters.
constexpr SIZE_T kStrsafeMaxCch = 2147483647;

NTSTATUS copy_out_w(PWSTR dest, SIZE_T cch, const std::u16string& text) {
    if (!dest || cch == 0 || cch > kStrsafeMaxCch) return STATUS_INVALID_PARAMETER;
    size_t n = std::min(text.size(), size_t(cch - 1));
    std::memcpy(dest, text.data(), n * sizeof(WCHAR));
    dest[n] = 0;
    return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS vprint_w(PWSTR dest, SIZE_T cch, PCWSTR fmt, va_list args) {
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

SIZE_T NTAPI RtlCompareMemory(const void* a, const void* b, SIZE_T length) {
    auto x = static_cast<const uint8_t*>(a);
    auto y = static_cast<const uint8_t*>(b);
    SIZE_T i = 0;
    while (i < length && x[i] == y[i]) ++i;
    return i;
}

VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING dest, PCWSTR source) {
    if (!dest) return;
    size_t bytes = wcslen16(source) * sizeof(WCHAR);
    if (bytes > 0xFFFC) bytes = 0xFFFC;
    dest->Length = USHORT(bytes);
    dest->MaximumLength = source ? USHORT(bytes + sizeof(WCHAR)) : 0;
    dest->Buffer = const_cast<PWSTR>(source);
}

VOID NTAPI RtlInitAnsiString(PANSI_STRING dest, PCSTR source) {
    if (!dest) return;
    size_t bytes = source ? std::strlen(source) : 0;
    if (bytes > 0xFFFE) bytes = 0xFFFE;
    dest->Length = USHORT(bytes);
    dest->MaximumLength = source ? USHORT(bytes + 1) : 0;
    dest->Buffer = const_cast<PCHAR>(source);
}

VOID NTAPI RtlCopyUnicodeString(PUNICODE_STRING dest, PCUNICODE_STRING source) {
    if (!dest) return;
    if (!source || !source->Buffer) {
        dest->Length = 0;
        return;
    }
    USHORT n = std::min(source->Length, dest->MaximumLength);
    n &= USHORT(~1u);
    std::memmove(dest->Buffer, source->Buffer, n);
    dest->Length = n;
    if (n + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[n / sizeof(WCHAR)] = 0;
}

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
    if (dest->Length + source->Length > dest->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<char*>(dest->Buffer) + dest->Length, source->Buffer, source->Length);
    dest->Length = USHORT(dest->Length + source->Length);
    if (dest->Length + sizeof(WCHAR) <= dest->MaximumLength) dest->Buffer[dest->Length / sizeof(WCHAR)] = 0;
    return STATUS_SUCCESS;
}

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
    std::memcpy(dest->Buffer, text.c_str(), text.size() + 1);
    dest->Length = USHORT(text.size());
    return STATUS_SUCCESS;
}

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
    char digits[40];
    int n = 0;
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
    std::string text = qor::kernel::format(fmt, args, false);
    size_t n = std::min(text.size(), size_t(cb - 1));
    std::memcpy(dest, text.data(), n);
    dest[n] = 0;
    return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS RtlStringCbPrintfA(PSTR dest, SIZE_T cb, PCSTR fmt, ...) {
    va_list args;
    va_start(args, fmt);
    NTSTATUS st = RtlStringCbVPrintfA(dest, cb, fmt, args);
    va_end(args);
    return st;
}

NTSTATUS RtlStringCbCopyW(PWSTR dest, SIZE_T cb, PCWSTR source) {
    if (!source) return STATUS_INVALID_PARAMETER;
    return copy_out_w(dest, cb / sizeof(WCHAR),
                      std::u16string(reinterpret_cast<const char16_t*>(source), wcslen16(source)));
}

NTSTATUS RtlStringCbCatW(PWSTR dest, SIZE_T cb, PCWSTR source) {
    SIZE_T cch = cb / sizeof(WCHAR);
    if (!dest || !source || cch == 0 || cch > kStrsafeMaxCch) return STATUS_INVALID_PARAMETER;
    size_t have = 0;
    while (have < cch && dest[have]) ++have;
    if (have == cch) return STATUS_INVALID_PARAMETER;
    return copy_out_w(dest + have, cch - have,
                      std::u16string(reinterpret_cast<const char16_t*>(source), wcslen16(source)));
}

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
