# ctest names a skipped test without its reason, and a program run as one test (WHOLE) passes with its
# skipped cases inside: after every run, support/skip_reasons.sh prints the reasons from the run's log.
# Included by the project's tests and by tests/test_skip_reasons.sh, which checks it in a project of its own.
file(WRITE ${CMAKE_BINARY_DIR}/CTestCustom.cmake
  "set(CTEST_CUSTOM_POST_TEST \"bash \\\"${CMAKE_CURRENT_LIST_DIR}/support/skip_reasons.sh\\\" \\\"${CMAKE_BINARY_DIR}\\\"\")\n")
