# Built-in web roots: the ca-certificates bundle of the build machine, embedded
# into a generated source so that the HTTPS client never reads the system store.
#
# Included by the top-level CMakeLists.txt, this file adds the generation step.
# Run as a script (cmake -P) with BRELIX_CA_BUNDLE and BRELIX_CA_OUTPUT, it
# writes the source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${BRELIX_CA_BUNDLE}" pem_hex HEX)
  string(LENGTH "${pem_hex}" hex_length)
  if(hex_length EQUAL 0)
    message(FATAL_ERROR "The CA bundle ${BRELIX_CA_BUNDLE} is empty")
  endif()
  # The program does not parse these roots until a request connects, so the
  # build makes sure that there are certificates in them (a test has OpenSSL
  # read every one).
  file(STRINGS "${BRELIX_CA_BUNDLE}" certificate_lines REGEX "^-----BEGIN CERTIFICATE-----")
  list(LENGTH certificate_lines certificate_count)
  if(certificate_count EQUAL 0)
    message(FATAL_ERROR "The CA bundle ${BRELIX_CA_BUNDLE} holds no certificate")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${pem_hex}")
  # Forty bytes to a line keeps the generated file readable in an editor.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){40})" "\\1\n" bytes "${bytes}")
  file(WRITE "${BRELIX_CA_OUTPUT}.tmp"
    "// Generated from ${BRELIX_CA_BUNDLE} by cmake/ca_roots.cmake. Do not edit.\n"
    "#include <string_view>\n\n"
    "namespace brelix {\n"
    "namespace {\n"
    "constexpr unsigned char builtin_roots[] = {\n${bytes}\n};\n"
    "}  // namespace\n\n"
    "std::string_view builtin_web_roots_pem() {\n"
    "  return {reinterpret_cast<const char*>(builtin_roots), sizeof builtin_roots};\n"
    "}\n\n"
    "}  // namespace brelix\n")
  file(RENAME "${BRELIX_CA_OUTPUT}.tmp" "${BRELIX_CA_OUTPUT}")
  return()
endif()

set(BRELIX_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
  "PEM bundle of the web roots built into the program (Debian package ca-certificates)")
if(NOT EXISTS "${BRELIX_CA_BUNDLE}")
  message(FATAL_ERROR "${BRELIX_CA_BUNDLE} is missing: install the package ca-certificates")
endif()

set(BRELIX_CA_ROOTS_SOURCE ${BRELIX_GENERATED_DIR}/builtin_web_roots.cpp)
add_custom_command(
  OUTPUT ${BRELIX_CA_ROOTS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DBRELIX_CA_BUNDLE=${BRELIX_CA_BUNDLE} -DBRELIX_CA_OUTPUT=${BRELIX_CA_ROOTS_SOURCE}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${BRELIX_CA_BUNDLE} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the web roots of ${BRELIX_CA_BUNDLE}"
  VERBATIM)
# One small library holds the generated source, so that it is compiled once
# however many variants of the content layer link it.
add_library(brelix_ca_roots STATIC ${BRELIX_CA_ROOTS_SOURCE})
