# The sources of qorpxi.sys, named once for the native build and the Windows build.
set(QORPXI_SOURCES driver.cpp dispatch.cpp request.cpp ioctl.cpp pnp.cpp power.cpp hardware.cpp registers.cpp channels.cpp mailbox.cpp
  stream.cpp records.cpp queue.cpp log.cpp messages.cpp)
list(TRANSFORM QORPXI_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
