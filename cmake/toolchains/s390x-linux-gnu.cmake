# Linux on IBM Z (s390x): big-endian, so that the scans are checked on a
# byte order other than the development machine's.
set(PNG2JPG_LINUX_TRIPLE s390x-linux-gnu)
set(PNG2JPG_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
