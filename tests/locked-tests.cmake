# Prints a regular expression for ctest -R and -E that matches exactly the
# tests holding a RESOURCE_LOCK (the ones that run a core or a client's core
# sweep), read from what `ctest --show-only=json-v1` printed:
#
#   cmake -DTESTS=FILE -P tests/locked-tests.cmake
#
# scripts/test runs the other tests of a lane beside a lane that holds the
# lock, and these afterwards. Without any, it prints a pattern that matches
# no test name.
file(READ "${TESTS}" json)
string(JSON count LENGTH "${json}" tests)
set(names "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON properties ERROR_VARIABLE none GET "${json}" tests ${i} properties)
    if(none)
      continue()
    endif()
    string(JSON n LENGTH "${properties}")
    math(EXPR lastProperty "${n} - 1")
    foreach(j RANGE ${lastProperty})
      string(JSON property GET "${properties}" ${j} name)
      if(property STREQUAL "RESOURCE_LOCK")
        string(JSON name GET "${json}" tests ${i} name)
        string(REGEX REPLACE "([][.^$*+?(){}|\\\\])" "\\\\\\1" name "${name}")
        list(APPEND names "${name}")
        break()
      endif()
    endforeach()
  endforeach()
endif()
if(names)
  list(JOIN names "|" pattern)
  message("^(${pattern})$")
else()
  message("^$")
endif()
