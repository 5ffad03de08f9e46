# The Windows release package end to end (Windows builds, under Wine): this
# tree packed by scripts/release --windows as 0.2.20 and as 0.2.21, both
# programs of each signed with a throw-away Authenticode certificate. The signatures are checked here with osslsigncode; the
# packages are unpacked and run by windows_release_tests.
find_program(ARVENDO_OPENSSL openssl REQUIRED)
find_program(ARVENDO_OSSLSIGNCODE osslsigncode REQUIRED)
set(release_dir ${CMAKE_BINARY_DIR}/windows-release)
set(certificate ${release_dir}/code-signing.pem)
set(certificate_key ${release_dir}/code-signing-key.pem)
add_custom_command(
  OUTPUT ${certificate} ${certificate_key}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${release_dir}
  COMMAND ${ARVENDO_OPENSSL} req -x509 -newkey rsa:3072 -nodes -days 3650 -subj "/CN=Arvendo test code signing"
          -addext extendedKeyUsage=codeSigning -keyout ${certificate_key} -out ${certificate}
  COMMENT "A throw-away code-signing certificate for the test packages"
  VERBATIM)
# One after the other: they share the release key, and each is a whole build.
set(previous ${certificate})
foreach(version 0.2.20 0.2.21)
  add_custom_command(
    OUTPUT ${release_dir}/${version}/release.json
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/release --windows --key ${release_dir}/release-key.pem
            --out ${release_dir}/${version} --version ${version} --minimum 0.2.20 --sequence 8 --days 3650
            --authenticode ${certificate} ${certificate_key} --cmake-arg -DARVENDO_DEV_OVERRIDES=ON
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${release_dir}/${version}/unpacked
    COMMAND ${CMAKE_COMMAND} -E make_directory ${release_dir}/${version}/unpacked
    COMMAND ${CMAKE_COMMAND} -E chdir ${release_dir}/${version}/unpacked
            ${CMAKE_COMMAND} -E tar xf ${release_dir}/${version}/Arvendo-${version}.zip
    # Rebuilt whenever the programs of this build are: the packages are this
    # tree's (their own builds mostly come from the compiler cache).
    DEPENDS ${PROJECT_SOURCE_DIR}/scripts/release ${PROJECT_SOURCE_DIR}/cmake/Package.cmake ${previous}
            Arvendo ArvendoChromeHost
    COMMENT "Building the Windows release package ${version} from this tree"
    USES_TERMINAL
    VERBATIM)
  set(previous ${release_dir}/${version}/release.json)
endforeach()
add_custom_target(windows_release_packages DEPENDS ${previous} ${release_dir}/0.2.20/release.json)

# Both programs of the package carry a signature that verifies against the
# certificate (osslsigncode runs here, not under Wine).
foreach(program Arvendo/Arvendo.exe Arvendo/ChromeHost/ArvendoChromeHost.exe)
  get_filename_component(name ${program} NAME_WE)
  add_test(NAME windows_release.Authenticode.${name}
           COMMAND ${ARVENDO_OSSLSIGNCODE} verify -CAfile ${certificate} -in ${release_dir}/0.2.20/unpacked/${program})
  set_tests_properties(windows_release.Authenticode.${name} PROPERTIES LABELS integration
                       PASS_REGULAR_EXPRESSION "Signature verification: ok")
endforeach()

arvendo_test(windows_release_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/windows_release_test.cpp
  LIBS arvendo_chrome_setup arvendo_diagnostics arvendo_test_support)
target_include_directories(windows_release_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
arvendo_build_paths(windows_release_tests PRIVATE
  CURRENT_UNPACKED "${ARVENDO_TEST_PATH_PREFIX}${release_dir}/0.2.20/unpacked"
  NEXT_RELEASE_DIR_HOST "${release_dir}/0.2.21")
add_dependencies(windows_release_tests windows_release_packages arvendo-matrix-sim)
