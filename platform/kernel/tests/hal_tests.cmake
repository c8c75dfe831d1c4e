# The HAL: direct calls and a test driver in an in-process host, over a shipped machine.
qor_add_driver(qorkrnl_haltestdrv qorhaltest.sys SOURCES hal_testdrv.cpp LIBS qorkrnl)
qor_add_test(qorkrnl_hal_test SOURCES hal_test.cpp hal_driver_test.cpp LIBS qor_kernel_test_support qorwin_static qormachine qorbase)
target_compile_definitions(qorkrnl_hal_test PRIVATE QORKRNL_HALTESTDRV_PATH="$<TARGET_FILE:qorkrnl_haltestdrv>")
add_dependencies(qorkrnl_hal_test qorkrnl_haltestdrv)
