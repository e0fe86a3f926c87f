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

# tarv_add_test(<name> SOURCES ... [DEPS ...] [ENV ...] [LABELS ...])
# A GoogleTest binary registered with CTest, one CTest entry per test case.
# Tests run with TARV_BINARY_DIR and TARV_SOURCE_DIR set, so they find the
# test-bed programs without a fixed path.
function(tarv_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ENV;LABELS" ${ARGN})
  if(FUZZ)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # The test's environment rides on the emulator command, which
  # gtest_discover_tests keeps as a proper list (its ENVIRONMENT property
  # would lose every entry but the first).
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;TARV_BINARY_DIR=${PROJECT_BINARY_DIR};TARV_SOURCE_DIR=${PROJECT_SOURCE_DIR};${ARG_ENV}")
  set(test_properties TIMEOUT ${ARG_TIMEOUT})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${test_properties})
  if(ARG_LABELS)
    # Labels are set after discovery from the list it leaves behind: a list
    # value would not survive discovery's own PROPERTIES.
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_file}
      "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  endif()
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
