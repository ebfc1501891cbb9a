# The Debian packages, built from this build tree once for all package tests and removed after them.
# Building it and the tests' own installs write to the build tree, so they never run side by side.
set(package_dir ${CMAKE_CURRENT_BINARY_DIR}/package)
add_test(NAME package_build
         COMMAND ${CMAKE_COMMAND} -DCPACK=${CMAKE_CPACK_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DOUT=${package_dir}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/support/build_package.cmake)
add_test(NAME package_clean COMMAND ${CMAKE_COMMAND} -E rm -rf ${package_dir})
set_tests_properties(package_build PROPERTIES FIXTURES_SETUP wanlog_package RESOURCE_LOCK wanlog_install_tree)
set_tests_properties(package_clean PROPERTIES FIXTURES_CLEANUP wanlog_package)

add_executable(test_package test_package.cpp)
target_link_libraries(test_package PRIVATE wanlog_testsupport wanlog_test_main Qt6::Gui)
target_compile_definitions(test_package PRIVATE
  WANLOG_PACKAGE_DIR="${package_dir}"
  WANLOG_BUILD_DIR="${CMAKE_BINARY_DIR}"
  WANLOG_CMAKE="${CMAKE_COMMAND}"
  WANLOG_VERSION="${PROJECT_VERSION}"
  WANLOG_DEBIAN_VERSION="${PROJECT_VERSION}-${WANLOG_DEBIAN_REVISION}")
add_dependencies(test_package wanlog wanlogd wanlog_desktop_files)
gtest_discover_tests(test_package
  DISCOVERY_MODE PRE_TEST
  PROPERTIES FIXTURES_REQUIRED wanlog_package RESOURCE_LOCK wanlog_install_tree)

# The Release packages as they are shipped, hardened and without sanitizers: built once beside this build
# tree, then checked by scripts/test-service.sh (the hardening of both programs, an upgrade over the single
# package of 1.26125 with dpkg, the service in a booted Debian 12 container). A check that cannot run here
# (no root, debootstrap or systemd-nspawn) is skipped and says why.
set(release_dir ${CMAKE_BINARY_DIR}/release)
add_test(NAME service_release_package
         COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-service.sh release ${release_dir})
set_tests_properties(service_release_package PROPERTIES FIXTURES_SETUP wanlog_release TIMEOUT 3600)
foreach(check hardening upgrade boot)
  add_test(NAME service_${check} COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-service.sh ${check} ${release_dir}/debs)
  set_tests_properties(service_${check} PROPERTIES FIXTURES_REQUIRED wanlog_release SKIP_RETURN_CODE 77
                       RESOURCE_LOCK wanlog_service_root TIMEOUT 1200)
endforeach()
