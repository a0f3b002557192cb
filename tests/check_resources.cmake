# Checks what a Windows executable carries besides its code: an icon group,
# version information with the product's name, version and contact, and an
# application manifest with the settings it needs; and, for a 32-bit exe,
# the large-address-aware flag; and that the icon has every size Explorer
# draws at 100 %, 125 % and 150 % display scaling.
# Usage: cmake -DOBJDUMP=... -DEXE=... -DICON=... -DVERSION=... -DCONTACT=...
#              -DLARGE_ADDRESS_AWARE=ON|OFF -P check_resources.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${OBJDUMP}" -p "${EXE}" OUTPUT_VARIABLE header
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed")
endif()

if(LARGE_ADDRESS_AWARE AND NOT header MATCHES "large address aware")
  message(FATAL_ERROR "${EXE} is not large-address-aware")
endif()

# The resource types at the top of the resource tree.
foreach(type IN ITEMS "0e;icon group" "10;version information" "18;manifest")
  list(GET type 0 id)
  list(GET type 1 what)
  if(NOT header MATCHES "\n[0-9a-f]+   Entry: ID: 0x0000${id}, ")
    message(FATAL_ERROR "${EXE} has no ${what} resource")
  endif()
endforeach()

# The icon's directory: a count at byte 4, then 16 bytes per image, the
# first its width (0 for 256).
file(READ "${ICON}" directory LIMIT 512 HEX)
string(SUBSTRING "${directory}" 8 2 count)
math(EXPR count "0x${count}")
set(sizes "")
foreach(index RANGE 1 ${count})
  math(EXPR at "12 + (${index} - 1) * 32")
  string(SUBSTRING "${directory}" ${at} 2 width)
  math(EXPR width "0x${width}")
  if(width EQUAL 0)
    set(width 256)
  endif()
  list(APPEND sizes ${width})
endforeach()
foreach(size IN ITEMS 16 20 24 32 40 48 64 256)
  if(NOT size IN_LIST sizes)
    message(FATAL_ERROR "${ICON} has no ${size} px image: ${sizes}")
  endif()
endforeach()

# The manifest is stored as plain UTF-8 text.
file(STRINGS "${EXE}" manifest LENGTH_MINIMUM 4)
list(JOIN manifest "\n" manifest)
foreach(key IN ITEMS
    "requestedExecutionLevel level=\"asInvoker\""
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}"  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"  # Windows 10 and 11
    "name=\"Microsoft.Windows.Common-Controls\""
    "version=\"6.0.0.0\""
    ">PerMonitorV2</dpiAwareness>"
    ">true/pm</dpiAware>"
    ">true</longPathAware>")
  string(FIND "${manifest}" "${key}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${EXE}'s manifest lacks ${key}")
  endif()
endforeach()
if(manifest MATCHES "activeCodePage")
  message(FATAL_ERROR "${EXE}'s manifest sets an active code page")
endif()

# Version strings are UTF-16: looked for byte by byte, wherever they stand.
file(READ "${EXE}" bytes HEX)
foreach(value IN ITEMS "ProductName" "png2jpg-refs" "FileDescription"
    "${VERSION}" "${CONTACT}")
  string(HEX "${value}" wide)
  string(REGEX REPLACE "(..)" "\\100" wide "${wide}")
  string(FIND "${bytes}" "${wide}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${EXE}'s version information lacks ${value}")
  endif()
endforeach()
message(STATUS "${EXE}: icon, version ${VERSION}, manifest")
