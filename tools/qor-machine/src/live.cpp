/*
 * Carries requests to the machine inside a root's qorsys, one reply for each. A connection must be
 * opened first: that makes the root current, connects and sends a Hello naming the Machine kind.
 * Each call then sends three numbers and the strings as one frame and splits the reply into error,
 * value and data. The descriptor is the only state kept between calls; while it is empty, calls
 * return false.
 */
#include "live.h"

#include <unistd.h>

#include <cstring>

#include "qorbase/root.h"
#include "qorsys/protocol.h"
#include "qorsys/wire.h"

namespace qor::machine::live {

bool Connection::open(const std::string& root, std::string* error) {
    // Must come first: connect_qorsys takes no root and so uses the current one.
    qor::base::set_root(root);
    fd_.reset(qor::sys::connect_qorsys());
    if (!fd_) {
        if (error) *error = "no qorsys is running on " + root;
        return false;
    }
    qor::sys::Hello hello{uint32_t(qor::sys::ConnKind::Machine), uint32_t(::getpid()), uint32_t(::gettid()),
                          uint32_t(sizeof(void*) * 8)};
    if (!qor::sys::send_frame(fd_.get(), qor::sys::kMsgHello, &hello, sizeof(hello))) {
        if (error) *error = "the qorsys of " + root + " closed the connection";
        fd_.reset();
        return false;
    }
    return true;
}

bool Connection::call(uint32_t type, uint32_t a, uint32_t b, uint32_t c, const std::vector<std::string>& strings,
                      Result& out) {
    out = Result{};
    if (!fd_) return false;
    qor::sys::MachineRequest req{a, b, c, uint32_t(strings.size())};
    auto payload = qor::sys::pack_with_strings(req, strings);
    qor::sys::Frame reply;
    if (!qor::sys::send_frame(fd_.get(), type, payload.data(), uint32_t(payload.size())) ||
        !qor::sys::recv_frame(fd_.get(), reply))
        return false;
    // The size check keeps the copy inside the payload and the subtraction below from wrapping; a
    // reply of exactly the header's size gives empty data.
    if (reply.type != qor::sys::kMsgMachineReply || reply.payload.size() < sizeof(qor::sys::MachineReply)) return false;
    qor::sys::MachineReply head;
    std::memcpy(&head, reply.payload.data(), sizeof(head));
    out.error = head.error;
    out.value = head.value;
    out.data.assign(reinterpret_cast<const char*>(reply.payload.data()) + sizeof(head),
                    reply.payload.size() - sizeof(head));
    return true;
}

}  // namespace qor::machine::live
