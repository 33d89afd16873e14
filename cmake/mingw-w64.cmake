# Cross-builds the Windows programs with Debian's mingw-w64 (posix threads).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DKESTRIX_WINDOWS_LIBS=DIR ...
#
# DIR holds the static libraries that scripts/windows-libs builds. Every
# program is linked statically, so it needs only Windows' own DLLs; test
# programs run under Wine through tests/windows/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRIX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRIX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRIX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRIX_MINGW}-windres)

# try_compile projects read this file again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRIX_WINDOWS_LIBS)
set(CMAKE_FIND_ROOT_PATH "${KESTRIX_WINDOWS_LIBS}" /usr/${KESTRIX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run")
