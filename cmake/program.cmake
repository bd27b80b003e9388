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
# The test build's entry is compiled once: the self-update test links the
# same object into its build of the next version.
add_library(brelix_test_program_entry OBJECT ${CMAKE_SOURCE_DIR}/src/shell/main.cpp)
target_link_libraries(brelix_test_program_entry PUBLIC brelix_shell_automation)
add_executable(${BRELIX_PROGRAM_NAME}-test)
target_link_libraries(${BRELIX_PROGRAM_NAME}-test PRIVATE brelix_test_program_entry)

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

# The installed layout (component "program", `make install`):
#   <prefix>/lib/brelix-codex-plugin-installer/   the executable and its resources,
#                                                 the one directory an update replaces
#   <prefix>/bin/brelix-codex-plugin-installer    a link to the executable
#   <prefix>/share/applications/<identifier>.desktop
#   <prefix>/share/icons/hicolor/<size>/apps/<identifier>.png
set(BRELIX_INSTALL_DIR lib/${BRELIX_PROGRAM_NAME})
install(TARGETS ${BRELIX_PROGRAM_NAME} RUNTIME DESTINATION ${BRELIX_INSTALL_DIR} COMPONENT program)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/plugin-bundle DESTINATION ${BRELIX_INSTALL_DIR} USE_SOURCE_PERMISSIONS
  COMPONENT program)
install(FILES ${CMAKE_SOURCE_DIR}/resources/plugin-bundle-files.json DESTINATION ${BRELIX_INSTALL_DIR}
  COMPONENT program)
foreach(icon "32x32;32x32" "128x128;128x128" "128x128@2x;256x256")
  list(GET icon 0 source)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/config/icons/${source}.png DESTINATION share/icons/hicolor/${size}/apps
    RENAME ${BRELIX_APP_IDENTIFIER}.png COMPONENT program)
endforeach()
# The prefix is known only when installing (cmake --install --prefix), so the
# link and the .desktop file, which name it, are written then.
install(CODE "
  set(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  # The installed program is stripped; the build tree keeps its debug information.
  execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded
    \"\${prefix}/${BRELIX_INSTALL_DIR}/${BRELIX_PROGRAM_NAME}\" COMMAND_ERROR_IS_FATAL ANY)
  file(MAKE_DIRECTORY \"\${prefix}/bin\")
  file(CREATE_LINK \"../${BRELIX_INSTALL_DIR}/${BRELIX_PROGRAM_NAME}\" \"\${prefix}/bin/${BRELIX_PROGRAM_NAME}\" SYMBOLIC)
  message(STATUS \"Installing: \${prefix}/bin/${BRELIX_PROGRAM_NAME}\")
  set(BRELIX_PRODUCT_NAME \"${BRELIX_PRODUCT_NAME}\")
  set(BRELIX_APP_IDENTIFIER \"${BRELIX_APP_IDENTIFIER}\")
  set(BRELIX_LAUNCHER \"\${CMAKE_INSTALL_PREFIX}/bin/${BRELIX_PROGRAM_NAME}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/config/brelix-codex-plugin-installer.desktop.in\"
    \"\${prefix}/share/applications/${BRELIX_APP_IDENTIFIER}.desktop\" @ONLY)
  message(STATUS \"Installing: \${prefix}/share/applications/${BRELIX_APP_IDENTIFIER}.desktop\")
" COMPONENT program)

