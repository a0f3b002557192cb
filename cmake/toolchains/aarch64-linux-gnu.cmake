# Linux on arm64.
set(PNG2JPG_LINUX_TRIPLE aarch64-linux-gnu)
set(PNG2JPG_QEMU_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
