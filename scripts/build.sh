#!/usr/bin/env bash
# Installs what is missing and builds the programs, libraries and benchmarks
# (warnings are errors). The folder is configured exactly as scripts/test.sh
# configures it, so that a test run after a build recompiles nothing: keep
# the two cmake lines alike.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${QEL_SKIP_INSTALL:-}" ]; then ./scripts/install-deps.sh; fi

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build="${QEL_BUILD_DIR:-build}"
lean_debug="-O2 -g -gz -DNDEBUG"
CC="${CC:-clang}" CXX="${CXX:-clang++}" cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE="${QEL_BUILD_TYPE:-RelWithDebInfo}" -DQEL_WERROR=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$lean_debug" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$lean_debug" \
  -DCMAKE_EXE_LINKER_FLAGS="-Wl,--compress-debug-sections=zlib"
cmake --build "$build"
