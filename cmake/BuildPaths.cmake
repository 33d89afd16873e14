# kestrix_build_paths(TARGET NAME VALUE [NAME VALUE ...]): defines, for TARGET,
# the places of tests/support/BuildPaths.h that it names, in a source file
# that CMake writes into the build folder. A VALUE may hold generator
# expressions such as $<TARGET_FILE:kestrix>. Only that one small file names
# folders of the clone; every other compile command is the same in any clone,
# so the compiler cache (with its base directory at the clone) serves them.
function(kestrix_build_paths target)
  set(names "")
  set(body "// Written by CMake for ${target}.\n#include \"tests/support/BuildPaths.h\"\n\nnamespace kestrix::test::paths {\n")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args name value)
    if(name IN_LIST names)
      message(FATAL_ERROR "kestrix_build_paths(${target}): ${name} twice")
    endif()
    list(APPEND names ${name})
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    string(APPEND body "const char ${name}[] = \"${value}\";\n")
  endwhile()
  string(APPEND body "}  // namespace kestrix::test::paths\n")
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}-paths.cpp")
  file(GENERATE OUTPUT "${file}" CONTENT "${body}")
  target_sources(${target} PRIVATE "${file}")
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
endfunction()
