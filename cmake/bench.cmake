# Benchmarks: bench/bench_<name>.cpp, each printing "<case> ratio <x.xx>"
# lines. `make bench` runs them through bench/run-all; they are not tests.
file(GLOB BRELIX_BENCH_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/bench/bench_*.cpp)
foreach(source ${BRELIX_BENCH_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source} ${CMAKE_SOURCE_DIR}/bench/support.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  target_compile_options(${name} PRIVATE ${BRELIX_WARNINGS})
  target_link_libraries(${name} PRIVATE brelix_bundle_builder brelix_core)
endforeach()
