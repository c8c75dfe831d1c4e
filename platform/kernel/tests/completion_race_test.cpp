// A user request completed while its file closes. The close waits only until the file has nothing
// outstanding and then frees the file's record, lock included: a completing thread must not touch
// the file once the request has left that list. Both threads share one CPU and the completer runs
// at idle priority, so the closer is scheduled the moment the completer lets the lock go.
#include <gtest/gtest.h>
#include <ntddk.h>
#include <pthread.h>
#include <sched.h>

#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "objects.h"

namespace {

using qor::kernel::FileRec;
using qor::kernel::IrpRec;

bool run_on_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
}

TEST(KernelIrpCompletion, LeavesTheFileAloneOnceTheRequestIsOffItsList) {
    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(before), &before), 0);
    const int cpu = sched_getcpu();
    if (cpu < 0 || !run_on_cpu(cpu)) GTEST_SKIP() << "threads cannot be placed on one CPU here";

    alignas(FileRec) unsigned char storage[sizeof(FileRec)];
    auto* file = new (storage) FileRec;
    PIRP irp = IoAllocateIrp(1, FALSE);
    ASSERT_NE(irp, nullptr);
    auto* rec = new IrpRec;  // the host's quarantine frees it with the IRP
    rec->irp = irp;
    rec->file = file;
    irp->HostPrivate = rec;
    irp->IoStatus.Status = STATUS_SUCCESS;
    file->outstanding.push_back(irp);

    bool idle = false, touched = false;
    std::unique_lock lock(file->lock);
    std::thread completer([&] {
        run_on_cpu(cpu);
        sched_param none{};
        idle = pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) == 0;
        try {
            IoCompleteRequest(irp, IO_NO_INCREMENT);
        } catch (const std::system_error&) {
            touched = true;  // locked what the close had already freed
        }
    });
    // As the file's close does: wait for nothing outstanding, then free the record.
    file->idle.wait(lock, [&] { return file->outstanding.empty(); });
    lock.unlock();
    file->~FileRec();
    std::memset(storage, 0xFF, sizeof(storage));
    completer.join();
    pthread_setaffinity_np(pthread_self(), sizeof(before), &before);

    EXPECT_TRUE(idle) << "the completer could not be given idle priority";
    EXPECT_FALSE(touched) << "the completion locked the file's lock after the file was gone";
}

}  // namespace
