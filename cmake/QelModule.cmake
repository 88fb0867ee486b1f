include(GNUInstallDirs)

# Project-wide compiler flags and the two helpers every module uses to
# declare its library and its test executable.

add_library(qel_flags INTERFACE)
target_compile_features(qel_flags INTERFACE cxx_std_20)
# Consensus code uses floating point (proof-of-work matrix rank, splits):
# results must be bit-identical on every machine, so no contraction into
# fused multiply-adds and no fast-math anywhere.
target_compile_options(qel_flags INTERFACE
  -ffp-contract=off
  -Wall -Wextra -Wshadow -Wconversion -Wsign-conversion -Wimplicit-fallthrough
  -Wnon-virtual-dtor -Woverloaded-virtual
  $<$<CXX_COMPILER_ID:Clang>:-Wthread-safety -Wsuggest-override>
  $<$<CXX_COMPILER_ID:GNU>:-Wsuggest-override>
  $<$<BOOL:${QEL_WERROR}>:-Werror>)
target_include_directories(qel_flags INTERFACE ${PROJECT_SOURCE_DIR})

if(QEL_SANITIZE)
  target_compile_options(qel_flags INTERFACE -fsanitize=${QEL_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(qel_flags INTERFACE -fsanitize=${QEL_SANITIZE})
endif()

# Relaxed flags for generated code (protobuf) that we do not control.
add_library(qel_generated_flags INTERFACE)
target_compile_features(qel_generated_flags INTERFACE cxx_std_20)
target_compile_options(qel_generated_flags INTERFACE -ffp-contract=off -w)

# qel_add_library(NAME SRCS a.cpp b.cpp DEPS lib1 lib2 [PRIVATE_DEPS ...])
# A module group's library. DEPS are public and are the library's link
# edges. Every target shares the one include root (the top of the tree), so
# including a header of a library that is not listed still compiles, and it
# fails to link only when it calls something defined in that library's
# sources. The include graph itself is checked against scripts/levels.txt by
# scripts/check_levels.py.
function(qel_add_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SRCS)
    add_library(${name} STATIC ${ARG_SRCS})
    target_link_libraries(${name} PUBLIC qel_flags ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE qel_flags ${ARG_DEPS})
  endif()
endfunction()

# qel_add_test(NAME SRCS a_test.cpp DEPS lib1 ... [TIMEOUT seconds])
# One GoogleTest executable per library, registered test by test, each test
# with a time limit of 300 s unless TIMEOUT says otherwise.
function(qel_add_test name)
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SRCS;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE qel_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# Programs under a ThreadSanitizer build carry the gRPC suppressions, as the
# transport's tests do: the system's gRPC is not built with the sanitizer.
function(qel_link_tsan_suppressions name)
  if(QEL_SANITIZE MATCHES "thread")
    target_link_libraries(${name} PRIVATE grpc_tsan_suppressions)
  endif()
endfunction()

# qel_add_program(NAME SRCS main.cpp DEPS lib1 ...)
# One of the shipped programs (veltad, qelwallet, qelctl): built with
# everything and installed by `cmake --install`.
function(qel_add_program name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE qel_flags ${ARG_DEPS})
  qel_link_tsan_suppressions(${name})
  install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# qel_add_tool(NAME SRCS main.cpp DEPS lib1 ...)
# A test-only program (the test miner, the child helpers of process tests):
# built with the test fixtures, never installed.
function(qel_add_tool name)
  if(NOT QEL_BUILD_TEST_FIXTURES)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE qel_flags ${ARG_DEPS})
  qel_link_tsan_suppressions(${name})
endfunction()

# qel_add_fuzzer(NAME SRCS a_fuzz.cpp DEPS lib1 ... CORPUS dir)
# A libFuzzer target, built only with -DQEL_FUZZ=ON (clang, with ASan and
# UBSan). The target defines LLVMFuzzerTestOneInput. A ctest replays the
# committed seed corpus and fuzzes on for a short, fixed count; new inputs go
# to a scratch folder in the build tree, never into the committed corpus.
function(qel_add_fuzzer name)
  if(NOT QEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE qel_flags ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  # One target builds every fuzzer and only what they link.
  if(NOT TARGET qel_fuzzers)
    add_custom_target(qel_fuzzers)
  endif()
  add_dependencies(qel_fuzzers ${name})
  if(ARG_CORPUS AND QEL_BUILD_TESTS)
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus-work)
    file(MAKE_DIRECTORY ${work})
    add_test(NAME ${name}_corpus
      COMMAND ${name} -runs=4000 -seed=1 -max_len=4096 ${work} ${ARG_CORPUS})
    set_tests_properties(${name}_corpus PROPERTIES
      TIMEOUT 300
      ENVIRONMENT "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1;ASAN_OPTIONS=detect_leaks=1")
  endif()
endfunction()
