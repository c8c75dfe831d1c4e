# The trigger manager service, QORPXITrigMgrSvc.exe (32-bit), linked against the Windows-built
# pugixml and libpci and Winsock.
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
add_executable(QORPXITrigMgrSvc ${service_sources})
target_include_directories(QORPXITrigMgrSvc PRIVATE ${root}/service/rpc/include ${root}/service/host/include
  ${root}/service/sysdesc/include ${root}/service/bridge/include ${root}/service/lines/include
  ${root}/service/scan/include ${root}/service/portio/include ${root}/sysmodule/binding/include
  ${root}/sysmodule/controller/include ${root}/common/logger/include ${root}/client/include
  ${root}/common/trigger-bridge/include)
# spdlog and fmt header-only; gmtime_r from MinGW-w64's POSIX forms of the thread-safe time calls.
target_compile_definitions(QORPXITrigMgrSvc PRIVATE SPDLOG_HEADER_ONLY FMT_HEADER_ONLY
  _POSIX_THREAD_SAFE_FUNCTIONS NOMINMAX)
target_link_libraries(QORPXITrigMgrSvc PRIVATE qor_win_pugixml qor_win_libpci advapi32 ws2_32)
# A PE32 program carrying its own C++ runtime, exporting nothing.
qor_check_pe_exports(QORPXITrigMgrSvc ${CMAKE_CURRENT_LIST_DIR}/service.exports)
