# add_python_tests(NAME PYTHON python SCRIPT file [ARGS ...] [PROPERTIES ...])
# registers a unittest file as one CTest entry per test class, NAME.Class,
# run as `python file ARGS Class`, so that `ctest -j` runs a suite's classes
# side by side. cmake/python_test_classes.py finds the classes, again each
# time the file changes. PROPERTIES go to every entry. A class that opens
# /dev/ttyS0 carries @needs_serial_port or @holds_serial_port (see
# tests/lampsrv_harness.py), or one of its methods does: its entry gets RESOURCE_LOCK ttyS0, one such entry at a time in a ctest run,
# and a high COST, which starts them first: together they are the longest
# chain of the run.
include_guard(GLOBAL)

function(add_python_tests name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PYTHON;SCRIPT" "ARGS;PROPERTIES")
  if(NOT EXISTS ${arg_PYTHON})
    # No interpreter to read the classes with (a machine set up only to
    # build): the whole file as one entry, which says so when run.
    add_test(NAME ${name} COMMAND ${arg_PYTHON} ${arg_SCRIPT} ${arg_ARGS})
    if(arg_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
    endif()
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_SCRIPT})
  execute_process(
    COMMAND ${arg_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/python_test_classes.py
            ${arg_SCRIPT}
    OUTPUT_VARIABLE classes RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "no test classes read from ${arg_SCRIPT}")
  endif()
  string(REPLACE "\n" ";" classes "${classes}")
  foreach(line IN LISTS classes)
    if(line STREQUAL "")
      continue()
    endif()
    string(REPLACE " " ";" fields "${line}")
    list(GET fields 0 class)
    set(test ${name}.${class})
    add_test(NAME ${test}
      COMMAND ${arg_PYTHON} ${arg_SCRIPT} ${arg_ARGS} ${class})
    if(arg_PROPERTIES)
      set_tests_properties(${test} PROPERTIES ${arg_PROPERTIES})
    endif()
    if(line MATCHES " ttyS0$")
      set_tests_properties(${test} PROPERTIES RESOURCE_LOCK ttyS0 COST 1000)
    endif()
  endforeach()
endfunction()
