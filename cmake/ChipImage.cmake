# How code that runs on the simulated chip is built for the host.
#
# Firmware, kernel and peripheral library see only the platform's headers
# (no host C library): -nostdinc, the compiler's own freestanding headers, and
# platform/include. Names the host also owns (main, malloc, pthread_*, ...) are
# renamed by a forced header, so the image never replaces the host's. Each
# image is a shared object that the simulator loads; its writable data is the
# chip's RAM.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE TESMAR_GCC_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(TESMAR_IMAGE_DIR ${CMAKE_BINARY_DIR}/images)

add_library(tesmar_chip_view INTERFACE)
target_include_directories(tesmar_chip_view INTERFACE
  ${PROJECT_SOURCE_DIR}/platform/include
  ${PROJECT_SOURCE_DIR}/platform/host/include
  ${PROJECT_SOURCE_DIR}/platform
  ${PROJECT_SOURCE_DIR}/firmware)
target_compile_definitions(tesmar_chip_view INTERFACE TESMAR_HOST=1)
target_compile_options(tesmar_chip_view INTERFACE
  -nostdinc "SHELL:-isystem ${TESMAR_GCC_INCLUDE}" -ffreestanding
  -fno-exceptions -fno-rtti -fno-threadsafe-statics
  "SHELL:-include ${PROJECT_SOURCE_DIR}/platform/host/include/platform_names.h"
  -Wall -Wextra -Werror)

# Firmware modules: C++17, instrumented so every function entry charges time.
function(tesmar_firmware_module name)
  add_library(${name} OBJECT ${ARGN})
  target_link_libraries(${name} PUBLIC tesmar_chip_view)
  target_compile_options(${name} PRIVATE -finstrument-functions)
  set_target_properties(${name} PROPERTIES CXX_STANDARD 17 POSITION_INDEPENDENT_CODE ON)
endfunction()

# An image: firmware modules plus the chip runtime (kernel, library, glue).
# Output: ${TESMAR_IMAGE_DIR}/libtesmar-image-<name>.so
function(tesmar_image name)
  set(objects "")
  foreach(lib ${ARGN})
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(tesmar-image-${name} SHARED ${objects} $<TARGET_OBJECTS:tesmar_chip_runtime>)
  set_target_properties(tesmar-image-${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${TESMAR_IMAGE_DIR} LINKER_LANGUAGE CXX)
  target_link_options(tesmar-image-${name} PRIVATE -Wl,-z,norelro -Wl,-Bsymbolic -Wl,--no-undefined)
  set_property(GLOBAL APPEND PROPERTY TESMAR_IMAGES tesmar-image-${name})
endfunction()
