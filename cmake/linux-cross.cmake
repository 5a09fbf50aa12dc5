# Cross-compiling for Linux on another architecture with Debian's cross
# toolchain (g++-TRIPLET), against the target's own libraries unpacked from
# Debian's packages into a sysroot (tools/target-debs.sh); what it builds runs
# under qemu-user. ./build.sh cross ARCH sets it up:
#
#   QUORVANE_CROSS_TRIPLET   the GNU triplet, such as s390x-linux-gnu
#   QUORVANE_CROSS_SYSROOT   the unpacked target packages
#   QUORVANE_CROSS_QEMU      the emulator, such as qemu-s390x-static
#
# They come from the environment, so that CMake's own test compilations see
# them too.
set(CMAKE_SYSTEM_NAME Linux)
set(triplet $ENV{QUORVANE_CROSS_TRIPLET})
set(sysroot $ENV{QUORVANE_CROSS_SYSROOT})
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${triplet}")
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_FIND_ROOT_PATH ${sysroot} /usr/${triplet})
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Debian keeps a library's per-architecture headers in include/TRIPLET.
set(CMAKE_C_FLAGS_INIT "-isystem ${sysroot}/usr/include/${triplet} -isystem ${sysroot}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "${CMAKE_C_FLAGS_INIT}")
# The target's libraries are linked from their static archives, so only the C
# and C++ runtimes of the cross toolchain are needed to run.
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_CROSSCOMPILING_EMULATOR $ENV{QUORVANE_CROSS_QEMU} -L /usr/${triplet})
