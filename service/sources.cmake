# The sources of QORPXITrigMgrSvc.exe, library by library, named once for the native build and the
# Windows build.
set(svc ${CMAKE_CURRENT_LIST_DIR})
file(GLOB QORSVC_RPC_SOURCES CONFIGURE_DEPENDS ${svc}/rpc/src/*.cpp)
file(GLOB QORSVC_HOST_SOURCES CONFIGURE_DEPENDS ${svc}/host/src/*.cpp)
set(SVC_SYSDESC_SOURCES ${svc}/sysdesc/src/ini_document.cpp ${svc}/sysdesc/src/chassis_record.cpp
  ${svc}/sysdesc/src/open_chassis.cpp)
set(SVC_SYSDESC_RPC_SOURCES ${svc}/sysdesc/src/open_chassis_rpc.cpp)
set(SVC_SYSDESC_WIN32_SOURCES ${svc}/sysdesc/src/win32_host.cpp)
set(SVC_BRIDGE_SOURCES ${svc}/bridge/src/smbop_chassis.cpp)
set(SVC_LINES_SOURCES ${svc}/lines/src/line_table.cpp)
set(SVC_LINES_RPC_SOURCES ${svc}/lines/src/line_methods_rpc.cpp)
set(SVC_SCAN_SOURCES ${svc}/scan/src/pci_access.cpp ${svc}/scan/src/pci_scan.cpp ${svc}/scan/src/startup_scan.cpp)
set(SVC_SCAN_KQV20_SOURCES ${svc}/scan/src/chassis_scan_kqv20.cpp)
set(SVC_SCAN_RPC_SOURCES ${svc}/scan/src/scan_rpc.cpp)
set(SVC_PORTIO_SOURCES ${svc}/portio/src/portio.cpp)
set(QORPXITRIGMGRSVC_SOURCES ${svc}/src/main.cpp)
