# Cross-builds the macOS programs with Zig's Clang, for one architecture:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/macos-zig.cmake -DKESTRIX_MACOS_ARCH=x86_64|arm64 \
#         -DKESTRIX_MACOS_TOOLS=DIR -DKESTRIX_MACOS_LIBS=DIR ...
#
# The tool chain (scripts/lib/macos-toolchain.sh) has macOS's C library
# headers and symbol list but none of Apple's frameworks; DIR of the
# libraries is what scripts/macos-libs built for the architecture. libc++ is
# linked statically, so a program needs only macOS's libSystem.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${KESTRIX_MACOS_ARCH})
if(NOT KESTRIX_MACOS_ARCH MATCHES "^(x86_64|arm64)$" OR NOT IS_DIRECTORY "${KESTRIX_MACOS_TOOLS}/bin")
  message(FATAL_ERROR "KESTRIX_MACOS_ARCH must be x86_64 or arm64, KESTRIX_MACOS_TOOLS the tool chain")
endif()

set(CMAKE_C_COMPILER ${KESTRIX_MACOS_TOOLS}/bin/${KESTRIX_MACOS_ARCH}-macos-clang)
set(CMAKE_CXX_COMPILER ${KESTRIX_MACOS_TOOLS}/bin/${KESTRIX_MACOS_ARCH}-macos-clang++)
set(CMAKE_AR ${KESTRIX_MACOS_TOOLS}/bin/zig-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KESTRIX_MACOS_TOOLS}/bin/zig-ranlib CACHE FILEPATH "")

# try_compile projects read this file again and need the same values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRIX_MACOS_ARCH KESTRIX_MACOS_TOOLS KESTRIX_MACOS_LIBS)
set(CMAKE_FIND_ROOT_PATH "${KESTRIX_MACOS_LIBS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Headers that Apple's SDK has and the tool chain lacks, searched after the
# system's own.
set(CMAKE_C_FLAGS_INIT "-idirafter ${CMAKE_CURRENT_LIST_DIR}/macos-shim")
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${CMAKE_CURRENT_LIST_DIR}/macos-shim")
