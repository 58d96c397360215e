# Every fuzz target's committed corpus replayed as a test, built with the suite's compiler
# (fuzz/replay_main.cpp stands in for libFuzzer). The seeds of fuzz/corpus/NAME/, or else of
# fuzz/corpus/<first word of NAME>/, as fuzz/run.sh picks them.
set(_fuzz ${PROJECT_SOURCE_DIR}/fuzz)
file(GLOB _fuzz_support CONFIGURE_DEPENDS ${_fuzz}/support/*.cpp)
add_library(plovant03_fuzz_replay_support STATIC ${_fuzz_support} ${_fuzz}/replay_main.cpp
  ${PROJECT_SOURCE_DIR}/sim/platform/virtual_clock.cpp)
# The fuzz targets whose device sits behind a context reach the dialogue through the suites'
# adapter (tests/support/context_calls.h).
target_include_directories(plovant03_fuzz_replay_support PUBLIC ${_fuzz} ${PROJECT_SOURCE_DIR}/sim ${PROJECT_SOURCE_DIR}/tests)
target_compile_options(plovant03_fuzz_replay_support PRIVATE ${PLOVANT03_WARNINGS})
target_link_libraries(plovant03_fuzz_replay_support PUBLIC plovant03_static plovant03_models)
file(GLOB _fuzzers CONFIGURE_DEPENDS ${_fuzz}/*_fuzzer.cpp)
foreach(src ${_fuzzers})
  get_filename_component(fuzzer ${src} NAME_WE)
  string(REGEX REPLACE "_fuzzer$" "" target ${fuzzer})
  set(seeds ${_fuzz}/corpus/${target})
  if(NOT IS_DIRECTORY ${seeds})
    string(REGEX REPLACE "_.*" "" first ${target})
    set(seeds ${_fuzz}/corpus/${first})
  endif()
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "${src}: no seed corpus (fuzz/corpus/${target}/)")
  endif()
  add_executable(${fuzzer}_replay ${src})
  target_compile_options(${fuzzer}_replay PRIVATE ${PLOVANT03_WARNINGS})
  target_link_libraries(${fuzzer}_replay PRIVATE plovant03_fuzz_replay_support)
  if(TARGET plovant03_cli_core)
    target_link_libraries(${fuzzer}_replay PRIVATE plovant03_cli_core)
  endif()
  add_test(NAME fuzz_replay.${target} COMMAND ${fuzzer}_replay ${seeds})
  set_tests_properties(fuzz_replay.${target} PROPERTIES LABELS unit TIMEOUT 120)
endforeach()
