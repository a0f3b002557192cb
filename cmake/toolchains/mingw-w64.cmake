# Cross-compiling for Windows with Debian's mingw-w64 compilers. Included by
# the toolchain file of one target, which sets PNG2JPG_MINGW_TRIPLE first.
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${PNG2JPG_MINGW_TRIPLE}")

# The posix thread model, which GoogleTest's threads need: its headers use
# std::mutex and std::condition_variable, which GCC 12's win32 thread model
# lacks. The program itself starts no thread, and built with the win32
# model it drops winpthread's thread-control imports (SuspendThread,
# Get/SetThreadContext, OpenProcess); that waits for a GCC with a win32
# std::mutex (13 and later), as one build tree has one compiler.
find_program(PNG2JPG_MINGW_CC NAMES ${PNG2JPG_MINGW_TRIPLE}-gcc-posix)
find_program(PNG2JPG_MINGW_CXX NAMES ${PNG2JPG_MINGW_TRIPLE}-g++-posix)
# The resource compiler puts the icon, manifest and version into the exe.
find_program(PNG2JPG_MINGW_WINDRES NAMES ${PNG2JPG_MINGW_TRIPLE}-windres)
if(NOT PNG2JPG_MINGW_CC OR NOT PNG2JPG_MINGW_CXX OR NOT PNG2JPG_MINGW_WINDRES)
  message(FATAL_ERROR
    "No ${PNG2JPG_MINGW_TRIPLE} compiler found: install g++-mingw-w64 "
    "(apt-get install g++-mingw-w64-i686 g++-mingw-w64-x86-64).")
endif()
set(CMAKE_C_COMPILER "${PNG2JPG_MINGW_CC}")
set(CMAKE_CXX_COMPILER "${PNG2JPG_MINGW_CXX}")
set(CMAKE_RC_COMPILER "${PNG2JPG_MINGW_WINDRES}")

set(CMAKE_FIND_ROOT_PATH /usr/${PNG2JPG_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static: every .exe needs only the DLLs that ship with Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the .exe files under Wine.
find_program(PNG2JPG_WINE NAMES wine)
if(PNG2JPG_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PNG2JPG_WINE}")
else()
  message(WARNING "Wine not found: the Windows tests cannot run here (apt-get install wine).")
endif()
