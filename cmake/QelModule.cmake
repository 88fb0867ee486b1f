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

# Fuzzing instruments every library for coverage and checks memory and
# undefined behaviour; the fuzz targets themselves link libFuzzer.
if(QEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QEL_FUZZ needs clang (libFuzzer)")
  endif()
  target_compile_options(qel_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(qel_flags INTERFACE -fsanitize=address,undefined)
endif()

if(QEL_SANITIZE)
  target_compile_options(qel_flags INTERFACE -fsanitize=${QEL_SANITIZE} -fno-omit-frame-pointer)
  target_link_options(qel_flags INTERFACE -fsanitize=${QEL_SANITIZE})
endif()

# Relaxed flags for generated code (protobuf) that we do not control.
add_library(qel_generated_flags INTERFACE)
target_compile_features(qel_generated_flags INTERFACE cxx_std_20)
target_compile_options(qel_generated_flags INTERFACE -ffp-contract=off -w)

# qel_add_library(NAME SRCS a.cpp b.cpp DEPS lib1 lib2 [PRIVATE_DEPS ...])
# A module group's library. DEPS are public: the layering is in these edges,
# so a module that includes a header of a library it does not list fails to
# link.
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

# qel_add_test(NAME SRCS a_test.cpp DEPS lib1 ...)
# One GoogleTest executable per library, registered test by test.
function(qel_add_test name)
  if(NOT QEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE qel_flags ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# qel_add_fuzzer(NAME SRCS a_fuzz.cpp DEPS lib1 ... CORPUS dir)
# A libFuzzer target, built only with -DQEL_FUZZ=ON (clang). The target
# defines LLVMFuzzerTestOneInput; a ctest replays every file of the committed
# seed corpus once, so a crash found earlier stays fixed.
function(qel_add_fuzzer name)
  if(NOT QEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SRCS;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SRCS})
  target_link_libraries(${name} PRIVATE qel_flags ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(ARG_CORPUS)
    add_test(NAME ${name}_corpus COMMAND ${name} -runs=0 ${ARG_CORPUS})
  endif()
endfunction()
