# Windows resources of a program: version information, the application
# manifest and the icon (src/app/resources/program.rc.in).
#
#   arvendo_windows_resources(target DESCRIPTION text MANIFEST template.manifest.in ICON file.ico)
#
# The target's name is its file name (InternalName, OriginalFilename "<target>.exe").
include_guard(GLOBAL)

function(arvendo_windows_resources target)
  cmake_parse_arguments(R "" "DESCRIPTION;MANIFEST;ICON" "" ${ARGN})
  if(NOT R_DESCRIPTION OR NOT R_MANIFEST OR NOT R_ICON)
    message(FATAL_ERROR "arvendo_windows_resources(${target}): DESCRIPTION, MANIFEST and ICON are required")
  endif()
  # Windows versions have four parts: 0.2.20 is 0.2.20.0.
  set(parts)
  foreach(part MAJOR MINOR PATCH TWEAK)
    if(PROJECT_VERSION_${part} STREQUAL "")
      list(APPEND parts 0)
    else()
      list(APPEND parts ${PROJECT_VERSION_${part}})
    endif()
  endforeach()
  list(JOIN parts "." arvendo_version4)
  list(JOIN parts "," arvendo_version_commas)
  set(arvendo_name ${target})
  set(arvendo_description "${R_DESCRIPTION}")
  cmake_path(ABSOLUTE_PATH R_ICON OUTPUT_VARIABLE arvendo_icon)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(arvendo_manifest ${folder}/${target}.exe.manifest)
  configure_file(${R_MANIFEST} ${arvendo_manifest} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/src/app/resources/program.rc.in ${folder}/${target}.rc @ONLY)
  # windres does not report the files a script pulls in.
  set_source_files_properties(${folder}/${target}.rc PROPERTIES OBJECT_DEPENDS "${arvendo_manifest};${arvendo_icon}")
  target_sources(${target} PRIVATE ${folder}/${target}.rc)
  if(MSVC)
    # The manifest above is the only one: the linker would embed its own
    # under the same resource ID.
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endif()
endfunction()
