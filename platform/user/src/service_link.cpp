/*
 * Opens a connection to qorsys and sends a Hello with the kind, process, thread and pointer width
 * (8 bytes gives 64); the caller owns the returned descriptor.
 */
#include "service_link.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "qorbase/fd.h"
#include "qorsys/wire.h"

namespace qor::win::svc {

int connect_as(qor::sys::ConnKind kind) {
    qor::base::UniqueFd fd(qor::sys::connect_qorsys());
    if (!fd) return -1;
    qor::sys::Hello hello{uint32_t(kind), uint32_t(::getpid()), uint32_t(::gettid()), uint32_t(sizeof(void*) * 8)};
    if (!qor::sys::send_frame(fd.get(), qor::sys::kMsgHello, &hello, sizeof(hello))) return -1;
    return fd.release();
}

}  // namespace qor::win::svc
