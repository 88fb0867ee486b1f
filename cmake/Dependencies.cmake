# Every third-party library the project links, found once.

# Threads must come before leveldb: its config links Threads::Threads.
find_package(Threads REQUIRED)
find_package(leveldb CONFIG REQUIRED)
find_package(fmt 9 CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium>=1.0.18)
# Argon2id with a lane count of its own: libsodium's has none, and the keys
# file's key derivation runs over 8 lanes (or another count in old files).
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1>=0.2.0)
pkg_check_modules(GMP REQUIRED IMPORTED_TARGET gmp)
find_package(OpenSSL 3.0 REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(CLI11 2.1 CONFIG REQUIRED)
# Debian ships no protobuf CMake config: the FindProtobuf module it is.
find_package(Protobuf 3.21 REQUIRED)
# gRPC ships a CMake config, which also names its C++ code generator plugin.
find_package(gRPC 1.51 CONFIG REQUIRED)
# Abseil (libabsl-dev, which gRPC pulls in too): flat hash maps for the UTXO
# collections.
find_package(absl CONFIG REQUIRED)

if(QEL_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
if(QEL_BUILD_BENCH)
  find_package(benchmark CONFIG REQUIRED)
endif()

# BLAKE3: the official C implementation as installed by librust-blake3-dev.
# The crate folder's name carries the version, so take the newest one found.
if(NOT BLAKE3_C_DIR)
  file(GLOB _qel_blake3_dirs LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
  if(_qel_blake3_dirs)
    list(SORT _qel_blake3_dirs COMPARE NATURAL ORDER DESCENDING)
    list(GET _qel_blake3_dirs 0 _qel_blake3_dir)
  endif()
  set(BLAKE3_C_DIR "${_qel_blake3_dir}" CACHE PATH "BLAKE3 C sources (Debian package librust-blake3-dev)")
endif()
if(NOT EXISTS "${BLAKE3_C_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found (looked for /usr/share/cargo/registry/blake3-*/c). "
                      "Install the Debian package librust-blake3-dev (scripts/install-deps.sh does).")
endif()
# Its SIMD code is per architecture: the x86-64 unix assembly, NEON on 64-bit
# ARM, and on every other processor the portable C code alone (the x86 paths
# switched off, as the dispatcher would otherwise refer to them on 32-bit x86).
add_library(blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c)
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" _qel_cpu)
if(_qel_cpu MATCHES "^(x86_64|amd64)$")
  target_sources(blake3 PRIVATE
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
  set(_qel_blake3_simd "x86-64 assembly")
elseif(_qel_cpu MATCHES "^(aarch64|arm64)$" AND EXISTS "${BLAKE3_C_DIR}/blake3_neon.c")
  target_sources(blake3 PRIVATE ${BLAKE3_C_DIR}/blake3_neon.c)
  target_compile_definitions(blake3 PRIVATE BLAKE3_USE_NEON=1)
  set(_qel_blake3_simd "NEON")
else()
  target_compile_definitions(blake3 PRIVATE
    BLAKE3_USE_NEON=0 BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
  set(_qel_blake3_simd "none, portable C")
endif()
message(STATUS "BLAKE3 on ${CMAKE_SYSTEM_PROCESSOR}: SIMD ${_qel_blake3_simd}")
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
target_compile_options(blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-O3 -w>)

set(BLAKE3_TEST_VECTORS "/usr/share/gocode/src/lukechampine.com/blake3/testdata/vectors.json"
    CACHE FILEPATH "Published BLAKE3 test vectors (Debian package golang-lukechampine-blake3-dev)")

# libbacktrace (GCC's libgcc-12-dev, pulled in by g++): symbolic stack traces
# from the program's debug information for fatal errors.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE _qel_libbacktrace OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS "${_qel_libbacktrace}")
  message(FATAL_ERROR "libbacktrace.a not found; install the Debian package libgcc-12-dev")
endif()
add_library(qel_libbacktrace STATIC IMPORTED)
set_target_properties(qel_libbacktrace PROPERTIES IMPORTED_LOCATION "${_qel_libbacktrace}")

find_package(spdlog 1.10 CONFIG REQUIRED)

# The profiler's HTTP server. The Debian library is compiled with TLS, zlib
# and brotli support, and its class layouts follow those macros, so its flags
# must come from pkg-config.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(ZLIB REQUIRED)
# gperftools: tcmalloc for heap samples and its CPU profiler. Neither goes
# into a sanitizer build, whose runtime brings its own allocator and whose
# reports the profiler's SIGPROF would only disturb.
set(QEL_HAVE_GPERFTOOLS OFF)
if(NOT QEL_SANITIZE)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)
  pkg_check_modules(GPROFILER REQUIRED IMPORTED_TARGET libprofiler)
  set(QEL_HAVE_GPERFTOOLS ON)
endif()
