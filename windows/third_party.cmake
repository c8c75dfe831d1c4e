# The compiled libraries the service needs, built for Windows by this build from Debian's source
# packages (apt-get source, checked by apt against the signed source index) into the build folder:
# pugixml (one C++ source, compiled here) and libpci of pciutils (its own make, for the Windows
# host). The versions are those of the host's -dev packages, so that both builds read the same
# code. Header-only ones (Boost, nlohmann/json, spdlog and fmt in header-only mode) come from the
# host's Debian packages as they are.
set(third_party ${CMAKE_BINARY_DIR}/third-party)
file(MAKE_DIRECTORY ${third_party}/include)

# The source package of dev_package, fetched into third_party; out names its unpacked folder.
function(qor_source_package source dev_package out)
  execute_process(COMMAND dpkg-query -W -f=\${source:Version} ${dev_package} OUTPUT_VARIABLE version
    RESULT_VARIABLE failed)
  if(failed OR NOT version)
    message(FATAL_ERROR "${dev_package} is not installed: run scripts/setup")
  endif()
  string(REGEX REPLACE "^[0-9]+:" "" upstream ${version})
  string(REGEX REPLACE "-[^-]*$" "" upstream ${upstream})
  set(dir ${third_party}/${source}-${upstream})
  add_custom_command(OUTPUT ${dir}/.fetched
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${dir}
    COMMAND apt-get source -q=2 ${source}=${version}
    COMMAND ${CMAKE_COMMAND} -E touch ${dir}/.fetched
    WORKING_DIRECTORY ${third_party}
    COMMENT "Debian source package ${source} ${version}" VERBATIM)
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

qor_source_package(pugixml libpugixml-dev pugixml_dir)
add_custom_command(OUTPUT ${pugixml_dir}/src/pugixml.cpp DEPENDS ${pugixml_dir}/.fetched)
add_library(qor_win_pugixml STATIC ${pugixml_dir}/src/pugixml.cpp)
target_include_directories(qor_win_pugixml SYSTEM PUBLIC ${pugixml_dir}/src)
# Its own code, not ours: its warnings are not errors here.
target_compile_options(qor_win_pugixml PRIVATE -w)

qor_source_package(pciutils libpci-dev pciutils_dir)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(pci_host i386-windows)
else()
  set(pci_host x86_64-windows)
endif()
add_custom_command(OUTPUT ${pciutils_dir}/lib/libpci.a
  COMMAND make -s -C ${pciutils_dir} lib/libpci.a CROSS_COMPILE=${mingw_triplet}- HOST=${pci_host} ZLIB=no DNS=no
    HWDB=no IDSDIR=
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${pciutils_dir}/lib ${third_party}/include/pci
  DEPENDS ${pciutils_dir}/.fetched
  COMMENT "libpci for ${pci_host}" VERBATIM)
add_custom_target(qor_win_libpci_build DEPENDS ${pciutils_dir}/lib/libpci.a)
add_library(qor_win_libpci STATIC IMPORTED)
set_target_properties(qor_win_libpci PROPERTIES IMPORTED_LOCATION ${pciutils_dir}/lib/libpci.a)
target_include_directories(qor_win_libpci INTERFACE ${third_party}/include)
target_link_libraries(qor_win_libpci INTERFACE cfgmgr32 advapi32)
add_dependencies(qor_win_libpci qor_win_libpci_build)
