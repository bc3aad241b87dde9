include(CTest)
# BUILD_TESTING=OFF (the demo's first configure) leaves out tests/, bench/ and fuzz/,
# and with them GoogleTest, Google Benchmark and their packages.
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The programs of the concurrency suites, which the tsan preset builds alone.
add_custom_target(concurrency_tests)

# The test programs' own code needs no full optimisation or full debug information: in
# an optimised tree they are compiled with line tables at -O1, about 2.5 times faster to
# build (the code under test keeps the tree's flags). Empty keeps the tree's flags.
if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_dw_test_flags_default "-O1 -g1")
else()
  set(_dw_test_flags_default "")
endif()
set(DW_TEST_FLAGS "${_dw_test_flags_default}" CACHE STRING
  "Compile flags of the test programs' own code (after the tree's; empty: the tree's)")
function(dw_test_flags target)
  if(DW_TEST_FLAGS)
    separate_arguments(_flags UNIX_COMMAND "${DW_TEST_FLAGS}")
    target_compile_options(${target} PRIVATE ${_flags})
  endif()
endfunction()

# One ctest entry per GoogleTest program instead of per case: a sanitizer tree starts
# each program in about half a second of CPU, which across every case was most of the
# sanitizer stage's test time. Each program still runs all its cases.
option(DW_TEST_PER_PROGRAM "Register each GoogleTest program as one test" OFF)

# Most of a test unit's time is parsing the standard library, GoogleTest and the logger;
# they are precompiled once and every test program reuses that header. GCC only: it
# checks the header against each unit's flags and falls back to parsing (clang refuses
# a header built with other command-line macros, and the test programs' macros differ).
option(DW_PCH "Precompile the test programs' common headers once (GCC)" ON)
if(BUILD_TESTING AND DW_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_executable(dw_test_pch ${CMAKE_CURRENT_LIST_DIR}/pch/test_pch_anchor.cpp)
  dw_target_warnings(dw_test_pch)
  # GCC takes the header only where every macro it was built with is defined the same
  # way; each test program links these too (the logger's settings and the feature
  # macros that reach glibc's headers), and may define more.
  target_link_libraries(dw_test_pch PUBLIC easyloggingpp Poco::Foundation GTest::gmock)
  dw_test_flags(dw_test_pch)
  target_precompile_headers(dw_test_pch PRIVATE
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdio> <cstdlib>
    <cstring> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional>
    <set> <sstream> <string> <thread> <vector>
    <gtest/gtest.h> <gmock/gmock.h> <easylogging++.h>)
endif()

# dw_add_gtest(NAME src... LIBS lib... [LABELS label...])
# One GoogleTest program; its cases are discovered when ctest runs, not at build time.
function(dw_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  dw_target_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  dw_test_flags(${name})
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
  if(TARGET dw_test_pch)
    target_precompile_headers(${name} REUSE_FROM dw_test_pch)
    target_link_libraries(${name} PRIVATE easyloggingpp Poco::Foundation)
    # A header that cannot be taken is parsed instead (said, not fatal). Through a
    # precompiled header GCC 12 no longer treats std::string's inlined copies as system
    # code and reports false -Warray-bounds there: still shown, not fatal in tests.
    target_compile_options(${name} PRIVATE -Wno-error=invalid-pch -Wno-error=array-bounds)
  endif()
  if(DW_TEST_PER_PROGRAM)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 1200)
    if(T_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
    if(T_SERIAL)
      set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
    endif()
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  # gtest_discover_tests flattens a list-valued property, so labels are set by a
  # script that ctest includes after the discovered tests.
  # SERIAL: the suite's tests run alone (they drive real programs whose timing a full
  # parallel run under a sanitizer can starve).
  if(T_LABELS OR T_SERIAL)
    set(_props "")
    if(T_LABELS)
      string(APPEND _props " LABELS \"${T_LABELS}\"")
    endif()
    if(T_SERIAL)
      string(APPEND _props " RUN_SERIAL TRUE")
    endif()
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_script}
      "foreach(_t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${_t}\" PROPERTIES${_props})\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
  endif()
endfunction()
