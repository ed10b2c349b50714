# corvane_add_test(NAME SOURCES files... LIBS libs...): one GoogleTest program, its tests in CTest.
# LIBS names what the program needs (corvane_core for the whole program logic with the headless
# window layer; corvane_wire, corvane_paths, corvane_formulas or corvane_platform for one piece).
function(corvane_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/common/test_ports.cpp)
  set(libs ${T_LIBS})
  if("corvane_core" IN_LIST libs)
    list(APPEND libs corvane_ui_headless corvane_core)
  endif()
  target_link_libraries(${name} PRIVATE ${libs} corvane_platform GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE CORVANE_BINARY_DIR="${CMAKE_BINARY_DIR}"
                             CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
