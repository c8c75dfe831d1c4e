qor_add_test(qorwin_handles_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/handles_test.cpp LIBS qorwin_static)
