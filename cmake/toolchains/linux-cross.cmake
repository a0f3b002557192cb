# Cross-compiling for Linux on another processor with Debian's cross
# compilers; ctest runs the programs under qemu's user-mode emulator. Included
# by the toolchain file of one target, which sets PNG2JPG_LINUX_TRIPLE first.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX MATCH "^[^-]+" CMAKE_SYSTEM_PROCESSOR "${PNG2JPG_LINUX_TRIPLE}")

find_program(PNG2JPG_CROSS_CC NAMES ${PNG2JPG_LINUX_TRIPLE}-gcc)
find_program(PNG2JPG_CROSS_CXX NAMES ${PNG2JPG_LINUX_TRIPLE}-g++)
if(NOT PNG2JPG_CROSS_CC OR NOT PNG2JPG_CROSS_CXX)
  message(FATAL_ERROR
    "No ${PNG2JPG_LINUX_TRIPLE} compiler found: install "
    "g++-${PNG2JPG_LINUX_TRIPLE} (scripts/install-deps cross).")
endif()
set(CMAKE_C_COMPILER "${PNG2JPG_CROSS_CC}")
set(CMAKE_CXX_COMPILER "${PNG2JPG_CROSS_CXX}")

# The target's libraries, where Debian's cross packages put them.
set(PNG2JPG_CROSS_ROOT /usr/${PNG2JPG_LINUX_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${PNG2JPG_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the programs under qemu, which finds their libraries under -L.
find_program(PNG2JPG_QEMU NAMES qemu-${PNG2JPG_QEMU_ARCH})
if(PNG2JPG_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${PNG2JPG_QEMU};-L;${PNG2JPG_CROSS_ROOT}")
else()
  message(WARNING "qemu-${PNG2JPG_QEMU_ARCH} not found: the tests cannot run here "
    "(apt-get install qemu-user).")
endif()
