#include "service_link.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "qorsys/wire.h"

namespace qor::win::svc {

int connect_as(qor::sys::ConnKind kind) {
    int fd = qor::sys::connect_qorsys();
    if (fd < 0) return -1;
    qor::sys::Hello hello{uint32_t(kind), uint32_t(::getpid()), uint32_t(::gettid()),
                          uint32_t(sizeof(void*) * 8)};
    if (!qor::sys::send_frame(fd, qor::sys::kMsgHello, &hello, sizeof(hello))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace qor::win::svc
