# arvendo_build_paths(target PRIVATE|PUBLIC NAME VALUE [NAME VALUE]...)
#
# Paths of this build that a program names (programs built here, folders of
# the tree): each NAME becomes a macro naming a constant string. The strings
# live in a generated source of the target and the names in a generated
# header handed to the compiler with -include, so that no compiler command
# line carries a path of this checkout: the same sources built in another
# checkout hit the compiler cache (a path in a -D would miss it for every file
# of the target). VALUE may hold generator expressions.
function(arvendo_build_paths target scope)
  get_property(count TARGET ${target} PROPERTY ARVENDO_BUILD_PATHS_COUNT)
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(TARGET ${target} PROPERTY ARVENDO_BUILD_PATHS_COUNT ${count})

  set(header "// Generated: the build paths ${target} names.\n#pragma once\n")
  set(source "// Generated: the build paths ${target} names.\n")
  set(pairs ${ARGN})
  list(LENGTH pairs length)
  math(EXPR odd "${length} % 2")
  if(length EQUAL 0 OR odd)
    message(FATAL_ERROR "arvendo_build_paths(${target}): NAME VALUE pairs expected")
  endif()
  while(pairs)
    list(POP_FRONT pairs name value)
    string(APPEND header "extern const char* const arvendo_build_path_${name};\n#define ${name} arvendo_build_path_${name}\n")
    string(APPEND source "extern const char* const arvendo_build_path_${name};\n"
                         "const char* const arvendo_build_path_${name} = \"${value}\";\n")
  endwhile()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths_${count})
  file(GENERATE OUTPUT ${base}.h CONTENT "${header}")
  file(GENERATE OUTPUT ${base}.cpp CONTENT "${source}")
  target_sources(${target} PRIVATE ${base}.cpp)
  target_compile_options(${target} ${scope} "SHELL:-include ${base}.h")
endfunction()
