# The trigger operations over the shared table, kept apart from the DLL's entry points so they can
# be tested on an in-memory table.
add_library(qorpxie_logic STATIC src/sessions.cpp src/reservations.cpp src/routes.cpp src/discovery.cpp
  src/table_lock.cpp)
target_include_directories(qorpxie_logic PUBLIC src)
target_link_libraries(qorpxie_logic PUBLIC qorwin trigmgr_table pxisa_sysmodule_api)
target_compile_options(qorpxie_logic PRIVATE -fno-gnu-unique)

qor_add_test(pxie_core_test SOURCES tests/pxie_core_test.cpp LIBS qorpxie_logic)
