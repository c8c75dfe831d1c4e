/*
 * Checks the life of a handle, from insert_handle to CloseHandle, and that the last error belongs
 * to the thread that set it. A Probe object stands behind a handle and counts its closings in an
 * int owned by the test.
 */
#include <gtest/gtest.h>

#include <thread>
#include <windows.h>

#include "handle_table.h"

namespace {

// The count lives outside the object so that it can still be read once the table has let go of it.
struct Probe : qor::win::Object {
    int* closed;
    explicit Probe(int* c) : closed(c) {}
    void on_close() override { ++*closed; }
};

TEST(Handles, InsertedHandleIsNeitherNullNorPseudo) {
    int closed = 0;
    HANDLE h = qor::win::insert_handle(std::make_shared<Probe>(&closed));
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 4, 0u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(closed, 1);
}

TEST(Handles, ClosingTwiceFailsWithInvalidHandle) {
    int closed = 0;
    HANDLE h = qor::win::insert_handle(std::make_shared<Probe>(&closed));
    ASSERT_TRUE(CloseHandle(h));
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(CloseHandle(h));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(closed, 1);
}

TEST(Handles, PseudoHandlesCloseAsNoOp) {
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
}

TEST(Handles, BogusHandlesFail) {
    // Null, a value that isn't a multiple of 4, and a multiple of 4 that was not handed out.
    for (HANDLE h : {HANDLE(nullptr), HANDLE(uintptr_t(0x7777)), HANDLE(uintptr_t(0x100000))}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(Handles, LastErrorIsPerThread) {
    SetLastError(5);
    DWORD other = 1;
    // Starting other at 1 shows that the new thread really read a 0.
    std::thread([&] { other = GetLastError(); }).join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(GetLastError(), 5u);
}

}  // namespace
