# The Linux desktop window `corvane`: the ui layer on Qt 6 Widgets.
find_package(Qt6 COMPONENTS Widgets QUIET)
if(NOT Qt6Widgets_FOUND)
  message(STATUS "Qt 6 Widgets not found: the desktop window corvane is not built")
  return()
endif()

corvane_sources(qt_ui_sources ${CMAKE_SOURCE_DIR} CORVANE_QT_UI_SOURCES)
add_library(corvane_ui_qt STATIC ${qt_ui_sources})
target_link_libraries(corvane_ui_qt PUBLIC corvane_platform Qt6::Widgets)

add_executable(corvane programs/main_qt.cpp)
# The logic calls into the ui layer, which is resolved by the Qt backend here.
target_link_libraries(corvane PRIVATE corvane_core corvane_ui_qt corvane_core corvane_platform)
target_compile_definitions(corvane PRIVATE CORVANE_VERSION="${PROJECT_VERSION}")

# The Qt end of bench/qt_small.sh (built only when asked for by name).
add_executable(qt_small_win EXCLUDE_FROM_ALL bench/qt_small_win.cpp)
target_link_libraries(qt_small_win PRIVATE corvane_core corvane_ui_qt corvane_core corvane_platform)
