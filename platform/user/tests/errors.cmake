qor_add_test(qorwin_errno_table_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/errno_table_test.cpp LIBS qorwin_static)
