# Compiled-in constants that the maker sets at build time. The program, the
# tests and the bundle builder all read them from the generated config.hpp;
# the installer version alone is defined in a generated source of its own
# (see brelix_installer_version_source below), which config.hpp declares.
set(BRELIX_PRODUCT_NAME "Brelix Plugin Tomsu" CACHE STRING "Product name shown to the user")
set(BRELIX_INSTALLER_VERSION "1.5.0" CACHE STRING "Installer version")
set(BRELIX_APP_IDENTIFIER "example.brelix.codex-plugin-installer" CACHE STRING "Application identifier")
set(BRELIX_MAKER_ORIGIN "https://brelix.example" CACHE STRING "Maker's HTTPS origin")
set(BRELIX_CONTENT_FEED_URL "https://brelix.example/codex-plugin-content/latest.json" CACHE STRING "Content feed")
set(BRELIX_UPDATE_FEED_URL "https://brelix.example/codex-plugin-downloads/latest.json" CACHE STRING "Update feed")
set(BRELIX_MCP_URL "https://brelix.example/mcp/v3" CACHE STRING "MCP connector address")
set(BRELIX_PRIVACY_URL "https://brelix.example/privacy" CACHE STRING "Privacy page")
set(BRELIX_SOURCE_REPOSITORY_URL "https://git.brelix.example/brelix/codex-skills" CACHE STRING "Source repository (46 characters)")
set(BRELIX_CONTENT_KEY_ID "brelix-content-2026-ed25519-1" CACHE STRING "Content key identifier")
set(BRELIX_RELEASE_CHANNEL "stable" CACHE STRING "Content release channel")
# Public keys only. The private halves are never in the repository; tests make
# their own key pairs at run time.
set(BRELIX_CONTENT_PUBLIC_KEY "gLB9mgxiif15ONdLIwFmebe1MEWuBc84nqNydpEeAOI=" CACHE STRING "Content-signature public key")
# A minisign public key whose secret half was destroyed when it was made: an
# update offered to the default build can only fail its signature check.
set(BRELIX_UPDATE_PUBLIC_KEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjQwOEM2RTE0QkNFMkRENgpSV1RXTGM1TDRjWUlaTVV1aE1wUmdtWmtQaXd6ZUFUK0lGSUl3Lzg0dGE4WVpCQWJJOEdvQ3Z1MQo="
  CACHE STRING "Self-update signing public key (base64 of a minisign.pub file)")

string(LENGTH "${BRELIX_SOURCE_REPOSITORY_URL}" _repo_length)
if(NOT _repo_length EQUAL 46)
  message(FATAL_ERROR "BRELIX_SOURCE_REPOSITORY_URL must have 46 characters, has ${_repo_length}")
endif()

set(BRELIX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/src/base/config.hpp.in ${BRELIX_GENERATED_DIR}/base/config.hpp @ONLY)

# brelix_installer_version_source(<version> <output>): writes <output>, the one
# source that defines config::installer_version, naming <version>. The
# program's own is built into brelix_installer_version (src/CMakeLists.txt);
# the self-update test makes one for the version it updates to.
function(brelix_installer_version_source version output)
  set(BRELIX_INSTALLER_VERSION ${version})
  configure_file(${CMAKE_SOURCE_DIR}/src/base/installer_version.cpp.in ${output} @ONLY)
endfunction()
