# The device: MIPS32 little-endian, Debian's mipsel-linux-gnu cross compilers,
# tests under qemu-mipsel.  See debian-cross.cmake.
set(TESSEL_CROSS_TRIPLET mipsel-linux-gnu)
set(TESSEL_CROSS_PROCESSOR mipsel)
set(TESSEL_CROSS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
