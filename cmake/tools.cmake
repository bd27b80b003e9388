# Build-time tools: the bundle builder, as a library for test fixtures and
# benchmarks and as a command-line program for the shipped content. The
# library comes in two builds like the core it calls: the tests use the one
# over the fail-point core, the program and the benchmarks the shipped one.
foreach(variant "" "_testing")
  add_library(brelix_bundle_builder${variant} STATIC ${CMAKE_SOURCE_DIR}/tools/bundle_builder/bundle_builder.cpp)
  target_include_directories(brelix_bundle_builder${variant} PUBLIC ${CMAKE_SOURCE_DIR}/tools/bundle_builder)
  target_compile_options(brelix_bundle_builder${variant} PRIVATE ${BRELIX_WARNINGS})
  target_link_libraries(brelix_bundle_builder${variant} PUBLIC brelix_core${variant})
endforeach()

set_target_properties(brelix_bundle_builder PROPERTIES EXCLUDE_FROM_ALL ON)

# The maker's command-line builder; the sanitizer builds leave it out.
if(NOT BRELIX_SANITIZER_BUILD)
  add_executable(bundle_builder ${CMAKE_SOURCE_DIR}/tools/bundle_builder/main.cpp)
  target_compile_options(bundle_builder PRIVATE ${BRELIX_WARNINGS})
  target_link_libraries(bundle_builder PRIVATE brelix_bundle_builder)
endif()
