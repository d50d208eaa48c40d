# Discovers a test program's tests as CMake's GoogleTestAddTests.cmake does
# (gtest_discover_tests runs this in its place, see the top CMakeLists.txt),
# then takes out the skip expression that it gives every test: "[  SKIPPED ]",
# which GoogleTest prints for a deliberate skip and for every test of a suite
# whose set-up failed alike. ctest counts a test skipped when any of its skip
# expressions matches, whatever its exit status; the build registers its own
# (QUOLT_GTEST_SKIP_EXPRESSION), which a failed set-up does not match.
include(${CMAKE_ROOT}/Modules/GoogleTestAddTests.cmake)
if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${CTEST_FILE}" script)
  string(REPLACE [===[ SKIP_REGULAR_EXPRESSION [==[\[  SKIPPED \]]==]]===] "" script "${script}")
  file(WRITE "${CTEST_FILE}" "${script}")
endif()
