# --update end to end: the next version (0.2.21) of this very tree is built by
# scripts/release once per build folder, then served by the simulator.
set(update_release_dir ${CMAKE_BINARY_DIR}/update-release)
add_custom_command(
  OUTPUT ${update_release_dir}/release.json
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/release --key ${update_release_dir}/release-key.pem
          --out ${update_release_dir} --version 0.2.21 --minimum 0.2.20 --sequence 8
          --days 3650 --cmake-arg -DARVENDO_DEV_OVERRIDES=ON
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/release ${PROJECT_SOURCE_DIR}/cmake/Package.cmake
  COMMENT "Building the release package of version 0.2.21 from this tree"
  VERBATIM)
add_custom_target(update_release_next DEPENDS ${update_release_dir}/release.json)

arvendo_test(update_e2e_tests LABEL integration SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_e2e_test.cpp
  LIBS arvendo_chrome_setup arvendo_test_support)
target_include_directories(update_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
arvendo_build_paths(update_e2e_tests PRIVATE ARVENDO_EXE "$<TARGET_FILE:Arvendo>"
  RELEASE_DIR "${update_release_dir}")
add_dependencies(update_e2e_tests Arvendo ArvendoChromeHost arvendo-matrix-sim update_release_next)
