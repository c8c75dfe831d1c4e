qor_add_test(qorwin_registry_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/registry_test.cpp ${CMAKE_CURRENT_LIST_DIR}/registry_format_test.cpp
  LIBS qorwin_static)
qor_add_test(qorwin_profile_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/profile_test.cpp LIBS qorwin_static)
qor_add_benchmark(qorwin_registry_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/../bench/registry_bench.cpp LIBS qorwin_static)
# The .reg import on arbitrary text, with the written form read back.
qor_add_fuzz(qorwin_reg_format_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/reg_format_fuzz.cpp LIBS qorwin_static
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/reg_format_corpus)
