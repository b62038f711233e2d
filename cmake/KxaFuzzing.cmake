# Fuzz targets.
#
# kxa_fuzzer(NAME SOURCES... [LIBS libs...] [ARGS libfuzzer-options...])
# NAME starts with "fuzz_". The sources define LLVMFuzzerTestOneInput (and, if
# they need one-time set-up, LLVMFuzzerInitialize). The seed corpus is the
# folder corpus/NAME beside the calling CMakeLists; every input that once broke
# something stays in it, so each build keeps replaying it.
#
# With KXA_FUZZ=ON (clang only) the target is a libFuzzer binary under
# <build>/fuzzers/, built by the target kxa_fuzzers; scripts/fuzz runs them,
# each with NAME.seeds (the seed folder) and NAME.args (ARGS) written beside it.
# Otherwise the same sources are linked with a replay driver and CTest runs the
# seed corpus through them as test NAME_corpus, in every build and under the
# sanitizers.

# FuzzedDataProvider is a header-only helper shipped with clang's runtime; the
# replay builds (with g++) use the same header. Only that header is put on the
# include path (through a link), never clang's own stddef.h and friends.
find_file(KXA_FUZZED_DATA_PROVIDER FuzzedDataProvider.h
          PATHS /usr/lib/llvm-14/lib/clang/14.0.6/include/fuzzer
                /usr/lib/llvm-14/lib/clang/14/include/fuzzer
          NO_DEFAULT_PATH REQUIRED)
set(KXA_FUZZED_DATA_PROVIDER_DIR ${PROJECT_BINARY_DIR}/fuzz_include)
file(MAKE_DIRECTORY ${KXA_FUZZED_DATA_PROVIDER_DIR}/fuzzer)
file(CREATE_LINK ${KXA_FUZZED_DATA_PROVIDER}
     ${KXA_FUZZED_DATA_PROVIDER_DIR}/fuzzer/FuzzedDataProvider.h SYMBOLIC)

if(KXA_FUZZ)
  add_custom_target(kxa_fuzzers)
  set(KXA_FUZZER_DIR ${PROJECT_BINARY_DIR}/fuzzers)
  file(MAKE_DIRECTORY ${KXA_FUZZER_DIR})
endif()

function(kxa_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;ARGS" ${ARGN})
  if(NOT name MATCHES "^fuzz_")
    message(FATAL_ERROR "fuzz target ${name}: the name must start with fuzz_")
  endif()
  set(seeds ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "fuzz target ${name}: no seed corpus at ${seeds}")
  endif()
  if(KXA_FUZZ)
    add_executable(${name} ${F_SOURCES} ${F_UNPARSED_ARGUMENTS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KXA_FUZZER_DIR})
    add_dependencies(kxa_fuzzers ${name})
    file(WRITE ${KXA_FUZZER_DIR}/${name}.seeds "${seeds}\n")
    list(JOIN F_ARGS " " args)
    file(WRITE ${KXA_FUZZER_DIR}/${name}.args "${args}\n")
  else()
    add_executable(${name} ${F_SOURCES} ${F_UNPARSED_ARGUMENTS}
                   ${PROJECT_SOURCE_DIR}/testing/fuzz_replay_main.cpp)
    add_test(NAME ${name}_corpus COMMAND ${name} ${seeds})
    set_tests_properties(${name}_corpus PROPERTIES TIMEOUT 300)
  endif()
  target_include_directories(${name} SYSTEM PRIVATE ${KXA_FUZZED_DATA_PROVIDER_DIR})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})  # testing/fuzz_check.h
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()
