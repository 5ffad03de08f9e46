# Warnings on for our own targets; third-party headers come in as system includes.
function(arvendo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
  if(ARVENDO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
option(ARVENDO_WERROR "Treat warnings as errors" ON)
