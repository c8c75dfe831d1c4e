// The one schema of requests and replies between processes and qorsys. Every connection starts
// with a Hello frame naming what the connection is for; qorsys hands it to the part that serves
// that kind. Payloads are the packed structures below, followed where noted by text.
#pragma once

#include <cstdint>

namespace qor::sys {

enum class ConnKind : uint32_t {
    Scm = 1,                // service control manager client calls (OpenSCManagerA ...)
    ServiceDispatcher = 2,  // a service process's StartServiceCtrlDispatcherA
    Device = 3,             // one user-mode device handle (CreateFileA on a device)
    Machine = 4,            // qor-machine: look at and poke the simulated machine
    Control = 5,            // qorsys itself (shutdown, status)
};

enum MsgType : uint32_t {
    kMsgHello = 1,
};

#pragma pack(push, 1)
struct Hello {
    uint32_t kind;  // ConnKind
    uint32_t pid;
    uint32_t tid;
    uint32_t bits;  // 32 or 64: the caller process's bitness
};
#pragma pack(pop)

}  // namespace qor::sys
