# A configure without a preset compiles the environment overrides out and
# insists on a well-formed release key; a development configure honours them.
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P release_key_test.cmake
set(VALID_KEY "WtynTLO6PVbT2JEeT4easWZinkDf9GIbIIALvpm1zdI=")
set(failures 0)

function(configure name expect_ok expect_overrides)
  set(dir ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${dir})
  # Only the platform layer, no tests: the rules under test are the top
  # level's, and this keeps each configure to a few seconds.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${dir} -G ${GENERATOR} -DARVENDO_PLATFORM_ONLY=ON
            -DARVENDO_BUILD_TESTS=OFF ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_ok AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: configure failed:\n${err}")
    return()
  endif()
  if(NOT expect_ok)
    if(result EQUAL 0)
      message(SEND_ERROR "${name}: configure succeeded but must fail")
    elseif(NOT err MATCHES "ARVENDO_RELEASE_PUBLIC_KEY must be the Base64 of a 32-byte")
      message(SEND_ERROR "${name}: failed without naming the release key:\n${err}")
    endif()
    file(REMOVE_RECURSE ${dir})
    return()
  endif()
  file(READ ${dir}/generated/arvendo/build_config.h config)
  if(NOT config MATCHES "#define ARVENDO_DEV_OVERRIDES ${expect_overrides}")
    message(SEND_ERROR "${name}: ARVENDO_DEV_OVERRIDES is not ${expect_overrides}:\n${config}")
  endif()
  file(REMOVE_RECURSE ${dir})
endfunction()

configure(no-preset-no-key FALSE 0)
configure(no-preset-short-key FALSE 0 -DARVENDO_RELEASE_PUBLIC_KEY=YWJj)
# 33 bytes would need 44 characters too, but not this padding.
configure(no-preset-33-bytes FALSE 0 -DARVENDO_RELEASE_PUBLIC_KEY=WtynTLO6PVbT2JEeT4easWZinkDf9GIbIIALvpm1zdIA)
configure(no-preset-stray-bits FALSE 0 -DARVENDO_RELEASE_PUBLIC_KEY=WtynTLO6PVbT2JEeT4easWZinkDf9GIbIIALvpm1zdJ=)
configure(no-preset-with-key TRUE 0 -DARVENDO_RELEASE_PUBLIC_KEY=${VALID_KEY})
configure(overrides-without-key TRUE 1 -DARVENDO_DEV_OVERRIDES=ON)
