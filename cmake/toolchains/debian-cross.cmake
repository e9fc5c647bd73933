# Shared part of the Debian cross toolchains (mipsel-linux-gnu.cmake,
# s390x-linux-gnu.cmake set TESSEL_CROSS_TRIPLET, TESSEL_CROSS_PROCESSOR and
# TESSEL_CROSS_QEMU, then include this file).
#
# The compilers are Debian's g++-<triplet>; their C library lives in
# /usr/<triplet>.  OpenSSL, zlib, p11-kit and GoogleTest for the target live
# in a separate sysroot (TESSEL_CROSS_SYSROOT, by default <build>/sysroot)
# that scripts/cross-test fills from Debian's target packages: installing
# them through multiarch would clash with the host's libssl-dev.  The tests run
# under qemu user-mode emulation.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TESSEL_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${TESSEL_CROSS_TRIPLET})

set(CMAKE_C_COMPILER ${TESSEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TESSEL_CROSS_TRIPLET}-g++)

# Try-compile projects read this file again without the cache: hand them the
# sysroot explicitly.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TESSEL_CROSS_SYSROOT)
if(NOT TESSEL_CROSS_SYSROOT)
  if(DEFINED ENV{TESSEL_CROSS_SYSROOT})
    set(TESSEL_CROSS_SYSROOT "$ENV{TESSEL_CROSS_SYSROOT}")
  else()
    set(TESSEL_CROSS_SYSROOT "${CMAKE_BINARY_DIR}/sysroot")
  endif()
  set(TESSEL_CROSS_SYSROOT "${TESSEL_CROSS_SYSROOT}" CACHE PATH
    "Target OpenSSL, zlib, p11-kit and GoogleTest (usr/include, usr/lib/<triplet>)")
endif()
if(NOT EXISTS "${TESSEL_CROSS_SYSROOT}/usr/include/openssl/evp.h")
  message(FATAL_ERROR "No target OpenSSL in ${TESSEL_CROSS_SYSROOT}: "
    "scripts/cross-test prepares the sysroot (or set TESSEL_CROSS_SYSROOT)")
endif()

# Not CMAKE_SYSROOT: the compilers keep their own C library in /usr/<triplet>,
# the sysroot only adds the libraries above it.
set(CMAKE_FIND_ROOT_PATH "/usr/${TESSEL_CROSS_TRIPLET}" "${TESSEL_CROSS_SYSROOT}")
# A program built against an installed tessel names the install prefix in
# CMAKE_PREFIX_PATH; each prefix is a root of its own, so that
# find_package(tessel) looks there as it is, not under the sysroot.
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_ROOT_DIR "${TESSEL_CROSS_SYSROOT}/usr")
set(ZLIB_ROOT "${TESSEL_CROSS_SYSROOT}/usr")
# Debian puts opensslconf.h and configuration.h in the triplet directory, the
# other OpenSSL headers in usr/include: every compile needs both.
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
    "${TESSEL_CROSS_SYSROOT}/usr/include/${TESSEL_CROSS_TRIPLET}"
    "${TESSEL_CROSS_SYSROOT}/usr/include")
endforeach()
# Links against the sysroot's libraries find their own dependencies there.
# The programs' search path is written as DT_RPATH, not DT_RUNPATH: the
# loader applies DT_RPATH to the libraries' own dependencies too (p11-kit's
# libffi, which the sysroot holds and nothing names), DT_RUNPATH only to the
# program's.
set(CMAKE_EXE_LINKER_FLAGS_INIT
  "-Wl,-rpath-link,${TESSEL_CROSS_SYSROOT}/usr/lib/${TESSEL_CROSS_TRIPLET} -Wl,--disable-new-dtags")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${TESSEL_CROSS_SYSROOT}/usr/lib/${TESSEL_CROSS_TRIPLET}")

# ctest and gtest_discover_tests run every target binary through qemu.  -L
# gives the target's loader and C library; the sysroot's libraries are found
# through the build tree's RPATH.  No LD_LIBRARY_PATH on purpose: the tests
# start host programs (openssl, nm), and they would inherit it.
find_program(TESSEL_CROSS_QEMU_PROGRAM ${TESSEL_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${TESSEL_CROSS_QEMU_PROGRAM};-L;/usr/${TESSEL_CROSS_TRIPLET}")
