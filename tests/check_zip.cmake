# Builds the Windows zip with cpack and checks that it holds the exe, the
# Windows README and the licence at its top level, and that the exe in it is
# stripped: no debugging sections, no symbol table. Usage:
#   cmake -DBINARY_DIR=... -DOUT=... -DOBJDUMP=... -P check_zip.cmake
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
foreach(wanted png2jpg-refs.exe README.txt LICENSE.txt)
  if(NOT wanted IN_LIST entries)
    message(FATAL_ERROR "${zips} lacks ${wanted}: ${listing}")
  endif()
endforeach()

file(REMOVE_RECURSE "${OUT}/unpacked")
file(ARCHIVE_EXTRACT INPUT "${zips}" DESTINATION "${OUT}/unpacked")
set(exe "${OUT}/unpacked/png2jpg-refs.exe")
execute_process(COMMAND "${OBJDUMP}" -h -t "${exe}" OUTPUT_VARIABLE sections
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -h -t ${exe} failed")
endif()
if(sections MATCHES "\\.debug_[a-z]+")
  message(FATAL_ERROR "the zip's exe has debugging sections (${CMAKE_MATCH_0})")
endif()
if(NOT sections MATCHES "SYMBOL TABLE:\nno symbols")
  message(FATAL_ERROR "the zip's exe has a symbol table")
endif()
file(SIZE "${exe}" size)
message(STATUS "${zips}: ${listing}; the exe is stripped, ${size} bytes")
