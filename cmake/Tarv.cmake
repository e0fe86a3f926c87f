# Helpers shared by every component's CMakeLists.txt.

# tarv_add_library(<name> SOURCES ... [DEPS ...] [PUBLIC_INCLUDE ...])
# One static library per component; its folder is on the include path of
# everything that links it, and the repository root too, so headers are
# included as "lib/protocol/pobject.h" or "pobject.h" alike.
function(tarv_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_INCLUDE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR} ${ARG_PUBLIC_INCLUDE})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# tarv_add_executable(<name> SOURCES ... [DEPS ...])
function(tarv_add_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
endfunction()

# The simulated Mac's programs, for tests that run them (PROGRAMS below).
set(TARV_MAC_TOOLS testbed_mac_fake_tools testbed_mac_disk_tools testbed_security)

# tarv_add_test(<name> SOURCES ... [DEPS ...] [ENV ...] [LABELS ...]
#               [PROGRAMS ...] [TIMEOUT s])
# A GoogleTest binary registered with CTest, one CTest entry per test case.
# Tests run with TARV_BINARY_DIR and TARV_SOURCE_DIR set, so they find the
# test-bed programs without a fixed path. PROGRAMS names the targets the test
# runs as processes (${TARV_MAC_TOOLS}, recovery-daemon, sim-nas ...): they
# are built before it, wherever they are defined.
# Labels, for running subsets (ctest -L): "mac" when it runs the simulated
# Mac's tools, "nas" when it talks to the simulated NAS, "process" when it
# runs any other program, "unit" otherwise; "sanitize" and "tsan" are given by
# hand to the tests that the sanitizer builds run in every CI run.
function(tarv_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ENV;LABELS;PROGRAMS" ${ARGN})
  if(FUZZ)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Test drivers are mostly GoogleTest templates: optimising them costs about
  # half of their compile time and buys nothing, the code under test keeps
  # its own flags.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -Og -g1)
  endif()
  # The test's environment rides on the emulator command, which
  # gtest_discover_tests keeps as a proper list (its ENVIRONMENT property
  # would lose every entry but the first).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;TARV_BINARY_DIR=${PROJECT_BINARY_DIR};TARV_SOURCE_DIR=${PROJECT_SOURCE_DIR};${ARG_ENV}")

  set(labels ${ARG_LABELS})
  foreach(program IN LISTS ARG_PROGRAMS)
    set_property(GLOBAL APPEND PROPERTY TARV_TEST_PROGRAMS "${name}|${program}")
    if(program IN_LIST TARV_MAC_TOOLS)
      list(APPEND labels mac)
    else()
      list(APPEND labels process)
    endif()
  endforeach()
  foreach(dep IN LISTS ARG_DEPS)
    if(dep MATCHES "^testbed_nas")
      list(APPEND labels nas)
    endif()
  endforeach()
  if(NOT "mac" IN_LIST labels AND NOT "nas" IN_LIST labels AND NOT "process" IN_LIST labels)
    list(APPEND labels unit)
  endif()
  list(REMOVE_DUPLICATES labels)
  foreach(label IN LISTS labels)
    set_property(GLOBAL APPEND PROPERTY TARV_TEST_LABELS "${label}|${name}")
  endforeach()

  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Labels are set after discovery from the list it leaves behind: a list
  # value would not survive discovery's own PROPERTIES.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_file}
    "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# tarv_add_script_test(<name> COMMAND ... [ENV ...] [LABELS ...] [PROGRAMS ...]
#                      [TIMEOUT s])
# A test that is a script or program rather than a GoogleTest binary.
function(tarv_add_script_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;ENV;LABELS;PROGRAMS" ${ARGN})
  if(FUZZ)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  set(labels ${ARG_LABELS} process)
  list(REMOVE_DUPLICATES labels)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}" TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}")
  # A script test has no target of its own: its programs stand for it.
  foreach(program IN LISTS ARG_PROGRAMS)
    foreach(label IN LISTS labels)
      set_property(GLOBAL APPEND PROPERTY TARV_TEST_LABELS "${label}|${program}")
    endforeach()
  endforeach()
endfunction()

# Called once every folder has been read: the programs that tests run are
# built before them, and build/test-labels.txt maps each label to the targets
# to build for it (scripts/test builds only those in the sanitizer builds).
function(tarv_finish_tests)
  get_property(pairs GLOBAL PROPERTY TARV_TEST_PROGRAMS)
  foreach(pair IN LISTS pairs)
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 test)
    list(GET pair 1 program)
    if(TARGET ${test} AND TARGET ${program})
      add_dependencies(${test} ${program})
    endif()
  endforeach()
  get_property(labels GLOBAL PROPERTY TARV_TEST_LABELS)
  string(REPLACE ";" "\n" label_lines "${labels}")
  file(WRITE ${PROJECT_BINARY_DIR}/test-labels.txt "${label_lines}\n")
endfunction()

# tarv_add_fuzzer(<name> SOURCES ... [DEPS ...] [CORPUS dir])
# Built only with -DFUZZ=ON (clang); scripts/test runs each for a few
# seconds on its seed corpus.
function(tarv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  set_property(GLOBAL APPEND PROPERTY TARV_FUZZERS "${name}|${ARG_CORPUS}")
endfunction()

# tarv_add_benchmark(<name> SOURCES ... [DEPS ...])
function(tarv_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
