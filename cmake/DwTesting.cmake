include(CTest)
find_package(GTest REQUIRED)
include(GoogleTest)

# dw_add_gtest(NAME src... LIBS lib... [LABELS label...])
# One GoogleTest program; its cases are discovered when ctest runs, not at build time.
function(dw_add_gtest name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  dw_target_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 300)
endfunction()
