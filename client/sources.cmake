# The sources of QORPXITrigMgr.dll, named once for the native build and the Windows build.
set(QORTRIGCLIENT_CORE_SOURCES handle_table.cpp rpc_client.cpp bounded_socket.cpp ansi_text.cpp)
list(TRANSFORM QORTRIGCLIENT_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
set(QORPXITRIGMGR_SOURCES chassistrig.cpp)
list(TRANSFORM QORPXITRIGMGR_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
