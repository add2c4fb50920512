# The end-to-end tests drive the bridge through POSIX calls. For the Windows
# bridge they are built natively and run the programs of a Windows build tree
# (VELLODAR_WINDOWS_BUILD) under Wine, through a small script each.
set(VELLODAR_WINDOWS_BUILD "" CACHE PATH "A Windows build tree whose bridge the end-to-end tests drive under Wine")
if(NOT VELLODAR_WINDOWS_BUILD)
  return()
endif()
find_program(WINE wine REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix OUTPUT_VARIABLE winePrefix
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# The tests hand the bridge an environment of its settings alone.
foreach(program vellodar-sim vellodar)
  set(exe ${VELLODAR_WINDOWS_BUILD}/${program}.exe)
  if(program STREQUAL vellodar-sim)
    set(exe ${VELLODAR_WINDOWS_BUILD}/tests/${program}.exe)
  endif()
  file(CONFIGURE OUTPUT wine-${program} CONTENT
"#!/bin/sh
export WINEPREFIX='${winePrefix}' WINEDEBUG=-all HOME='$ENV{HOME}' PATH=/usr/bin:/bin
exec '${WINE}' '${exe}' \"$@\"
")
  file(CHMOD ${CMAKE_CURRENT_BINARY_DIR}/wine-${program} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()

add_executable(end_to_end_wine_tests ${PROJECT_SOURCE_DIR}/tests/end_to_end_test.cpp)
target_link_libraries(end_to_end_wine_tests PRIVATE GTest::gtest_main)
vellodar_test_program(end_to_end_wine_tests)
target_compile_definitions(end_to_end_wine_tests PRIVATE
  VELLODAR_VERSION="${PROJECT_VERSION}"
  VELLODAR_SIM="${CMAKE_CURRENT_BINARY_DIR}/wine-vellodar-sim"
  VELLODAR_REAL="${CMAKE_CURRENT_BINARY_DIR}/wine-vellodar")
# The real bridge's test expects Linux's answer where there is no sequencer;
# WinMM is there under Wine whatever the machine has.
gtest_discover_tests(end_to_end_wine_tests TEST_PREFIX wine. TEST_FILTER "EndToEnd.*" DISCOVERY_TIMEOUT 60 PROPERTIES LABELS windows)
# The Windows bridge on the real kernel sequencer, through Wine's WinMM
# driver, in the QEMU guest of the Linux tests; this tree's vellodar sends the
# same for comparison.
add_test(NAME wine.guest COMMAND ${PROJECT_SOURCE_DIR}/tests/wine_guest/run ${VELLODAR_WINDOWS_BUILD} ${PROJECT_BINARY_DIR})
set_tests_properties(wine.guest PROPERTIES LABELS wine-guest TIMEOUT 1000)

add_test(NAME wine.host_waits_for_lines
         COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/host_waits_for_lines.py
                 ${CMAKE_CURRENT_BINARY_DIR}/wine-vellodar-sim)
set_tests_properties(wine.host_waits_for_lines PROPERTIES LABELS windows)
