# bv_add_test(<name> SOURCES ... LIBS ... [DISPLAY] [PROPERTIES <ctest property> <value> ...])
# A DISPLAY test needs an X display (run under xvfb-run) and is one CTest entry,
# so WebKit starts once per executable; the others are split per test case (in the sanitizer
# build, one entry per executable too).
# Display tests run with GTK's accessibility off: with it on, a process with no session bus
# could reach the accessibility bus another test's process started on the same display and
# crash registering objects under a null path.
include(GoogleTest)
find_package(GTest REQUIRED)

# Every test file parses gtest and the JSON library: one header precompiled per build serves
# them all. Not under a compiler launcher: ccache would compile
# every file that uses it anew instead of taking it from its cache.
if(NOT CMAKE_CXX_COMPILER_LAUNCHER)
  file(WRITE ${CMAKE_BINARY_DIR}/bv_test_pch.cpp "")
  add_library(bv_test_pch OBJECT ${CMAKE_BINARY_DIR}/bv_test_pch.cpp)
  # GLib's flags (-pthread) reach every test file through the base library; the header must
  # be built with them to be used.
  target_link_libraries(bv_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json PkgConfig::GLIB)
  target_precompile_headers(bv_test_pch PRIVATE <gtest/gtest.h> <nlohmann/json.hpp>)
endif()

# The test files themselves are compiled without optimisation: the time of a run goes into the
# code under test, which keeps the build's level, and a test file compiles a sixth faster at
# -O0, instrumented twice as fast as at -O1. The sanitizers check as much (nothing is optimised
# away).
set(BV_TEST_COMPILE_OPTIONS -O0)
if(TARGET bv_test_pch)
  target_compile_options(bv_test_pch PRIVATE ${BV_TEST_COMPILE_OPTIONS})
endif()

function(bv_add_test name)
  cmake_parse_arguments(T "DISPLAY" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${BV_TEST_COMPILE_OPTIONS})
  # The files of one executable compile as one: the templates they share (gtest's, the JSON
  # library's, the standard library's) are instantiated and compiled once instead of per file.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  if(TARGET bv_test_pch)
    target_precompile_headers(${name} REUSE_FROM bv_test_pch)
  endif()
  target_compile_definitions(${name} PRIVATE
    BV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" BV_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_DISPLAY)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS display TIMEOUT 600
      ENVIRONMENT "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1;GSK_RENDERER=cairo;LIBGL_ALWAYS_SOFTWARE=1;GTK_A11Y=none"
      ${T_PROPERTIES})
  elseif(BV_SANITIZE)
    # Instrumented, a process costs three to ten times as much to start and end (the
    # sanitizers' set-up, the leak scan at exit), over half of that suite's time across 1,800
    # cases. There each executable runs whole, so one case's memory fault that only shows in a
    # later one is caught too; the plain suite keeps a process per case.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 900 ${T_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
  endif()
endfunction()
