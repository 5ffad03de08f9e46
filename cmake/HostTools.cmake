# Programs of the build machine that the cross-built tests need: the matrix
# simulator and the launcher that starts it for Windows programs under Wine
# (scripts/wine-run runs the launcher beside each one). Built in a tree of
# their own with the build machine's compilers, configured with only the
# folders they need.
include(ExternalProject)
set(ARVENDO_HOST_TOOLS_DIR ${CMAKE_BINARY_DIR}/host-tools)
set(ARVENDO_HOST_TOOLS_JOBS 2 CACHE STRING "Parallel jobs of the host tools' build (its own Ninja)")
if(NOT TARGET arvendo_host_tools)
  # -O2 as the development builds have it (GCC 12 warns falsely at -O3), no
  # debug information (faster to build).
  set(host_args -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -DARVENDO_ONLY_DIRS=common|support
                -DARVENDO_DEV_OVERRIDES=ON -DARVENDO_WERROR=${ARVENDO_WERROR})
  foreach(launcher CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
    if(${launcher})
      list(APPEND host_args -D${launcher}=${${launcher}})
    endif()
  endforeach()
  ExternalProject_Add(arvendo_host_tools
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${ARVENDO_HOST_TOOLS_DIR}
    LIST_SEPARATOR |
    CMAKE_ARGS ${host_args}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> -j${ARVENDO_HOST_TOOLS_JOBS}
                  --target arvendo-sim-launcher arvendo-matrix-sim
    INSTALL_COMMAND ""
    # The host tree tracks its own sources; let its build decide what is stale.
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
endif()
