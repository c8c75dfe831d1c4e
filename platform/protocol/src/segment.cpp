/*
 * Creates, checks and maps the sealed memfd behind a shared segment, reporting failure at any step
 * as a null data pointer.
 */
#include "qorsys/segment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qor::sys {
namespace {

uint8_t* map_shared(int fd, size_t length) {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

}  // namespace

Segment make_segment(size_t length) {
    Segment s;
    s.fd.reset(::memfd_create("qor-io-segment", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    // The size is set first, because ftruncate can no longer change it once the shrink and grow
    // seals are on.
    if (!s.fd || ::ftruncate(s.fd.get(), off_t(length)) != 0 ||
        ::fcntl(s.fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        s.fd.reset();
        return s;
    }
    s.data = map_shared(s.fd.get(), length);
    if (s.data)
        s.length = length;
    else
        s.fd.reset();
    return s;
}

uint8_t* map_segment(int fd, size_t length) {
    struct stat st;
    int seals = ::fcntl(fd, F_GET_SEALS);
    // Seals are read before the size, so a size that passes here cannot fall afterwards.
    if (seals < 0 || !(seals & F_SEAL_SHRINK) || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < off_t(length))
        return nullptr;
    return map_shared(fd, length);
}

void unmap_segment(uint8_t* data, size_t length) {
    // Null is skipped, so the result of a failed mapping may be passed.
    if (data) ::munmap(data, length);
}

}  // namespace qor::sys
