# corvane_add_test(NAME sources... [LIBS libs...]): one GoogleTest program, its tests in CTest.
function(corvane_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} corvane_core corvane_ui_headless corvane_core corvane_platform
                        GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE CORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
                             CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
