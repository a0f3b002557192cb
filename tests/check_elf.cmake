# Checks a Linux executable built for another processor: its ELF machine,
# and, where a scan of its own is expected, that the scan is in it.
# Usage: cmake -DREADELF=... -DNM=... -DEXE=... -DMACHINE=AArch64
#              [-DSCAN=NeonScan] -P check_elf.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${READELF}" -h "${EXE}" OUTPUT_VARIABLE header
  RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT header MATCHES "Machine:[ \t]+${MACHINE}")
  message(FATAL_ERROR "${EXE} is not an ELF executable for ${MACHINE}")
endif()
if(SCAN)
  execute_process(COMMAND "${NM}" -C "${EXE}" OUTPUT_VARIABLE symbols)
  if(NOT symbols MATCHES "${SCAN}")
    message(FATAL_ERROR "${EXE} does not have the ${SCAN} scan")
  endif()
endif()
message(STATUS "${EXE}: ${MACHINE} ${SCAN}")
