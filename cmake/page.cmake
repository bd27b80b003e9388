# The web page and its embedded asset table.
#
# 1. The page build: `npm run build` in ui/ (Vite) writes index.html and the
#    content-hashed files under assets/ into ${BRELIX_PAGE_DIST_DIR}, in the
#    build tree. It needs ui/node_modules (scripts/install-deps runs `npm ci`
#    there) and no network.
# 2. The table generator tools/asset_table turns every file of that output
#    into the constant table of a generated source, with the script hashes and
#    the content security policy of config/content-security-policy.txt.
# 3. brelix_web_assets: the run-time lookup (src/shell/web_assets.cpp) plus that table.
#
# config/content-security-policy.txt holds the application's content security policy as one line
# ending with one line break, which is not part of the policy; the shell (through
# brelix::web_assets) and the page tests read this one file.

set(BRELIX_PAGE_DIR ${CMAKE_BINARY_DIR}/page)
set(BRELIX_PAGE_DIST_DIR ${BRELIX_PAGE_DIR}/dist)
set(BRELIX_PAGE_STAMP ${BRELIX_PAGE_DIR}/dist.stamp)
set(BRELIX_PAGE_POLICY_FILE ${CMAKE_SOURCE_DIR}/config/content-security-policy.txt)
set(BRELIX_WEB_ASSETS_TABLE ${BRELIX_GENERATED_DIR}/web_assets_table.cpp)

# The policy's connect-src names the maker's HTTPS origin; keep the file and the
# build setting together.
file(READ ${BRELIX_PAGE_POLICY_FILE} _brelix_policy)
string(REGEX REPLACE "\r?\n$" "" _brelix_policy "${_brelix_policy}")
string(REPLACE "; " ";" _brelix_policy_directives "${_brelix_policy}")
if(NOT "connect-src 'self' ${BRELIX_MAKER_ORIGIN}" IN_LIST _brelix_policy_directives)
  message(FATAL_ERROR "config/content-security-policy.txt: connect-src must name BRELIX_MAKER_ORIGIN "
    "(${BRELIX_MAKER_ORIGIN}); policy is: ${_brelix_policy}")
endif()

find_program(BRELIX_NPM npm)
if(NOT BRELIX_NPM)
  message(FATAL_ERROR "npm not found: run scripts/install-deps")
endif()
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/ui/node_modules/.bin/vite)
  message(WARNING "ui/node_modules is not installed: run scripts/install-deps before building the page")
endif()

# Everything the page build reads. The glob is re-checked at every build, so a
# new file under ui/src/ also triggers a page build.
file(GLOB_RECURSE BRELIX_PAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/ui/src/*)
# The build settings that the page receives; the file changes only when they do.
file(CONFIGURE OUTPUT ${BRELIX_PAGE_DIR}/page-settings.txt
  CONTENT "BRELIX_MCP_URL=${BRELIX_MCP_URL}\nBRELIX_PRIVACY_URL=${BRELIX_PRIVACY_URL}\n")
set(BRELIX_PAGE_INPUTS
  ${BRELIX_PAGE_SOURCES}
  ${CMAKE_SOURCE_DIR}/ui/index.html
  ${CMAKE_SOURCE_DIR}/ui/vite.config.js
  ${CMAKE_SOURCE_DIR}/ui/package.json
  ${CMAKE_SOURCE_DIR}/ui/package-lock.json
  ${BRELIX_PAGE_DIR}/page-settings.txt)

add_custom_command(
  OUTPUT ${BRELIX_PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env
    BRELIX_PAGE_OUT_DIR=${BRELIX_PAGE_DIST_DIR}
    BRELIX_MCP_URL=${BRELIX_MCP_URL}
    BRELIX_PRIVACY_URL=${BRELIX_PRIVACY_URL}
    npm_config_update_notifier=false
    npm_config_fund=false
    npm_config_audit=false
    ${BRELIX_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${BRELIX_PAGE_STAMP}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui
  DEPENDS ${BRELIX_PAGE_INPUTS}
  COMMENT "Building the web page (Vite) into ${BRELIX_PAGE_DIST_DIR}"
  VERBATIM)
add_custom_target(brelix_page DEPENDS ${BRELIX_PAGE_STAMP})

# The table generator, a build-time tool.
add_executable(brelix_asset_table ${CMAKE_SOURCE_DIR}/tools/asset_table/asset_table.cpp)
target_compile_options(brelix_asset_table PRIVATE ${BRELIX_WARNINGS})
target_link_libraries(brelix_asset_table PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

add_custom_command(
  OUTPUT ${BRELIX_WEB_ASSETS_TABLE}
  COMMAND brelix_asset_table
    --dist ${BRELIX_PAGE_DIST_DIR}
    --policy ${BRELIX_PAGE_POLICY_FILE}
    --output ${BRELIX_WEB_ASSETS_TABLE}
  DEPENDS ${BRELIX_PAGE_STAMP} brelix_asset_table ${BRELIX_PAGE_POLICY_FILE}
  COMMENT "Generating the embedded asset table"
  VERBATIM)

add_library(brelix_web_assets STATIC
  ${CMAKE_SOURCE_DIR}/src/shell/web_assets.cpp
  ${BRELIX_WEB_ASSETS_TABLE})
add_dependencies(brelix_web_assets brelix_page)
target_include_directories(brelix_web_assets PUBLIC ${CMAKE_SOURCE_DIR}/src)
# Our warnings for our own code; the generated table is left alone.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/shell/web_assets.cpp
  TARGET_DIRECTORY brelix_web_assets PROPERTIES COMPILE_OPTIONS "${BRELIX_WARNINGS}")
target_link_libraries(brelix_web_assets PRIVATE PkgConfig::BROTLI)
