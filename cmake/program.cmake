# The program: brelix-codex-plugin-installer, the window with everything below
# it, and its test build brelix-codex-plugin-installer-test (WebKit automation
# and the test options compiled in). Both sit in the build directory's root
# with the shipped resources beside them, as they do when installed.
if(NOT TARGET brelix_shell)
  return()
endif()

set(BRELIX_PROGRAM_NAME brelix-codex-plugin-installer)
add_executable(${BRELIX_PROGRAM_NAME} ${CMAKE_SOURCE_DIR}/src/shell/main.cpp)
target_link_libraries(${BRELIX_PROGRAM_NAME} PRIVATE brelix_shell)
add_executable(${BRELIX_PROGRAM_NAME}-test ${CMAKE_SOURCE_DIR}/src/shell/main.cpp)
target_link_libraries(${BRELIX_PROGRAM_NAME}-test PRIVATE brelix_shell_automation)

# The shipped resources beside the executables.
file(GLOB_RECURSE BRELIX_BUNDLE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/*)
set(BRELIX_RESOURCES_STAMP ${CMAKE_BINARY_DIR}/resources.stamp)
add_custom_command(
  OUTPUT ${BRELIX_RESOURCES_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/plugin-bundle
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/resources/plugin-bundle ${CMAKE_BINARY_DIR}/plugin-bundle
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/resources/plugin-bundle-files.json ${CMAKE_BINARY_DIR}/
  COMMAND ${CMAKE_COMMAND} -E touch ${BRELIX_RESOURCES_STAMP}
  DEPENDS ${BRELIX_BUNDLE_FILES}
  COMMENT "Copying the shipped resources beside the program"
  VERBATIM)
add_custom_target(brelix_program_resources DEPENDS ${BRELIX_RESOURCES_STAMP})
add_dependencies(${BRELIX_PROGRAM_NAME} brelix_program_resources)
add_dependencies(${BRELIX_PROGRAM_NAME}-test brelix_program_resources)
