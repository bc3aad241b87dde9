include(CTest)
find_package(GTest REQUIRED)
include(GoogleTest)

# The programs of the concurrency suites, which the tsan preset builds alone.
add_custom_target(concurrency_tests)

# dw_add_gtest(NAME src... LIBS lib... [LABELS label...])
# One GoogleTest program; its cases are discovered when ctest runs, not at build time.
function(dw_add_gtest name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  dw_target_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 300)
  # gtest_discover_tests flattens a list-valued property, so labels are set by a
  # script that ctest includes after the discovered tests.
  if(T_LABELS)
    set(_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${_script}
      "foreach(_t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"${T_LABELS}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
  endif()
  if("concurrency" IN_LIST T_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()
