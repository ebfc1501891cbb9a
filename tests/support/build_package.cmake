# Builds the Debian package from this build tree once for the package tests and unpacks it beside it:
#   cmake -DCPACK=<cpack> -DBUILD=<build dir> -DOUT=<folder> -P build_package.cmake
file(REMOVE_RECURSE "${OUT}")
file(MAKE_DIRECTORY "${OUT}")
execute_process(COMMAND "${CPACK}" -G DEB -B "${OUT}" --config "${BUILD}/CPackConfig.cmake"
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed (${result}):\n${output}")
endif()
file(GLOB packages "${OUT}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} packages, not one:\n${output}")
endif()
execute_process(COMMAND dpkg -x "${packages}" "${OUT}/root" RESULT_VARIABLE result ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "dpkg -x failed (${result}):\n${output}")
endif()
message(STATUS "Package: ${packages}")
