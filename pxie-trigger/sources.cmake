# The sources of QORPXIeTMDu.dll, named once for the native build and the Windows build.
set(QORPXIETMD_CORE_SOURCES tmd_state.cpp)
list(TRANSFORM QORPXIETMD_CORE_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
set(QORPXIE_LOGIC_SOURCES sessions.cpp reservations.cpp routes.cpp discovery.cpp table_lock.cpp)
list(TRANSFORM QORPXIE_LOGIC_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
set(QORPXIETMDU_SOURCES KlnPXIeTMDu.cpp chassistrig.cpp)
list(TRANSFORM QORPXIETMDU_SOURCES PREPEND ${CMAKE_CURRENT_LIST_DIR}/src/)
