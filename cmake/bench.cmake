# Benchmarks: bench/bench_<name>.cpp, each printing "<case> ratio <x.xx>"
# lines. `make bench` builds them (target brelix_benchmarks) and runs them
# through bench/run-all; they are not tests, so the default build leaves them out.
add_custom_target(brelix_benchmarks)
file(GLOB BRELIX_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/bench_*.cpp)
foreach(source ${BRELIX_BENCH_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} EXCLUDE_FROM_ALL ${source} ${CMAKE_SOURCE_DIR}/bench/support.cpp)
  add_dependencies(brelix_benchmarks ${name})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  target_compile_options(${name} PRIVATE ${BRELIX_WARNINGS})
  target_link_libraries(${name} PRIVATE brelix_bundle_builder brelix_core)
endforeach()

# The start-up and drawing benchmarks' reference window (bench/shell_*.py).
if(TARGET PkgConfig::BRELIX_GTK)
  add_executable(shell_reference_window EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/shell_reference_window.cpp)
  target_compile_options(shell_reference_window PRIVATE ${BRELIX_WARNINGS})
  target_link_libraries(shell_reference_window PRIVATE PkgConfig::BRELIX_GTK)
  add_dependencies(brelix_benchmarks shell_reference_window)
endif()
