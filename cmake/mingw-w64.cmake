# Cross build of the 64-bit deliverables and the drivers as PE32+ files (preset mingw).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-toolchain.cmake)
