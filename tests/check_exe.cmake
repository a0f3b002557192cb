# Checks a Windows executable's header: the subsystem it asks for, that it is
# terminal-server aware as Windows' own programs are, and that it imports no
# DLL beyond those that ship with Windows itself.
# Usage: cmake -DOBJDUMP=... -DEXE=... -DSUBSYSTEM="Windows GUI" -P check_exe.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${OBJDUMP}" -p "${EXE}" OUTPUT_VARIABLE header
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed")
endif()
if(NOT header MATCHES "Subsystem[\t ]+[0-9a-f]+[\t ]+\\(${SUBSYSTEM}\\)")
  message(FATAL_ERROR "${EXE} is not a ${SUBSYSTEM} program")
endif()
string(REGEX MATCH "DllCharacteristics[^\n]*(\n\t\t[^\n]*)*" flags "${header}")
if(NOT flags MATCHES "TERMINAL_SERVICE_AWARE")
  message(FATAL_ERROR "${EXE} is not terminal-server aware: ${flags}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${header}")
list(TRANSFORM imports REPLACE "DLL Name: " "")
set(allowed "KERNEL32.dll" "USER32.dll" "msvcrt.dll" "ole32.dll")
foreach(dll IN LISTS imports)
  if(NOT dll IN_LIST allowed)
    message(FATAL_ERROR "${EXE} imports ${dll}, which Windows does not ship")
  endif()
endforeach()
list(JOIN imports ", " imports)
message(STATUS "${EXE}: ${SUBSYSTEM}, imports ${imports}")
