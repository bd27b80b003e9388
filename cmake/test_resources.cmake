# What the heavy tests cost, told to CTest so that `ctest -j N` never starts
# more of them than the machine can carry at once, whatever N is.
#
# A window test starts a whole WebKit window (the program, its web process, an
# Xvfb and a WebDriver) and must see it start and paint; several at once on a
# small machine starve one another. They take one slot each of the resource
# `windows`, which has one slot for every four cores the tests may run on, and
# at least one. The count is read when ctest starts (nproc, so a taskset or a
# container's CPU limit counts), by a script that the top-level CTestTestfile
# includes: ctest reads the name of its resource file from that file alone.

set(BRELIX_TEST_RESOURCES_SCRIPT ${CMAKE_BINARY_DIR}/test-resources.cmake)
file(WRITE ${BRELIX_TEST_RESOURCES_SCRIPT} [=[
execute_process(COMMAND nproc OUTPUT_VARIABLE brelix_cores OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE brelix_failed)
if(brelix_failed OR NOT brelix_cores MATCHES "^[0-9]+$")
  set(brelix_cores 1)
endif()
math(EXPR brelix_window_slots "${brelix_cores} / 4")
if(brelix_window_slots LESS 1)
  set(brelix_window_slots 1)
endif()
file(WRITE ${CMAKE_CURRENT_LIST_DIR}/test-resources.json
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"windows\": [{\"id\": \"0\", \"slots\": ${brelix_window_slots}}]}]}\n")
set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_CURRENT_LIST_DIR}/test-resources.json)
]=])
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY TEST_INCLUDE_FILES ${BRELIX_TEST_RESOURCES_SCRIPT})

# brelix_window_test(<test>...): marks tests that start a WebKit window. Each
# also counts as two processors against `ctest -j`: the program and its web
# process keep two cores busy while the window starts.
function(brelix_window_test)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_GROUPS "windows:1" PROCESSORS 2)
endfunction()
