# The whole project (simulator, images, tests) built with the chip's cross
# compiler as a Linux program for little-endian MIPS32, run under qemu-user.
# The firmware then runs in its images as 32-bit MIPS code, which shows what a
# 64-bit x86 host hides: 32-bit pointers and sizes, MIPS alignment and the
# compiler's MIPS code generation.
#
# Hosted code uses Debian's normal mipsel ABI (hard-float, o32), matching the
# cross C and C++ libraries; only the chip build needs soft-float.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(TESMAR_MIPSEL_SYSROOT /usr/mipsel-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mipsel -L ${TESMAR_MIPSEL_SYSROOT})

set(CMAKE_FIND_ROOT_PATH ${TESMAR_MIPSEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
