# Build-time tools: the bundle builder (a library for test fixtures and
# benchmarks, and a command-line program for the shipped content). The library
# does not pick a build of the core: tests link the fail-point build, the
# program and the benchmarks the shipped one.
add_library(brelix_bundle_builder STATIC ${CMAKE_SOURCE_DIR}/tools/bundle_builder/bundle_builder.cpp)
target_include_directories(brelix_bundle_builder PUBLIC ${CMAKE_SOURCE_DIR}/tools/bundle_builder
  ${CMAKE_SOURCE_DIR}/src ${BRELIX_GENERATED_DIR})
target_compile_options(brelix_bundle_builder PRIVATE ${BRELIX_WARNINGS})
target_link_libraries(brelix_bundle_builder PUBLIC nlohmann_json::nlohmann_json)

add_executable(bundle_builder ${CMAKE_SOURCE_DIR}/tools/bundle_builder/main.cpp)
target_compile_options(bundle_builder PRIVATE ${BRELIX_WARNINGS})
target_link_libraries(bundle_builder PRIVATE brelix_bundle_builder brelix_core)
