# Every folder a consumer of the velotrix target gets on its include path
# holds the public header and nothing else, so that no module header is
# reachable from outside the library.
#
# Usage: cmake -DDIRS="<dir>;<dir>" -P check_public_includes.cmake
if(NOT DIRS)
  message(FATAL_ERROR "the velotrix target gives its consumers no include folder")
endif()
foreach(dir IN LISTS DIRS)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  if(NOT entries STREQUAL "velotrix.h")
    message(FATAL_ERROR "${dir} shows consumers more than velotrix.h: ${entries}")
  endif()
endforeach()
message(STATUS "consumers see velotrix.h alone")
