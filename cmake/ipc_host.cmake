# tools/ipc_host: the commands and the page's facilities behind a loopback
# HTTP server, for page tests, black-box command tests and development.
# Built over the fail-point variants, so that crash tests can trace it.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# bridge.js compiled in as a byte array, so the page tests get exactly the file.
set(BRELIX_IPC_HOST_BRIDGE ${CMAKE_SOURCE_DIR}/tools/ipc_host/bridge.js)
set(BRELIX_IPC_HOST_BRIDGE_SOURCE ${BRELIX_GENERATED_DIR}/ipc_host/bridge_js.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${BRELIX_IPC_HOST_BRIDGE})
file(READ ${BRELIX_IPC_HOST_BRIDGE} _brelix_bridge_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _brelix_bridge_bytes "${_brelix_bridge_hex}")
file(CONFIGURE OUTPUT ${BRELIX_IPC_HOST_BRIDGE_SOURCE} CONTENT
"// Generated from tools/ipc_host/bridge.js.
extern \"C\" const char ipc_host_bridge_js[] = {${_brelix_bridge_bytes} 0};
")

add_executable(ipc_host
  ${CMAKE_SOURCE_DIR}/tools/ipc_host/main.cpp
  ${CMAKE_SOURCE_DIR}/tools/ipc_host/options.cpp
  ${CMAKE_SOURCE_DIR}/tools/ipc_host/event_queue.cpp
  ${BRELIX_IPC_HOST_BRIDGE_SOURCE})
set_source_files_properties(
  ${CMAKE_SOURCE_DIR}/tools/ipc_host/main.cpp
  ${CMAKE_SOURCE_DIR}/tools/ipc_host/options.cpp
  ${CMAKE_SOURCE_DIR}/tools/ipc_host/event_queue.cpp
  TARGET_DIRECTORY ipc_host PROPERTIES COMPILE_OPTIONS "${BRELIX_WARNINGS}")
target_link_libraries(ipc_host PRIVATE brelix_shell_core brelix_updater_testing brelix_web_assets
  brelix_core_testing PkgConfig::HTTPLIB)
