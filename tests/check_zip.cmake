# Builds the Windows zip with cpack and checks that it holds the exe and the
# README at its top level. Usage:
#   cmake -DBINARY_DIR=... -DOUT=... -P check_zip.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${CMAKE_CPACK_COMMAND}" -G ZIP -B "${OUT}"
    --config "${BINARY_DIR}/CPackConfig.cmake"
  RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed")
endif()
file(GLOB zips "${OUT}/png2jpg-refs-*.zip")
list(LENGTH zips count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one zip in ${OUT}: ${zips}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar tf "${zips}"
  OUTPUT_VARIABLE listing)
string(REPLACE "\n" ";" entries "${listing}")
foreach(wanted png2jpg-refs.exe README.md)
  if(NOT wanted IN_LIST entries)
    message(FATAL_ERROR "${zips} lacks ${wanted}: ${listing}")
  endif()
endforeach()
message(STATUS "${zips}: ${listing}")
