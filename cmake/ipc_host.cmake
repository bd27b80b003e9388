# tools/ipc_host: the commands and the page's facilities behind a loopback
# HTTP server, for page tests, black-box command tests and development.
# Built over the fail-point variants, so that crash tests can trace it.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# bridge.js compiled in as it is written, so the page tests get exactly the file.
include(${CMAKE_SOURCE_DIR}/cmake/embed.cmake)
set(BRELIX_IPC_HOST_BRIDGE_SOURCE ${BRELIX_GENERATED_DIR}/ipc_host/bridge_js.cpp)
brelix_embed_text(${CMAKE_SOURCE_DIR}/tools/ipc_host/bridge.js ipc_host_bridge_js ${BRELIX_IPC_HOST_BRIDGE_SOURCE})

# The check of a request's bytes against the host's limits, a library of its
# own so that its tests can feed it bytes directly.
add_library(brelix_ipc_host_framing STATIC ${CMAKE_SOURCE_DIR}/tools/ipc_host/request_framing.cpp)
target_include_directories(brelix_ipc_host_framing PUBLIC ${CMAKE_SOURCE_DIR}/tools/ipc_host)
target_compile_options(brelix_ipc_host_framing PRIVATE ${BRELIX_WARNINGS})

# Our own sources get our warnings; the generated bridge source is left alone.
set(BRELIX_IPC_HOST_SOURCES
  ${CMAKE_SOURCE_DIR}/tools/ipc_host/main.cpp
  ${CMAKE_SOURCE_DIR}/tools/ipc_host/options.cpp
  ${CMAKE_SOURCE_DIR}/tools/ipc_host/event_queue.cpp
  ${CMAKE_SOURCE_DIR}/tools/ipc_host/http_server.cpp
  ${CMAKE_SOURCE_DIR}/tools/ipc_host/shutdown.cpp)
add_executable(ipc_host ${BRELIX_IPC_HOST_SOURCES} ${BRELIX_IPC_HOST_BRIDGE_SOURCE})
set_source_files_properties(${BRELIX_IPC_HOST_SOURCES}
  TARGET_DIRECTORY ipc_host PROPERTIES COMPILE_OPTIONS "${BRELIX_WARNINGS}")
target_link_libraries(ipc_host PRIVATE brelix_ipc_host_framing brelix_shell_core brelix_updater_testing
  brelix_web_assets brelix_core_testing PkgConfig::HTTPLIB)
