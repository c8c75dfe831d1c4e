# How a deliverable becomes a PE file, and the checks on each.

# ctest case: the PE file has the shipped format (PE32 or PE32+) and its export table holds exactly
# the listed names (and, for "name @ordinal" lines, those ordinals).
function(qor_check_pe_exports target list_file)
  add_test(NAME pe_exports.${target}
    COMMAND ${root}/scripts/check-pe-exports --format ${QOR_PE_FORMAT} ${QOR_MINGW_OBJDUMP} $<TARGET_FILE:${target}>
      ${list_file})
endfunction()
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(QOR_PE_FORMAT PE32)
else()
  set(QOR_PE_FORMAT PE32+)
endif()

# A user-mode deliverable DLL under its Windows file name. EXPORTS lists its published names;
# DEF_FROM names a source whose QOR_EXPORT_TABLE gives names and ordinals, turned into a
# module-definition file. On 32 bits the standard calling convention decorates a name as Name@N:
# the published names are undecorated.
function(qor_add_pe_dll target winname)
  cmake_parse_arguments(ARG "" "EXPORTS;DEF_FROM" "SOURCES;INCLUDES;LIBS" ${ARGN})
  get_filename_component(base ${winname} NAME_WE)
  set(sources ${ARG_SOURCES})
  set(exports ${ARG_EXPORTS})
  if(ARG_DEF_FROM)
    set(exports ${CMAKE_CURRENT_BINARY_DIR}/${base}.exports.def)
    set(link_def ${CMAKE_CURRENT_BINARY_DIR}/${base}.def)
    qor_def_from_export_table(${ARG_DEF_FROM} ${winname} ${exports} ${link_def})
    list(APPEND sources ${link_def})
  endif()
  add_library(${target} SHARED ${sources})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${base} SUFFIX .dll)
  target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # A .def name without its @N binds to the decorated routine (stdcall fix-up, said once here).
    target_link_options(${target} PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup)
  endif()
  qor_check_pe_exports(${target} ${exports})
endfunction()

# "301 Name Symbol\n" lines of a QOR_EXPORT_TABLE become "Name = Symbol @301" lines of a .def file
# (def), which the export check reads. On 32 bits the linker is given its own form (link_def):
# --kill-at drops the last @N of every exported name, so a published name that is itself decorated
# carries its @N twice there.
function(qor_def_from_export_table source winname def link_def)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REGEX MATCHALL "\"([0-9]+) ([^ \"]+) ([A-Za-z_][A-Za-z0-9_]*)\\\\n\"" lines "${text}")
  if(NOT lines)
    message(FATAL_ERROR "${source}: no QOR_EXPORT_TABLE lines")
  endif()
  set(out "LIBRARY ${winname}\nEXPORTS\n")
  set(link_out "${out}")
  foreach(line ${lines})
    string(REGEX REPLACE "\"([0-9]+) ([^ \"]+) ([A-Za-z_0-9]+)\\\\n\"" "\\1;\\2;\\3" fields "${line}")
    list(GET fields 0 ordinal)
    list(GET fields 1 name)
    list(GET fields 2 symbol)
    set(link_name ${name})
    if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND name MATCHES "(@[0-9]+)$")
      string(APPEND link_name ${CMAKE_MATCH_1})
    endif()
    if(name STREQUAL symbol)
      string(APPEND out "  ${name} @${ordinal}\n")
      string(APPEND link_out "  ${name} @${ordinal}\n")
    else()
      string(APPEND out "  \"${name}\" = ${symbol} @${ordinal}\n")
      string(APPEND link_out "  \"${link_name}\" = ${symbol} @${ordinal}\n")
    endif()
  endforeach()
  # Written as they are (no @VAR@ substitution: the names hold @), touched only when changed.
  file(WRITE ${def}.new "${out}")
  file(COPY_FILE ${def}.new ${def} ONLY_IF_DIFFERENT)
  file(WRITE ${link_def}.new "${link_out}")
  file(COPY_FILE ${link_def}.new ${link_def} ONLY_IF_DIFFERENT)
endfunction()
