# The trigger manager service (32-bit). Its RPC server loop (service/rpc/src/server.cpp) is written
# against POSIX sockets (accept4, poll, MSG_NOSIGNAL, malloc_trim, file descriptors) and has no
# Winsock form yet, so the program is not linked for Windows: every other part of it is compiled
# here, against the Windows-built pugixml and libpci, as one library.
include(third_party.cmake)
foreach(lib spdlog fmt)
  if(NOT EXISTS ${header_only}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${header_only}/${lib} SYMBOLIC)
  endif()
endforeach()
set(service_sources ${QORSVC_RPC_SOURCES} ${QORSVC_HOST_SOURCES} ${SVC_SYSDESC_SOURCES} ${SVC_SYSDESC_RPC_SOURCES}
  ${SVC_SYSDESC_WIN32_SOURCES} ${SVC_BRIDGE_SOURCES} ${SVC_LINES_SOURCES} ${SVC_LINES_RPC_SOURCES} ${SVC_SCAN_SOURCES}
  ${SVC_SCAN_KQV20_SOURCES} ${SVC_SCAN_RPC_SOURCES} ${SVC_PORTIO_SOURCES} ${PXISA_SYSMODULE_BINDING_SOURCES}
  ${QORPXITRIGMGRSVC_SOURCES} ${QOR_ROLLING_FILE_SOURCES})
list(FILTER service_sources EXCLUDE REGEX "/rpc/src/server\\.cpp$")
add_library(qorsvc_windows_parts STATIC ${service_sources})
target_include_directories(qorsvc_windows_parts PRIVATE ${root}/service/rpc/include ${root}/service/host/include
  ${root}/service/sysdesc/include ${root}/service/bridge/include ${root}/service/lines/include
  ${root}/service/scan/include ${root}/service/portio/include ${root}/sysmodule/binding/include
  ${root}/sysmodule/controller/include ${root}/common/logger/include ${root}/client/include
  ${root}/common/trigger-bridge/include)
# spdlog and fmt header-only; gmtime_r from MinGW-w64's POSIX forms of the thread-safe time calls.
target_compile_definitions(qorsvc_windows_parts PRIVATE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY
  _POSIX_THREAD_SAFE_FUNCTIONS)
target_link_libraries(qorsvc_windows_parts PRIVATE qor_win_pugixml qor_win_libpci advapi32 ws2_32)
