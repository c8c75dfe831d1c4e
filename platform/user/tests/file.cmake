qor_add_test(qorwin_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_test.cpp LIBS qorwin_static)
