include(CTest)
# BUILD_TESTING=OFF (the demo's first configure) leaves out tests/, bench/ and fuzz/,
# and with them GoogleTest, Google Benchmark and their packages.
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The programs of the concurrency suites, which the tsan preset builds alone.
add_custom_target(concurrency_tests)

# dw_add_gtest(NAME src... LIBS lib... [LABELS label...])
# One GoogleTest program; its cases are discovered when ctest runs, not at build time.
function(dw_add_gtest name)
  cmake_parse_arguments(T "SERIAL" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  dw_target_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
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
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()
