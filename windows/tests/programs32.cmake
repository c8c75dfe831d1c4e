# The 32-bit programs of the Wine tests (preset mingw32), which the mingw preset's tests run.
include(${CMAKE_CURRENT_LIST_DIR}/programs.cmake)
