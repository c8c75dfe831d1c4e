# The trigger operations over the shared table, kept apart from the DLL's entry points so they can
# be tested on an in-memory table.
add_library(qorpxie_logic STATIC ${QORPXIE_LOGIC_SOURCES})
target_include_directories(qorpxie_logic PUBLIC src)
target_link_libraries(qorpxie_logic PUBLIC qorwin trigmgr_table pxisa_sysmodule_api pxisa_chassistrig_api
  qorpxi_trigger_bridge)
target_compile_options(qorpxie_logic PRIVATE -fno-gnu-unique)

qor_add_test(pxie_core_test SOURCES tests/pxie_core_test.cpp tests/pxie_model_test.cpp LIBS qorpxie_logic)

# Client processes through the DLL on the table of the real trigger state driver under qorsys.
add_executable(pxie_client tests/pxie_client.cpp)
target_link_libraries(pxie_client PRIVATE qorwin)
qor_add_test(pxie_system_test SOURCES tests/pxie_system_test.cpp LIBS qorsys_core trigmgr_table qortestsm_state
  pxisa_sysmodule_api)
target_compile_definitions(pxie_system_test PRIVATE
  QORSYS_PATH="$<TARGET_FILE:qorsys>" TEST_SERVICE_PATH="$<TARGET_FILE:qorsys_test_service>"
  TRIGGER_STATE_DRIVER="$<TARGET_FILE:qortmdrvsys>" PXIE_CLIENT="$<TARGET_FILE:pxie_client>"
  TMD_DLL="$<TARGET_FILE:qorpxietmdu>" TESTSM_DLL="$<TARGET_FILE:qortestsm>")
add_dependencies(pxie_system_test qorsys qortmdrvsys pxie_client qorpxietmdu qortestsm)

qor_add_benchmark(pxie_bench SOURCES bench/pxie_bench.cpp LIBS qorpxie_logic)

qor_add_test(pxie_discovery_test SOURCES tests/pxie_discovery_test.cpp LIBS qorpxie_logic qortestsm_state qorbase)
target_compile_definitions(pxie_discovery_test PRIVATE TESTSM_DLL="$<TARGET_FILE:qortestsm>")
add_dependencies(pxie_discovery_test qortestsm)
