# The kernel's asynchronous half: a test driver over an instrument of the machine, in an in-process
# host, and a client process that maps the instrument's register window.
qor_add_driver(qorkrnl_asyncdrv qorasync.sys SOURCES asyncdrv.cpp LIBS qorkrnl)
add_executable(qorkrnl_async_client async_client.cpp)
target_link_libraries(qorkrnl_async_client PRIVATE qorwin)
qor_add_test(qorkrnl_async_test SOURCES async_test.cpp LIBS qor_kernel_test_support qorwin_static qormachine qorbase)
target_compile_definitions(qorkrnl_async_test PRIVATE QORKRNL_ASYNCDRV_PATH="$<TARGET_FILE:qorkrnl_asyncdrv>"
  QORKRNL_ASYNC_CLIENT="$<TARGET_FILE:qorkrnl_async_client>")
add_dependencies(qorkrnl_async_test qorkrnl_asyncdrv qorkrnl_async_client)
