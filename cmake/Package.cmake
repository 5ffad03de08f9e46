# The release package: a ZIP whose every entry lies under the top folder
# Arvendo/, as the update installer requires:
#   Arvendo/Arvendo.exe
#   Arvendo/ArvendoCore.so              (Linux: the agent, loaded by every mode but --version)
#   Arvendo/ArvendoWindow.so            (Linux: the window, loaded by the window modes)
#   Arvendo/ChromeHost/ArvendoChromeHost.exe
#   Arvendo/chrome_extension/...
#   Arvendo/fixtures/browser-check.html
# The Linux build keeps the same names (its ELF programs carry ".exe"), so one
# layout and one installer rule hold everywhere. `cmake --build <dir> --target
# package` writes Arvendo-<version>.zip into the build folder.
if(NOT TARGET Arvendo OR NOT TARGET ArvendoChromeHost)
  return()
endif()

install(PROGRAMS $<TARGET_FILE:Arvendo> DESTINATION Arvendo RENAME Arvendo.exe COMPONENT release)
# Linux: the agent's module and the window's beside the executable, where it
# looks for them.
if(TARGET ArvendoCore)
  install(FILES $<TARGET_FILE:ArvendoCore> DESTINATION Arvendo COMPONENT release)
endif()
if(TARGET ArvendoWindow)
  install(FILES $<TARGET_FILE:ArvendoWindow> DESTINATION Arvendo COMPONENT release)
endif()
install(PROGRAMS $<TARGET_FILE:ArvendoChromeHost> DESTINATION Arvendo/ChromeHost RENAME ArvendoChromeHost.exe
        COMPONENT release)
if(EXISTS ${PROJECT_SOURCE_DIR}/extension/manifest.json)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/extension/ DESTINATION Arvendo/chrome_extension COMPONENT release)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/fixtures/browser-check.html DESTINATION Arvendo/fixtures COMPONENT release)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Arvendo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Arvendo-${PROJECT_VERSION})
# The entries start with Arvendo/ themselves; no extra top folder.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_COMPONENTS_ALL release)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
