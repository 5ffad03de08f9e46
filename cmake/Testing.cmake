if(CMAKE_CROSSCOMPILING)
  # No mingw GoogleTest package exists; build it from Debian's sources.
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
  set(gtest_libs gtest gmock)
else()
  find_package(GTest REQUIRED)
  set(gtest_libs GTest::gtest GTest::gmock)
endif()
include(GoogleTest)

# One main for every test program (instead of gtest_main): it makes the
# process immune to SIGPIPE before any test runs.
add_library(arvendo_test_main STATIC ${PROJECT_SOURCE_DIR}/tests/support/test_main.cpp)
target_link_libraries(arvendo_test_main PUBLIC arvendo_platform ${gtest_libs})
set(ARVENDO_GTEST_LIBS arvendo_test_main ${gtest_libs})

# Build paths compiled into tests, as the tests see them: a Windows program
# under Wine reaches the Linux root through drive Z:. Use as
# "${ARVENDO_TEST_PATH_PREFIX}$<TARGET_FILE:...>".
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(ARVENDO_TEST_PATH_PREFIX "Z:")
else()
  set(ARVENDO_TEST_PATH_PREFIX "")
endif()

# arvendo_test(name LABEL label SOURCES ... LIBS ...)
function(arvendo_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  # Browser tests need a real browser, which Wine lacks: a Windows cross
  # build leaves them out.
  if(T_LABEL STREQUAL "browser" AND CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${ARVENDO_GTEST_LIBS})
  # "support/windows_skips.h" and the other shared test headers.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  arvendo_warnings(${name})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} DISCOVERY_TIMEOUT 60
    TEST_PREFIX "${name}.")
  arvendo_wine_skips()
endfunction()

# Under Wine, the tests named in tests/wine-skips.cmake are disabled: read
# once per folder, after every test of the folder is listed. Called wherever
# a folder lists GoogleTest programs (arvendo_test, the window tests' own).
function(arvendo_wine_skips)
  get_property(wine_skips_read DIRECTORY PROPERTY ARVENDO_WINE_SKIPS)
  if(CMAKE_CROSSCOMPILING AND NOT wine_skips_read)
    set_property(DIRECTORY PROPERTY ARVENDO_WINE_SKIPS TRUE)
    cmake_language(DEFER CALL set_property DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
                   ${PROJECT_SOURCE_DIR}/tests/wine-skips.cmake)
  endif()
endfunction()
