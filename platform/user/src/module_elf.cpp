/*
 * Looks up a named section in an ELF file by parsing its headers directly, so nothing is mapped or
 * run. The parser asks for bytes only through a ReadAt callback that refuses ranges outside its
 * source, which lets one routine serve both an open file and a memory image. Every offset and size
 * taken from the headers is untrusted until it has been checked against the source size. A
 * separate check reads just the identification, type and machine to tell whether this process
 * could map the file.
 */
#include "module_elf.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "qorbase/fd.h"

namespace qor::win::elf {
namespace {

// Reads len bytes at off into dst; false when that range is not wholly inside the source.
using ReadAt = std::function<bool(uint64_t off, void* dst, size_t len)>;

// Holds either class's section header, with 32-bit fields widened so the search needs only one
// code path.
struct Shdr {
    uint32_t name = 0;
    uint32_t type = 0;
    uint64_t addr = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t link = 0;
};

// Subtracts instead of adding, since off + len could wrap: off 10 with len 2^64 - 5 sums to 5, yet
// is refused here for total 100.
bool in_range(uint64_t off, uint64_t len, uint64_t total) { return off <= total && len <= total - off; }

std::optional<Shdr> read_shdr(const ReadAt& read, bool is64, uint64_t at) {
    Shdr s;
    if (is64) {
        Elf64_Shdr h;
        if (!read(at, &h, sizeof h)) return std::nullopt;
        s = {h.sh_name, h.sh_type, h.sh_addr, h.sh_offset, h.sh_size, h.sh_link};
    } else {
        Elf32_Shdr h;
        if (!read(at, &h, sizeof h)) return std::nullopt;
        s = {h.sh_name, h.sh_type, h.sh_addr, h.sh_offset, h.sh_size, h.sh_link};
    }
    return s;
}

// A source too short for the identification bytes is not_elf; one that passes them but breaks off
// later is malformed. The contents of out count only when ok is returned, because it is filled
// before the last range check.
Status find_in(const ReadAt& read, uint64_t file_size, std::string_view name, Section& out) {
    unsigned char ident[EI_NIDENT];
    if (!read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return Status::not_elf;
    if (ident[EI_DATA] != ELFDATA2LSB) return Status::not_elf;
    const bool is64 = ident[EI_CLASS] == ELFCLASS64;
    if (!is64 && ident[EI_CLASS] != ELFCLASS32) return Status::not_elf;

    uint64_t shoff;
    uint32_t shentsize, shnum, shstrndx;
    if (is64) {
        Elf64_Ehdr e;
        if (!read(0, &e, sizeof e)) return Status::malformed;
        shoff = e.e_shoff, shentsize = e.e_shentsize, shnum = e.e_shnum, shstrndx = e.e_shstrndx;
    } else {
        Elf32_Ehdr e;
        if (!read(0, &e, sizeof e)) return Status::malformed;
        shoff = e.e_shoff, shentsize = e.e_shentsize, shnum = e.e_shnum, shstrndx = e.e_shstrndx;
    }
    if (shoff == 0) return Status::absent;  // stripped of section headers: nothing to find
    // Larger entries are accepted: the walk steps by shentsize and reads just the known leading
    // part of each.
    if (shentsize < (is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr))) return Status::malformed;
    // Extended numbering keeps the real counts in section 0.
    if (shnum == 0 || shstrndx == SHN_XINDEX) {
        auto zero = read_shdr(read, is64, shoff);
        if (!zero) return Status::malformed;
        if (shnum == 0) {
            if (zero->size > file_size) return Status::malformed;
            shnum = static_cast<uint32_t>(zero->size);
        }
        if (shstrndx == SHN_XINDEX) shstrndx = zero->link;
    }
    // Ten 64-byte entries at offset 1000 need a file of at least 1640 bytes. The product is formed
    // in 64 bits, and once this passes, no entry offset computed below can wrap. A count still
    // zero fails too, as no index is below it.
    if (!in_range(shoff, uint64_t(shnum) * shentsize, file_size) || shstrndx >= shnum) return Status::malformed;

    auto strtab = read_shdr(read, is64, shoff + uint64_t(shstrndx) * shentsize);
    // A NOBITS section occupies no file bytes, so it cannot supply names.
    if (!strtab || strtab->type == SHT_NOBITS || !in_range(strtab->offset, strtab->size, file_size))
        return Status::malformed;

    // Comparing the NUL as well makes the match exact: ".text" does not match ".text.hot".
    std::vector<char> want(name.begin(), name.end());
    want.push_back('\0');
    std::vector<char> got(want.size());
    // Entry 0 is reserved and never a real section. The first match wins.
    for (uint32_t i = 1; i < shnum; ++i) {
        auto sh = read_shdr(read, is64, shoff + uint64_t(i) * shentsize);
        if (!sh) return Status::malformed;
        // The name must end, with its NUL, inside the string table.
        if (sh->name >= strtab->size || want.size() > strtab->size - sh->name) continue;
        if (!read(strtab->offset + sh->name, got.data(), got.size())) return Status::malformed;
        if (got != want) continue;
        out.addr = sh->addr;
        out.offset = sh->offset;
        out.size = sh->size;
        out.has_data = sh->type != SHT_NOBITS;
        // The size of a NOBITS section describes memory only, so it may exceed the file.
        if (out.has_data && !in_range(sh->offset, sh->size, file_size)) return Status::malformed;
        return Status::ok;
    }
    return Status::absent;
}

class File {
public:
    explicit File(const std::string& path) {
        fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd_) {
            status_ = (errno == ENOENT || errno == ENOTDIR) ? Status::missing : Status::unreadable;
            return;
        }
        struct stat st;
        if (::fstat(fd_.get(), &st) != 0) {
            status_ = Status::unreadable;
        } else if (!S_ISREG(st.st_mode)) {
            // A directory can be opened read-only, so it is turned away here.
            status_ = Status::missing;
        } else {
            size_ = static_cast<uint64_t>(st.st_size);
            status_ = Status::ok;
        }
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    Status status() const { return status_; }
    uint64_t size() const { return size_; }
    // Loops because pread may return fewer bytes than asked. A return of 0 means the file shrank
    // after its size was taken, and counts as failure.
    bool read(uint64_t off, void* dst, size_t len) const {
        if (!in_range(off, len, size_)) return false;
        auto* p = static_cast<char*>(dst);
        while (len > 0) {
            ssize_t n = ::pread(fd_.get(), p, len, static_cast<off_t>(off));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            p += n, off += static_cast<uint64_t>(n), len -= static_cast<size_t>(n);
        }
        return true;
    }
    // The callback keeps a pointer to this File, which must outlive it.
    ReadAt reader() const {
        return [this](uint64_t off, void* dst, size_t len) { return read(off, dst, len); };
    }

private:
    qor::base::UniqueFd fd_;
    uint64_t size_ = 0;
    Status status_ = Status::unreadable;
};

}  // namespace

Fit check_loadable(const std::string& host_path) {
    File f(host_path);
    if (f.status() == Status::missing) return Fit::missing;
    if (f.status() != Status::ok) return Fit::unreadable;
#if defined(__x86_64__)
    constexpr unsigned kMachine = EM_X86_64;
#elif defined(__i386__)
    constexpr unsigned kMachine = EM_386;
#elif defined(__aarch64__)
    constexpr unsigned kMachine = EM_AARCH64;
#else
#error "unknown machine"
#endif
    constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
    unsigned char ident[EI_NIDENT];
    if (!f.read(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0 || ident[EI_CLASS] != kClass ||
        ident[EI_DATA] != ELFDATA2LSB)
        return Fit::foreign;
    uint16_t type, machine;  // same offsets in both classes
    if (!f.read(offsetof(Elf64_Ehdr, e_type), &type, 2) || !f.read(offsetof(Elf64_Ehdr, e_machine), &machine, 2))
        return Fit::foreign;
    // Position-independent executables are ET_DYN too and pass; fixed-address executables and
    // relocatable objects are foreign.
    return type == ET_DYN && machine == kMachine ? Fit::loadable : Fit::foreign;
}

Status find_section(const std::string& host_path, std::string_view name, Section& out) {
    File f(host_path);
    if (f.status() != Status::ok) return f.status();
    return find_in(f.reader(), f.size(), name, out);
}

Status read_section(const std::string& host_path, std::string_view name, size_t max_size, std::vector<uint8_t>& out) {
    File f(host_path);
    if (f.status() != Status::ok) return f.status();
    Section s;
    Status st = find_in(f.reader(), f.size(), name, s);
    if (st != Status::ok) return st;
    // Checked before the resize, so a header cannot demand more than max_size bytes of memory.
    if (!s.has_data || s.size > max_size) return Status::malformed;
    out.resize(static_cast<size_t>(s.size));
    return f.read(s.offset, out.data(), out.size()) ? Status::ok : Status::unreadable;
}

Status find_section_in(const uint8_t* image, size_t size, std::string_view name, Section& out) {
    // memcpy lets headers lie at any alignment in the image. The references captured here are used
    // only during the call below.
    ReadAt read = [&](uint64_t off, void* dst, size_t len) {
        if (!in_range(off, len, size)) return false;
        std::memcpy(dst, image + off, len);
        return true;
    };
    return find_in(read, size, name, out);
}

}  // namespace qor::win::elf
