# Cross build for Windows x64 with Debian's mingw-w64 (posix thread model):
# the whole product, Qt window included, statically linked; tests run under
# Wine through scripts/wine-run.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# A prefix that one of our scripts builds once per machine: -D<variable>=...,
# else the environment variable of that name, else where the script keeps it.
macro(arvendo_windows_prefix variable script)
  if(NOT ${variable} AND NOT "$ENV{${variable}}" STREQUAL "")
    set(${variable} "$ENV{${variable}}")
  endif()
  if(NOT ${variable})
    execute_process(COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/${script}" --prefix
                    OUTPUT_VARIABLE ${variable} OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endmacro()
# The libraries Debian does not ship for mingw-w64 (OpenSSL's libcrypto,
# libcurl on Schannel, PCRE2, utf8proc, zlib, libzip) and copies of the
# header-only ones.
arvendo_windows_prefix(ARVENDO_WINDOWS_DEPS windows-deps)
# Qt for Windows, static; its moc, rcc and uic are the build machine's (the
# same version).
arvendo_windows_prefix(ARVENDO_WINDOWS_QT windows-qt)
# try_compile projects read this file again; hand them the same prefixes.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ARVENDO_WINDOWS_DEPS ARVENDO_WINDOWS_QT)

# Libraries, headers and packages come only from the mingw sysroot and that
# prefix; programs (code generators, the emulator) only from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
if(EXISTS "${ARVENDO_WINDOWS_DEPS}/.complete")
  list(APPEND CMAKE_FIND_ROOT_PATH "${ARVENDO_WINDOWS_DEPS}")
  set(OPENSSL_ROOT_DIR "${ARVENDO_WINDOWS_DEPS}")
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  # pkg-config sees the prefix's .pc files only, never the build machine's.
  set(ENV{PKG_CONFIG_LIBDIR} "${ARVENDO_WINDOWS_DEPS}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
  set(ARVENDO_WINDOWS_DEPS_FOUND TRUE)
endif()
if(EXISTS "${ARVENDO_WINDOWS_QT}/.complete")
  list(APPEND CMAKE_FIND_ROOT_PATH "${ARVENDO_WINDOWS_QT}")
  set(QT_HOST_PATH /usr CACHE PATH "Qt of the build machine (moc, rcc, uic)")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "Its CMake packages")
  set(ARVENDO_WINDOWS_QT_FOUND TRUE)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives only: an import library would make the program need a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Without -static the programs need libstdc++-6.dll, libgcc_s_seh-1.dll and
# libwinpthread-1.dll beside them, and Wine exits silently with 53.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# GCC 12 warns falsely of overlapping copies in "text" + std::string at -O3
# with this C++ library (GCC bug 105329); the warning finds nothing real here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

# A STRING, not a FILEPATH: CTest and gtest_discover_tests run every test
# program through it. The host tools (cmake/HostTools.cmake) give the tests
# the matrix simulator.
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run;--host-tools;${CMAKE_BINARY_DIR}/host-tools" CACHE STRING
    "Runs a Windows program under Wine")

get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT ARVENDO_WINDOWS_DEPS_FOUND AND NOT ARVENDO_PLATFORM_ONLY AND NOT in_try_compile)
  message(FATAL_ERROR "The Windows libraries are not built yet (${ARVENDO_WINDOWS_DEPS}): run scripts/windows-deps "
                      "(once per machine), or configure with -DARVENDO_PLATFORM_ONLY=ON for the platform layer alone.")
endif()
# The window is the product on Windows: a build without it must ask for that.
if(NOT ARVENDO_WINDOWS_QT_FOUND AND NOT ARVENDO_PLATFORM_ONLY AND NOT in_try_compile
   AND (NOT DEFINED ARVENDO_WITH_UI OR ARVENDO_WITH_UI))
  message(FATAL_ERROR "Qt for Windows is not built yet (${ARVENDO_WINDOWS_QT}): run scripts/windows-qt (once per "
                      "machine, about 35 minutes), or configure with -DARVENDO_WITH_UI=OFF for a build without the "
                      "window.")
endif()
