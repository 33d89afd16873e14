# KESTRIX_SANITIZE picks the sanitizer build (Clang only):
#   ""        none
#   address   AddressSanitizer and UndefinedBehaviorSanitizer. The product's
#             code is also compiled with libFuzzer's coverage instrumentation,
#             so the same build makes the fuzz targets (tests/fuzz) and the
#             suites.
#   thread    ThreadSanitizer.
# A finding ends the program (no recovery), so a test that meets one fails.
# -O1 keeps the suites and the fuzz targets quick enough (the test programs'
# own code is compiled at -O0: tests/CMakeLists.txt); line tables are all
# the reports need.

set(KESTRIX_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE KESTRIX_SANITIZE PROPERTY STRINGS "" address thread)

if(KESTRIX_SANITIZE STREQUAL "")
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KESTRIX_SANITIZE needs Clang (CMAKE_CXX_COMPILER=clang++)")
endif()

if(KESTRIX_SANITIZE STREQUAL "address")
  # Without UBSan's "function" check: Clang 14 cannot emit coroutines with it
  # ("Cannot represent a difference across sections").
  set(kestrix_sanitizers -fsanitize=address,undefined -fno-sanitize=function)
  # libFuzzer's coverage only where the fuzz targets reach: the product's
  # libraries and programs, and the targets themselves. The test suites do
  # without it, which saves build time.
  set(kestrix_fuzzed_dirs src core tools/devservice tests/fuzz)
  list(TRANSFORM kestrix_fuzzed_dirs PREPEND "${CMAKE_SOURCE_DIR}/")
  string(REPLACE ";" "$<SEMICOLON>" kestrix_fuzzed_dirs "${kestrix_fuzzed_dirs}")
  add_compile_options(
    "$<$<IN_LIST:$<TARGET_PROPERTY:SOURCE_DIR>,${kestrix_fuzzed_dirs}>:-fsanitize=fuzzer-no-link>")
elseif(KESTRIX_SANITIZE STREQUAL "thread")
  set(kestrix_sanitizers -fsanitize=thread)
else()
  message(FATAL_ERROR "KESTRIX_SANITIZE is \"${KESTRIX_SANITIZE}\"; use address or thread")
endif()

# Asio 1.22 looks for Clang's coroutines only in their older, experimental
# form; Clang 14 has the standard ones, which libstdc++'s <coroutine> uses.
add_compile_definitions(ASIO_HAS_CO_AWAIT=1)

add_compile_options(${kestrix_sanitizers} -fno-sanitize-recover=all
  -fno-omit-frame-pointer -O1 -gline-tables-only)
add_link_options(${kestrix_sanitizers})
