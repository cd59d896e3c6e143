# The window shell, the compiled-in page and the executable `orvane`.

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)

set(SHELL_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/shell)
set(PAGE_STAGE ${CMAKE_CURRENT_BINARY_DIR}/page)
set(PAGE_SOURCE ${CMAKE_CURRENT_BINARY_DIR}/generated/page_assets.cpp)

# Build-time tool: every file of the page folder into one generated source.
add_executable(orvane_asset_packer ${SHELL_DIR}/asset_packer.cpp)
target_link_libraries(orvane_asset_packer PRIVATE PkgConfig::BROTLIENC PkgConfig::GLIB)

file(GLOB_RECURSE PAGE_INPUTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/page/* ${CMAKE_SOURCE_DIR}/ui/art/*.svg)
add_custom_command(
  OUTPUT ${PAGE_SOURCE} ${PAGE_STAGE}.stamp
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${CMAKE_SOURCE_DIR} -DOUT=${PAGE_STAGE} -P ${SHELL_DIR}/stage_page.cmake
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND orvane_asset_packer ${PAGE_STAGE} ${PAGE_SOURCE} ${PAGE_STAGE}.icon.png
  COMMAND ${CMAKE_COMMAND} -E touch ${PAGE_STAGE}.stamp
  DEPENDS orvane_asset_packer ${PAGE_INPUTS} ${SHELL_DIR}/stage_page.cmake
  COMMENT "Packing the page"
  VERBATIM)
add_library(orvane_page_assets STATIC ${PAGE_SOURCE})
target_include_directories(orvane_page_assets PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)

add_library(orvane_shell STATIC
  ${SHELL_DIR}/asset_table.cpp
  ${SHELL_DIR}/command_thread.cpp
  ${SHELL_DIR}/config.cpp
  ${SHELL_DIR}/dialogs.cpp
  ${SHELL_DIR}/frame_edges.cpp
  ${SHELL_DIR}/navigation.cpp
  ${SHELL_DIR}/permissions.cpp
  ${SHELL_DIR}/shell.cpp
  ${SHELL_DIR}/single_instance.cpp)
target_include_directories(orvane_shell PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
target_link_libraries(orvane_shell PUBLIC
  orvane_app orvane_core orvane_page_assets PkgConfig::WEBKIT PkgConfig::GTK3 PkgConfig::BROTLIDEC
  nlohmann_json::nlohmann_json fmt::fmt)
target_compile_definitions(orvane_shell PRIVATE ORVANE_VERSION="${PROJECT_VERSION}")

if(TARGET orvane_app)
  add_executable(orvane ${SHELL_DIR}/main.cpp)
  target_link_libraries(orvane PRIVATE orvane_shell orvane_app orvane_malloc)
endif()

# Tests: the tables run anywhere; the window tests need Xvfb and a window manager.
find_package(GTest REQUIRED)
include(GoogleTest)
add_executable(orvane_shell_tests
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/command_thread_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/tables_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/page_paths_test.cpp
  ${CMAKE_SOURCE_DIR}/core/tests/test_support.cpp)
target_include_directories(orvane_shell_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tests)
target_link_libraries(orvane_shell_tests PRIVATE orvane_shell PkgConfig::BROTLIENC GTest::gtest GTest::gtest_main)
target_compile_definitions(orvane_shell_tests PRIVATE ORVANE_PAGE_STAGE="${PAGE_STAGE}")
gtest_discover_tests(orvane_shell_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS shell)

if(TARGET orvane)
  add_executable(orvane_drag_source ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/drag_source.cpp)
  target_link_libraries(orvane_drag_source PRIVATE PkgConfig::GTK3)
  # Preloaded into the program by the window tests that hold a repair inside its read. Without
  # sanitizers: a preloaded library may not bring their runtime along.
  add_library(orvane_open_hold MODULE ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/open_hold.cpp)
  target_compile_options(orvane_open_hold PRIVATE -fno-sanitize=all)
  target_link_options(orvane_open_hold PRIVATE -fno-sanitize=all)
  target_link_libraries(orvane_open_hold PRIVATE ${CMAKE_DL_LIBS})
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  # The start-up benchmark's yardstick (bench/startup).
  add_executable(orvane_bare_webview ${CMAKE_CURRENT_SOURCE_DIR}/tools/bare_webview.cpp)
  target_link_libraries(orvane_bare_webview PRIVATE PkgConfig::WEBKIT PkgConfig::GTK3)
  add_executable(orvane_screen_sample ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/screen_sample.cpp)
  target_link_libraries(orvane_screen_sample PRIVATE PkgConfig::GTK3 PkgConfig::X11)
  add_executable(orvane_gui_tests
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/window_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/window_pixels.cpp
    ${CMAKE_SOURCE_DIR}/core/tests/test_support.cpp)
  target_include_directories(orvane_gui_tests PRIVATE ${CMAKE_SOURCE_DIR}/core/tests)
  target_link_libraries(orvane_gui_tests PRIVATE orvane_core GTest::gtest GTest::gtest_main fmt::fmt PkgConfig::X11)
  target_compile_definitions(orvane_gui_tests PRIVATE
    ORVANE_EXE="$<TARGET_FILE:orvane>" ORVANE_DRAG_SOURCE="$<TARGET_FILE:orvane_drag_source>"
    ORVANE_SCREEN_SAMPLE="$<TARGET_FILE:orvane_screen_sample>"
    ORVANE_OPEN_HOLD="$<TARGET_FILE:orvane_open_hold>"
    ORVANE_PAGE_PROBE="${CMAKE_CURRENT_SOURCE_DIR}/tests/shell/page_probe.js")
  add_dependencies(orvane_gui_tests orvane orvane_drag_source orvane_screen_sample orvane_open_hold)
  # Each window test starts an X server, a window manager and a web view: one at a time, so that
  # the number of cores does not decide how many start at once beside the other tests.
  gtest_discover_tests(orvane_gui_tests DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS gui TIMEOUT 300 RESOURCE_LOCK orvane_window)
endif()

# The page in headless Chromium, one test per file of ui/tests (scripts/setup installs their
# packages). The staged page lends them its fonts and pictures.
find_program(NODE node)
if(NODE)
  file(GLOB PAGE_TESTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/tests/*.test.mjs)
  foreach(page_test IN LISTS PAGE_TESTS)
    get_filename_component(name ${page_test} NAME_WE)
    add_test(NAME page.${name} COMMAND ${NODE} --test ${page_test} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui/tests)
    set_tests_properties(page.${name} PROPERTIES LABELS page TIMEOUT 600 ENVIRONMENT "ORVANE_PAGE_STAGE=${PAGE_STAGE}")
  endforeach()
endif()
