# Fuzz targets: fuzz/fuzz_<name>.cpp, each defining LLVMFuzzerTestOneInput.
#
# Every target is also built with g++ and a small driver that replays its seed
# corpus fuzz/corpus/<name>/; CTest runs those replays under the label "fuzz".
# `make fuzz` (BRELIX_LIBFUZZER=ON, clang) builds the real libFuzzer binaries
# for longer runs.

file(GLOB BRELIX_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/fuzz_*.cpp)
# The updater's readers sit a layer above the rest; a static library adds
# nothing to a target that uses none of it.
set(BRELIX_FUZZ_LIBS brelix_updater_testing brelix_core_testing)
foreach(source ${BRELIX_FUZZ_SOURCES})
  get_filename_component(stem ${source} NAME_WE)
  string(REGEX REPLACE "^fuzz_" "" name ${stem})
  if(BRELIX_LIBFUZZER)
    add_executable(${stem} ${source})
    target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${stem} PRIVATE ${BRELIX_FUZZ_LIBS})
  else()
    add_executable(${stem}_replay ${source} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    target_compile_options(${stem}_replay PRIVATE ${BRELIX_WARNINGS})
    target_link_libraries(${stem}_replay PRIVATE ${BRELIX_FUZZ_LIBS})
    add_test(NAME fuzz_replay_${name}
      COMMAND ${stem}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz)
  endif()
endforeach()
