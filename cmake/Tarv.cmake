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
# runs any other program, "unit" otherwise; "widgets" when it links Qt
# Widgets (given once every folder is read); "sanitize" and "tsan" are given
# by hand to the tests that the sanitizer builds run in every CI run.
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
    "${TARV_ENV};TARV_BINARY_DIR=${PROJECT_BINARY_DIR};TARV_SOURCE_DIR=${PROJECT_SOURCE_DIR};${ARG_ENV}")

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

  set_property(GLOBAL APPEND PROPERTY TARV_TEST_TARGETS ${name})

  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # Labels are set after discovery from the list it leaves behind: a list
  # value would not survive discovery's own PROPERTIES.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  set_target_properties(${name} PROPERTIES TARV_LABELS "${labels}" TARV_LABEL_FILE ${label_file})
  _tarv_write_labels(${name})
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

function(_tarv_write_labels name)
  get_target_property(labels ${name} TARV_LABELS)
  get_target_property(label_file ${name} TARV_LABEL_FILE)
  file(WRITE ${label_file}
    "if(DEFINED ${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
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
  # COST: these run whole programs for a minute; started first, they do not
  # end a parallel run alone (a fresh clone has no timings to order by).
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}" TIMEOUT ${ARG_TIMEOUT} LABELS "${labels}"
    COST 50)
  # A script test has no target of its own: its programs stand for it.
  foreach(program IN LISTS ARG_PROGRAMS)
    foreach(label IN LISTS labels)
      set_property(GLOBAL APPEND PROPERTY TARV_TEST_LABELS "${label}|${program}")
    endforeach()
  endforeach()
endfunction()

# Precompiled headers. Much of the compile time of a file goes into parsing
# the standard library, GoogleTest and Qt again for every file. One header is
# precompiled per kind of target and Qt level, by a donor target with the same
# flags, and reused by every target of that kind (a header compiled with other
# flags is ignored by GCC, which then reads the headers as usual: slower,
# never wrong; -Winvalid-pch says so).
option(TARV_PCH "Precompiled headers (the standard library, GoogleTest, Qt)" ON)

set(TARV_PCH_STD <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem>
    <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread>
    <unordered_map> <utility> <vector>)
set(TARV_PCH_Core <QObject> <QString> <QStringList> <QList> <QMap> <QVariant> <QTimer> <QDir> <QFile>
    <QDateTime> <QPointer> <QRegularExpression> <QJsonObject> <QJsonArray> <QJsonDocument>
    <QTemporaryDir> <QCoreApplication>)
set(TARV_PCH_Gui <QGuiApplication> <QPainter> <QKeyEvent> <QFontMetrics> <QIcon> <QPixmap>)
set(TARV_PCH_Widgets <QApplication> <QWidget> <QLabel> <QVBoxLayout> <QHBoxLayout> <QMessageBox>
    <QLineEdit> <QPushButton> <QScrollBar> <QScrollArea> <QTableWidget> <QHeaderView> <QMenu> <QFrame>
    <QCheckBox>)

# The Qt modules (Core, Widgets ...) in a target's link closure, sorted.
function(_tarv_qt_modules target out)
  set(seen "")
  set(queue ${target})
  set(modules "")
  while(queue)
    list(POP_FRONT queue item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "^Qt6::(Core|Gui|Widgets|Network|Svg|Concurrent|Test)$")
      list(APPEND modules ${CMAKE_MATCH_1})
    endif()
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    set(links "")
    if(NOT imported)
      get_target_property(type ${item} TYPE)
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(own ${item} LINK_LIBRARIES)
        if(own)
          list(APPEND links ${own})
        endif()
      endif()
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      if(link MATCHES "^\\$<LINK_ONLY:([^>]+)>$")
        set(link ${CMAKE_MATCH_1})
      endif()
      if(NOT link MATCHES "[$<>]")
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES modules)
  list(SORT modules)
  set(${out} ${modules} PARENT_SCOPE)
endfunction()

# The donor of the precompiled header for a kind (test, lib, exe) and Qt level.
function(_tarv_pch_donor kind modules out)
  string(JOIN "_" key ${kind} ${modules})
  string(TOLOWER "tarv_pch_${key}" donor)
  if(NOT TARGET ${donor})
    set(source ${PROJECT_BINARY_DIR}/pch/${donor}.cpp)
    set(content "// ${donor} only carries a precompiled header.\n")
    if(kind STREQUAL "exe")
      string(APPEND content "int main() { return 0; }\n")
    endif()
    file(CONFIGURE OUTPUT ${source} CONTENT "${content}")
    set(headers ${TARV_PCH_STD})
    if(kind STREQUAL "test")
      add_executable(${donor} EXCLUDE_FROM_ALL ${source})
      target_link_libraries(${donor} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
      # As tarv_add_test compiles the drivers.
      if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
        target_compile_options(${donor} PRIVATE -Og -g1)
      endif()
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    elseif(kind STREQUAL "exe")
      add_executable(${donor} EXCLUDE_FROM_ALL ${source})
    else()
      add_library(${donor} STATIC EXCLUDE_FROM_ALL ${source})
    endif()
    if(modules)
      # Qt's imported targets are seen only in the folders that looked for them.
      find_package(Qt6 REQUIRED COMPONENTS ${modules})
    endif()
    foreach(module IN LISTS modules)
      target_link_libraries(${donor} PRIVATE Qt6::${module})
      list(APPEND headers ${TARV_PCH_${module}})
    endforeach()
    target_precompile_headers(${donor} PRIVATE ${headers})
  endif()
  set(${out} ${donor} PARENT_SCOPE)
endfunction()

# Every target defined in a folder and below it.
function(_tarv_all_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tarv_all_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Every library and program takes the precompiled header of its kind. Not in
# the fuzz build, nor the targets with fuzzing flags of their own (TARV_NO_PCH):
# clang refuses, rather than ignores, a header compiled with other flags.
function(tarv_use_precompiled_headers)
  if(NOT TARV_PCH OR FUZZ)
    return()
  endif()
  get_property(tests GLOBAL PROPERTY TARV_TEST_TARGETS)
  get_property(own_flags GLOBAL PROPERTY TARV_NO_PCH)
  _tarv_all_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    if(target MATCHES "^tarv_pch_" OR target IN_LIST own_flags)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    _tarv_qt_modules(${target} modules)
    # One header per Qt level: Core, Gui (with Core) or Widgets (with both).
    # The other modules' definitions (QT_NETWORK_LIB ...) are not read by
    # those headers, and QtTest's headers read the target's own folder
    # (QT_TESTCASE_BUILDDIR), so they could not be shared.
    set(qt "")
    foreach(level IN ITEMS Core Gui Widgets)
      if(level IN_LIST modules)
        list(APPEND qt ${level})
      endif()
    endforeach()
    if(target IN_LIST tests)
      set(kind test)
    elseif(type STREQUAL "STATIC_LIBRARY")
      set(kind lib)
    elseif(type STREQUAL "EXECUTABLE")
      set(kind exe)
    else()
      continue()
    endif()
    if(qt AND kind STREQUAL "exe")
      # Qt compiles its programs as position-independent code, like a library.
      set(kind lib)
    endif()
    if(NOT kind STREQUAL "test" AND NOT qt AND NOT SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC 12 reports its false -Warray-bounds about std::string at -O2 from
      # a precompiled standard library (not from the headers read as usual):
      # its optimised build's plain libraries and programs go without.
      continue()
    endif()
    _tarv_pch_donor(${kind} "${qt}" donor)
    target_precompile_headers(${target} REUSE_FROM ${donor})
  endforeach()
endfunction()

# Called once every folder has been read: the programs that tests run are
# built before them, and build/test-labels.txt maps each label to the targets
# to build for it (scripts/test builds only those in the sanitizer builds).
function(tarv_finish_tests)
  tarv_use_precompiled_headers()
  # "widgets": the test links Qt Widgets, so a sanitizer build compiles Qt's
  # widget headers and the widget library for it (scripts/test builds and
  # runs those tests as a stage of their own).
  get_property(tests GLOBAL PROPERTY TARV_TEST_TARGETS)
  foreach(test IN LISTS tests)
    _tarv_qt_modules(${test} modules)
    if("Widgets" IN_LIST modules)
      get_target_property(labels ${test} TARV_LABELS)
      list(APPEND labels widgets)
      set_target_properties(${test} PROPERTIES TARV_LABELS "${labels}")
      _tarv_write_labels(${test})
      set_property(GLOBAL APPEND PROPERTY TARV_TEST_LABELS "widgets|${test}")
    endif()
  endforeach()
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
# Built with -DFUZZ=ON and in the address sanitizer build with clang;
# scripts/test runs each for a few seconds on its seed corpus.
function(tarv_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT TARV_BUILD_FUZZERS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  set_property(GLOBAL APPEND PROPERTY TARV_NO_PCH ${name})
  if(NOT FUZZ)
    # In the sanitizer build, coverage feedback in the libraries the driver
    # names, not only in the driver (-DFUZZ=ON has it in every library).
    foreach(dep IN LISTS ARG_DEPS)
      if(TARGET ${dep})
        get_target_property(imported ${dep} IMPORTED)
        if(NOT imported)
          target_compile_options(${dep} PRIVATE -fsanitize=fuzzer-no-link)
          set_property(GLOBAL APPEND PROPERTY TARV_NO_PCH ${dep})
        endif()
      endif()
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY TARV_FUZZERS "${name}|${ARG_CORPUS}")
endfunction()

# tarv_add_benchmark(<name> SOURCES ... [DEPS ...])
function(tarv_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark Threads::Threads)
endfunction()
