# What the cross builds' library files share (cmake/WindowsLibraries.cmake,
# cmake/MacosLibraries.cmake).

# kestrix_host_headers(ENTRIES...): the build machine's header-only
# libraries, each /usr/include/ENTRY, through KESTRIX_HOST_HEADERS, a folder
# that holds only them (the machine's /usr/include as a whole would bring the
# C library of Linux). The folder is searched by every compile (Asio is used
# directly by the core and its relay protocol), and nlohmann-json, which
# ENTRIES must name, is the target nlohmann_json::nlohmann_json. Also finds
# the threads library.
macro(kestrix_host_headers)
  set(KESTRIX_HOST_HEADERS "${PROJECT_BINARY_DIR}/host-headers")
  file(MAKE_DIRECTORY "${KESTRIX_HOST_HEADERS}")
  foreach(entry ${ARGN})
    if(NOT EXISTS "/usr/include/${entry}")
      message(FATAL_ERROR "/usr/include/${entry} is missing: run scripts/install-deps")
    endif()
    file(CREATE_LINK "/usr/include/${entry}" "${KESTRIX_HOST_HEADERS}/${entry}" SYMBOLIC)
  endforeach()
  include_directories(SYSTEM "${KESTRIX_HOST_HEADERS}")
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${KESTRIX_HOST_HEADERS}")
  find_package(Threads REQUIRED)
endmacro()

# kestrix_cross_static_lib(TARGET FILE DEPENDENCIES...): a static library
# that a script of ours cross-built into KESTRIX_CROSS_LIBS (lib/ and
# include/), as an imported target. FILE is a path, or a name in its lib/;
# KESTRIX_CROSS_SCRIPT names the script, for the message when it is missing.
function(kestrix_cross_static_lib target file)
  if(NOT IS_ABSOLUTE "${file}")
    set(file "${KESTRIX_CROSS_LIBS}/lib/${file}")
  endif()
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing: run ${KESTRIX_CROSS_SCRIPT}")
  endif()
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${file}"
    INTERFACE_INCLUDE_DIRECTORIES "${KESTRIX_CROSS_LIBS}/include")
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
endfunction()
