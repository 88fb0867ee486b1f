#!/usr/bin/env bash
# Installs what is missing and builds the programs, libraries and benchmarks.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
build="${QEL_BUILD_DIR:-build}"
CC="${CC:-clang}" CXX="${CXX:-clang++}" cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE="${QEL_BUILD_TYPE:-RelWithDebInfo}"
cmake --build "$build"
