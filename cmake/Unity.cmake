# KESTRIX_UNITY compiles each program and library as a few large translation
# units instead of one per source file: the heavy headers (wxWidgets, Asio,
# nlohmann-json, spdlog, GoogleTest) are read, and their templates compiled,
# once a batch rather than once a file. The sanitizer builds and the Windows
# build use it; the plain Linux build batches only the test programs
# (KESTRIX_UNITY_TESTS), so that it still compiles every file of the product
# on its own and a missing include shows there.
#
# CMake's own unity build names the sources by absolute path, which differs
# from clone to clone and so defeats the compiler cache. These batches name
# them by their path from the repository's top, found through the include
# path: the same text in every clone, and the same file names in log lines.

option(KESTRIX_UNITY "Compile in batches of source files" OFF)
option(KESTRIX_UNITY_TESTS "Compile the test programs in batches of source files" OFF)
set(KESTRIX_UNITY_BATCH 8 CACHE STRING "Source files a batch")

# Every program and library of the project (or of tests/ alone) is batched,
# once all are defined. A source keeps a translation unit of its own when its property
# KESTRIX_UNITY_ALONE is set, and in the Windows build when only that build
# compiles it (it has no other build to show its missing includes).
# A source whose property KESTRIX_UNITY_GROUP names a group is batched with
# the sources of its group only.
if(KESTRIX_UNITY OR KESTRIX_UNITY_TESTS)
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL _kestrix_unity_everything)
endif()

function(_kestrix_unity_everything)
  set(dirs "${CMAKE_SOURCE_DIR}")
  set(targets "")
  while(dirs)
    list(POP_FRONT dirs dir)
    get_directory_property(sub DIRECTORY "${dir}" SUBDIRECTORIES)
    get_directory_property(own DIRECTORY "${dir}" BUILDSYSTEM_TARGETS)
    list(APPEND dirs ${sub})
    foreach(target IN LISTS own)
      get_target_property(type ${target} TYPE)
      string(FIND "${dir}/" "${CMAKE_SOURCE_DIR}/tests/" in_tests)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" AND (KESTRIX_UNITY OR in_tests EQUAL 0))
        list(APPEND targets ${target})
      endif()
    endforeach()
  endwhile()
  _kestrix_unity(${targets})
endfunction()

function(_kestrix_unity)
  foreach(target IN LISTS ARGN)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set(batches "")
    set(groups "")
    foreach(source IN LISTS sources)
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${dir}")
      if(NOT path MATCHES "\\.cpp$")
        continue()
      endif()
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
      file(RELATIVE_PATH generated "${PROJECT_BINARY_DIR}" "${path}")
      get_source_file_property(alone "${path}" TARGET_DIRECTORY ${target} KESTRIX_UNITY_ALONE)
      if(relative MATCHES "^\\.\\./" OR NOT generated MATCHES "^\\.\\./" OR alone)
        continue()
      endif()
      if(WIN32 AND relative MATCHES "(_win|_none|_other)\\.cpp$|^tests/windows/")
        continue()
      endif()
      get_source_file_property(group "${path}" TARGET_DIRECTORY ${target} KESTRIX_UNITY_GROUP)
      if(NOT group)
        set(group "-")
      endif()
      if(NOT group IN_LIST groups)
        list(APPEND groups "${group}")
        set("text${group}" "")
        set("count${group}" 0)
      endif()
      string(APPEND "text${group}" "#include \"${relative}\"\n")
      set_source_files_properties("${path}" TARGET_DIRECTORY ${target}
        PROPERTIES HEADER_FILE_ONLY ON)
      math(EXPR "count${group}" "${count${group}} + 1")
      if("${count${group}}" EQUAL KESTRIX_UNITY_BATCH)
        list(APPEND batches "${text${group}}")
        set("text${group}" "")
        set("count${group}" 0)
      endif()
    endforeach()
    foreach(group IN LISTS groups)
      if("${count${group}}" GREATER 0)
        list(APPEND batches "${text${group}}")
      endif()
    endforeach()
    set(n 0)
    foreach(text IN LISTS batches)
      set(file "${PROJECT_BINARY_DIR}/unity/${target}-${n}.cpp")
      # Written only when it changes, so that a new configure rebuilds nothing.
      file(CONFIGURE OUTPUT "${file}" CONTENT "${text}" @ONLY)
      target_sources(${target} PRIVATE "${file}")
      math(EXPR n "${n} + 1")
    endforeach()
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
