# Cross build for the device's kind of machine: 32-bit ARM with hardware
# floating point (Debian's armhf), by clang against a sysroot of unpacked
# armhf packages (tests/armhf/run.sh makes one), GNU ld of
# binutils-arm-linux-gnueabihf; tests run under qemu-user.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DPOP3LIB_ARMHF_SYSROOT=DIR ...
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(POP3LIB_ARMHF_SYSROOT "" CACHE PATH "Root of the unpacked armhf packages")
if(NOT POP3LIB_ARMHF_SYSROOT)
  message(FATAL_ERROR "armhf: give the sysroot with -DPOP3LIB_ARMHF_SYSROOT=DIR")
endif()
# try_compile projects see the toolchain file anew; the sysroot goes with them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES POP3LIB_ARMHF_SYSROOT)
set(_triple arm-linux-gnueabihf)
set(CMAKE_SYSROOT ${POP3LIB_ARMHF_SYSROOT})
find_program(POP3LIB_ARMHF_CLANG NAMES clang-14 clang REQUIRED)
find_program(POP3LIB_ARMHF_CLANGXX NAMES clang++-14 clang++ REQUIRED)
set(CMAKE_C_COMPILER ${POP3LIB_ARMHF_CLANG})
set(CMAKE_CXX_COMPILER ${POP3LIB_ARMHF_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${_triple})
set(CMAKE_CXX_COMPILER_TARGET ${_triple})
# Debian's armhf: ARMv7-A with VFPv3-D16, clang's default for the triple, in
# Thumb-2 as Debian's gcc builds it (a quarter smaller than ARM code).
set(CMAKE_C_FLAGS_INIT -mthumb)
set(CMAKE_CXX_FLAGS_INIT -mthumb)
# The binutils of the target; clang finds its GNU ld by the triple, and the
# GCC run-time files in the sysroot.
set(CMAKE_AR /usr/bin/${_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${_triple}-ranlib CACHE FILEPATH "")
set(CMAKE_NM /usr/bin/${_triple}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP /usr/bin/${_triple}-objdump CACHE FILEPATH "")
set(CMAKE_READELF /usr/bin/${_triple}-readelf CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/${_triple}-strip CACHE FILEPATH "")
# -L makes the emulator look for the dynamic loader and every library in the
# sysroot first.
find_program(POP3LIB_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${POP3LIB_QEMU_ARM} -L ${POP3LIB_ARMHF_SYSROOT})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the sysroot's .pc files and prefixes their paths.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${POP3LIB_ARMHF_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR}
    "${POP3LIB_ARMHF_SYSROOT}/usr/lib/${_triple}/pkgconfig:${POP3LIB_ARMHF_SYSROOT}/usr/share/pkgconfig")
