# Sourced by the scripts that configure a CMake build: sets `launcher` to the
# CMake arguments that compile through ccache, when it is installed.
#
# The cache stays in the user's cache folder (ccache's default,
# ~/.cache/ccache), so a later run on the same machine, CI's included, finds
# what an earlier one compiled. Its base directory is the clone: ccache then
# hands the compiler paths relative to the build folder, and since no compile
# flag names a folder of the clone (see CMakeLists.txt and
# cmake/BuildPaths.cmake), a second clone of the same commit in another
# folder hits the entries of the first.
#
# KESTRIX_CCACHE=0  compiles without the cache
launcher=()
if [ "${KESTRIX_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
    CCACHE_BASEDIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    export CCACHE_BASEDIR
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
