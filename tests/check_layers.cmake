# Fails when a file under src/ includes from a layer that it may not use.
# The layers run app -> walk -> rewrite -> scan, walk -> convert, and app,
# walk, rewrite and convert -> os; nothing includes upwards, and os and scan know nothing of each
# other.
# Usage: cmake -DSRC=<the src folder> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(may_use_app app walk rewrite convert scan os)
set(may_use_walk walk rewrite convert scan os)
set(may_use_rewrite rewrite scan os)
set(may_use_convert convert os)
set(may_use_scan scan)
set(may_use_os os)

get_filename_component(SRC "${SRC}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE "${SRC}" "${SRC}/*.h" "${SRC}/*.cpp")
set(wrong "")
foreach(source ${sources})
  string(REGEX MATCH "^[^/]+" layer "${source}")
  if(NOT DEFINED may_use_${layer})
    string(APPEND wrong "\n  ${source}: not in a known layer")
    continue()
  endif()
  file(STRINGS "${SRC}/${source}" includes REGEX "^#include \"[^\"]+\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^#include \"([^/\"]+)/.*" "\\1" used "${line}")
    if(NOT used IN_LIST may_use_${layer})
      string(APPEND wrong "\n  ${source}: ${line}")
    endif()
  endforeach()
endforeach()
if(wrong)
  message(FATAL_ERROR "Includes across the layers the wrong way:${wrong}")
endif()
message(STATUS "${SRC}: every include follows the layers")
