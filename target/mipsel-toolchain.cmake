# Cross toolchain for the chip: Debian's mipsel-linux-gnu GCC generating bare
# MIPS32r2 code (no Linux ABI, no position-independent code, no FPU).
#
# Debian's compiler targets Linux, so some of its defaults do not fit the chip:
#   - its libgcc is hard-float and position-independent: nothing from it is
#     linked, so the firmware must not need floating point or 64-bit division
#     (the image's undefined-symbol check names any such helper);
#   - with -msoft-float its glibc headers look for gnu/stubs-o32_soft.h, which
#     Debian does not ship; an empty one on an -idirafter path satisfies any
#     C++ standard header that a tool built with this file may include
#     (firmware itself sees only the platform headers).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(TESMAR_CROSS mipsel-linux-gnu- CACHE STRING "Prefix of the cross tools")
set(CMAKE_C_COMPILER ${TESMAR_CROSS}gcc)
set(CMAKE_CXX_COMPILER ${TESMAR_CROSS}g++)
set(CMAKE_ASM_COMPILER ${TESMAR_CROSS}gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(TESMAR_SOFT_STUBS ${CMAKE_BINARY_DIR}/soft-float-stubs)
file(MAKE_DIRECTORY ${TESMAR_SOFT_STUBS}/gnu)
file(TOUCH ${TESMAR_SOFT_STUBS}/gnu/stubs-o32_soft.h)

set(TESMAR_CPU_FLAGS "-march=mips32r2 -mtune=m4k -EL -msoft-float -mno-abicalls -fno-pic -G0")
set(CMAKE_C_FLAGS_INIT "${TESMAR_CPU_FLAGS} -Os -ffreestanding -idirafter ${TESMAR_SOFT_STUBS}")
set(CMAKE_CXX_FLAGS_INIT "${TESMAR_CPU_FLAGS} -Os -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -idirafter ${TESMAR_SOFT_STUBS}")
set(CMAKE_ASM_FLAGS_INIT "${TESMAR_CPU_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -static -Wl,--build-id=none")

set(CMAKE_FIND_ROOT_PATH /usr/mipsel-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
