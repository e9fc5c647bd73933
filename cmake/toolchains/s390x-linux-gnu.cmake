# A big-endian 64-bit host: Debian's s390x-linux-gnu cross compilers, tests
# under qemu-s390x.  See debian-cross.cmake.
set(TESSEL_CROSS_TRIPLET s390x-linux-gnu)
set(TESSEL_CROSS_PROCESSOR s390x)
set(TESSEL_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
