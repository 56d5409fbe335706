# Fuzz targets of every parser that reads another party's bytes.
#
#   tov_fuzz_target(NAME <name> SOURCES <harness ...> [DEPS <libs ...>] [CODEC_SOURCES <sources ...>]
#                   [FUZZ_DEPS <fuzz libraries ...>] [REPLAY_DEPS <libs ...>] [ARGS <libFuzzer flags ...>]
#                   [NO_REPLAY])
#   tov_fuzz_library(NAME <name> SOURCES <sources ...> [DEPS <libs ...>])
#
# A target is one function over an input, written TOV_FUZZ_TARGET(<name>) { ... } (see
# tests/fuzz/fuzz.h) in the harness SOURCES of a package's fuzz/ directory; its seed corpus
# lives in fuzz/corpus/<name>/ beside them. DEPS are linked in both builds. CODEC_SOURCES
# are project sources compiled straight into the fuzzer, and FUZZ_DEPS libraries made with
# tov_fuzz_library (fuzz_lib_<name>) of such sources shared by several targets: for parsers
# whose library would pull in far more than they use. The normal build links REPLAY_DEPS
# (their libraries) instead. ARGS are extra libFuzzer flags (-max_len=...). NO_REPLAY leaves
# the target out of the normal build's replay, for harnesses whose own unit test replays
# their seeds already. tov_fuzz_library exists in the clang build only.
#
# The clang build (-DTOV_FUZZ=ON, made by scripts/fuzz.sh) instruments everything it
# compiles for libFuzzer, ASan and UBSan and makes one executable per target, all built by
# the target tov_fuzzers; it builds nothing else unless asked. The normal build registers
# with CTest one entry that makes that clang build (fixture tov_fuzz_build) and, per target,
# one entry that runs its fuzzer for TOV_FUZZ_SECONDS on its corpus; it also replays every
# seed corpus under its own sanitizers (tov_fuzz_replay_test).

option(TOV_FUZZ "This build is the clang build of the fuzz targets (scripts/fuzz.sh)" OFF)
set(TOV_FUZZ_SECONDS 5 CACHE STRING "Seconds each fuzz target runs under CTest")

if(TOV_FUZZ)
  # libstdc++ 12 hides std::expected from compilers that report concepts below C++20's
  # final level, as clang before 17 does although it implements what <expected> needs.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  add_link_options(-fsanitize=address,undefined)
  # Every fuzzer carries the sanitizers' runtime and most of the tree: lld links them in a
  # fraction of ld.bfd's time.
  find_program(TOV_FUZZ_LLD ld.lld)
  if(TOV_FUZZ_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

set_property(GLOBAL PROPERTY TOV_FUZZ_NAMES "")

function(tov_fuzz_target)
  cmake_parse_arguments(A "NO_REPLAY" "NAME" "SOURCES;DEPS;CODEC_SOURCES;FUZZ_DEPS;REPLAY_DEPS;ARGS" ${ARGN})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${A_NAME})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${A_NAME}: no seed corpus in ${corpus}")
  endif()
  set_property(GLOBAL APPEND PROPERTY TOV_FUZZ_NAMES ${A_NAME})
  set_property(GLOBAL PROPERTY TOV_FUZZ_CORPUS_${A_NAME} ${corpus})
  set_property(GLOBAL PROPERTY TOV_FUZZ_ARGS_${A_NAME} "${A_ARGS}")
  set(sources "")
  foreach(s IN LISTS A_SOURCES)
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${abs})
  endforeach()
  if(TOV_FUZZ)
    set(entry ${CMAKE_BINARY_DIR}/fuzz_entries/${A_NAME}.cpp)
    file(CONFIGURE OUTPUT ${entry} CONTENT "// Generated: the libFuzzer entry of ${A_NAME}.
#include <cstddef>
#include <cstdint>
int TovFuzz_${A_NAME}(const uint8_t* data, size_t size);
extern \"C\" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return TovFuzz_${A_NAME}(data, size); }
")
    add_executable(fuzz_${A_NAME} ${entry} ${sources} ${A_CODEC_SOURCES})
    list(TRANSFORM A_FUZZ_DEPS PREPEND fuzz_lib_)
    target_link_libraries(fuzz_${A_NAME} PRIVATE ${A_FUZZ_DEPS} ${A_DEPS})
    target_link_options(fuzz_${A_NAME} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${A_NAME} PROPERTIES UNITY_BUILD OFF RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  else()
    if(NOT A_NO_REPLAY)
      set_property(GLOBAL APPEND PROPERTY TOV_FUZZ_REPLAY_NAMES ${A_NAME})
      set_property(GLOBAL APPEND PROPERTY TOV_FUZZ_REPLAY_SOURCES ${sources})
      set_property(GLOBAL APPEND PROPERTY TOV_FUZZ_REPLAY_DEPS ${A_DEPS} ${A_REPLAY_DEPS})
    endif()
    add_test(NAME fuzz_${A_NAME}
      COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fuzz.sh run ${A_NAME} ${TOV_FUZZ_SECONDS} ${CMAKE_BINARY_DIR}/fuzz)
    set_tests_properties(fuzz_${A_NAME} PROPERTIES LABELS unit TIMEOUT 300 SKIP_RETURN_CODE 77
      FIXTURES_REQUIRED tov_fuzz_build)
  endif()
endfunction()

function(tov_fuzz_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(TOV_FUZZ)
    add_library(fuzz_lib_${A_NAME} STATIC ${A_SOURCES})
    target_link_libraries(fuzz_lib_${A_NAME} PUBLIC ${A_DEPS})
  endif()
endfunction()

# After every package: the list of targets for scripts/fuzz.sh and the aggregate target in
# the clang build; the build entry and the corpus replay in the normal one.
function(_tov_fuzz_finish)
  get_property(names GLOBAL PROPERTY TOV_FUZZ_NAMES)
  if(TOV_FUZZ)
    set(list "")
    set(fuzzers "")
    foreach(n IN LISTS names)
      get_property(corpus GLOBAL PROPERTY TOV_FUZZ_CORPUS_${n})
      get_property(args GLOBAL PROPERTY TOV_FUZZ_ARGS_${n})
      string(REPLACE ";" " " args "${args}")
      string(APPEND list "${n}\t${CMAKE_BINARY_DIR}/fuzzers/fuzz_${n}\t${corpus}\t${args}\n")
      list(APPEND fuzzers fuzz_${n})
    endforeach()
    file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.tsv "${list}")
    # The generated message code is no parser of ours: compiled without instrumentation, it
    # takes a third of the time.
    if(TARGET vorn_proto_code)
      target_compile_options(vorn_proto_code PRIVATE -fno-sanitize=all)
    endif()
    # Nor is Asio's compiled part (its precompiled header carries the instrumentation).
    set_source_files_properties(${CMAKE_SOURCE_DIR}/base/asio_impl.cpp TARGET_DIRECTORY base
      PROPERTIES COMPILE_OPTIONS -fno-sanitize=all SKIP_PRECOMPILE_HEADERS ON)
    add_custom_target(tov_fuzzers DEPENDS ${fuzzers})
    return()
  endif()

  add_test(NAME tov_fuzz_build COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/fuzz.sh build ${CMAKE_BINARY_DIR}/fuzz)
  # It takes minutes: first in line, so the runs that need it do not wait at the end.
  set_tests_properties(tov_fuzz_build PROPERTIES LABELS unit TIMEOUT 3600 SKIP_RETURN_CODE 77 COST 100000
    FIXTURES_SETUP tov_fuzz_build)

  # Every seed corpus replayed by the normal build: a table of the targets, generated, and
  # one test case per target.
  get_property(names GLOBAL PROPERTY TOV_FUZZ_REPLAY_NAMES)
  set(table "// Generated: every fuzz target and its seed corpus.\n#include \"tests/fuzz/replay.h\"\n\n")
  foreach(n IN LISTS names)
    string(APPEND table "int TovFuzz_${n}(const uint8_t* data, size_t size);\n")
  endforeach()
  string(APPEND table "\nnamespace tests::fuzz {\nconst std::vector<ReplayTarget>& ReplayTargets() {\n  static const std::vector<ReplayTarget> targets = {\n")
  foreach(n IN LISTS names)
    get_property(corpus GLOBAL PROPERTY TOV_FUZZ_CORPUS_${n})
    string(APPEND table "      {\"${n}\", \"${corpus}\", TovFuzz_${n}},\n")
  endforeach()
  string(APPEND table "  };\n  return targets;\n}\n}  // namespace tests::fuzz\n")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_replay_table.cpp CONTENT "${table}")
  get_property(sources GLOBAL PROPERTY TOV_FUZZ_REPLAY_SOURCES)
  get_property(deps GLOBAL PROPERTY TOV_FUZZ_REPLAY_DEPS)
  list(REMOVE_DUPLICATES deps)
  tov_test(NAME tov_fuzz_replay_test ASIO
    SOURCES ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_test.cpp ${CMAKE_BINARY_DIR}/fuzz_replay_table.cpp ${sources}
    DEPS ${deps})
  set_target_properties(tov_fuzz_replay_test PROPERTIES UNITY_BUILD OFF)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tov_fuzz_finish)
