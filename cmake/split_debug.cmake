# Included by the install rules of cmake/packaging.cmake with
# vandrel_strip_file (an installed program) and vandrel_debug_dir: moves the
# program's debug symbols into vandrel_debug_dir/.build-id/XX/REST.debug
# (where gdb looks them up by the program's build ID, as Debian's -dbgsym
# packages lay them out) and strips the installed program as Debian's
# dh_strip does. The build's own program keeps its symbols.
find_program(vandrel_objcopy objcopy REQUIRED)
find_program(vandrel_readelf readelf REQUIRED)
execute_process(COMMAND env LC_ALL=C ${vandrel_readelf} -n "${vandrel_strip_file}"
                OUTPUT_VARIABLE notes RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${vandrel_strip_file} has no build ID (readelf -n): the linker must "
                      "write one (--build-id) so that its debug symbols can be found.")
endif()
set(debug_file "${vandrel_debug_dir}/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
get_filename_component(debug_folder "${debug_file}" DIRECTORY)
file(MAKE_DIRECTORY "${debug_folder}")
foreach(step "--only-keep-debug;${vandrel_strip_file};${debug_file}"
             "--remove-section=.comment;--remove-section=.note;--strip-unneeded;${vandrel_strip_file}")
  execute_process(COMMAND ${vandrel_objcopy} ${step} RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy ${step} failed: ${error}")
  endif()
endforeach()
message(STATUS "Debug symbols of ${vandrel_strip_file}: ${debug_file}")
