# The Windows build: the Win32 window backend, corvane.exe with its resources, and the Windows
# test programs (run under Wine by tests/wine on the Linux side).
enable_language(RC)
if(MSVC)
  set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} /c65001")
  set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
else()
  set(CMAKE_RC_FLAGS "${CMAKE_RC_FLAGS} -c 65001")
endif()

corvane_sources(win32_ui_sources ${CMAKE_SOURCE_DIR} CORVANE_WIN32_UI_SOURCES)
add_library(corvane_ui_win32 STATIC ${win32_ui_sources})
target_link_libraries(corvane_ui_win32 PUBLIC corvane_platform comctl32 shell32 user32 gdi32 ws2_32)

# The template and the icons, as one object that every program with the window links.
add_library(corvane_resources OBJECT ${CMAKE_SOURCE_DIR}/resources/corvane.rc)
target_include_directories(corvane_resources PRIVATE ${CMAKE_SOURCE_DIR}/resources)
# The compiler's options (exec charset and the like) mean nothing to the resource compiler.
set_property(TARGET corvane_resources PROPERTY COMPILE_OPTIONS "")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/resources/corvane.rc APPEND PROPERTY OBJECT_DEPENDS
             ${CMAKE_SOURCE_DIR}/resources/corvane32.ico ${CMAKE_SOURCE_DIR}/resources/corvane16.ico)

# Static run-time, so that the program runs on a bare Windows.
if(MSVC)
  set(CORVANE_WIN_LINK "")
else()
  set(CORVANE_WIN_LINK -static -static-libgcc -static-libstdc++)
endif()

add_executable(corvane WIN32 ${CMAKE_SOURCE_DIR}/programs/main_win.cpp $<TARGET_OBJECTS:corvane_resources>)
target_link_libraries(corvane PRIVATE corvane_core corvane_ui_win32 corvane_core corvane_platform)
target_link_options(corvane PRIVATE ${CORVANE_WIN_LINK})

# --- Windows test programs (GoogleTest built here with the cross compiler) ---
if(CORVANE_TESTS AND EXISTS /usr/src/googletest/CMakeLists.txt)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

  # corvane_win_test(NAME SOURCES files... LIBS libs... [WINDOW]): one console test program.
  # WINDOW links the resources, so the program can make the main dialog.
  # OWNMAIN: the sources bring their own main (no gtest_main).
  function(corvane_win_test name)
    cmake_parse_arguments(T "WINDOW;OWNMAIN" "" "SOURCES;LIBS" ${ARGN})
    set(srcs ${T_SOURCES})
    if(T_WINDOW)
      list(APPEND srcs $<TARGET_OBJECTS:corvane_resources>)
    endif()
    set(gtest_libs gtest gtest_main)
    if(T_OWNMAIN)
      set(gtest_libs gtest)
    endif()
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE ${T_LIBS} corvane_platform ${gtest_libs})
    target_link_options(${name} PRIVATE ${CORVANE_WIN_LINK})
    target_compile_definitions(${name} PRIVATE CORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set_property(GLOBAL APPEND PROPERTY CORVANE_WIN_TESTS ${name})
  endfunction()

  set(W ${CMAKE_SOURCE_DIR}/tests/wine)
  corvane_win_test(win_platform_test SOURCES ${W}/platform_test.cpp LIBS corvane_platform)
  corvane_win_test(win_ui_test WINDOW SOURCES ${W}/ui_test.cpp LIBS corvane_ui_win32)
  corvane_win_test(win_window_test WINDOW SOURCES ${W}/window_test.cpp ${W}/win_harness.cpp
                   LIBS corvane_core corvane_ui_win32 corvane_core)
  corvane_win_test(win_transfer_test WINDOW SOURCES ${W}/transfer_test.cpp ${W}/win_harness.cpp
                   LIBS corvane_core corvane_ui_win32 corvane_core)
  # The Windows end of tests/wine/test_wine_peers (a main of its own, driven by its arguments).
  corvane_win_test(win_peer WINDOW SOURCES ${W}/win_peer.cpp ${W}/win_harness.cpp
                   LIBS corvane_core corvane_ui_win32 corvane_core)
  # The crypto suite of tests/crypto, built for Windows against the static libgcrypt.
  set(C ${CMAKE_SOURCE_DIR}/tests/crypto)
  corvane_win_test(win_crypto_test OWNMAIN
                   SOURCES ${C}/test_crypto.cpp ${C}/test_spake2.cpp ${C}/test_secure_record.cpp ${C}/test_passphrase.cpp
                           ${W}/crypto_main.cpp
                   LIBS corvane_secure)
  get_property(tests GLOBAL PROPERTY CORVANE_WIN_TESTS)
  add_custom_target(corvane_win_tests DEPENDS ${tests})
endif()

# The Windows end of bench/wine_small.sh (built only when asked for by name).
add_executable(wine_small_win EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/wine_small_win.cpp
               ${CMAKE_SOURCE_DIR}/tests/wine/win_harness.cpp $<TARGET_OBJECTS:corvane_resources>)
target_link_libraries(wine_small_win PRIVATE corvane_core corvane_ui_win32 corvane_core corvane_platform)
target_link_options(wine_small_win PRIVATE ${CORVANE_WIN_LINK})
